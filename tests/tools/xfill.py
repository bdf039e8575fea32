#!/usr/bin/python3
"""Paints solid rectangles straight onto an X screen's root window, at known times.

Reads commands from standard input, one per line, and answers each with one line:
  fill RRGGBB            the whole screen in one colour
  rect X Y W H RRGGBB    one rectangle
  warp X Y               the pointer to (X, Y)
  size                   answers "W H"
  quit
A paint is answered "painted T" once the X server has done it (after XSync), with T the
wall-clock time in seconds (time.time(), the clock a browser's timeOrigin is based on).

Talks to libX11 through ctypes, so it needs nothing beyond the X client library. DISPLAY
chooses the server.
"""
import ctypes
import ctypes.util
import sys
import time

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCreateGC.restype = ctypes.c_void_p
x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int,
                               ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                             ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_int,
                             ctypes.c_int]


def main():
    d = x11.XOpenDisplay(None)
    if not d:
        print("error cannot open display", flush=True)
        return 1
    root = x11.XDefaultRootWindow(d)
    scr = x11.XDefaultScreen(d)
    w, h = x11.XDisplayWidth(d, scr), x11.XDisplayHeight(d, scr)
    gc = x11.XCreateGC(d, root, 0, None)

    def rect(x, y, rw, rh, rgb):
        x11.XSetForeground(d, gc, int(rgb, 16))
        x11.XFillRectangle(d, root, gc, x, y, rw, rh)

    for line in sys.stdin:
        p = line.split()
        if not p:
            continue
        if p[0] == "quit":
            break
        if p[0] == "size":
            print("%d %d" % (w, h), flush=True)
            continue
        if p[0] == "fill" and len(p) == 2:
            rect(0, 0, w, h, p[1])
        elif p[0] == "rect" and len(p) == 6:
            rect(int(p[1]), int(p[2]), int(p[3]), int(p[4]), p[5])
        elif p[0] == "warp" and len(p) == 3:
            x11.XWarpPointer(d, 0, root, 0, 0, 0, 0, int(p[1]), int(p[2]))
        else:
            print("error unknown command", flush=True)
            continue
        x11.XSync(d, 0)
        print("painted %.6f" % time.time(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
