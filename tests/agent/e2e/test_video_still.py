"""A still screen costs next to nothing, yet every visible change reaches the phone: the agent's
capture (Debian's FFmpeg under Xvfb) sends a trickle of pictures while nothing changes, with a
key frame at least every 2 s, and a picture for each small change: a text cursor blinking,
characters typed one by one, a one-pixel line of low contrast, the pointer moving by one pixel.
The phone simulator decodes through aiortc; each change comes 150 ms after the last, under half
the trickle's interval, so a change dropped would show as a state that never reached the
phone."""
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from aiortc.mediastreams import MediaStreamError

from agentproc import Agent, Xvfb
from pairing import allow_in
from phone import Phone
from testhub import TestHub

W, H = 1920, 1080
BG = 200                # background grey
STEP = 0.15             # seconds between two changes
CURSOR = (600, 300, 2, 18)
GLYPH_X, GLYPH_Y = 700, 300   # glyphs typed left to right, 10 px apart
LINE = (600, 500, 300, 1)     # one pixel high, 24 grey levels darker than the background
POINTER = (1200, 600)         # the pointer's first position; it then moves right by 1 px
REGIONS = {
    "cursor": (590, 290, 24, 40),
    "glyphs": (690, 290, 80, 30),
    "line": (590, 490, 320, 20),
    "pointer": (1170, 570, 70, 70),
}


def grey(g):
    return "%02X%02X%02X" % (g, g, g)


def luma(g):
    return 16 + 219 * g / 255


