#!/usr/bin/python3
"""Glass to glass (a benchmark: it prints figures and asserts nothing).

A painter fills the whole X screen with a grey level at known times (random pauses of
300-700 ms, each level well apart from the one before). Two paths are measured in one run:
  floor  the agent's exact FFmpeg command line (taken from the agent's own capture run) into a
         decoder through a pipe: the time its access unit is complete in the pipe;
  agent  through the real agent to the phone simulator: the time the last RTP packet of the
         frame arrives at the phone's side of the link (the kernel's receive time, read from a
         packet socket on lo); the phone decodes the frame afterwards, to see its grey level.
Latency of one change = that time for the first picture showing the new level (or a level
painted after it: a change overtaken by the next before any picture of it went out is on the
screen when the next is) - paint time.
Printed: median and p95 of each path, their ratio and difference, the CPU of the agent and of
its FFmpeg, and with --minutes N the median per minute (drift).

  tests/tools/netns-run.sh /usr/bin/python3 bench/agent/glass_to_glass.py \
      [--quality hd|saver] [--changes 100] [--minutes N] [--before | --undropped]
      [--shape RATE --seconds 60] [--outage] [--trace FILE]

--before   runs the agent with FFmpeg writing a bare Annex B stream with delimiters (the older
           framing, cut at the next picture's delimiter), through a wrapper in its data folder.
--undropped  runs the agent's line as it was before pictures that show no change were dropped
           (the wrapper of streaming_cost.py), to compare a changed picture's way with it.
--shape    limits the link to RATE (tests/tools/linkshape.py: 4mbit, 1mbit..., a deep queue)
           for --seconds, measuring through the agent only; prints p95 and the medians of the
           first and the last 10 s, then lifts the limit and measures again (--lifted seconds,
           30 by default); the agent's rate changes are printed with their times.
--outage   cuts the link for 1 s and prints the time from its return to the next key frame at
           the phone (the first clean picture), five times.
--switches N  switches the quality N times (hd and saver in turn, 3 s apart) and prints the time
           from the phone's request to the last packet of the first picture of the new size at
           the phone: what a capture restart costs (FFmpeg's start-up included).
--trace    writes what the phone got (each packet's arrival and RTP time, each decoded picture
           with its grey), the paints and the agent's log to FILE as JSON.
Run it as root inside a private network namespace (netns-run.sh): nothing leaves the machine.
TOVI_AGENT selects the agent binary.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))

import av  # noqa: E402
import numpy  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402
from aiortc.rtcrtpreceiver import RTCRtpReceiver  # noqa: E402

from agentproc import Agent, Xvfb, captures, wait_until  # noqa: E402
from phone import Phone, new_agent_config  # noqa: E402
from testhub import TestHub  # noqa: E402
from linkshape import lift, outage, shape  # noqa: E402
from xpaint import GREYS, Noise, Painter, classify  # noqa: E402

def y_of(frame):
    p = frame.planes[0]
    a = numpy.frombuffer(p, numpy.uint8).reshape(p.height, p.line_size)
    return a[:, :frame.width]


class Levels:
    """The screen's grey, changed to a level well apart from the last one."""

    def __init__(self, display):
        self.p = Painter(display)
        self.level = None

    def paint(self, k):
        self.level = k
        return self.p.fill(GREYS[k])

    def next_level(self):
        return random.choice([k for k in range(len(GREYS))
                              if self.level is None or abs(k - self.level) >= 2])


