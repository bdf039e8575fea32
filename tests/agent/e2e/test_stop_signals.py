"""SIGTERM and SIGINT end the agent as the tray's quit item does: with a phone's session live and
FFmpeg capturing, the agent logs "quit" as its last line, leaves no FFmpeg running and exits with
status 0 within a few seconds; with the tray running, its icon goes too."""
import os
import signal
import time

import pytest

from agentproc import Agent, Xvfb, captures, processes, wait_until
from phone import Phone, new_agent_config
from testhub import TestHub
from traydesk import Desktop, capture_browser
from xpaint import Noise

W, H = 640, 480
ICE = [{"urls": ["stun:198.18.0.1:3478"]}]


@pytest.fixture
def xserver():
    with Xvfb(size="%dx%dx24" % (W, H)) as x:
        # Movement keeps a picture going to the phone for every change.
        with Noise(x.display, W - 24, H - 8, 16, 4, fps=30):
            yield x


@pytest.fixture
def hub():
    h = TestHub(ice=ICE).start()
    yield h
    h.stop()


def alive(pids):
    """The pids of the list still running (zombies are done), and every process still in their
    process groups (a capture run's group holds what FFmpeg started)."""
    groups = set(pids)
    left = []
    for p, _, state, _, _ in processes():
        if state == "Z":
            continue
        try:
            pgid = os.getpgid(p)
        except OSError:
            continue
        if p in pids or pgid in groups:
            left.append(p)
    return left


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_logs_quit_stops_ffmpeg_and_exits_zero(hub, xserver, sig):
    ph = Phone(hub, name="Pixel 9")
    cfg = new_agent_config(hub.url)
    cfg["encoder"] = "libx264"
    ph.register_in(cfg)
    a = Agent(config=cfg, display=xserver.display)
    try:
        a.start()
        hub.wait_agent_connected(timeout=15)
        ph.connect()
        a.wait_log(r"^session live: Pixel 9$")
        ph.wait_frames(5, timeout=20)
        ffmpeg = [p for p, _ in wait_until(lambda: captures(a.proc.pid), 10, what="a capture run")]

        start = time.monotonic()
        a.proc.send_signal(sig)
        status = a.proc.wait(10)
        took = time.monotonic() - start
        print("%s to exit: %.3f s" % (sig.name, took))
        assert status == 0, (status, a.log()[-2000:])
        assert took < 5
        assert a.log_lines()[-1] == "quit", a.log()[-2000:]
        assert a.log_lines().count("quit") == 1
        # No FFmpeg of the agent's is left running.
        wait_until(lambda: not alive(ffmpeg), 3, what="FFmpeg to be gone: %s" % alive(ffmpeg))
    finally:
        ph.close()
        a.stop()


def test_a_stop_signal_with_the_tray_running_removes_the_icon_and_exits_zero():
    with Desktop() as desk:
        a = capture_browser(Agent(args=(), display=desk.display, env=desk.bus_env)).start()
        try:
            wait_until(desk.icon_shown, 15, what="the icon in the system tray")
            a.proc.send_signal(signal.SIGTERM)
            assert a.proc.wait(10) == 0
            assert a.log_lines()[-1] == "quit", a.log()[-2000:]
            wait_until(lambda: not desk.icon_shown(), 5, what="the icon to disappear")
        finally:
            a.stop()
