#!/usr/bin/python3
"""What streaming costs (a benchmark, not a test): one session streaming 1080p60 to the phone
simulator, the agent's CPU and its FFmpeg's CPU (a separate process), each as a share of one
core, on a still screen and under a painter (a full-screen picture changing 30 and 60 times a
second), for the agent's capture command line and, beside it in the same run, a baseline that
keeps every picture ("before": the agent's line with the drop filter, the encoder's frame rate
and the key frames by the clock taken out and a key frame every 60 pictures; FFmpeg is started
through a wrapper in the data folder that rewrites the line).

Run from the top of the checkout, inside a private network namespace, after a build:
  tests/tools/netns-run.sh /usr/bin/python3 bench/agent/streaming_cost.py [seconds]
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

# Rewrites the agent's capture line into the baseline: no drop filter (nor the bgr24 step in
# front of it) in -vf, the grabbed picture scaled straight to nv12, no -r, no key frames by the
# clock, -g at one second's worth of pictures.
BEFORE_WRAPPER = r'''#!/usr/bin/python3
import os, sys
a = sys.argv[1:]
if "x11grab" in a:
    i = a.index("-vf")
    vf = a[i + 1]
    if "split[a][b];" in vf:
        vf = vf[vf.index("),") + 2:]
    a[i + 1] = vf.replace(",format=yuv420p,format=nv12", ",format=nv12")
    for flag in ("-r", "-force_key_frames"):
        if flag in a:
            j = a.index(flag)
            del a[j:j + 2]
    fps = a[a.index("-framerate") + 1]
    a[a.index("-g") + 1] = fps
os.execv("/usr/bin/ffmpeg", ["/usr/bin/ffmpeg"] + a)
'''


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


def _painter(display, rate):
    env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy")
    return subprocess.Popen(
        ["ffplay", "-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0",
         "-top", "0", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=%d" % rate],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def one_run(desk, line, seconds):
    """CPU of the agent and of its FFmpeg over `seconds` of streaming, and the phone's frames."""
    with TestHub() as hub:
        return _one_run(desk, hub, line, seconds)


def _one_run(desk, hub, line, seconds):
    agent = Agent(hub=hub.url, display=desk.display, config={"encoder": "libx264"})
    if line == "before":
        wrapper = os.path.join(agent.datadir, "ffmpeg")
        with open(wrapper, "w") as f:
            f.write(BEFORE_WRAPPER)
        os.chmod(wrapper, 0o755)
    with agent:
        ph = paired_phone(hub, agent)
        try:
            ph.connect(timeout=30)
            ph.wait_frames(2, timeout=60)
            time.sleep(2)
            runs = captures(agent.proc.pid)
            if len(runs) != 1:
                return None
            fpid, argv = runs[0]
            pid = agent.proc.pid
            a0, c0, f0, t0 = _cpu_seconds(pid), _cpu_seconds(fpid), ph.frames, time.monotonic()
            rss_peak = 0.0
            while time.monotonic() - t0 < seconds:
                time.sleep(1)
                rss_peak = max(rss_peak, _rss_mb(pid))
            wall = time.monotonic() - t0
            still_one = captures(agent.proc.pid) == runs
            return {"agent": 100 * (_cpu_seconds(pid) - a0) / wall,
                    "ffmpeg": 100 * (_cpu_seconds(fpid) - c0) / wall,
                    "fps": (ph.frames - f0) / wall, "rss": rss_peak, "one_run": still_one,
                    "argv": argv}
        finally:
            ph.close()


def main(seconds):
    screens = [("still", 0), ("painter 30/s", 30), ("painter 60/s", 60)]
    lines = []
    argv_line = ""
    with Xvfb(size="1920x1080x24") as x:
        paint_root(x.display, 1920, 1080)
        for name, rate in screens:
            painter = _painter(x.display, rate) if rate else None
            try:
                for line in ("before", "now"):
                    r = one_run(x, line, seconds)
                    if r is None:
                        lines.append("%-13s %-6s  no single capture run" % (name, line))
                    else:
                        lines.append(
                            "%-13s %-6s  agent %5.1f%%  ffmpeg %5.1f%%  sum %5.1f%%  phone %5.1f "
                            "frames/s  agent rss %.0f MB%s"
                            % (name, line, r["agent"], r["ffmpeg"], r["agent"] + r["ffmpeg"],
                               r["fps"], r["rss"], "" if r["one_run"] else "  (restarted)"))
                    print(lines[-1], flush=True)
                    if r is not None and line == "now" and name == "still":
                        argv_line = "  now: " + " ".join(r["argv"][1:])
            finally:
                if painter:
                    painter.kill()
                    painter.wait()
    report = ("Streaming 1080p60, %g s each, CPU as a share of one core (goal: still, agent and "
              "FFmpeg together under 25%%; painter, now at most 5 points over before)\n"
              % seconds) + "\n".join(lines) + "\n" + argv_line + "\n"
    print("\n" + report)
    out = os.environ.get("TOVI_BUILD_DIR")
    if out:
        with open(os.path.join(out, "video_stream_cost.txt"), "w") as f:
            f.write(report)


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("seconds", nargs="?", type=float, default=15)
    a = ap.parse_args()
    if shutil.which("ffplay") is None:
        sys.exit("needs ffplay for the painter")
    main(a.seconds)
