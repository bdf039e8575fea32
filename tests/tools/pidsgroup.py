"""A group of the kernel's pids controller (/sys/fs/cgroup/pids) for tests that limit how many
threads and processes a program may have::

    from pidsgroup import PidsGroup
    g = PidsGroup()             # makes /sys/fs/cgroup/pids/tovi-test-<pid>-<n>
    g.add(agent_pid)            # the process with all its threads
    g.limit(g.current())        # not one more thread
    ...
    g.limit(None)               # no limit ("max")
    g.remove()                  # also on leaving a `with PidsGroup() as g:` block

``remove()`` moves every process the group lists back to the parent group, and keeps at it until
the group lists none: a process or thread that is exiting cannot be moved and stays listed until
its exit is done (a large process takes a while to give its memory back). What is still listed
after ``kill_after`` seconds is killed. Then the folder is removed, again while the kernel calls it
busy. Past ``timeout`` it gives up with a warning and leaves the folder: a teardown never fails a
test that passed.
"""
import errno
import itertools
import os
import signal
import time
import warnings

BASE = "/sys/fs/cgroup/pids"
_serial = itertools.count(1)


class PidsGroup:
    def __init__(self, base=BASE):
        self.base = base
        self.path = os.path.join(base, "tovi-test-%d-%d" % (os.getpid(), next(_serial)))
        os.mkdir(self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()

    def _file(self, name):
        return os.path.join(self.path, name)

    def add(self, pid):
        with open(self._file("cgroup.procs"), "w") as f:
            f.write(str(pid))

    def current(self):
        with open(self._file("pids.current")) as f:
            return int(f.read())

    def limit(self, n):
        with open(self._file("pids.max"), "w") as f:
            f.write("max" if n is None else str(n))

    def procs(self):
        """Processes the group lists; [] once the folder is gone."""
        try:
            with open(self._file("cgroup.procs")) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def remove(self, timeout=10.0, kill_after=2.0):
        """Empties the group and removes it; True when removed, False (and a warning) when
        something was still in it at the deadline."""
        start = time.monotonic()
        killed = set()
        while os.path.isdir(self.path):
            left = self.procs()
            for pid in left:
                try:
                    with open(os.path.join(self.base, "cgroup.procs"), "w") as f:
                        f.write(str(pid))
                except OSError:
                    pass  # exiting, or gone already
            waited = time.monotonic() - start
            if left and waited >= kill_after:
                for pid in set(left) - killed:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                    killed.add(pid)
            if not self.procs():
                try:
                    os.rmdir(self.path)
                    return True
                except FileNotFoundError:
                    return True
                except OSError as e:
                    if e.errno != errno.EBUSY:
                        warnings.warn("pids group %s: %s; left in place" % (self.path, e))
                        return False
            if waited >= timeout:
                warnings.warn("pids group %s still holds %s after %.1f s; left in place"
                              % (self.path, self.procs(), timeout))
                return False
            time.sleep(0.01)
        return True