class Seen:
    """Pictures as they become available (time, grey index) from one path."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, t, k):
        with self.lock:
            self.items.append((t, k))

    def first_after(self, t0, k):
        with self.lock:
            for t, kk in self.items:
                if t >= t0 and kk == k:
                    return t
        return None


def paint_and_measure(painter, seen, changes=None, seconds=None, settle=1.0):
    """Paints changes (or for seconds) and returns [(paint time, latency s or None)]."""
    out = []
    end = time.monotonic() + seconds if seconds else None
    n = 0
    pending = []
    while (changes is not None and n < changes) or (end is not None and time.monotonic() < end):
        k = painter.next_level()
        t = painter.paint(k)
        pending.append((t, k))
        if TRACE is not None:
            TRACE["paints"].append((t, k))
        n += 1
        time.sleep(random.uniform(0.3, 0.7))
    time.sleep(settle)
    # A change is on the phone once the phone shows it or a later one: a change overtaken by
    # the next before any picture of it went out is seen when the next is.
    shown = [seen.first_after(t, k) for t, k in pending]
    for i in range(len(shown) - 2, -1, -1):
        if shown[i + 1] is not None and (shown[i] is None or shown[i + 1] < shown[i]):
            shown[i] = shown[i + 1]
    for (t, _), seen_at in zip(pending, shown):
        out.append((t, None if seen_at is None else seen_at - t))
    return out


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            st = f.read()
        rest = st[st.rfind(")") + 2:].split()
        return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return None


def pct(values, p):
    v = sorted(values)
    return v[max(0, min(len(v) - 1, int(round(p / 100 * (len(v) - 1)))))]


def summary(name, results):
    ms = [r * 1000 for _, r in results if r is not None]
    missed = sum(1 for _, r in results if r is None)
    if not ms:
        print("%-34s no picture seen (%d changes)" % (name, len(results)))
        return None
    print("%-34s n=%-4d median %7.1f ms  p95 %7.1f ms  min %6.1f  max %7.1f  missed %d" % (
        name, len(ms), statistics.median(ms), pct(ms, 95), min(ms), max(ms), missed))
    return statistics.median(ms), pct(ms, 95)


# ---- the floor: FFmpeg alone, its FLV tags read and decoded here

def flv_access_units(stream):
    """(time complete, Annex B bytes) of each AVC video tag of an FLV stream."""
    def read(n):
        b = b""
        while len(b) < n:
            c = stream.read(n - len(b))
            if not c:
                return None
            b += c
        return b

    head = read(9)
    if head is None or head[:3] != b"FLV":
        return
    read(int.from_bytes(head[5:9], "big") - 9)
    length_size = 4
    while True:
        if read(4) is None:
            return
        h = read(11)
        if h is None:
            return
        size = int.from_bytes(h[1:4], "big")
        body = read(size)
        if body is None:
            return
        t = time.monotonic()
        if h[0] & 0x1f != 9 or size < 5 or body[0] & 0x0f != 7:
            continue
        if body[1] == 0:
            length_size = (body[9] & 3) + 1
            continue
        if body[1] != 1:
            continue
        out, i, data = [], 0, body[5:]
        while i + length_size <= len(data):
            n = int.from_bytes(data[i:i + length_size], "big")
            out.append(b"\0\0\0\1" + data[i + length_size:i + length_size + n])
            i += length_size + n
        yield t, b"".join(out)


def run_floor(argv, painter, changes, display):
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, DISPLAY=display), bufsize=0)
    seen = Seen()
    codec = av.CodecContext.create("h264", "r")
    first = []

    def reader():
        for t, au in flv_access_units(proc.stdout):
            if not first:
                first.append(t)
                print("FFmpeg start to its first picture in the pipe: %.0f ms" % (
                    (t - started) * 1000))
            try:
                for f in codec.decode(av.Packet(au)):
                    k = classify(y_of(f), f.width, f.height)
                    if k is not None:
                        seen.add(t, k)
            except av.AVError:
                pass

    th = threading.Thread(target=reader, daemon=True)
    th.start()
    time.sleep(2)
    c0, t0 = cpu_seconds(proc.pid), time.monotonic()
    res = paint_and_measure(painter, seen, changes=changes)
    c1, t1 = cpu_seconds(proc.pid), time.monotonic()
    proc.kill()
    proc.wait()
    return res, (c1 - c0) / (t1 - t0) * 100


# ---- the agent: the phone simulator notes when each frame's last packet arrives

MARKS = {}     # RTP timestamp -> arrival of the packet with the marker bit
KEYS = []      # arrival times of key frames' last packets
ORIGIN = [None]
_orig_handle = RTCRtpReceiver._handle_rtp_packet


def _is_key(payload):
    if not payload:
        return False
    t = payload[0] & 0x1f
    if t in (5, 7):
        return True
    if t == 24:  # STAP-A
        i = 1
        while i + 2 < len(payload):
            n = int.from_bytes(payload[i:i + 2], "big")
            if payload[i + 2] & 0x1f in (5, 7):
                return True
            i += 2 + n
    if t == 28 and len(payload) > 1:  # FU-A
        return payload[1] & 0x1f == 5
    return False


async def _handle(self, packet, arrival_time_ms):
    now = time.monotonic()
    # The receiver hands frames on with timestamps counted from the first packet's.
    if ORIGIN[0] is None:
        ORIGIN[0] = packet.timestamp
    if packet.marker:
        MARKS[(packet.timestamp - ORIGIN[0]) & 0xFFFFFFFF] = now
    if _is_key(packet.payload):
        KEYS.append(now)
    return await _orig_handle(self, packet, arrival_time_ms)


RTCRtpReceiver._handle_rtp_packet = _handle


class Wire:
    """The last packet of each frame as it arrives on the phone's side of the link, seen by a
    packet socket on lo with the kernel's receive time: RTP headers travel in clear, so the
    marker bit and the timestamp are read without the keys."""

    def __init__(self):
        import socket
        self.marks = {}
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
        self.sock.bind(("lo", 0x0800))
        self.sock.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        import struct
        while True:
            data, anc, _, addr = self.sock.recvmsg(2048, 64)
            if addr[2] != 0:  # PACKET_HOST: the packet's arrival, after any shaping
                continue
            if len(data) < 20 or data[9] != 17:
                continue
            ihl = (data[0] & 0x0F) * 4
            rtp = data[ihl + 8:]
            if len(rtp) < 12 or rtp[0] & 0xC0 != 0x80 or rtp[1] & 0x7F != 96 or not rtp[1] & 0x80:
                continue
            # Kernel receive times are wall-clock and the figures use the monotonic clock. The
            # wall clock of a virtual machine can be slewed or stepped while the benchmark runs
            # (seen here: 1.7% fast for a minute, then a step of 85 s), so the two are compared
            # at each packet, just after it is read.
            now_wall, now = time.time(), time.monotonic()
            t = None
            for level, kind, val in anc:
                if kind == 35 and len(val) >= 16:
                    sec, nsec = struct.unpack("qq", val[:16])
                    t = now - max(0.0, now_wall - (sec + nsec / 1e9))
            t = t if t is not None else time.monotonic()
            ts = int.from_bytes(rtp[4:8], "big")
            self.marks[ts] = t
            if TRACE is not None:
                TRACE["wire"].append((t, ts))


WIRE = None
TRACE = None   # with --trace: what the phone got and when, written out at the end
SIZES = []     # (arrival of the frame's last packet, width) of every decoded frame


class BenchPhone(Phone):
    seen = None

    async def _consume(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            with self._lock:
                self.frames += 1
                self.frame_size = (frame.width, frame.height)
            k = classify(y_of(frame), frame.width, frame.height)
            t = MARKS.get(frame.pts)
            if WIRE is not None and ORIGIN[0] is not None:
                t = WIRE.marks.get((frame.pts + ORIGIN[0]) & 0xFFFFFFFF, t)
            SIZES.append((t if t is not None else time.monotonic(), frame.width))
            if TRACE is not None:
                TRACE["decoded"].append((time.monotonic(), t, frame.pts, k))
            if k is not None and t is not None and self.seen is not None:
                self.seen.add(t, k)


def write_before_wrapper(datadir):
    """FFmpeg as the agent finds it in its data folder, writing a bare Annex B stream."""
    os.makedirs(datadir, exist_ok=True)
    path = os.path.join(datadir, "ffmpeg")
    with open(path, "w") as f:
        f.write("#!/usr/bin/python3\nimport os, sys\na = sys.argv[1:]\ni = a.index('-bsf:v')\n"
                "a = a[:i] + ['-bsf:v', 'dump_extra,h264_metadata=aud=insert', "
                "'-flush_packets', '1', '-f', 'h264', '-']\n"
                "os.execv('/usr/bin/ffmpeg', ['ffmpeg'] + a)\n")
    os.chmod(path, 0o755)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quality", default="hd", choices=["hd", "saver"])
    ap.add_argument("--changes", type=int, default=100)
    ap.add_argument("--minutes", type=float, default=0)
    ap.add_argument("--before", action="store_true")
    ap.add_argument("--undropped", action="store_true")
    ap.add_argument("--shape", nargs="*", default=None)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--outage", action="store_true")
    ap.add_argument("--no-floor", action="store_true")
    ap.add_argument("--switches", type=int, default=0)
    ap.add_argument("--lifted", type=float, default=30)
    ap.add_argument("--trace", default=None)
    a = ap.parse_args()

    global WIRE, TRACE
    if a.trace:
        TRACE = {"wire": [], "decoded": [], "paints": [], "phases": []}
    WIRE = Wire()
    hub = TestHub().start()
    with Xvfb(size="1920x1080x24") as x:
        painter = Levels(x.display)
        painter.paint(0)
        ph = BenchPhone(hub, name="Bench")
        cfg = new_agent_config(hub.url)
        cfg["encoder"] = "libx264"
        ph.register_in(cfg)
        agent = Agent(config=cfg, display=x.display)
        if a.before:
            write_before_wrapper(agent.datadir)
        elif a.undropped:
            from streaming_cost import BEFORE_WRAPPER
            os.makedirs(agent.datadir, exist_ok=True)
            path = os.path.join(agent.datadir, "ffmpeg")
            with open(path, "w") as f:
                f.write(BEFORE_WRAPPER)
            os.chmod(path, 0o755)
        agent.start()
        try:
            hub.wait_agent_connected(timeout=15)
            ph.connect()
            if a.quality == "saver":
                ph.send_input({"t": "quality", "q": "saver"})
                time.sleep(1)
            ph.wait_frames(30, timeout=60)
            seen = Seen()
            BenchPhone.seen = seen
            time.sleep(1)
            run = wait_until(lambda: captures(agent.proc.pid), 10, what="a capture run")[0]
            ff_pid, argv = run
            label = "%s %s" % (a.quality, "before (Annex B, delimiters)" if a.before
                               else "undropped" if a.undropped else "")
            print("agent pid %d, FFmpeg pid %d: %s" % (agent.proc.pid, ff_pid, " ".join(argv)))

            if a.shape is not None or a.outage:
                return shaped(a, painter, seen, agent, x.display)
            if a.switches:
                return switches(a, ph)

            minutes = a.minutes
            c0a, c0f, t0 = cpu_seconds(agent.proc.pid), cpu_seconds(ff_pid), time.monotonic()
            if minutes:
                res = paint_and_measure(painter, seen, seconds=minutes * 60)
            else:
                res = paint_and_measure(painter, seen, changes=a.changes)
            c1a, c1f, t1 = cpu_seconds(agent.proc.pid), cpu_seconds(ff_pid), time.monotonic()
            agent_fig = summary("agent %s" % label, res)
            print("CPU: agent %.1f%%, its FFmpeg %.1f%% of one core" % (
                (c1a - c0a) / (t1 - t0) * 100, (c1f - c0f) / (t1 - t0) * 100))
            if minutes:
                start = res[0][0]
                for m in range(int(minutes + 0.999)):
                    part = [r for r in res if m * 60 <= r[0] - start < (m + 1) * 60]
                    summary("  minute %d" % (m + 1), part)
        finally:
            ph.close()
            agent.stop()
            if TRACE is not None:
                import json
                TRACE["log"] = agent.log().splitlines()
                with open(a.trace, "w") as f:
                    json.dump(TRACE, f)
        if not a.no_floor and not a.minutes:
            flv_argv = ["/usr/bin/ffmpeg"] + argv[1:]
            if a.before:
                i = flv_argv.index("-bsf:v")
                flv_argv = flv_argv[:i] + ["-bsf:v", "dump_extra", "-flush_packets", "1",
                                           "-flvflags", "no_duration_filesize", "-f", "flv", "-"]
            res, cpu = run_floor(flv_argv, painter, a.changes, x.display)
            floor_fig = summary("floor (FFmpeg alone) %s" % a.quality, res)
            print("CPU: FFmpeg alone %.1f%% of one core" % cpu)
            if agent_fig and floor_fig:
                print("agent - floor: median %+.1f ms, p95 %+.1f ms; ratio median %.2f, p95 %.2f"
                      % (agent_fig[0] - floor_fig[0], agent_fig[1] - floor_fig[1],
                         agent_fig[0] / floor_fig[0], agent_fig[1] / floor_fig[1]))
    hub.stop()


def switches(a, ph):
    """Time from a quality request to the first picture of the new size at the phone."""
    costs = []
    q = a.quality
    for _ in range(a.switches):
        q = "saver" if q == "hd" else "hd"
        width = 1280 if q == "saver" else 1920
        t0 = time.monotonic()
        ph.send_input({"t": "quality", "q": q})
        time.sleep(3)
        t = next((t for t, w in list(SIZES) if t >= t0 and w == width), None)
        costs.append(None if t is None else t - t0)
        print("switch to %s: first picture at the phone after %s" % (
            q, "%.0f ms" % ((t - t0) * 1000) if t is not None else "never (3 s)"))
    ms = sorted(c * 1000 for c in costs if c is not None)
    if ms:
        print("quality switch to the first picture: n=%d median %.0f ms  max %.0f ms" % (
            len(ms), statistics.median(ms), ms[-1]))


def shaped(a, painter, seen, agent, display):
    def window(res, lo, hi):
        start = res[0][0]
        return [r for r in res if lo <= r[0] - start < hi]

    # A strip of noise under the measured patches keeps the encoder at its full rate.
    with Noise(display, 0, 972, 1920, 108, 30):
        time.sleep(3)
        for rate in (a.shape or []) + [None]:
            shape(rate) if rate else lift()
            print("%s link %s" % (time.strftime("%H:%M:%S"), rate or "lifted"))
            if TRACE is not None:
                TRACE["phases"].append((time.monotonic(), rate or "lifted"))
            res = paint_and_measure(painter, seen, seconds=a.seconds if rate else a.lifted,
                                    settle=3)
            summary("link %s" % (rate or "lifted"), res)
            slow = [(t - res[0][0], r) for t, r in res if r is None or r > 0.25]
            if slow:
                print("  over 250 ms at: " + ", ".join(
                    "+%.1fs %s" % (at, "missed" if r is None else "%.0f ms" % (r * 1000))
                    for at, r in slow))
            if rate:
                summary("  first 10 s", window(res, 0, 10))
                summary("  last 10 s", window(res, a.seconds - 10, a.seconds))
                if a.seconds >= 120:  # drift over a long limit: each minute on its own
                    for m in range(int(a.seconds // 60)):
                        summary("  minute %d" % (m + 1), window(res, m * 60, (m + 1) * 60))
        if a.outage:
            for _ in range(5):
                time.sleep(3)
                outage(True)
                time.sleep(1)
                outage(False)
                back = time.monotonic()
                time.sleep(3)
                k = [t for t in KEYS if t >= back]
                runs = [pid for pid, _ in captures(agent.proc.pid)]
                print("outage of 1 s: next key frame at the phone %s after the link returned "
                      "(FFmpeg pid %s)" % ("%.0f ms" % ((k[0] - back) * 1000) if k
                                           else "never (3 s)", runs))
    lift()
    for line in agent.log().splitlines():
        if "video rate" in line or "video paused" in line:
            print("log:", line)


if __name__ == "__main__":
    main()
