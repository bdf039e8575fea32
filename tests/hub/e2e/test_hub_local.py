"""`make run`'s local mode as a person starts it: scripts/run-local.py brings up the hub (agent
side on loopback, phones over HTTPS on the network address with a certificate made on first
run) and the agent pointed at it, and prints the phone's address and the pairing code; a phone
simulator pairs through exactly what was printed."""
import json
import os
import re
import signal
import ssl
import subprocess
import tempfile
import time
import urllib.request

from hubproc import ROOT, free_port
from pairing import PanelClient, allow_in
from phone import HubClient, Phone


def read_until(proc, pattern, timeout=30):
    rx = re.compile(pattern)
    seen = ""
    end = time.monotonic() + timeout
    os.set_blocking(proc.stdout.fileno(), False)
    while time.monotonic() < end:
        chunk = proc.stdout.read()
        if chunk:
            seen += chunk.decode(errors="replace")
            m = rx.search(seen)
            if m:
                return m, seen
        elif proc.poll() is not None:
            break
        time.sleep(0.05)
    raise AssertionError("no /%s/ in the output:\n%s" % (pattern, seen))


def test_make_run_local_mode_pairs_a_phone_through_the_printed_address():
    base = tempfile.mkdtemp(prefix="tovi-local-")
    port = free_port("198.18.0.1")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(TOVI_HUB_DIR=os.path.join(base, "hub"), TOVI_HUB_PORT=str(port),
               LOCALAPPDATA=os.path.join(base, "appdata"), XDG_RUNTIME_DIR=base)
    run = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "scripts", "run-local.py")],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        m, out = read_until(
            run, r"(?s)open:\s+(https://\S+)\s.*?Pairing code:\s+(\d{3}) (\d{3})", timeout=40)
        address, code = m.group(1), m.group(2) + m.group(3)
        # The network address, on HTTPS, where phones load the app.
        assert address == "https://198.18.0.1:%d/remote/app/" % port
        origin = address[:-len("/remote/app/")]
        # The certificate made on first run names that address.
        ctx = ssl.create_default_context(cafile=os.path.join(base, "hub", "local-cert.pem"))
        with urllib.request.urlopen(origin + "/remote/hub.json", context=ctx, timeout=5) as r:
            assert json.loads(r.read()) == {"hub": "wss://198.18.0.1:%d" % port}
        # The agent stored the hub's loopback address and shows the hub's app address.
        with open(os.path.join(base, "appdata", "ToviRemote", "config.json")) as f:
            assert json.load(f)["hub"] == "ws://127.0.0.1:%d" % port
        panel = re.search(r"in the panel: (http://127\.0\.0\.1:\d+/\S+/)", out).group(1)
        with urllib.request.urlopen(panel + "api/state", timeout=5) as r:
            assert json.loads(r.read())["app"] == origin + "/remote/app"
        # A phone pairs through the printed address with the printed code, allowed in the panel.
        client = HubClient(origin)
        ph = Phone(client, name="Living room")
        reply = ph.pair(code, allow=allow_in(PanelClient(panel)))
        assert reply["t"] == "paired", reply
        ph.close()
        # A second phone scans the panel's QR code: the hub's network address with a new code
        # and its secret; it pairs without anyone being asked.
        panel_client = PanelClient(panel)
        new = panel_client.api("newcode", {})["code"]
        qr = re.fullmatch(re.escape(origin) + r"/remote/app/#pair=(\d{6})\.([A-Za-z0-9_-]{22})",
                          panel_client.qr_text())
        assert qr and qr.group(1) == new, panel_client.qr_text()
        scanned = Phone(client, name="Kitchen")
        assert scanned.pair(new, secret=qr.group(2), wait=5)["t"] == "paired"
        assert panel_client.state()["request"] is None
        scanned.close()
        client.close()
    finally:
        run.send_signal(signal.SIGINT)
        try:
            run.wait(15)
        except subprocess.TimeoutExpired:
            run.kill()
    assert run.returncode == 0
    subprocess.run(["rm", "-rf", base])
