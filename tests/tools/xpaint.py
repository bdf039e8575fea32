"""Painting an X screen for video tests and benchmarks (libX11 through ctypes).

    from xpaint import Painter, Noise
    p = Painter(":5")
    t = p.fill(120)          # whole screen one grey (0-255); returns time.monotonic() after XSync
    with Noise(":5", x, y, w, h, fps=30):
        ...                  # a strip of random pixels repainted fps times a second (a stream
                             # that no encoder can squeeze, so it fills any bit rate)

GREYS, luma() and classify() tell which grey a decoded picture shows (its luma plane).
"""
import ctypes
import os
import subprocess
import sys
import time

GREYS = [0, 60, 120, 180, 240]


def luma(grey):
    """Limited-range luma of a grey level."""
    return 16 + 219 * grey / 255


def classify(y_plane, width, height, rows=(0.2, 0.4, 0.8)):
    """The grey a picture shows (index into GREYS), or None while the 3x3 grid of 8x8 patches
    (away from the centre, where the pointer is drawn) does not agree on one. y_plane: a 2-D
    numpy array of the luma plane."""
    found = None
    for fy in rows:
        for fx in (0.2, 0.4, 0.8):
            x, y = int(width * fx), int(height * fy)
            v = float(y_plane[y:y + 8, x:x + 8].mean())
            k = min(range(len(GREYS)), key=lambda i: abs(luma(GREYS[i]) - v))
            if abs(luma(GREYS[k]) - v) > 12 or (found is not None and found != k):
                return None
            found = k
    return found


def _xlib():
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    x.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x.XDefaultVisual.restype = ctypes.c_void_p
    x.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDefaultGC.restype = ctypes.c_void_p
    x.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCreateImage.restype = ctypes.c_void_p
    x.XCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                               ctypes.c_int, ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint,
                               ctypes.c_int, ctypes.c_int]
    x.XPutImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                            ctypes.c_uint, ctypes.c_uint]
    return x


class Painter:
    """Fills the root window with one grey at a time."""

    def __init__(self, display):
        self.x = _xlib()
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def fill(self, grey):
        self.x.XSetWindowBackground(self.dpy, self.root, (grey << 16) | (grey << 8) | grey)
        self.x.XClearWindow(self.dpy, self.root)
        self.x.XSync(self.dpy, 0)
        return time.monotonic()


class Noise:
    """A child process repainting a rectangle with random pixels fps times a second."""

    def __init__(self, display, x, y, w, h, fps=30):
        self.args = [sys.executable, os.path.abspath(__file__), display, str(x), str(y), str(w),
                     str(h), str(fps)]
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.args)
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


def _noise(display, x0, y0, w, h, fps):
    x = _xlib()
    dpy = x.XOpenDisplay(display.encode())
    scr = x.XDefaultScreen(dpy)
    root = x.XDefaultRootWindow(dpy)
    buf = ctypes.create_string_buffer(w * h * 4)
    img = x.XCreateImage(dpy, x.XDefaultVisual(dpy, scr), 24, 2, 0, buf, w, h, 32, 0)
    gc = x.XDefaultGC(dpy, scr)
    period = 1.0 / fps
    nxt = time.monotonic()
    while True:
        ctypes.memmove(buf, os.urandom(w * h * 4), w * h * 4)
        x.XPutImage(dpy, root, gc, img, 0, 0, x0, y0, w, h)
        x.XSync(dpy, 0)
        nxt += period
        time.sleep(max(0.0, nxt - time.monotonic()))


if __name__ == "__main__":
    d, a, b, c, e, f = sys.argv[1:7]
    _noise(d, int(a), int(b), int(c), int(e), int(f))
