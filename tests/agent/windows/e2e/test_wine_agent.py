"""The installed Windows agent under Wine, against the real hub (tovi-hub) and the phone
simulator: installed silently, it connects, its panel page in chromium shows a code with its QR
code, a phone pairs with that code and the request is allowed by a click in the page once it
shows the phone's check number, and a session goes live with gdigrab's video of the painted
Wine desktop; the phone's move, click and typed text reach a Wine window through SendInput;
"quality" restarts the capture at the saver size; the tray's Quit ends it with status 0 and no
ffmpeg.exe left. Over wss:// the agent trusts the hub's certificate only once it is in the
Windows certificate store. Chromium as the phone, with the app the hub serves, pairs, plays the
video and taps the Wine window."""
import json
import os
import re
import select
import ssl
import subprocess
import tempfile

import pytest

from agentproc import wait_until
from hubproc import HubProcess
from pairing import PanelClient, decode_qr
from phone import HubClient, Phone
from testhub import make_tls
from wineenv import WineDesk

COLOUR = "c83c8c"
RGB = (0xC8, 0x3C, 0x8C)
W, H = 1600, 900


@pytest.fixture(scope="module")
def wine():
    with WineDesk(size="%dx%dx24" % (W, H)) as w:
        yield w


def close_to(rgb, want, tol=16):
    return rgb is not None and all(abs(a - b) <= tol for a, b in zip(rgb, want))


HERE = os.path.dirname(os.path.abspath(__file__))


class BrowserSteps:
    """A chromium driven by one of the node scripts here (panel_browser.mjs, phone_browser.mjs):
    a line to it, a JSON line back per step."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen(["node", os.path.join(HERE, script)] + [str(a) for a in args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def answer(self, key, timeout=120):
        """The next line the script writes, which holds key (its {"error"} fails here)."""
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        msg = json.loads(line) if line.strip() else {"error": "no answer in %d s" % timeout}
        assert key in msg, msg
        return msg

    def ask(self, cmd, key, timeout=120):
        self.tell(json.dumps(cmd))
        return self.answer(key, timeout)

    def close(self):
        """Ends the script (its input closed) and with it its chromium."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


def pair_in_browser(ph, panel_url, qr_png):
    """Pairs the phone with the code the panel page shows; the user clicks Allow in the page
    once it shows the phone's check number. Returns the agent's last reply."""
    page = BrowserSteps("panel_browser.mjs", panel_url, qr_png)
    try:
        code = page.answer("code", 60)["code"]
        assert re.fullmatch(r"\d{6}", code), code
        # The QR code the page draws holds the app's address with this code and its secret,
        # as the agent serves it.
        with open(qr_png, "rb") as f:
            drawn = decode_qr(f.read())
        assert re.fullmatch(r"https?://[^#\s]+/#pair=%s\.[A-Za-z0-9_-]{22}" % code, drawn), drawn
        assert drawn == PanelClient(panel_url).qr_text()

        def allow(check):
            page.tell(check)
            assert page.answer("allowed", 60)["allowed"] == check

        return ph.pair(code, allow=allow)
    finally:
        page.close()


def capture_runs(wine):
    """(pid, argv) of the ffmpeg.exe captures running under this Wine prefix, as Wine shows
    their command lines to Linux."""
    return [(pid, argv) for pid, state, argv in wine.linux_processes()
            if state != "Z" and argv and argv[0].lower().endswith("ffmpeg.exe") and "gdigrab" in argv]


def arg_after(argv, flag):
    return argv[argv.index(flag) + 1]


