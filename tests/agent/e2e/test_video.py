"""Screen video end to end: the agent under Xvfb captures the screen with Debian's FFmpeg, the
phone simulator decodes it; a quality change restarts FFmpeg with the saver preset; the last
session leaving stops it. A second test measures what streaming costs the agent itself."""
import os
import subprocess
import time

import pytest
from aiortc.mediastreams import MediaStreamError

from agentproc import Agent, Xvfb, captures, wait_until
from pairing import allow_in
from phone import Phone
from testhub import TestHub

COLOUR = (0x20, 0x60, 0xC0)
COLOUR_ARG = "xc:#%02X%02X%02X" % COLOUR


def arg_after(argv, flag):
    i = argv.index(flag)
    return argv[i + 1]


def close_to(rgb, want, tol=16):
    return rgb is not None and all(abs(a - b) <= tol for a, b in zip(rgb, want))


def paint_root(display, w, h):
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["display", "-window", "root", "-size", "%dx%d" % (w, h), COLOUR_ARG],
                   env=env, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture
def desk():
    with Xvfb(size="1920x1080x24") as x:
        paint_root(x.display, 1920, 1080)
        yield x


@pytest.fixture
def hub():
    with TestHub() as h:
        yield h


class ScreenPhone(Phone):
    """The phone simulator with a lighter look at each frame (the mean colour of a copy an
    eighth the size), so that it keeps up with 60 frames a second on a small machine instead
    of falling ever further behind the stream."""

    async def _consume(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            small = frame.reformat(width=max(2, frame.width // 8),
                                   height=max(2, frame.height // 8), format="rgb24")
            img = small.to_ndarray()
            with self._lock:
                self.frames += 1
                self.frame_size = (frame.width, frame.height)
                self.mean_rgb = tuple(float(v) for v in img.reshape(-1, 3).mean(axis=0))


def paired_phone(hub, agent):
    ph = ScreenPhone(hub, name="Video test")
    code = hub.wait_code(timeout=15)
    reply = ph.pair(code, allow=allow_in(agent))
    assert reply.get("t") == "paired", reply
    return ph


def test_screen_reaches_the_phone_and_quality_restarts(desk, hub):
    with Agent(hub=hub.url, display=desk.display) as agent:
        # No GPU encoder works here: the probe ends at the software encoder and stores it.
        agent.wait_log(r"^encoder: libx264$", timeout=90)
        wait_until(lambda: (agent.config() or {}).get("encoder") == "libx264", 10,
                   what="encoder stored")
        ph = paired_phone(hub, agent)
        try:
            ph.connect(timeout=30)
            ph.wait_frames(10, timeout=60)
            wait_until(lambda: close_to(ph.mean_rgb, COLOUR), 20,
                       what="screen colour, got %r" % (ph.mean_rgb,))
            assert ph.frame_size == (1920, 1080)

            runs = wait_until(lambda: captures(agent.proc.pid), 10, what="a capture run")
            assert len(runs) == 1
            first, argv = runs[0]
            assert arg_after(argv, "-f") == "x11grab"
            assert arg_after(argv, "-framerate") == "60"
            assert arg_after(argv, "-i") == desk.display
            assert arg_after(argv, "-c:v") == "libx264"
            assert arg_after(argv, "-b:v") == "8000k"
            assert argv[-11:] == ["-vsync", "passthrough", "-bsf:v", "dump_extra",
                                  "-flush_packets", "1", "-flvflags", "no_duration_filesize",
                                  "-f", "flv", "-"]

            ph.send_input({"t": "quality", "q": "saver"})
            saver = wait_until(lambda: [r for r in captures(agent.proc.pid) if r[0] != first], 20,
                               what="a new capture run")
            assert len(saver) == 1
            argv = saver[0][1]
            assert arg_after(argv, "-framerate") == "30"
            assert arg_after(argv, "-vf").startswith("scale=w=min(1280\\,trunc(iw/2)*2)")
            assert arg_after(argv, "-b:v") == "3000k"
            wait_until(lambda: [p for p, _ in captures(agent.proc.pid)] == [saver[0][0]], 10,
                       what="the first run killed")
            wait_until(lambda: ph.frame_size is not None and ph.frame_size[0] <= 1280, 30,
                       what="saver frames, size %r" % (ph.frame_size,))
            assert ph.frame_size == (1280, 720)
            seen = ph.frames
            ph.wait_frames(seen + 10, timeout=30)
            assert close_to(ph.mean_rgb, COLOUR), ph.mean_rgb

            # The last session leaving kills FFmpeg; the killed run is not logged.
            ph.hangup()
            wait_until(lambda: not captures(agent.proc.pid), 20, what="no capture run left")
            assert not [l for l in agent.log_lines() if l.startswith("ffmpeg ended after")]
        finally:
            ph.close()
