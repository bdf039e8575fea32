"""Typing speed of the Windows agent under Wine: 666 distinct CJK characters in one "text"
message from the phone simulator, typed with SendInput (KEYEVENTF_UNICODE) into a Wine
window; the time from the message's send to the last character's arrival in the window, over
several runs, printed beside the goal of 100 ms (X11 with keycodes cannot reach it) and beside
the floor of this Wine in the same run: the same characters sent by one SendInput call from a
thread of the window's own process (no agent, no network), as a press and a release each (as
the agent types them) and as one held key (presses, one release at the end).

Run by scripts/windows-agent-test.sh inside its network namespace:
    python3 bench_wine_typing.py [RUNS]
"""
import statistics
import sys
import time

from agentproc import wait_until
from hubproc import HubProcess
from pairing import PanelClient, allow_in
from phone import HubClient, Phone
from wineenv import WineDesk

CHARS = "".join(chr(0x4E00 + i * 7) for i in range(666))
GOAL_MS = 100.0


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    assert len(set(CHARS)) == 666
    with WineDesk(size="1024x768x24") as wine, HubProcess() as hub:
        win = wine.window("202020")
        wine.write_config({"hub": hub.url})
        wine.install()
        first = wait_until(wine.browser_urls, 30, what="the panel opened")[0]
        client = HubClient(hub.base)
        ph = Phone(client, name="Bench")
        try:
            panel = PanelClient(first.split("#")[0])
            code = wait_until(lambda: panel.state()["code"], 30, what="a code")
            assert ph.pair(code, allow=allow_in(panel))["t"] == "paired"
            ph.connect(timeout=30)
            wine.wait_log(r"session live: Bench$", 30)
            times, firsts = [], []
            for _ in range(runs):
                before = len(win.typed()[1])
                sent = time.time()
                ph.send_input({"t": "text", "s": CHARS})
                text, stamps = wait_until(
                    lambda: (lambda t: t if len(t[1]) >= before + len(CHARS) else None)(win.typed()),
                    30, interval=0.01, what="all characters typed")
                assert text[before:] == CHARS, "typed text differs"
                firsts.append((stamps[before] - sent) * 1000.0)
                times.append((stamps[-1] - sent) * 1000.0)
                time.sleep(0.5)
            assert wine.desk("trayquit").split() == ["exit", "0"]
            floor = {"pairs": [], "held": []}
            for line in wine.desk("typefloor", str(len(CHARS)), str(runs)).splitlines():
                way, ms = line.split()
                floor[way].append(float(ms))
            assert len(floor["pairs"]) == len(floor["held"]) == runs, floor
        finally:
            ph.close()
            client.close()
    print("windows typing (Wine, SendInput with KEYEVENTF_UNICODE): %d CJK characters in one "
          "text message, until the last is in the window: median %.1f ms, best %.1f ms, worst "
          "%.1f ms over %d runs (runs: %s; the first character after a median %.1f ms); goal "
          "under %.0f ms" % (len(CHARS), statistics.median(times), min(times), max(times), runs,
                             ", ".join("%.1f" % t for t in times), statistics.median(firsts), GOAL_MS))
    for way, what in (("pairs", "a press and a release a character, as the agent types"),
                      ("held", "one held key")):
        print("  floor under this Wine, one SendInput call in the window's own process (%s): "
              "median %.1f ms, best %.1f ms (runs: %s)"
              % (what, statistics.median(floor[way]), min(floor[way]),
                 ", ".join("%.1f" % t for t in floor[way])))


if __name__ == "__main__":
    main()
