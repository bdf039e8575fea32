#!/usr/bin/python3
"""Session figures on loopback (a benchmark, not a test): median and p95 over N sessions of
  - hello -> offer received by the phone,
  - answer sent -> data channel open at the phone,
  - input message sent -> X event observed (MotionNotify on the root window).

Run from the top of the checkout, inside a private network namespace:
  tests/tools/netns-run.sh /usr/bin/python3 bench/agent/session_figures.py [N]
(PYTHONPATH is set up by the script; TOVI_AGENT selects the agent binary.)
"""
import argparse
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))

from agentproc import Agent, Xvfb  # noqa: E402
from phone import Phone, new_agent_config  # noqa: E402
from testhub import TestHub  # noqa: E402


def pct(values, p):
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(round(p / 100 * (len(v) - 1)))))
    return v[k]


def report(name, values):
    ms = [v * 1000 for v in values]
    print("%-28s n=%-3d median %7.1f ms   p95 %7.1f ms   min %7.1f   max %7.1f" % (
        name, len(ms), statistics.median(ms), pct(ms, 95), min(ms), max(ms)))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("n", nargs="?", type=int, default=20, help="sessions (20)")
    n = ap.parse_args().n
    hub = TestHub().start()
    with Xvfb(size="640x480x24") as x:
        ph = Phone(hub, name="Bench")
        cfg = new_agent_config(hub.url)
        cfg["encoder"] = "libx264"
        ph.register_in(cfg)
        env = dict(os.environ, DISPLAY=x.display)
        # Root-window motion events, read as they come.
        xev = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "mouse"], env=env,
                               stdout=subprocess.PIPE, text=True, bufsize=1)
        motions = queue.Queue()

        def read_xev():
            for line in xev.stdout:
                if line.startswith("MotionNotify"):
                    motions.put(time.monotonic())
        threading.Thread(target=read_xev, daemon=True).start()

        with Agent(config=cfg, display=x.display) as a:
            hub.wait_agent_connected(timeout=15)
            offer_t, open_t, input_t = [], [], []
            for i in range(n):
                ph.connect()
                offer_t.append(ph.t_offer - ph.t_hello)
                open_t.append(ph.t_open - ph.t_answer)
                for j in range(5):
                    while not motions.empty():
                        motions.get_nowait()
                    t0 = time.monotonic()
                    ph.send_input({"t": "move", "x": 0.1 + 0.15 * j, "y": 0.2 + 0.1 * (i % 5)})
                    input_t.append(motions.get(timeout=5) - t0)
                    time.sleep(0.05)
                ph.hangup()
                ph.bye()
                time.sleep(0.3)
            print("sessions on loopback (veth in a private namespace), agent %s" % a.binary)
            report("hello -> offer", offer_t)
            report("answer -> channel open", open_t)
            report("input -> X event", input_t)
        xev.terminate()
        ph.close()
    hub.stop()


if __name__ == "__main__":
    main()
