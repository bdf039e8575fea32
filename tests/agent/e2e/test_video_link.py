"""A link slower than the stream: the media on the loopback link limited to 2 Mbit/s with a deep
queue (as on a congested mobile link) while "hd" asks libx264 for 8 Mbit/s. The agent lowers the encoder's
rate from the phone's receiver reports and pauses sending while the queue drains, so a change on the
screen still reaches the phone in bounded time; with the limit lifted the rate goes back up."""
import re
import threading
import time

import numpy
from aiortc.jitterbuffer import JitterBuffer
from aiortc.mediastreams import MediaStreamError
from aiortc.rtp import RtcpRrPacket

from agentproc import Agent, Xvfb, captures, wait_until
from linkshape import lift, outage, shape
from phone import Phone, new_agent_config
from testhub import TestHub
from xpaint import GREYS, Noise, Painter, classify


class BrowserJitterBuffer(JitterBuffer):
    """aiortc's jitter buffer holds back everything behind a packet that never comes until 128
    more have arrived, which a still screen's few pictures a second take many seconds to bring.
    A browser gives such a gap up once its retransmission requests have gone unanswered, asks
    for a key frame and goes on with the next whole picture; so does this one, after 0.3 s."""

    GIVE_UP = 0.3

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self._gap_since = None

    def add(self, packet):
        pli, frame = super().add(packet)
        ahead = (packet.sequence_number - self._origin) % 65536
        hole = next((i for i in range(min(ahead, self._capacity))
                     if self._packets[(self._origin + i) % self._capacity] is None), None)
        if frame is not None or hole is None:
            self._gap_since = None
            return pli, frame
        now = time.monotonic()
        if self._gap_since is None:
            self._gap_since = now
        if now - self._gap_since < self.GIVE_UP:
            return pli, frame
        self._gap_since = None
        # Past the hole, then past the rest of the (partly lost) picture after it.
        self.remove(hole)
        while self._packets[self._origin % self._capacity] is None:
            self.remove(1)
        first = self._packets[self._origin % self._capacity].timestamp
        for _ in range(self._capacity):
            held = self._packets[self._origin % self._capacity]
            if held is None or held.timestamp != first:
                break
            self.remove(1)
        return True, self._remove_frame(packet.sequence_number)


class GreyPhone(Phone):
    """Notes when each decoded picture arrives and which grey it shows."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.greys = []
        self.keys = 0
        self.grey_lock = threading.Lock()

    async def _make_answer(self, offer_sdp, ice=None):
        sdp = await super()._make_answer(offer_sdp, ice)
        for tr in self.pc.getTransceivers():
            if tr.kind == "video":
                tr.receiver._RTCRtpReceiver__jitter_buffer = BrowserJitterBuffer(
                    capacity=128, is_video=True)
        return sdp

    async def _consume(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            p = frame.planes[0]
            y = numpy.frombuffer(p, numpy.uint8).reshape(p.height, p.line_size)[:, :frame.width]
            k = classify(y, frame.width, frame.height, rows=(0.2, 0.4, 0.6))
            with self._lock:
                self.frames += 1
                self.keys += bool(frame.key_frame)
            with self.grey_lock:
                self.greys.append((time.monotonic(), k))

    def seen_after(self, t0, k):
        with self.grey_lock:
            return next((t for t, g in self.greys if t >= t0 and g == k), None)


def rates(agent):
    return [int(m.group(1)) for m in
            (re.match(r"^video rate: (\d+) kbit/s$", line) for line in agent.log_lines()) if m]


def changes(agent):
    """How many times the agent has changed the video's rate or paused it."""
    return sum(1 for line in agent.log_lines()
               if line.startswith("video rate: ") or line.startswith("video paused for "))


def settled(agent, quiet=3.0, timeout=40):
    """Waits until the agent has neither changed the video's rate nor paused it for `quiet`
    seconds (a pause lasts at most 3 s): what waited on the path has gone through."""
    last, since = changes(agent), time.monotonic()
    end = since + timeout
    while time.monotonic() < end:
        n = changes(agent)
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.1)
    raise AssertionError("the rate still changes after %d s: %r" % (timeout, rates(agent)))


