"""Run the real hub (tovi-hub) for end-to-end tests.

    from hubproc import HubProcess
    with HubProcess() as hub:                # 127.0.0.1, a free port, plain ws://, fresh data folder
        hub.url                              # "ws://127.0.0.1:PORT" for the agent's "hub"
        hub.base                             # "http://127.0.0.1:PORT": phones, files, hub.json
        hub.wait_log(r"agent \\S+ online")

HubProcess(config=None, host="127.0.0.1", tls=None, dir=None, turn_secret=None)
  config       dict merged into the generated hub.json (e.g. {"limits": {...}, "stun": [...]}).
  tls          a testhub.TLSFiles: the listener serves https/wss with its certificate.
  turn_secret  written to a 0600 file named in "turnSecretFile".
  proxy        the listener expects a PROXY protocol header on every connection (give
               "trustedProxies" in config).
The binary is $TOVI_HUB, else build/tovi-hub of this checkout. The hub's log (stderr) is
hub.log in its folder; ``log()`` reads it.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HUB = os.environ.get("TOVI_HUB") or os.path.join(os.environ.get("TOVI_BUILD_DIR") or os.path.join(ROOT, "build"), "tovi-hub")


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class HubProcess:
    def __init__(self, config=None, host="127.0.0.1", tls=None, dir=None, turn_secret=None,
                 port=None, proxy=False):
        self._own_dir = dir is None
        self.dir = dir or tempfile.mkdtemp(prefix="tovi-hub-")
        self.host = host
        self.port = port or free_port(host)
        self.tls = tls
        scheme = "https" if tls else "http"
        self.base = "%s://%s:%d" % (scheme, host, self.port)
        self.url = ("wss" if tls else "ws") + self.base[len(scheme):]
        cfg = {
            "listen": [dict({"addr": "%s:%d" % (host, self.port), "tls": bool(tls)},
                            **({"proxy": True} if proxy else {}))],
            "publicURL": self.base,
            "dataDir": os.path.join(self.dir, "data"),
            "plainPublic": not tls,
        }
        if tls:
            cfg["tlsCert"] = tls.cert_file
            cfg["tlsKey"] = tls.key_file
        if turn_secret is not None:
            path = os.path.join(self.dir, "turn-secret")
            with open(path, "w") as f:
                f.write(turn_secret + "\n")
            os.chmod(path, 0o600)
            cfg["turnSecretFile"] = path
        for k, v in (config or {}).items():
            cfg[k] = v
        self.config = cfg
        self.config_path = os.path.join(self.dir, "hub.json")
        with open(self.config_path, "w") as f:
            json.dump(cfg, f, indent=2)
        self.log_path = os.path.join(self.dir, "hub.log")
        self.proc = None

    def start(self, timeout=10):
        self.proc = subprocess.Popen([HUB, "-config", self.config_path],
                                     stdout=subprocess.DEVNULL, stderr=open(self.log_path, "ab"))
        self.wait_log(r"listening on", timeout)
        return self

    def admin(self, *args):
        """Runs an administration command against this hub's data; returns (status, output)."""
        r = subprocess.run([HUB, "-config", self.config_path] + list(args), capture_output=True,
                           text=True, timeout=10)
        return r.returncode, r.stdout + r.stderr

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_log(self, pattern, timeout=10):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            m = rx.search(self.log())
            if m:
                return m
            if self.proc and self.proc.poll() is not None:
                raise RuntimeError("hub exited with %s:\n%s" % (self.proc.returncode, self.log()))
            if time.monotonic() > end:
                raise TimeoutError("hub log has no /%s/:\n%s" % (pattern, self.log()[-3000:]))
            time.sleep(0.05)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if self._own_dir and not os.environ.get("TOVI_KEEP_TMP"):
            shutil.rmtree(self.dir, ignore_errors=True)
