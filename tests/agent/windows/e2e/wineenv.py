"""A Windows desktop under Wine for the whole-agent tests: a private Xvfb, a throw-away Wine
prefix, Wine's browser setting pointed at a recorder (no browser starts), and the installer,
the installed agent and the test program wine_desk.exe at hand.

    with WineDesk() as w:
        w.install()                          # ToviRemoteSetup.exe /S, waits for the agent
        w.data_path("config.json")           # %LOCALAPPDATA%\\ToviRemote\\config.json, Unix path
        w.desk("procs")                      # wine_desk.exe procs -> its output
        w.window("ff00ff")                   # a full-screen window of that colour, events read back

Paths come from TOVI_WINDOWS_BUILD (build-windows of this checkout): ToviRemoteSetup.exe and
tests/wine_desk.exe.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import tempfile

from agentproc import Xvfb, wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))))
BUILD = os.environ.get("TOVI_WINDOWS_BUILD") or os.path.join(ROOT, "build-windows")
SETUP = os.path.join(BUILD, "ToviRemoteSetup.exe")
DESK = os.path.join(BUILD, "tests", "wine_desk.exe")
LAYOUT = os.path.join(BUILD, "layout")
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


class WineDesk:
    def __init__(self, size="1600x900x24"):
        self.size = size
        self.x = Xvfb(size)
        self.dir = None
        self.env = None
        self._windows = []

    # ---- set-up
    def start(self):
        self.x.start()
        self.dir = tempfile.mkdtemp(prefix="tovi-wine-")
        self.env = dict(os.environ, WINEPREFIX=os.path.join(self.dir, "prefix"), WINEDEBUG="-all",
                        WINEARCH="win64", WINEDLLOVERRIDES="mscoree=;mshtml=", DISPLAY=self.x.display)
        os.makedirs(self.env["WINEPREFIX"])
        # Wine's background processes keep what they inherit open: nothing of ours.
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        subprocess.run(["wine", "wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
        # Addresses the agent opens are written down instead of shown.
        self.opened = os.path.join(self.dir, "opened.txt")
        browser = os.path.join(self.dir, "browser.sh")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >>%s\n' % self.opened)
        os.chmod(browser, 0o755)
        self.reg("add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/t", "REG_SZ", "/d",
                 browser, "/f")
        users = [u for u in glob.glob(os.path.join(self.env["WINEPREFIX"], "drive_c", "users", "*"))
                 if os.path.basename(u) != "Public"]
        self.profile = users[0]
        return self

    def stop(self):
        for p in self._windows:
            if p.poll() is None:
                p.kill()
                p.wait()
        if self.env:
            subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        self.x.stop()
        if self.dir and not os.environ.get("TOVI_KEEP_TMP"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- Wine
    def wine(self, *args, timeout=60, check=True):
        """Runs a Windows program to its end; its output (standard output) as text."""
        r = subprocess.run(["wine"] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError("wine %r: status %d: %s" % (args, r.returncode, r.stderr.decode(errors="replace")))
        return r.stdout.decode(errors="replace")

    def spawn(self, *args):
        """Starts a Windows program in the background (the Popen of its Wine process)."""
        return subprocess.Popen(["wine"] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def reg(self, *args, check=True):
        return self.wine("reg", *args, check=check)

    def run_value(self):
        """The agent's start-at-sign-in command, or None."""
        out = self.reg("query", RUN_KEY, "/v", "Tovi Remote", check=False)
        m = re.search(r"Tovi Remote\s+REG_SZ\s+(.*)", out)
        return m.group(1).strip() if m else None

    def desk(self, *args, timeout=60):
        return self.wine(DESK, *args, timeout=timeout)

    def processes(self):
        """Executable names of the Windows processes running now."""
        return [l.strip() for l in self.desk("procs").splitlines() if l.strip()]

    # ---- the user's folders (Unix paths)
    def local_appdata(self, *parts):
        return os.path.join(self.profile, "AppData", "Local", *parts)

    def install_dir(self, *parts):
        return self.local_appdata("Programs", "Tovi Remote", *parts)

    def data_path(self, *parts):
        return self.local_appdata("ToviRemote", *parts)

    def start_menu_link(self):
        return os.path.join(self.profile, "AppData", "Roaming", "Microsoft", "Windows",
                            "Start Menu", "Programs", "Tovi Remote.lnk")

    def agent_exe(self):
        """The installed agent as a Windows path."""
        return r"C:\users\%s\AppData\Local\Programs\Tovi Remote\tovi-agent.exe" % os.path.basename(self.profile)

    def log(self):
        try:
            with open(self.data_path("agent.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_log(self, pattern, timeout=30, after=0):
        """The first match of pattern in agent.log past its first `after` characters."""
        rx = re.compile(pattern, re.M)
        try:
            return wait_until(lambda: rx.search(self.log(), after), timeout, interval=0.1,
                              what="agent.log /%s/" % pattern)
        except TimeoutError:
            raise TimeoutError("agent.log has no /%s/:\n%s" % (pattern, self.log()[-3000:])) from None

    def write_config(self, cfg):
        os.makedirs(self.data_path(), exist_ok=True)
        with open(self.data_path("config.json"), "w") as f:
            json.dump(cfg, f)

    def config(self):
        try:
            with open(self.data_path("config.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def browser_urls(self):
        try:
            with open(self.opened) as f:
                return [l.strip() for l in f if l.strip()]
        except OSError:
            return []

    # ---- the installer
    def install(self, *args, timeout=120):
        """Runs the installer silently; returns once it has ended."""
        subprocess.run(["wine", SETUP, "/S"] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout,
                       check=True)

    def uninstall(self, *args, timeout=60):
        """Runs the installed uninstaller silently and waits until the program folder is gone
        and the uninstaller has ended (it runs on from a copy of itself, Un.exe in the
        temporary folder)."""
        subprocess.run(["wine", self.install_dir("uninstall.exe"), "/S"] + list(args), env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout, check=True)
        try:
            wait_until(lambda: not os.path.exists(self.install_dir()), timeout, interval=0.2,
                       what="the program folder removed")
        except TimeoutError:
            left = os.listdir(self.install_dir()) if os.path.exists(self.install_dir()) else []
            raise TimeoutError("the program folder still holds %r; running: %r (%r); agent.log:\n%s"
                               % (left, self.processes(), self.linux_processes(),
                                  self.log()[-3000:])) from None
        copy = re.compile(r"(?i)^(un|au)_?[a-z]?\.exe$")
        wait_until(lambda: not [p for p in self.processes() if copy.match(p)], timeout,
                   interval=0.2, what="the uninstaller ended")

    def linux_processes(self):
        """(pid, state, argv) of the Linux processes of this Wine prefix's Windows programs."""
        out = []
        mark = ("WINEPREFIX=" + self.env["WINEPREFIX"]).encode()
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % d, "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
                with open("/proc/%s/stat" % d) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            out.append((int(d), state, argv))
        return out

    # ---- the desktop
    def window(self, rgb):
        """A full-screen Wine window painted rgb ("RRGGBB") with the focus; a DeskWindow."""
        events = os.path.join(self.dir, "events-%d.txt" % len(self._windows))
        win = r"Z:" + events.replace("/", "\\")
        p = self.spawn(DESK, "window", rgb, win)
        self._windows.append(p)
        w = DeskWindow(p, events)
        wait_until(lambda: w.lines() and w.lines()[0][0] == "ready", 30, what="the window")
        return w


class DeskWindow:
    """The events the window of wine_desk.exe received."""

    def __init__(self, proc, path):
        self.proc = proc
        self.path = path

    def lines(self):
        try:
            with open(self.path) as f:
                return [l.split() for l in f.read().splitlines() if l]
        except OSError:
            return []

    def events(self, kind):
        return [l[1:] for l in self.lines() if l and l[0] == kind]

    def text(self):
        """The characters typed into the window (UTF-16 code units joined), with the time the
        last one arrived (seconds since 1970)."""
        text, times = self.typed()
        return text, times[-1] if times else None

    def typed(self):
        """The characters typed into the window and the arrival time of each UTF-16 code unit
        (seconds since 1970)."""
        units = self.events("char")
        raw = b"".join(int(u[0], 16).to_bytes(2, "little") for u in units)
        return raw.decode("utf-16-le", errors="replace"), [int(u[1]) / 1e6 for u in units]