class EstimatesOnlyPhone(GreyPhone):
    """Sends no receiver reports, only its estimates of what the link carries (REMB, worked out
    from the send-time stamp on each packet), and counts the packets that carry the stamp."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.stamped = 0

    async def _make_answer(self, offer_sdp, ice=None):
        sdp = await super()._make_answer(offer_sdp, ice)
        for tr in self.pc.getTransceivers():
            rx = tr.receiver
            send, handle = rx._send_rtcp, rx._handle_rtp_packet

            async def estimates_only(packet, send=send):
                if not isinstance(packet, RtcpRrPacket):
                    await send(packet)

            async def counting(packet, arrival_time_ms, handle=handle):
                if packet.extensions.abs_send_time is not None:
                    self.stamped += 1
                await handle(packet, arrival_time_ms)

            rx._send_rtcp, rx._handle_rtp_packet = estimates_only, counting
        return sdp


def grey_screen_and_phone(display, hub, name, phone=GreyPhone):
    """A screen filled with the first grey, and a phone paired in a new agent configuration
    that asks for libx264."""
    painter = Painter(display)
    painter.fill(GREYS[0])
    ph = phone(hub, name=name)
    cfg = new_agent_config(hub.url)
    cfg["encoder"] = "libx264"
    ph.register_in(cfg)
    return painter, ph, cfg


def test_slow_link_lowers_the_rate_and_latency_stays_bounded():
    with Xvfb(size="960x540x24") as x, TestHub() as hub:
        painter, ph, cfg = grey_screen_and_phone(x.display, hub, "Slow link")
        # Noise under the measured patches: the encoder needs its whole rate.
        with Agent(config=cfg, display=x.display) as agent, Noise(x.display, 0, 400, 960, 140, 30):
            try:
                hub.wait_agent_connected(timeout=15)
                ph.connect()
                ph.wait_frames(10, timeout=60)
                # 2 Mbit/s with a queue of 8 s.
                shape("2mbit")
                m = agent.wait_log(r"^video rate: (\d+) kbit/s$", timeout=20)
                first = int(m.group(1))
                assert first < 8000
                # The capture runs again at the capped rate.
                wait_until(lambda: any(a[a.index("-b:v") + 1] == "%dk" % r
                                       for _, a in captures(agent.proc.pid)
                                       for r in rates(agent)[-1:]), 10, what="a capped capture")
                # Let the rate settle under the link's, and the queue that built up before it
                # (8 Mbit/s into 2: three seconds of it for each second until the first report)
                # go through; then a change on the screen must reach the phone within a bounded
                # time (the queue would hold it for seconds).
                wait_until(lambda: rates(agent)[-1] < 2000, 20, what="a rate under the link's")
                for _ in range(3):
                    settled(agent)
                    before = changes(agent)
                    lat = []
                    for k in (2, 4, 1):
                        t = painter.fill(GREYS[k])
                        seen = wait_until(lambda: ph.seen_after(t, k), 8, what="grey %d" % k)
                        lat.append(seen - t)
                        time.sleep(0.5)
                    # (The agent acted meanwhile: it had not settled yet.)
                    if changes(agent) == before:
                        break
                assert max(lat) < 1.5, lat
            finally:
                lift()
            # The limit lifted: the rate goes back up, and the capture runs at the new rate.
            low = rates(agent)[-1]
            wait_until(lambda: rates(agent)[-1] > low, 20, what="a step up after %r" %
                       (rates(agent),))
            up = rates(agent)[-1]
            wait_until(lambda: any(a[a.index("-b:v") + 1] == "%dk" % up
                                   for _, a in captures(agent.proc.pid)), 10,
                       what="a capture at %d kbit/s" % up)
            # One log line per change of rate, none repeated.
            r = rates(agent)
            assert all(x != y for x, y in zip(r, r[1:])), r
            ph.close()


def test_the_phones_estimate_alone_lowers_the_rate():
    """A phone that sends its estimates of the link (REMB) and no receiver report: the rate
    still drops under a slower link's, from the estimates alone (a receiver report may be a
    second or more away when the link slows down)."""
    with Xvfb(size="960x540x24") as x, TestHub() as hub:
        painter, ph, cfg = grey_screen_and_phone(x.display, hub, "Estimates only",
                                                 phone=EstimatesOnlyPhone)
        with Agent(config=cfg, display=x.display) as agent, Noise(x.display, 0, 400, 960, 140, 30):
            try:
                hub.wait_agent_connected(timeout=15)
                ph.connect()
                ph.wait_frames(10, timeout=60)
                assert ph.stamped > 0
                assert rates(agent) == []
                shape("2mbit")
                wait_until(lambda: rates(agent) and rates(agent)[-1] < 2000, 20,
                           what="a rate under the link's")
            finally:
                lift()
            ph.close()


def test_a_cut_link_shows_a_clean_picture_soon_after_it_returns():
    """The link cut for a second in both directions while the screen changes: the phone has lost
    the pictures the next ones refer to, and shows the new screen cleanly soon after the link's
    return (a key frame: a regular one, or one its loss report asked for). The bound is loose,
    for loaded machines: the time itself is a benchmark figure (glass_to_glass.py --outage).
    A link cut for a moment is not a slow one: the rate stays (a second's outage took it to a
    tenth, and the climb back over a minute)."""
    with Xvfb(size="960x540x24") as x, TestHub() as hub:
        painter, ph, cfg = grey_screen_and_phone(x.display, hub, "Cut link")
        with Agent(config=cfg, display=x.display) as agent:
            try:
                hub.wait_agent_connected(timeout=15)
                ph.connect()
                ph.wait_frames(10, timeout=60)
                for k in (3, 1):
                    outage(True)
                    painter.fill(GREYS[k])
                    time.sleep(1)
                    outage(False)
                    back = time.monotonic()
                    wait_until(lambda: ph.seen_after(back, k), 8, what="grey %d" % k)
                    time.sleep(1)
                assert rates(agent) == [], agent.log_lines()
            finally:
                lift()
            ph.close()


FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def test_the_wall_clock_set_during_a_session_leaves_the_rate_alone(tmp_path):
    """The PC's wall clock set hours forward, then back, while the phone watches (a time sync
    after the PC wakes): the link is as fast as before, so the rate stays and pictures keep
    coming. The wall clock of the agent and its FFmpeg is moved by libfaketime, read from a
    file; their monotonic clock is left alone."""
    offset = tmp_path / "offset"
    offset.write_text("+0\n")
    env = {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": str(offset),
           "FAKETIME_DONT_FAKE_MONOTONIC": "1", "FAKETIME_CACHE_DURATION": "1"}
    with Xvfb(size="960x540x24") as x, TestHub() as hub:
        _, ph, cfg = grey_screen_and_phone(x.display, hub, "Clock")
        with Agent(config=cfg, display=x.display, env=env) as agent:
            hub.wait_agent_connected(timeout=15)
            ph.connect()
            ph.wait_frames(10, timeout=60)
            # Reports that echo our sender reports (the phone sends one every 0.5-1.5 s).
            time.sleep(4)
            assert rates(agent) == [], agent.log()
            # Forward, the round trip of a report that echoes a sender report from before the
            # step would be the step; back, FFmpeg would drop every picture stamped before the
            # last. Each step is one chance for a report to fall across it: two of each.
            for step in ("+3600\n", "+0\n", "+7200\n", "+0\n"):
                offset.write_text(step)
                # The step is seen within a second; then a few reports.
                time.sleep(5)
                # The screen is still: its trickle of pictures, and its key frames, go on
                # (they are timed by the pictures' stamps, from the wall clock: a step back
                # stopped both for as long as the step).
                before, keys = ph.frames, ph.keys
                time.sleep(2.5)
                assert ph.frames >= before + 4, (step, agent.log())
                assert ph.keys > keys, (step, agent.log())
            assert rates(agent) == [], agent.log()
            assert not any(l.startswith("video paused") for l in agent.log_lines()), agent.log()
            ph.close()