def test_installed_agent_pairs_streams_takes_input_and_quits_from_the_tray(wine):
    win = wine.window(COLOUR)
    with HubProcess() as hub:
        wine.write_config({"hub": hub.url})
        wine.install()
        # The installer starts the agent; with no phone paired it makes a code and opens the
        # panel for pairing.
        wine.wait_log(r"Tovi Remote \S+ starting, hub=" + re.escape(hub.url))
        first = wait_until(wine.browser_urls, 30, what="the panel opened")[0]
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+/[A-Za-z0-9_-]+/#new", first), first
        panel = first[:-len("#new")]
        pc = wine.config()["pcId"]
        hub.wait_log(r"agent %s online" % re.escape(pc[:6]), 30)

        client = HubClient(hub.base)
        ph = Phone(client, name="Pixel 9")
        try:
            assert pair_in_browser(ph, panel, os.path.join(wine.dir, "panel-qr.png"))["t"] == "paired"
            assert [p["name"] for p in wine.config()["phones"]] == ["Pixel 9"]

            ph.connect(timeout=30)
            wine.wait_log(r"^\S+ \S+ session live: Pixel 9$", 30)
            ph.wait_frames(10, timeout=60)
            wait_until(lambda: close_to(ph.mean_rgb, RGB), 30,
                       what="the painted colour, got %r" % (ph.mean_rgb,))
            assert ph.frame_size == (W, H)
            runs = wait_until(lambda: capture_runs(wine), 10, what="a capture run")
            assert len(runs) == 1
            first_pid, argv = runs[0]
            assert arg_after(argv, "-video_size") == "%dx%d" % (W, H)
            assert arg_after(argv, "-c:v") == "libx264"

            # The phone's pointer and keys reach the Wine window through SendInput.
            ph.send_input({"t": "move", "x": 0.25, "y": 0.5})
            wait_until(lambda: any(abs(int(x) - W // 4) <= 1 and abs(int(y) - H // 2) <= 1
                                   for x, y, _ in win.events("move")), 10,
                       what="the pointer at %d,%d in the window" % (W // 4, H // 2))
            ph.send_input({"t": "click"})
            wait_until(lambda: win.events("up"), 10, what="a click in the window")
            (dx, dy, _), = win.events("down")
            (ux, uy, _), = win.events("up")
            assert abs(int(dx) - W // 4) <= 1 and abs(int(dy) - H // 2) <= 1
            assert (ux, uy) == (dx, dy)
            typed = "a\U0001F600\u4e2d\u6587"
            ph.send_input({"t": "text", "s": typed})
            wait_until(lambda: win.text()[0] == typed, 10,
                       what="the text typed, got %r" % (win.text()[0],))

            # A quality change starts a new capture at the saver size.
            ph.send_input({"t": "quality", "q": "saver"})
            saver = wait_until(lambda: [r for r in capture_runs(wine) if r[0] != first_pid], 30,
                               what="a new capture run")
            assert "scale=w=min(1280\\,trunc(iw/2)*2)" in arg_after(saver[0][1], "-vf")
            wait_until(lambda: ph.frame_size == (1280, 720), 30,
                       what="saver frames, size %r" % (ph.frame_size,))
            seen = ph.frames
            ph.wait_frames(seen + 10, timeout=30)
            assert close_to(ph.mean_rgb, RGB), ph.mean_rgb

            # Quit from the tray's menu while the session is live.
            assert wine.desk("trayquit").split() == ["exit", "0"]
            wait_until(lambda: "ffmpeg.exe" not in wine.processes(), 15, what="ffmpeg.exe gone")
            assert "tovi-agent.exe" not in wine.processes()
        finally:
            ph.close()
            client.close()


def ensure_installed(wine):
    """The agent installed, none running (the installer starts one)."""
    if os.path.exists(wine.install_dir("tovi-agent.exe")):
        return
    wine.install()
    wait_until(lambda: "tovi-agent.exe" in wine.processes(), 30, what="the agent started")
    assert wine.desk("trayquit").split() == ["exit", "0"]


def quit_agent(wine, proc):
    assert wine.desk("trayquit").split() == ["exit", "0"]
    assert proc.wait(30) == 0


def test_agent_trusts_the_hub_through_the_windows_certificate_store(wine):
    ensure_installed(wine)
    tls = make_tls(tempfile.mkdtemp(prefix="tovi-wine-tls-"), names=("127.0.0.1",))
    with HubProcess(tls=tls) as hub:
        cfg = wine.config() or {}
        cfg["hub"] = hub.url
        wine.write_config(cfg)
        # Not trusted yet: the agent refuses the hub's certificate.
        mark = len(wine.log())
        agent = wine.spawn(wine.agent_exe())
        wine.wait_log(r"hub dial: .*certificate verify failed", 30, after=mark)
        assert not re.search(r"agent \S+ online", hub.log())
        quit_agent(wine, agent)

        # Trusted through the user's root store, as the Windows layer reads it.
        der = os.path.join(wine.dir, "hub-ca.der")
        with open(tls.ca_file) as f, open(der, "wb") as out:
            out.write(ssl.PEM_cert_to_DER_cert(f.read()))
        wine.desk("root", "Z:" + der.replace("/", "\\"))
        mark = len(wine.log())
        agent = wine.spawn(wine.agent_exe())
        client = HubClient(hub.base)
        try:
            wine.wait_log(r"hub connected$", 30, after=mark)
            pc = wine.config()["pcId"]
            hub.wait_log(r"agent %s online" % re.escape(pc[:6]), 30)
            assert client.status([pc]) == {"t": "status", "online": [pc]}
        finally:
            client.close()
            quit_agent(wine, agent)


def test_chromium_as_the_phone_pairs_plays_the_video_and_taps_the_wine_window(wine):
    ensure_installed(wine)
    win = wine.window(COLOUR)
    with HubProcess() as hub:
        cfg = wine.config() or {}
        cfg["hub"] = hub.url
        wine.write_config(cfg)
        try:
            os.remove(wine.data_path("panel.url"))
        except FileNotFoundError:
            pass
        mark = len(wine.log())
        agent = wine.spawn(wine.agent_exe())
        phone = BrowserSteps("phone_browser.mjs", hub.base + "/remote/app/", W, H)
        try:
            wine.wait_log(r"hub connected$", 30, after=mark)

            def panel_url():
                try:
                    with open(wine.data_path("panel.url")) as f:
                        return f.read().strip()
                except OSError:
                    return None
            panel = PanelClient(wait_until(panel_url, 30, what="the panel's address"))
            code = panel.api("newcode", {})["code"]
            check = phone.ask({"pair": code}, "check")["check"]
            req = panel.wait_request(check)
            assert req["name"] == "Pixel 8"
            panel.allow(req["id"])
            assert phone.ask({"paired": True}, "listed")["listed"] == panel.state()["pc"]

            played = phone.ask({"open": COLOUR}, "frames")
            assert played["frames"] >= 10 and played["size"] == [W, H], played
            assert close_to(played["rgb"], RGB, 24), played
            wine.wait_log(r"session live: Pixel 8$", 30, after=mark)

            # A tap on the picture in touch mode clicks that point of the Wine window.
            before = len(win.events("up"))
            sx, sy = 1200, 300
            assert phone.ask({"tap": [sx, sy]}, "tapped")["tapped"] == [sx, sy]
            wait_until(lambda: len(win.events("up")) > before, 15, what="the tap in the window")
            dx, dy, _ = win.events("down")[-1]
            ux, uy, _ = win.events("up")[-1]
            tol = 3  # a CSS pixel of the phone is about two of the PC's screen
            assert abs(int(dx) - sx) <= tol and abs(int(dy) - sy) <= tol, (dx, dy)
            assert (ux, uy) == (dx, dy)
        finally:
            phone.close()
            quit_agent(wine, agent)
