#!/usr/bin/python3
"""What the Windows screen capture costs on a still desktop (a benchmark, not a test): the
Windows ffmpeg.exe under Wine on a private Xvfb, capturing with gdigrab at 60 pictures a second
and encoding with libx264 into FLV (read and thrown away), for the agent's gdigrab filter chain
and, in the same run, the chains it had before. Printed: the CPU of ffmpeg.exe's process, of
wineserver and of the X server (which answers Wine's screen reads; a Windows PC has none) as
shares of one core, and the FLV bytes per second.

  python3 bench/agent/wine_gdigrab_cost.py [--seconds 10] [--size 1920x1080] [--ffmpeg PATH]

PATH defaults to $TOVI_WINDOWS_FFMPEG, build-windows/layout/ffmpeg.exe, then the cached build
(~/.cache/tovi-windows/*/ffmpeg.exe). Nothing here opens a socket.
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))

from agentproc import Xvfb  # noqa: E402

SCALE = "scale=w=min(1920\\,trunc(iw/2)*2):h=-2:flags=bicubic"
DROP = ("split[a][b];[a][b]interleave,select=isnan(prev_selected_t)+gt(scene\\,0)+"
        "gte(abs(t-prev_selected_t)\\,0.4),")
# The filter chains compared: the agent's own (captureArgs in src/agent/video.cpp, the gdigrab
# list) and the ones before it.
CHAINS = [
    ("undropped", SCALE + ",format=nv12", False),
    ("rgb24 drop", "format=rgb24," + DROP + SCALE + ",format=nv12", True),
    ("now", DROP + "format=bgr24," + SCALE + ",format=yuv420p,format=nv12", True),
]
KEYS = "expr:isnan(prev_forced_t)+gte(abs(t-prev_forced_t),1)"


def find_ffmpeg(given):
    for c in [given, os.environ.get("TOVI_WINDOWS_FFMPEG"),
              os.path.join(ROOT, "build-windows", "layout", "ffmpeg.exe")] + sorted(
                  glob.glob(os.path.expanduser("~/.cache/tovi-windows/*/ffmpeg.exe"))):
        if c and os.path.isfile(c):
            return c
    sys.exit("no ffmpeg.exe: build it (scripts/windows-deps.sh) or pass --ffmpeg")


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            st = f.read()
    except OSError:
        return 0.0
    rest = st[st.rfind(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


def pids_named(name, env_mark):
    """Processes whose command line holds `name` and whose environment holds `env_mark`."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % d, "rb") as f:
                cmd = f.read()
            with open("/proc/%s/environ" % d, "rb") as f:
                env = f.read()
        except OSError:
            continue
        if name.encode() in cmd and env_mark.encode() in env:
            out.append(int(d))
    return out


def one_run(env, ffmpeg, size, vf, dropped, seconds, xpid):
    fps = "60"
    argv = ["wine", ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-fflags",
            "nobuffer", "-f", "gdigrab", "-framerate", fps, "-draw_mouse", "1", "-offset_x", "0",
            "-offset_y", "0", "-video_size", size, "-i", "desktop", "-vf", vf, "-an"]
    if dropped:
        argv += ["-r", fps]
    argv += ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
             "baseline", "-b:v", "8000k", "-maxrate", "8000k", "-bufsize", "4000k", "-g",
             str(2 * int(fps)) if dropped else fps, "-bf", "0"]
    if dropped:
        argv += ["-force_key_frames", KEYS]
    argv += ["-vsync", "passthrough", "-bsf:v", "dump_extra", "-flush_packets", "1",
             "-flvflags", "no_duration_filesize", "-f", "flv", "-"]
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    got = [0]

    def drain():
        while True:
            b = proc.stdout.read(65536)
            if not b:
                return
            got[0] += len(b)

    threading.Thread(target=drain, daemon=True).start()
    try:
        time.sleep(4)  # Wine's and FFmpeg's start-up
        mark = "WINEPREFIX=" + env["WINEPREFIX"]
        ff = pids_named("ffmpeg.exe", mark)
        ws = pids_named("wineserver", mark)
        t0, n0 = time.monotonic(), got[0]
        c0 = ([cpu_seconds(p) for p in ff], [cpu_seconds(p) for p in ws], cpu_seconds(xpid))
        time.sleep(seconds)
        wall = time.monotonic() - t0
        c1 = ([cpu_seconds(p) for p in ff], [cpu_seconds(p) for p in ws], cpu_seconds(xpid))
        if proc.poll() is not None:
            return None
        return {"ffmpeg": 100 * (sum(c1[0]) - sum(c0[0])) / wall,
                "wineserver": 100 * (sum(c1[1]) - sum(c0[1])) / wall,
                "x": 100 * (c1[2] - c0[2]) / wall, "bytes": (got[0] - n0) / wall}
    finally:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--ffmpeg")
    a = ap.parse_args()
    ffmpeg = find_ffmpeg(a.ffmpeg)
    with Xvfb(size=a.size + "x24") as x, tempfile.TemporaryDirectory(prefix="tovi-wine-") as d:
        env = dict(os.environ, WINEPREFIX=os.path.join(d, "prefix"), WINEDEBUG="-all",
                   WINEARCH="win64", WINEDLLOVERRIDES="mscoree=;mshtml=", DISPLAY=x.display)
        subprocess.run(["wine", "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
        subprocess.run(["display", "-window", "root", "-size", a.size.replace("x", "x", 1),
                        "xc:#3080C0"], env=env, timeout=30, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        lines = []
        try:
            for name, vf, dropped in CHAINS:
                r = one_run(env, ffmpeg, a.size, vf, dropped, a.seconds, x.proc.pid)
                if r is None:
                    lines.append("%-11s ffmpeg.exe ended early" % name)
                else:
                    lines.append("%-11s ffmpeg.exe %5.1f%%  wineserver %5.1f%%  X server %5.1f%%"
                                 "  %6.1f kB/s" % (name, r["ffmpeg"], r["wineserver"], r["x"],
                                                  r["bytes"] / 1000))
                print(lines[-1], flush=True)
        finally:
            subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    print("\ngdigrab %s at 60/s under Wine, still desktop, %g s each, CPU as a share of one core "
          "(goal: ffmpeg.exe now far under undropped)\n%s\n  now -vf: %s"
          % (a.size, a.seconds, "\n".join(lines), CHAINS[-1][1]))


if __name__ == "__main__":
    main()
