"""The real supervisor (harness build/tests/video_capture) with Debian's FFmpeg under Xvfb:
the probe picks the software encoder, samples decode to the screen's size and colour, a
quality change restarts FFmpeg at the saver preset, the last track leaving kills it, and both
capture sources' command lines work with the real program."""
import os
import subprocess
import tempfile
import threading
import time

import av
import pytest

from agentproc import Xvfb, captures, wait_until

COLOUR = (0xC0, 0x40, 0x30)
HARNESS = os.path.join(os.environ.get("TOVI_BUILD_DIR", "build"), "tests", "video_capture")


def paint_root(display, w, h):
    subprocess.run(["display", "-window", "root", "-size", "%dx%d" % (w, h),
                    "xc:#%02X%02X%02X" % COLOUR], env=dict(os.environ, DISPLAY=display),
                   timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def arg_after(argv, flag):
    return argv[argv.index(flag) + 1]


def decode(data, fmt="h264"):
    """(width, height, mean rgb) of every picture of an Annex B (or FLV) stream."""
    out = []
    with tempfile.NamedTemporaryFile(suffix="." + fmt) as f:
        f.write(data)
        f.flush()
        with av.open(f.name, format=fmt) as c:
            for fr in c.decode(video=0):
                img = fr.to_ndarray(format="rgb24")
                out.append((fr.width, fr.height, tuple(img.reshape(-1, 3).mean(axis=0))))
    return out


def flv_pictures(data):
    """(key frame?, NAL unit types) of each complete AVC picture tag of an FLV stream."""
    out = []
    i = int.from_bytes(data[5:9], "big") + 4
    length_size = 4
    while i + 11 <= len(data):
        size = int.from_bytes(data[i + 1:i + 4], "big")
        body = data[i + 11:i + 11 + size]
        if len(body) < size:
            break
        if data[i] & 0x1f == 9 and size >= 5 and body[0] & 0x0f == 7:
            if body[1] == 0:
                length_size = (body[9] & 3) + 1
            elif body[1] == 1:
                types, j = [], 5
                while j + length_size <= len(body):
                    n = int.from_bytes(body[j:j + length_size], "big")
                    types.append(body[j + length_size] & 0x1f)
                    j += length_size + n
                out.append((body[0] >> 4 == 1, types))
        i += 11 + size + 4
    return out


def close_to(rgb, want=COLOUR, tol=16):
    return all(abs(a - b) <= tol for a, b in zip(rgb, want))


class Harness:
    def __init__(self, display, datadir):
        self.errlog = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([HARNESS, datadir], env=dict(os.environ, DISPLAY=display),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.errlog, text=True)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = []
        while True:
            l = self.proc.stdout.readline()
            assert l, "harness ended; log:\n" + self.log()
            l = l.rstrip("\n")
            if l == "ok":
                return out
            out.append(l)

    def log(self):
        self.errlog.seek(0)
        return self.errlog.read().decode(errors="replace")

    def captures(self):
        return captures(self.proc.pid)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.cmd("quit")
                self.proc.wait(15)
            except Exception:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def desk():
    with Xvfb(size="1920x1080x24") as x:
        paint_root(x.display, 1920, 1080)
        yield x


@pytest.fixture
def harness(desk):
    with tempfile.TemporaryDirectory() as d:
        h = Harness(desk.display, os.path.join(d, "data"))
        h.dir = d
        try:
            yield h
        finally:
            h.close()
            assert not h.captures()


def test_capture_quality_change_and_last_track_leaving(harness):
    out = os.path.join(harness.dir, "a.h264")
    harness.cmd("add a " + out)
    runs = wait_until(harness.captures, 90, what="a capture run; log:\n" + harness.log())
    assert "encoder: libx264" in harness.log()
    assert len(runs) == 1
    first, argv = runs[0]
    assert arg_after(argv, "-framerate") == "60"
    assert arg_after(argv, "-c:v") == "libx264"
    wait_until(lambda: os.path.exists(out) and os.path.getsize(out) > 2000, 30,
               what="samples of the first run")
    time.sleep(1)

    harness.cmd("quality saver")
    saver = wait_until(lambda: [r for r in harness.captures() if r[0] != first], 20,
                       what="a new run")
    assert arg_after(saver[0][1], "-framerate") == "30"
    wait_until(lambda: [p for p, _ in harness.captures()] == [saver[0][0]], 10,
               what="the first run killed")
    size = os.path.getsize(out)
    wait_until(lambda: os.path.getsize(out) > size + 2000, 30, what="samples of the saver run")
    time.sleep(1)

    harness.cmd("remove a")
    wait_until(lambda: not harness.captures(), 10, what="no capture left")
    with open(out, "rb") as f:
        pictures = decode(f.read())
    sizes = [(w, h) for w, h, _ in pictures]
    assert sizes[0] == (1920, 1080)
    assert sizes[-1] == (1280, 720)
    # Every picture is the whole screen, first at full size, then at the saver size.
    assert set(sizes) == {(1920, 1080), (1280, 720)}
    # (A still screen sends a few pictures a second.)
    assert sizes.index((1280, 720)) > 1
    assert all(close_to(rgb) for _, _, rgb in pictures), [rgb for _, _, rgb in pictures][:5]
    assert "ffmpeg ended after" not in harness.log()
    assert harness.cmd("stop") == []


@pytest.mark.parametrize("copy", ["0", "1"])
def test_capture_lists_run_with_the_real_program(harness, desk, copy):
    argv = harness.cmd("args libx264 " + copy)
    assert ("-video_size" in argv) == (copy == "1")
    if copy == "1":
        assert arg_after(argv, "-video_size") == "1920x1080"
        assert arg_after(argv, "-i") == desk.display + "+0,0"
    p = subprocess.Popen(["ffmpeg"] + argv, env=dict(os.environ, DISPLAY=desk.display),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    data = bytearray()

    def read():
        for chunk in iter(lambda: p.stdout.read(65536), b""):
            data.extend(chunk)
    t = threading.Thread(target=read)
    t.start()
    time.sleep(4)
    p.kill()
    t.join(10)
    err = p.stderr.read().decode(errors="replace")
    p.wait()
    pictures = decode(bytes(data), "flv")
    assert len(pictures) >= 10, err
    assert {(w, h) for w, h, _ in pictures} == {(1920, 1080)}
    assert all(close_to(rgb) for _, _, rgb in pictures)
    # One FLV tag per picture; key frames carry their parameter sets in front.
    assert data.startswith(b"FLV")
    tags = flv_pictures(bytes(data))
    assert len(tags) >= len(pictures) - 1
    keys = [types for key, types in tags if key]
    assert keys and all(t.index(7) < t.index(8) < t.index(5) for t in keys), keys
    assert all(5 not in types for key, types in tags if not key)


def test_odd_screen_size_streams():
    """An odd screen width (1023 pixels) still gives pictures: the encoder needs even sides."""
    with Xvfb(size="1023x767x24") as x, tempfile.TemporaryDirectory() as d:
        paint_root(x.display, 1023, 767)
        h = Harness(x.display, os.path.join(d, "data"))
        try:
            out = os.path.join(d, "a.h264")
            h.cmd("add a " + out)
            wait_until(lambda: os.path.exists(out) and os.path.getsize(out) > 2000, 60,
                       what="samples at 1023x767; log:\n" + h.log())
            h.cmd("remove a")
            wait_until(lambda: not h.captures(), 10, what="no capture left")
            with open(out, "rb") as f:
                pictures = decode(f.read())
            assert pictures
            assert {(w, hh) for w, hh, _ in pictures} == {(1022, 766)}
            assert all(close_to(rgb) for _, _, rgb in pictures)
            assert "ffmpeg ended after" not in h.log()
        finally:
            h.close()