class Screen:
    """tests/tools/xfill.py: paints on the root window and moves the pointer."""

    def __init__(self, display):
        tool = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "xfill.py")
        self.proc = subprocess.Popen([sys.executable, tool], env=dict(os.environ, DISPLAY=display),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        assert answer.startswith("painted"), answer
        return time.monotonic()

    def rect(self, x, y, w, h, g):
        return self.cmd("rect %d %d %d %d %s" % (x, y, w, h, grey(g)))

    def glyph(self, k, g=48):
        """A small 'n': one command paints all of it (a single change)."""
        x = GLYPH_X + 10 * k
        self.rect(x, GLYPH_Y, 2, 10, g)
        self.rect(x + 5, GLYPH_Y + 3, 2, 7, g)
        return self.rect(x, GLYPH_Y + 2, 7, 2, g)

    def warp(self, x, y):
        return self.cmd("warp %d %d" % (x, y))

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait(10)


class RecordingPhone(Phone):
    """Keeps, for every decoded picture, its arrival time, whether it is a key frame and the
    luma of the regions the test looks at."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.pictures = []

    async def _consume(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            y = frame.to_ndarray(format="gray")
            crops = {k: y[ry:ry + rh, rx:rx + rw].astype(np.float32).copy()
                     for k, (rx, ry, rw, rh) in REGIONS.items()}
            with self._lock:
                self.frames += 1
                self.frame_size = (frame.width, frame.height)
                self.pictures.append((time.monotonic(), bool(frame.key_frame), crops))

    def since(self, t):
        with self._lock:
            return [p for p in self.pictures if p[0] >= t]


def cursor_on(c):
    x, y = CURSOR[0] - REGIONS["cursor"][0], CURSOR[1] - REGIONS["cursor"][1]
    return c[y:y + CURSOR[3], x:x + CURSOR[2]].mean() < luma(BG) - 40


def glyphs_shown(c):
    """How many glyphs the picture shows (their left strokes dark), counted from the left;
    None when they are not a prefix (a picture between two states would show that)."""
    dark = []
    for k in range(8):
        x = GLYPH_X + 10 * k - REGIONS["glyphs"][0]
        y = GLYPH_Y - REGIONS["glyphs"][1]
        if x + 2 > c.shape[1]:
            break
        dark.append(c[y:y + 10, x:x + 2].mean() < luma(BG) - 40)
    n = dark.index(False) if False in dark else len(dark)
    return n if not any(dark[n:]) else None


def line_on(c):
    rows = c.mean(axis=1)
    y = LINE[1] - REGIONS["line"][1]
    return rows[y - 1:y + 2].min() < rows[:5].mean() - 8


def pointer_x(c):
    """Column of the centre of what differs from the background around the pointer."""
    d = np.abs(c - luma(BG))
    d[d < 24] = 0
    s = d.sum()
    return None if s == 0 else float((d.sum(axis=0) * np.arange(c.shape[1])).sum() / s)


def episodes(states):
    """The runs of equal states in order, e.g. [F, T, T, F] -> [F, T, F]."""
    out = []
    for s in states:
        if not out or out[-1] != s:
            out.append(s)
    return out


@pytest.fixture
def desk():
    with Xvfb(size="%dx%dx24" % (W, H)) as x:
        s = Screen(x.display)
        s.cmd("fill " + grey(BG))
        s.warp(*POINTER)
        try:
            yield x, s
        finally:
            s.close()


def test_still_screen_trickles_and_every_small_change_reaches_the_phone(desk):
    x, screen = desk
    with TestHub() as hub, Agent(hub=hub.url, display=x.display,
                                 config={"encoder": "libx264"}) as agent:
        ph = RecordingPhone(hub, name="Still test")
        reply = ph.pair(hub.wait_code(timeout=15), allow=allow_in(agent))
        assert reply.get("t") == "paired", reply
        try:
            ph.connect(timeout=30)
            ph.wait_frames(3, timeout=60)

            # Nothing changes for 4 s: a trickle of 2 to 5 pictures a second (not 60), never
            # more than half a second apart, and a key frame at least every 2 s.
            t0 = time.monotonic()
            time.sleep(4)
            still = ph.since(t0 + 0.5)
            times = [p[0] for p in still]
            span = times[-1] - times[0]
            assert 2 <= (len(times) - 1) / span <= 5, times
            assert max(b - a for a, b in zip(times, times[1:])) < 0.6, times
            keys = [p[0] for p in ph.since(t0) if p[1]]
            assert len(keys) >= 2, keys
            assert max(b - a for a, b in zip([t0] + keys, keys + [time.monotonic()])) < 2.2, keys

            # A text cursor blinking: four times on and off.
            t = time.monotonic()
            for _ in range(4):
                screen.rect(*CURSOR, 32)
                time.sleep(STEP)
                screen.rect(*CURSOR, BG)
                time.sleep(STEP)
            time.sleep(1)
            seen = episodes([cursor_on(p[2]["cursor"]) for p in ph.since(t)])
            assert seen.count(True) == 4, seen

            # Characters typed one by one: every count from one to six reaches the phone.
            t = time.monotonic()
            for k in range(6):
                screen.glyph(k)
                time.sleep(STEP)
            time.sleep(1)
            counts = [glyphs_shown(p[2]["glyphs"]) for p in ph.since(t)]
            assert None not in counts, counts
            assert set(range(1, 7)) <= set(counts), counts

            # A one-pixel line of low contrast, drawn and wiped four times.
            t = time.monotonic()
            for _ in range(4):
                screen.rect(*LINE, BG - 24)
                time.sleep(STEP)
                screen.rect(*LINE, BG)
                time.sleep(STEP)
            time.sleep(1)
            seen = episodes([line_on(p[2]["line"]) for p in ph.since(t)])
            assert seen.count(True) == 4, seen

            # The pointer moving right by one pixel at a time: every position is seen.
            t = time.monotonic()
            start = [pointer_x(p[2]["pointer"]) for p in ph.since(t - 0.5)]
            assert start and start[-1] is not None, start
            x0 = start[-1]
            for k in range(1, 6):
                screen.warp(POINTER[0] + k, POINTER[1])
                time.sleep(STEP)
            time.sleep(1)
            xs = [pointer_x(p[2]["pointer"]) for p in ph.since(t)]
            for k in range(1, 6):
                assert any(v is not None and abs(v - x0 - k) < 0.4 for v in xs), (k, x0, xs)
        finally:
            ph.close()
