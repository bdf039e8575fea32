"""The pids group that the hostile-session tests put the agent in is removed even while a process
of it is still exiting: the kernel keeps such a process in the group until its exit is done, and
removing the folder before then fails with EBUSY. A process holding a lot of memory takes a moment to exit, long enough to
show it."""
import errno
import os
import signal
import subprocess
import sys
import warnings

import pytest

from pidsgroup import PidsGroup

PF_EXITING = 0x4
HOLD_MB = 768


def exiting_process_in(group):
    """A process in the group that holds HOLD_MB of memory, killed: returned once the kernel
    marks it as exiting, while it still gives its memory back."""
    r, w = os.pipe()
    code = ("import mmap, os, time\n"
            "m = mmap.mmap(-1, %d << 20)\n"
            "for i in range(0, len(m), 4096):\n"
            "    m[i] = 1\n"
            "os.write(%d, b'x')\n"
            "time.sleep(60)\n" % (HOLD_MB, w))
    proc = subprocess.Popen([sys.executable, "-c", code], pass_fds=[w])
    os.close(w)
    group.add(proc.pid)
    assert os.read(r, 1) == b"x"
    os.close(r)
    os.kill(proc.pid, signal.SIGKILL)
    while True:
        try:
            with open("/proc/%d/stat" % proc.pid) as f:
                flags = int(f.read().rsplit(")", 1)[1].split()[6])
        except (OSError, IndexError, ValueError):
            break
        if flags & PF_EXITING:
            break
    return proc


def remove_at_once(group):
    """A naive teardown: move the listed processes out, then remove the folder at once."""
    for pid in group.procs():
        try:
            with open(os.path.join(group.base, "cgroup.procs"), "w") as f:
                f.write(str(pid))
        except OSError:
            pass
    os.rmdir(group.path)


def test_a_group_with_a_process_still_exiting_is_removed_once_it_is_done():
    # Each try: the naive teardown against a process in the middle of its exit. Until the fault
    # shows (the exit outlasting that teardown, which it does nearly every time), try again.
    for _ in range(6):
        group = PidsGroup()
        proc = exiting_process_in(group)
        try:
            remove_at_once(group)
        except OSError as e:
            assert e.errno == errno.EBUSY, e
            assert group.procs() == [proc.pid]
            # From that very state, the teardown the tests use (PidsGroup.remove).
            assert group.remove() is True
            assert not os.path.exists(group.path)
            return
        finally:
            proc.wait(10)
        assert not os.path.exists(group.path)
    pytest.fail("the process never outlasted the old teardown in 6 tries")


# A process the teardown cannot move out (here: the parent group's listing is out of reach):
# killed after kill_after, then the group goes; or, with the deadline first, left in place with
# a warning and no exception.
@pytest.mark.parametrize("kill_after,timeout,removed", [(0.2, 5, True), (10, 0.3, False)])
def test_what_cannot_be_moved_is_killed_or_left_with_a_warning(kill_after, timeout, removed):
    group = PidsGroup()
    proc = subprocess.Popen(["sleep", "60"])
    try:
        group.add(proc.pid)
        group.base = "/nonexistent"
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            assert group.remove(timeout=timeout, kill_after=kill_after) is removed
        said = [str(w.message) for w in seen if "pids group" in str(w.message)]
        if removed:
            assert proc.wait(5) == -signal.SIGKILL
            assert not os.path.exists(group.path) and not said
        else:
            assert proc.poll() is None and group.procs() == [proc.pid]
            assert said and "left in place" in said[0], said
    finally:
        group.base = "/sys/fs/cgroup/pids"
        group.remove()
        proc.kill()
        proc.wait(5)
    assert not os.path.exists(group.path)
