"""One monitor at a time, chosen by the phone: an Xvfb screen of 3840x1080 split into two RandR
monitors (xrandr --setmonitor), each painted its own colour. The phone simulator asks for the
list, sees the primary one (the right one here) captured first, with the phone's cursor put
where the pointer is on it, switches, and receives pictures
of each monitor's colour at the monitor's size; a "move" to the picture's corners lands on the
chosen monitor's corners (the X pointer read back); an unknown index changes nothing and is
logged once; the captured monitor taken away falls back to the primary one, and the phone is
told the new list unasked."""
import json
import os
import re
import subprocess
import sys
import time

import pytest

from agentproc import Agent, Xvfb
from pairing import allow_in
from phone import Phone
from testhub import TestHub

W, H = 3840, 1080
LEFT_RGB = (32, 64, 192)
RIGHT_RGB = (192, 96, 32)


def hexrgb(c):
    return "%02X%02X%02X" % c


class Screen:
    """tests/tools/xfill.py: paints on the root window."""

    def __init__(self, display):
        tool = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "xfill.py")
        self.proc = subprocess.Popen([sys.executable, tool], env=dict(os.environ, DISPLAY=display),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        assert answer.startswith("painted"), answer

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait(10)


def xrandr(display, *args):
    subprocess.run(["xrandr"] + list(args), env=dict(os.environ, DISPLAY=display), check=True,
                   stdout=subprocess.DEVNULL, timeout=10)


def pointer(display):
    out = subprocess.run(["xdotool", "getmouselocation"], env=dict(os.environ, DISPLAY=display),
                         capture_output=True, text=True, timeout=10).stdout
    m = re.search(r"x:(\d+) y:(\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def wait_for(what, fn, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def close_to(rgb, want, tol=24):
    return rgb is not None and all(abs(a - b) <= tol for a, b in zip(rgb, want))


class MonitorPhone(Phone):
    def json_messages(self):
        out = []
        for m in list(self.channel_messages):
            try:
                v = json.loads(m)
            except (TypeError, ValueError):
                continue
            if isinstance(v, dict):
                out.append(v)
        return out

    def lists(self):
        return [m for m in self.json_messages() if m.get("t") == "monitors"]

    def picture(self):
        with self._lock:
            return self.frame_size, self.mean_rgb

    def wait_picture(self, rgb, size=(1920, 1080), timeout=20):
        def shows():
            s, c = self.picture()
            return s == size and close_to(c, rgb)
        wait_for("a %s picture of %s (last %s)" % (size, rgb, self.picture()), shows, timeout)


@pytest.fixture
def desk():
    with Xvfb(size="%dx%dx24" % (W, H)) as x:
        # The server's output goes to the left monitor; the right one, without an output, is
        # the primary.
        xrandr(x.display, "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen")
        xrandr(x.display, "--setmonitor", "*RIGHT", "1920/508x1080/286+1920+0", "none")
        s = Screen(x.display)
        s.cmd("rect 0 0 1920 1080 " + hexrgb(LEFT_RGB))
        s.cmd("rect 1920 0 1920 1080 " + hexrgb(RIGHT_RGB))
        s.cmd("warp 2400 270")  # a quarter across and down the right monitor
        try:
            yield x
        finally:
            s.close()


def test_the_phone_lists_switches_and_drives_one_monitor(desk):
    x = desk
    with TestHub() as hub, Agent(hub=hub.url, display=x.display,
                                 config={"encoder": "libx264"}) as agent:
        ph = MonitorPhone(hub, name="Monitor test")
        reply = ph.pair(hub.wait_code(timeout=15), allow=allow_in(agent))
        assert reply.get("t") == "paired", reply
        try:
            ph.connect(timeout=30)
            ph.wait_frames(1, timeout=60)
            # The phone's cursor starts where the pointer is on the captured monitor's picture.
            at = wait_for("the pointer message", lambda: [m for m in ph.json_messages()
                                                          if m.get("t") == "pointer"])[0]
            assert abs(at["x"] - 0.25) < 0.001 and abs(at["y"] - 0.25) < 0.001, at

            ph.send_input({"t": "monitors"})
            first = wait_for("the list", ph.lists)[0]
            by_name = {m["name"]: m for m in first["list"]}
            assert set(by_name) == {"LEFT", "RIGHT"}, first
            left, right = by_name["LEFT"], by_name["RIGHT"]
            assert (left["x"], left["y"], left["w"], left["h"]) == (0, 0, 1920, 1080), first
            assert (right["x"], right["y"], right["w"], right["h"]) == (1920, 0, 1920, 1080), first
            assert right["primary"] is True and left["primary"] is False, first
            assert sorted(m["i"] for m in first["list"]) == [0, 1], first
            # The primary one is captured first, at its own size.
            assert first["current"] == right["i"], first
            ph.wait_picture(RIGHT_RGB)

            ph.send_input({"t": "move", "x": 0, "y": 0})
            wait_for("the pointer at the right monitor's origin", lambda: pointer(x.display) == (1920, 0))
            ph.send_input({"t": "move", "x": 1, "y": 1})
            wait_for("the pointer at the right monitor's far corner",
                     lambda: pointer(x.display) == (3839, 1079))

            # Switch to the left one: every phone is told, and its pictures come.
            n = len(ph.lists())
            ph.send_input({"t": "monitor", "i": left["i"]})
            told = wait_for("the list after the switch", lambda: ph.lists()[n:])[0]
            assert told["current"] == left["i"], told
            ph.wait_picture(LEFT_RGB)
            ph.send_input({"t": "move", "x": 0, "y": 0})
            wait_for("the pointer at the left monitor's origin", lambda: pointer(x.display) == (0, 0))
            ph.send_input({"t": "move", "x": 1, "y": 0.5})
            wait_for("the pointer at the left monitor's right edge",
                     lambda: pointer(x.display) == (1919, 540))

            # An index that is not listed changes nothing and is logged once.
            n = len(ph.lists())
            ph.send_input({"t": "monitor", "i": 7})
            ph.send_input({"t": "monitors"})
            answer = wait_for("the answer", lambda: ph.lists()[n:])[-1]
            assert answer["current"] == left["i"], answer
            agent.wait_log(r"^monitor: no monitor 7$")
            ph.send_input({"t": "monitor", "i": 9})
            ph.send_input({"t": "monitors"})
            wait_for("the second answer", lambda: len(ph.lists()) >= n + 2)
            assert sum(1 for l in agent.log_lines() if l.startswith("monitor:")) == 1
            ph.wait_picture(LEFT_RGB)

            # The captured monitor goes away: back to the primary one, and the phone is told.
            n = len(ph.lists())
            xrandr(x.display, "--delmonitor", "LEFT")
            news = wait_for("the list after the layout change", lambda: ph.lists()[n:], timeout=15)[-1]
            names = [m["name"] for m in news["list"]]
            # (The server's own monitor over its output comes back in its place.)
            assert "LEFT" not in names and "RIGHT" in names, news
            assert news["current"] == names.index("RIGHT"), news
            ph.wait_picture(RIGHT_RGB)
            ph.send_input({"t": "move", "x": 0, "y": 0})
            wait_for("the pointer at the right monitor's origin again",
                     lambda: pointer(x.display) == (1920, 0))
        finally:
            ph.close()
