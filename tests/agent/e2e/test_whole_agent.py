"""The whole product on a Linux desktop, start to quit: a fresh data folder, the agent with
its tray (not headless), the first code and the panel opened for pairing, a phone paired
through the test hub, real screen video from FFmpeg, the pointer moved by the phone, the
panel page showing the phone connected, and quit from the tray's menu."""
import os
import re
import subprocess

from agentproc import Agent, is_capture, processes, wait_until
from pairing import PanelClient, allow_in
from phone import Phone
from testhub import TestHub
from traydesk import Desktop, TrayMenu, capture_browser
from test_panel import Panel

QUIT = "Quit Tovi Remote"


def same_network(pid):
    """Whether the process is in this test's network namespace: another test's, run at the same
    time in its own, has its own X server that may have the same display number (its socket is
    the namespace's own)."""
    try:
        return os.readlink("/proc/%d/ns/net" % pid) == os.readlink("/proc/self/ns/net")
    except OSError:
        return False


def capture_processes(display):
    """FFmpeg captures of this X display still running, whoever their parent is now:
    (pid, parent pid, state, argv)."""
    return [(p, pp, st, argv) for p, pp, st, _, argv in processes()
            if st != "Z" and is_capture(argv) and any(a.split("+")[0] == display for a in argv)
            and same_network(p)]


def pointer(display):
    out = subprocess.run(["xdotool", "getmouselocation"], env=dict(os.environ, DISPLAY=display),
                         capture_output=True, text=True, timeout=10).stdout
    m = re.search(r"x:(\d+) y:(\d+)", out)
    return int(m.group(1)), int(m.group(2))


def rendered_page(url):
    """The panel page as Debian's chromium renders it after its scripts ran."""
    r = subprocess.run(
        ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--virtual-time-budget=3000", "--dump-dom", url],
        capture_output=True, text=True, timeout=60)
    return r.stdout


def test_fresh_agent_pairs_streams_takes_input_and_quits_from_the_tray():
    with Desktop() as desk, TestHub() as hub:
        a = capture_browser(Agent(hub=hub.url, args=(), display=desk.display, env=desk.bus_env))
        assert a.config() == {"hub": hub.url}  # only the hub address: a first run
        ph = Phone(hub, name="Pixel 9")
        try:
            a.start()
            # With no phone paired the agent makes a code and opens the panel for pairing.
            first = a.wait_browser(15)[0]
            assert re.fullmatch(r"http://127\.0\.0\.1:\d+/[A-Za-z0-9_-]+/#new", first), first
            panel = Panel(first[:-len("#new")])
            hub.wait_agent_connected(timeout=15)
            wait_until(desk.icon_shown, 15, what="the icon in the system tray")

            state = wait_until(lambda: (lambda s: s if s["code"] else None)(panel.state()), 10,
                               what="a code in the panel")
            assert re.fullmatch(r"\d{6}", state["code"]) and state["online"] is True
            # The user allows the phone in the panel after comparing the check numbers.
            assert ph.pair(state["code"], allow=allow_in(PanelClient(panel.url)))["t"] == "paired"
            assert [p["name"] for p in a.config()["phones"]] == ["Pixel 9"]

            # A session with real screen video from FFmpeg.
            ph.connect()
            a.wait_log(r"^session live: Pixel 9$", 20)
            ph.wait_frames(10, timeout=30)
            assert ph.frame_size == (1280, 720)
            assert capture_processes(desk.display)

            # The phone drives the pointer of this desktop.
            ph.send_input({"t": "move", "x": 0.5, "y": 0.25})
            # 0.5 and 0.25 of the 0..65535 range land on the pixel before the middle at most.
            wait_until(lambda: (lambda p: abs(p[0] - 640) <= 1 and abs(p[1] - 180) <= 1)(
                pointer(desk.display)), 5, what="the pointer at 640,180")

            # The panel page shows the phone connected.
            assert [(p["name"], p["live"]) for p in panel.state()["phones"]] == [("Pixel 9", True)]
            page = wait_until(lambda: (lambda d: d if "Connected now" in d else None)(
                rendered_page("http://%s%s" % (panel.host, panel.prefix))), 60, interval=0.5, what="the page rendered")
            assert "Pixel 9" in page

            # Quit from the tray's menu while the session is live.
            menu = TrayMenu(desk.bus_address, a.proc.pid)
            menu.wait()
            menu.click(QUIT, ends_agent=True)
            assert a.proc.wait(15) == 0
            # Killed with the agent; a loaded machine may take a while to finish an exit.
            try:
                wait_until(lambda: not capture_processes(desk.display), 15, what="FFmpeg gone")
            except TimeoutError:
                raise AssertionError("FFmpeg left running: %r" % capture_processes(desk.display))
            wait_until(lambda: not desk.icon_shown(), 5, what="the icon removed")
        finally:
            ph.close()
            a.stop()
