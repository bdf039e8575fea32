"""The agent's tray on a real X desktop: the icon in an XEmbed system tray (trayer), its
menu as hosts see it over D-Bus, the left and middle clicks, quit, running on without a
tray when there is no display or no image can be loaded, and the icon shown by a tray host
that starts after the agent."""
import contextlib
import os
import re
import time

import pytest

from agentproc import Agent, wait_until
from pairing import PanelClient
from phone import Phone
from test_panel import Panel
from testhub import TestHub
from traydesk import Desktop, TrayMenu, Watcher, capture_browser

BUILD = os.environ.get("TOVI_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")

OPEN = "Open Tovi Remote"
PAIR = "Pair a phone\u2026"
QUIT = "Quit Tovi Remote"


def light_pixels(desk, x, y, w, h):
    return sum(1 for row in desk.pixels(x, y, w, h) for p in row if min(p) > 200)


@pytest.fixture
def desk():
    with Desktop() as d:
        yield d


def start_agent(desk, **kw):
    return capture_browser(Agent(args=(), display=desk.display, env=desk.bus_env, **kw)).start()


def test_icon_menu_screenshot_and_quit_from_the_menu(desk):
    a = start_agent(desk)
    try:
        wait_until(desk.icon_shown, 15, what="the icon in the system tray")
        menu = TrayMenu(desk.bus_address, a.proc.pid)
        menu.wait()
        items = menu.items()
        labels = [l for _, l, _, sep in items if not sep]
        assert labels[0] == OPEN and labels[-1] == QUIT
        assert labels[1].startswith("Pairing code: ") or labels[1] == PAIR
        assert [sep for *_, sep in items] == [False, False, False, True, False]
        status = items[2]
        assert status[2] is False, "the status line is disabled"
        assert status[1] in ("Ready \u00b7 waiting for your phone", "Offline \u00b7 reconnecting")

        # A left click shows the menu below the icon.
        x, y = desk.icon_centre()
        before = light_pixels(desk, x - 220, y + 16, 220, 120)
        desk.click_icon(1)
        wait_until(lambda: light_pixels(desk, x - 220, y + 16, 220, 120) > before + 5000, 10,
                   what="the open menu")
        shot = desk.screenshot(os.path.join(BUILD, "artifacts", "tray-menu.png"))
        assert os.path.getsize(shot) > 0

        # The last item of the open menu is quit: Up selects it, Return activates it.
        desk.keys("Up", "Return")
        assert a.proc.wait(10) == 0
        wait_until(lambda: not desk.icon_shown(), 5, what="the icon to disappear")
    finally:
        a.stop()


def test_secondary_activate_and_open_item_open_the_panel(desk):
    a = start_agent(desk)
    try:
        wait_until(desk.icon_shown, 15, what="the icon in the system tray")
        # With no phone paired the agent opens the panel for pairing at start.
        first = a.wait_browser()[0]
        assert first.endswith("#new")
        panel = first[:-len("#new")]
        assert panel.startswith("http://127.0.0.1:")

        menu = TrayMenu(desk.bus_address, a.proc.pid)
        menu.wait()
        menu.secondary_activate()
        wait_until(lambda: len(a.browser_urls()) >= 2, 10, what="a browser opening on middle click")
        assert a.browser_urls()[1] == panel

        opened = len(a.browser_urls())
        menu.click(OPEN)
        wait_until(lambda: len(a.browser_urls()) > opened, 10, what="a browser opening from the menu")
        assert a.browser_urls()[opened] == panel
        assert a.proc.poll() is None
    finally:
        a.stop()


