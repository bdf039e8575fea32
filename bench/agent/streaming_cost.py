#!/usr/bin/python3
"""The agent's own cost while streaming (a benchmark, not a test): one session streaming
1080p60 for 30 s, the agent's CPU time (FFmpeg excluded, it is a separate process) and memory.

Run from the top of the checkout, inside a private network namespace, after a build:
  tests/tools/netns-run.sh /usr/bin/python3 bench/agent/streaming_cost.py
(TOVI_AGENT selects the agent binary; the figures also go to $TOVI_BUILD_DIR/video_stream_cost.txt.)
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "agent", "e2e"))

from agentproc import Agent, Xvfb, captures  # noqa: E402
from testhub import TestHub  # noqa: E402
from test_video import paint_root, paired_phone  # noqa: E402


def _cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        st = f.read()
    rest = st[st.rfind(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


def _rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def streaming_cost(desk, hub):
    """One session streaming 1080p60 for 30 s: the agent's own CPU time (FFmpeg excluded,
    it is a separate process) and memory. Figures only; nothing is asserted about them."""
    env = dict(os.environ, DISPLAY=desk.display, SDL_AUDIODRIVER="dummy")
    player = subprocess.Popen(
        ["ffplay", "-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0",
         "-top", "0", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with Agent(hub=hub.url, display=desk.display, config={"encoder": "libx264"}) as agent:
            ph = paired_phone(hub, agent)
            try:
                ph.connect(timeout=30)
                ph.wait_frames(5, timeout=60)
                time.sleep(2)
                pid = agent.proc.pid
                cpu0, f0, t0 = _cpu_seconds(pid), ph.frames, time.monotonic()
                rss_peak = 0.0
                while time.monotonic() - t0 < 30:
                    time.sleep(1)
                    rss_peak = max(rss_peak, _rss_mb(pid))
                wall = time.monotonic() - t0
                cpu = _cpu_seconds(pid) - cpu0
                frames = ph.frames - f0
                runs = captures(agent.proc.pid)
                if len(runs) != 1:
                    print("note: %d capture runs" % len(runs))
                report = ("agent while streaming 1080p60 for %.1f s: cpu %.2f s (%.2f%% of one "
                          "core), rss peak %.1f MB, %d frames decoded by the phone (%.1f/s)\n"
                          % (wall, cpu, 100 * cpu / wall, rss_peak, frames, frames / wall))
                print(report)
                out = os.environ.get("TOVI_BUILD_DIR")
                if out:
                    with open(os.path.join(out, "video_stream_cost.txt"), "w") as f:
                        f.write(report)
            finally:
                ph.close()
    finally:
        player.kill()
        player.wait()


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__,
                            formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    if shutil.which("ffplay") is None:
        sys.exit("needs ffplay for moving content")
    with Xvfb(size="1920x1080x24") as x, TestHub() as h:
        paint_root(x.display, 1920, 1080)
        streaming_cost(x, h)
