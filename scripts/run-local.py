#!/usr/bin/python3
"""`make run`: Tovi Remote with its own hub for this network, in one command.

Starts tovi-hub in local mode (the agent's side on loopback, plain ws://; the phones' side on
this PC's network address over HTTPS with a self-signed certificate made on first run), starts
the agent pointed at it with a fresh pairing code, and prints the address to open on a phone
on the same network and the code to type there. Ctrl-C stops both.

Arguments are passed to the agent. Settings (environment):
  TOVI_BUILD_DIR  build folder with tovi-hub and tovi-agent (default: build)
  TOVI_HUB_DIR    the hub's data folder (default: ~/.local/share/ToviHub)
  TOVI_HUB_PORT   port for both sides (default: 8443)
  TOVI_HUB_LAN    the network address phones use (default: found from the interfaces)
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    build = os.environ.get("TOVI_BUILD_DIR") or os.path.join(ROOT, "build")
    data_home = os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share")
    hub_dir = os.environ.get("TOVI_HUB_DIR") or os.path.join(data_home, "ToviHub")
    port = os.environ.get("TOVI_HUB_PORT") or "8443"
    os.makedirs(hub_dir, mode=0o700, exist_ok=True)
    try:
        os.remove(os.path.join(hub_dir, "local.json"))
    except OSError:
        pass
    hub_cmd = [os.path.join(build, "tovi-hub"), "-local", hub_dir, "-port", port]
    if os.environ.get("TOVI_HUB_LAN"):
        hub_cmd += ["-lan", os.environ["TOVI_HUB_LAN"]]
    hub_log = open(os.path.join(hub_dir, "hub.log"), "ab")
    hub = subprocess.Popen(hub_cmd, stdout=subprocess.DEVNULL, stderr=hub_log)
    procs = [hub]

    def stop(*_):
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        sys.exit(0)

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)

    local = None
    for _ in range(200):
        if hub.poll() is not None:
            with open(os.path.join(hub_dir, "hub.log"), errors="replace") as f:
                sys.stderr.write(f.read()[-2000:])
            sys.exit("the hub did not start (log: %s)" % os.path.join(hub_dir, "hub.log"))
        try:
            with open(os.path.join(hub_dir, "local.json")) as f:
                local = json.load(f)
            break
        except (OSError, ValueError):
            time.sleep(0.05)
    if local is None:
        stop()

    # The agent opens its panel through xdg-open: a shim in front of it notes the address
    # (to read the code from the panel) and hands it on when there is a desktop.
    shim = tempfile.mkdtemp(prefix="tovi-run-")
    opened = os.path.join(shim, "opened")
    real = shutil.which("xdg-open") or "/usr/bin/xdg-open"
    with open(os.path.join(shim, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n'
                'if [ -n "$DISPLAY$WAYLAND_DISPLAY" ]; then exec "%s" "$@"; fi\n' % (opened, real))
    os.chmod(os.path.join(shim, "xdg-open"), 0o755)
    env = dict(os.environ, PATH=shim + os.pathsep + os.environ.get("PATH", ""))
    agent_cmd = [os.path.join(build, "tovi-agent"), "-hub", local["agent"], "-pair"]
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        agent_cmd.append("-headless")
    agent = subprocess.Popen(agent_cmd + sys.argv[1:], env=env)
    procs.append(agent)

    code, panel = "", ""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and agent.poll() is None:
        try:
            with open(opened) as f:
                urls = [u.strip() for u in f if u.strip().startswith("http://127.0.0.1:")]
        except OSError:
            urls = []
        if urls:
            panel = urls[0].split("#")[0]
            try:
                with urllib.request.urlopen(panel + "api/state", timeout=5) as r:
                    st = json.loads(r.read())
                if st.get("code") and st.get("online"):
                    code = st["code"]
                    break
            except (OSError, ValueError):
                pass
        time.sleep(0.1)
    shutil.rmtree(shim, ignore_errors=True)

    print("\nTovi Remote is running with its own hub for this network.")
    print("  On your phone (same network), open:  %s" % local["phone"])
    print("  Accept the certificate warning once: the certificate was made on this PC.")
    if code:
        print("  Pairing code:  %s %s   (10 minutes; a new one in the panel: %s)"
              % (code[:3], code[3:], panel))
    else:
        print("  The pairing code is in the agent's panel.")
    print("Ctrl-C stops the agent and the hub.\n", flush=True)
    while all(p.poll() is None for p in procs):
        time.sleep(0.5)
    stop()


if __name__ == "__main__":
    main()