def test_a_phone_asking_to_pair_shows_in_the_menu_until_it_is_answered(desk):
    with TestHub() as hub:
        a = start_agent(desk, hub=hub.url)
        ph = Phone(hub, name="Pixel 9")
        try:
            code = hub.wait_code(timeout=15)
            menu = TrayMenu(desk.bus_address, a.proc.pid)
            menu.wait()
            assert "Allow Pixel 9\u2026" not in menu.labels()
            assert [l for _, l, _, _ in menu.items(hidden=True)][2] == "Allow \u2026"  # hidden
            panel = PanelClient.of(a)
            seen = {}

            def allow(check):
                req = panel.wait_request(check)
                # At once in the menu, between the pairing item and the status line.
                seen["labels"] = wait_until(
                    lambda: (lambda ls: ls if "Allow Pixel 9\u2026" in ls else None)(menu.labels()),
                    10, what="the request in the tray menu")
                opened = len(a.browser_urls())
                menu.click("Allow Pixel 9\u2026")  # opens the panel, where it is answered
                seen["opened"] = wait_until(lambda: a.browser_urls()[opened:], 10, what="the panel")
                panel.allow(req["id"])

            assert ph.pair(code, allow=allow)["t"] == "paired"
            assert seen["labels"][2] == "Allow Pixel 9\u2026"
            assert seen["labels"][1].startswith("Pairing code: ")
            assert seen["opened"][-1] == panel.url
            wait_until(lambda: "Allow Pixel 9\u2026" not in menu.labels(), 10, what="the item gone")
            assert menu.label_at(1) == PAIR  # the code was used up
        finally:
            ph.close()
            a.stop()


def test_quit_through_the_hosts_menu_interface_exits_zero(desk):
    a = start_agent(desk)
    try:
        menu = TrayMenu(desk.bus_address, a.proc.pid)
        menu.wait()
        menu.click(QUIT, ends_agent=True)
        assert a.proc.wait(10) == 0
        assert a.log_lines()[-1] == "quit", a.log()[-2000:]
    finally:
        a.stop()


# Without a tray the agent runs on as with -headless: one line says why, the panel serves
# the first pairing code and the hub link is up.
@pytest.mark.parametrize("case,line", [
    ("no display", r"^tray: no display$"),
    # XDG_DATA_DIRS without /usr/share: GTK finds no MIME database and gdk-pixbuf
    # recognises no image, not even GTK's own "missing image".
    ("no MIME database", r"^tray: cannot load images: .*Unrecognized image file format"),
])
def test_runs_on_without_a_tray(case, line):
    with contextlib.ExitStack() as stack:
        hub = stack.enter_context(TestHub())
        if case == "no display":
            a = Agent(hub=hub.url, args=())
        else:
            d = stack.enter_context(Desktop())
            a = Agent(hub=hub.url, args=(), display=d.display,
                      env=dict(d.bus_env, XDG_DATA_DIRS="/nonexistent"))
        capture_browser(a).start()
        stack.callback(a.stop)
        a.wait_log(line, 15)
        hub.wait_agent_connected(timeout=15)
        first = a.wait_browser(15)[0]
        assert first.endswith("#new")
        panel = Panel(first[:-len("#new")])
        state = wait_until(lambda: (lambda s: s if s["code"] and s["online"] else None)(
            panel.state()), 15, what="a code in the panel with the hub online")
        assert state["code"] == hub.wait_code(timeout=10)
        assert hub.agent_online()
        assert a.proc.poll() is None
        tray_lines = [l for l in a.log_lines() if l.startswith("tray")]
        assert len(tray_lines) == 1 and re.search(line, tray_lines[0]), tray_lines


# Autostart often runs the agent before the desktop's panel: the icon must show once a
# host appears, an XEmbed tray or a status-notifier watcher.
@pytest.mark.parametrize("host", ["trayer", "watcher"])
def test_icon_appears_when_a_host_starts_after_the_agent(host):
    with Desktop(tray=False) as d:
        a = start_agent(d)
        watcher = None
        try:
            a.wait_log(r"^tray: no indicator host yet; the icon appears when one starts$", 15)
            TrayMenu(d.bus_address, a.proc.pid).wait()
            time.sleep(1)  # longer than AppIndicator's wait before its fallback
            if host == "trayer":
                d.start_tray()
                wait_until(d.icon_shown, 15, what="the icon in the tray started later")
            else:
                watcher = Watcher(d.bus_address).start()
                mine = TrayMenu(d.bus_address, a.proc.pid)
                wait_until(lambda: mine.find() and any(
                    s == mine.name for s, _ in watcher.registered()), 15,
                    what="the agent's item registered with the watcher started later")
            assert a.proc.poll() is None
            assert sum(1 for l in a.log_lines() if l.startswith("tray:")) == 1
        finally:
            if watcher:
                watcher.stop()
            a.stop()
