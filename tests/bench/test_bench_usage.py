"""Every benchmark program answers --help with its usage (status 0) and a flag it does not
know with its usage and that flag's name (status 2), at once, without running the
benchmark."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(ROOT, "bench")


def binary(var):
    return os.environ.get(var) or os.path.join(ROOT, "build", "bench", var)


# name, command, a text of its usage (of the synopsis, which both answers show)
PROGRAMS = [
    ("hub_bench", [binary("TOVI_HUB_BENCH")], "-instances"),
    ("hub_peers_bench", [binary("TOVI_HUB_PEERS_BENCH")], "-only tovi|peer|relay"),
    ("typing_bench", [binary("TOVI_TYPING_BENCH")], "--benchmark_filter"),
    ("video_pump_bench", [binary("TOVI_VIDEO_PUMP_BENCH")], "--benchmark_filter"),
    ("glass_to_glass.py", ["/usr/bin/python3", os.path.join(BENCH, "agent", "glass_to_glass.py")],
     "[--changes CHANGES]"),
    ("session_figures.py",
     ["/usr/bin/python3", os.path.join(BENCH, "agent", "session_figures.py")],
     "session_figures.py [-h] [n]"),
    ("streaming_cost.py", ["/usr/bin/python3", os.path.join(BENCH, "agent", "streaming_cost.py")],
     "streaming_cost.py [-h]"),
    ("glass_to_glass.mjs", ["node", os.path.join(BENCH, "app", "glass_to_glass.mjs")],
     "--shape RATE"),
]


@pytest.mark.parametrize("flag,status", [("--help", 0), ("--bogus", 2)])
@pytest.mark.parametrize("name,cmd,usage", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_usage_and_exit_without_a_run(name, cmd, usage, flag, status, tmp_path):
    # A benchmark that ran instead would take far longer than this (or fail on its way).
    r = subprocess.run(cmd + [flag], cwd=tmp_path, capture_output=True, text=True, timeout=30)
    out = r.stdout + r.stderr
    assert r.returncode == status, out
    assert usage in out, out
    if status:
        assert "--bogus" in r.stderr, r.stderr
