#!/usr/bin/python3
"""The PC's sound on the phone, how late (a benchmark, not a test): a click track (a 1 kHz tone
of 40 ms every 500 ms) played into a private PulseAudio server's null output, captured by the
agent from its monitor, sent as Opus in a session and decoded by the phone simulator. Each
click's delay is the time its onset is decoded on the phone minus the time it was due at the
output. The phone simulator decodes a packet as soon as it arrives (a jitter buffer of one
packet, as a browser's adaptive buffer does on a clean link), and once more with aiortc's own
buffer of four packets (80 ms). Beside it, in the same run, the floor: the same clicks read straight from the output's
monitor by `parec` with the agent's capture buffer (40 ms, 10 ms periods), which is what the
sound server and the capture alone cost.

Run from the top of the checkout, inside a private network namespace, after a build:
  tests/tools/netns-run.sh /usr/bin/python3 bench/agent/sound_latency.py [--clicks N]
(TOVI_AGENT selects the agent binary.)
"""
import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))

from agentproc import Agent, Xvfb  # noqa: E402
from pairing import allow_in  # noqa: E402
from phone import Phone  # noqa: E402
from soundserver import RATE, SoundServer  # noqa: E402
from testhub import TestHub  # noqa: E402

CLICK_MS, PERIOD_MS = 40, 500
GOAL_MS = 80


def onsets(blocks, threshold):
    """Times at which the level rises over threshold after a quiet stretch: blocks are
    (time the block's first sample was available, rate, mono samples)."""
    out = []
    quiet = True
    for at, rate, pcm in blocks:
        n = len(pcm)
        step = max(1, rate // 1000)  # 1 ms
        for i in range(0, n, step):
            level = max(abs(float(v)) for v in pcm[i:i + step])
            if quiet and level > threshold:
                out.append(at + i / rate)
                quiet = False
            elif not quiet and level < threshold / 4:
                quiet = True
    return out


def match(due, seen):
    """Each due click's delay to the first onset seen from 50 ms before it (a reader's block
    times are estimates) to most of a period after it."""
    delays = []
    for d in due:
        later = [s - d for s in seen if -0.05 <= s - d < (PERIOD_MS - 50) / 1000]
        if later:
            delays.append(later[0] * 1000)
    return delays


def figures(name, delays, clicks):
    if not delays:
        return "%-34s no click detected of %d" % (name, clicks)
    delays = sorted(delays)
    p95 = delays[min(len(delays) - 1, int(len(delays) * 0.95))]
    return "%-34s median %6.1f ms  p95 %6.1f ms  (%d of %d clicks)" % (
        name, statistics.median(delays), p95, len(delays), clicks)


def floor_run(sound, clicks):
    """The clicks read straight from the monitor with the agent's capture buffer."""
    proc = subprocess.Popen(
        ["parec", "--raw", "--format=s16le", "--rate=%d" % RATE, "--channels=1",
         "--latency-msec=10", "--process-time-msec=10", "--device=tovi_null.monitor"],
        env=sound.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    blocks = []
    stop = threading.Event()

    def read():
        import numpy as np
        while not stop.is_set():
            data = proc.stdout.read(RATE // 100 * 2)  # 10 ms
            if not data:
                return
            now = time.monotonic()
            pcm = np.frombuffer(data, dtype="<i2")
            blocks.append((now - len(pcm) / RATE, RATE, pcm))

    th = threading.Thread(target=read, daemon=True)
    th.start()
    time.sleep(0.5)
    with sound.tone(1000, bursts=(CLICK_MS, PERIOD_MS)) as due:
        time.sleep(clicks * PERIOD_MS / 1000 + 0.5)
    stop.set()
    proc.terminate()
    proc.wait(5)
    th.join(2)
    return match(due[:clicks], onsets(blocks, 3000))


def agent_run(sound, clicks, prefetch):
    with Xvfb(size="320x240x24") as desk, TestHub() as hub:
        with Agent(hub=hub.url, config={"encoder": "libx264"}, display=desk.display,
                   env={"PULSE_SERVER": sound.server}) as agent:
            hub.wait_agent_connected(timeout=15)
            ph = Phone(hub, name="Listener")
            ph.audio_prefetch = prefetch
            try:
                code = hub.wait_code(timeout=15)
                assert ph.pair(code, allow=allow_in(agent))["t"] == "paired"
                ph.connect(timeout=30)
                ph.wait_audio(50, timeout=30)
                with sound.tone(1000, bursts=(CLICK_MS, PERIOD_MS)) as due:
                    time.sleep(clicks * PERIOD_MS / 1000 + 0.5)
                with ph._lock:
                    frames = list(ph.audio)
                # A decoded frame's first sample came at its arrival less its own length.
                blocks = [(at - len(pcm) / rate, rate, pcm) for at, rate, pcm in frames]
                return match(due[:clicks], onsets(blocks, 3000))
            finally:
                ph.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clicks", type=int, default=30, help="clicks per run (default 30)")
    args = ap.parse_args()
    with SoundServer() as sound:
        floor = floor_run(sound, args.clicks)
        one = agent_run(sound, args.clicks, 1)
        four = agent_run(sound, args.clicks, None)
    print("sound latency, PC output -> decoded on the phone (goal: median under %d ms)" % GOAL_MS)
    print(figures("floor (monitor read by parec)", floor, args.clicks))
    print(figures("agent -> phone, 1-packet buffer", one, args.clicks))
    print(figures("agent -> phone, aiortc's 4 packets", four, args.clicks))


if __name__ == "__main__":
    main()
