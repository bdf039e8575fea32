"""Run the real agent binary for end-to-end tests.

    from agentproc import Agent, Xvfb

    with Xvfb() as x:                                   # x.display is ":N"
        with Agent(hub=hub.url, display=x.display) as a: # fresh temporary data folder, -headless
            a.wait_log(r"hub connected")
            a.browser_urls()                            # URLs the agent opened ($BROWSER capture)
            a.config()                                  # config.json as a dict

Agent(...) arguments:
  base     folder for the agent's files (a new temporary folder when None); the data folder is
           base/appdata/ToviRemote (LOCALAPPDATA=base/appdata), the lock lives in base/run
           (XDG_RUNTIME_DIR), opened URLs are appended to base/browser.log.
  hub      written into config.json as "hub" before the start.
  config   dict merged into config.json before the start (e.g. {"encoder": "libx264"}).
  args     command-line flags; ("-headless",) by default.
  display  value of DISPLAY; None leaves it unset (no X server).
  env      extra environment variables.
The binary is $TOVI_AGENT, else build/tovi-agent of this checkout.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.environ.get("TOVI_AGENT") or os.path.join(ROOT, "build", "tovi-agent")


def wait_until(pred, timeout=10.0, interval=0.05, what="condition"):
    """Polls pred() until it returns something truthy; raises TimeoutError otherwise."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(interval)


def processes():
    """(pid, parent pid, state, command name, argv) of every process running now."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                st = f.read()
            rest = st[st.rfind(")") + 2:].split()
            with open("/proc/%s/cmdline" % d, "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
            out.append((int(d), int(rest[1]), rest[0], st[st.index("(") + 1:st.rindex(")")], argv))
        except (OSError, ValueError, IndexError):
            continue
    return out


def children(pid):
    """(pid, argv) of the running (not zombie) children of pid."""
    return [(p, argv) for p, ppid, state, _, argv in processes() if ppid == pid and state != "Z"]


def is_capture(argv):
    """An FFmpeg screen capture run (probes are left out)."""
    return bool(argv) and os.path.basename(argv[0]) == "ffmpeg" and "x11grab" in argv


def captures(pid):
    """(pid, argv) of the FFmpeg capture runs that pid started."""
    return [(p, a) for p, a in children(pid) if is_capture(a)]


class Xvfb:
    """A private X server (Xvfb) for one test."""

    def __init__(self, size="1280x720x24"):
        self.size = size
        self.proc = None
        self.display = None

    def start(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", self.size, "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        with os.fdopen(r, "rb") as f:
            while not num.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    raise RuntimeError("Xvfb did not start")
                num += c
        self.display = ":" + num.decode().strip()
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Agent:
    def __init__(self, base=None, hub=None, config=None, args=("-headless",), display=None, env=None,
                 binary=None):
        self._own_base = base is None
        self.base = base or tempfile.mkdtemp(prefix="tovi-agent-")
        self.appdata = os.path.join(self.base, "appdata")
        self.datadir = os.path.join(self.appdata, "ToviRemote")
        self.rundir = os.path.join(self.base, "run")
        self.browser_log = os.path.join(self.base, "browser.log")
        self.stdout_path = os.path.join(self.base, "stdout.txt")
        self.stderr_path = os.path.join(self.base, "stderr.txt")
        self.args = list(args)
        self.binary = binary or AGENT
        self.proc = None
        os.makedirs(self.datadir, mode=0o700, exist_ok=True)
        os.makedirs(self.rundir, mode=0o700, exist_ok=True)
        browser = os.path.join(self.base, "browser.sh")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.browser_log)
        os.chmod(browser, 0o755)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update({"LOCALAPPDATA": self.appdata, "XDG_RUNTIME_DIR": self.rundir,
                         "BROWSER": browser})
        if display:
            self.env["DISPLAY"] = display
        if env:
            self.env.update(env)
        if hub is not None or config:
            cfg = self.config() or {}
            if hub is not None:
                cfg["hub"] = hub
            cfg.update(config or {})
            self.write_config(cfg)

    # ---- files
    def config_path(self):
        return os.path.join(self.datadir, "config.json")

    def config(self):
        try:
            with open(self.config_path(), "rb") as f:
                return json.loads(f.read())
        except (OSError, ValueError):
            return None

    def write_config(self, cfg):
        with open(self.config_path(), "w") as f:
            json.dump(cfg, f, indent=2)
        os.chmod(self.config_path(), 0o600)

    def log(self):
        try:
            with open(os.path.join(self.datadir, "agent.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_lines(self):
        """Messages of agent.log without the date/time prefix."""
        return [l[20:] for l in self.log().splitlines()]

    def wait_log(self, pattern, timeout=15.0):
        """Waits for a log line matching the regular expression; returns the match."""
        rx = re.compile(pattern)

        def find():
            for line in self.log_lines():
                m = rx.search(line)
                if m:
                    return m
            if self.proc and self.proc.poll() is not None:
                raise RuntimeError("agent exited with %s; log:\n%s" % (self.proc.returncode, self.log()[-3000:]))
            return None
        return wait_until(find, timeout, what="log line /%s/; log so far:\n%s" % (pattern, self.log()[-3000:]))

    def browser_urls(self):
        try:
            with open(self.browser_log) as f:
                return [l.strip() for l in f if l.strip()]
        except OSError:
            return []

    def wait_browser(self, timeout=10.0):
        return wait_until(self.browser_urls, timeout, what="a browser opening")

    # ---- process
    def start(self):
        self.proc = subprocess.Popen([self.binary] + self.args, env=self.env,
                                     stdout=open(self.stdout_path, "wb"),
                                     stderr=open(self.stderr_path, "wb"), cwd=self.base)
        return self

    def run(self, timeout=15.0):
        """Starts the agent and waits for it to end; returns the exit status."""
        self.start()
        return self.proc.wait(timeout)

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if self._own_base and not os.environ.get("TOVI_KEEP_TMP"):
            shutil.rmtree(self.base, ignore_errors=True)
