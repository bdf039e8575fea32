"""A private PulseAudio server for tests: its own runtime folder and socket, one null output
as the default, nothing else loaded.

    with SoundServer() as s:
        env = {"PULSE_SERVER": s.server}
        with s.tone(440):            # played into the null output until the block ends
            ...
        s.recording_streams()        # capture streams open on the server now
"""
import contextlib
import math
import os
import shutil
import struct
import subprocess
import tempfile
import threading
import time

RATE = 48000


class SoundServer:
    def __init__(self, outputs=("tovi_null",)):
        self.outputs = outputs  # null outputs, the first the default
        self.dir = tempfile.mkdtemp(prefix="tovi-pulse-")
        self.socket = os.path.join(self.dir, "native")
        self.server = "unix:" + self.socket
        self.proc = None

    def env(self):
        return dict(os.environ, PULSE_SERVER=self.server, HOME=self.dir,
                    XDG_RUNTIME_DIR=self.dir, PULSE_RUNTIME_PATH=self.dir)

    def __enter__(self):
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + self.socket] +
            ["--load=module-null-sink sink_name=" + o for o in self.outputs],
            env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while subprocess.run(["pactl", "info"], env=self.env(), capture_output=True).returncode:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("pulseaudio did not start")
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def set_default(self, output):
        subprocess.run(["pactl", "set-default-sink", output], env=self.env(), check=True,
                       timeout=10, capture_output=True)

    def recording_streams(self):
        """Names of the capture streams (source outputs) open on the server."""
        out = subprocess.run(["pactl", "list", "short", "source-outputs"], env=self.env(),
                             capture_output=True, text=True, timeout=10).stdout
        return [l for l in out.splitlines() if l.strip()]

    @contextlib.contextmanager
    def tone(self, hz, level=0.4, bursts=None, output=None):
        """Plays a sine of hz into the null output until the block ends. With bursts=(on_ms,
        period_ms), the tone sounds for on_ms at the start of each period and the block's
        value records the wall times (time.monotonic) at which each burst was written."""
        player = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=s16le", "--rate=%d" % RATE,
             "--channels=2", "--latency-msec=10", "--device=" + (output or self.outputs[0])],
            env=self.env(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        stop = threading.Event()
        written = []

        def feed():
            chunk = RATE // 100  # 10 ms
            n = 0
            start = time.monotonic()
            while not stop.is_set():
                frames = []
                for i in range(chunk):
                    t = n + i
                    on = True
                    if bursts:
                        on_ms, period_ms = bursts
                        period = period_ms * RATE // 1000
                        on = t % period < on_ms * RATE // 1000
                        if t % period == 0:
                            written.append(start + t / RATE)
                    v = int(32767 * level * math.sin(2 * math.pi * hz * t / RATE)) if on else 0
                    frames.append(struct.pack("<hh", v, v))
                n += chunk
                try:
                    player.stdin.write(b"".join(frames))
                    player.stdin.flush()
                except (BrokenPipeError, ValueError):
                    return
                # Real time: never more than 20 ms ahead of the clock.
                ahead = start + n / RATE - time.monotonic() - 0.02
                if ahead > 0:
                    time.sleep(ahead)

        th = threading.Thread(target=feed, daemon=True)
        th.start()
        try:
            yield written
        finally:
            stop.set()
            th.join(5)
            with contextlib.suppress(Exception):
                player.stdin.close()
            player.terminate()
            player.wait(5)


def dominant_hz(samples, rate):
    """The strongest frequency of a mono block of samples (numpy array)."""
    import numpy as np
    x = np.asarray(samples, dtype=float)
    x = x - x.mean()
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    return float(np.argmax(spectrum) * rate / len(x))
