"""A slow link on loopback, for tests and benchmarks run inside a private network namespace
(as root).

    shape("4mbit")      # everything limited to 4 Mbit/s behind a queue of about 8 s, as on a
                        # congested mobile link, except the phone's RTCP (receiver reports
                        # and feedback), as on a link whose way back is not the slow one
    shape("1mbit")      # slower still: what waits stays in the queue, as on a real link
    outage(True)        # every packet dropped, in both directions
    lift()              # no limit: what waits goes through at once

The queue is where a real link's is, in a router on the way: traffic is shaped on lo's way in,
redirected through an ifb device. (Shaped on lo's way out, a packet in the queue still counts
against the sending socket's buffer, so past a fifth of a second of queue the sender's writes
fail and the excess is lost at the sender, which no real link does.)
"""
import subprocess

IFB = "tovi-ifb0"
FAST = "10gbit"


def _tc(*args):
    return subprocess.run(["tc"] + list(args), check=False, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def bits(rate):
    """4mbit -> 4000000, 500kbit -> 500000."""
    r = rate.lower()
    for unit, mult in (("mbit", 1000000), ("kbit", 1000), ("bit", 1)):
        if r.endswith(unit):
            return int(float(r[:-len(unit)]) * mult)
    return int(r)


def _class(verb, rate):
    return _tc("class", verb, "dev", IFB, "parent", "1:", "classid", "1:20", "htb", "rate", rate,
               "ceil", rate, "burst", "70kb")


def _redirect():
    """lo's incoming traffic through the ifb's queue (once: it stays for the namespace's life),
    at full speed until shaped."""
    if not _tc("qdisc", "add", "dev", "lo", "handle", "ffff:", "ingress"):
        return
    subprocess.run(["ip", "link", "add", IFB, "type", "ifb"], check=False,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["ip", "link", "set", IFB, "up"], check=True)
    _tc("qdisc", "add", "dev", IFB, "root", "handle", "1:", "htb", "default", "20")
    _tc("class", "add", "dev", IFB, "parent", "1:", "classid", "1:10", "htb", "rate", FAST)
    _class("add", FAST)
    # Room for 8 s at the fastest rate these tests shape to, so that a slower rate set while
    # packets wait keeps them.
    _tc("qdisc", "add", "dev", IFB, "parent", "1:20", "handle", "20:", "pfifo", "limit", "7000")
    # The phone's RTCP (receiver reports 201, transport and payload feedback 205 and 206: the
    # second byte of the UDP payload, whose RTP/RTCP header is in clear) goes unshaped; the
    # sender's media and its sender reports (200) share the slow queue, as on a real link.
    for pt in (201, 205, 206):
        _tc("filter", "add", "dev", IFB, "parent", "1:", "protocol", "ip", "prio", "1", "u32",
            "match", "ip", "protocol", "17", "0xff", "match", "u8", hex(pt), "0xff", "at", "29",
            "flowid", "1:10")
    _tc("filter", "add", "dev", "lo", "parent", "ffff:", "protocol", "all", "prio", "1", "u32",
        "match", "u32", "0", "0", "action", "mirred", "egress", "redirect", "dev", IFB)


def shape(rate, queue_seconds=8):
    """Limits the link to rate, keeping what already waits; the queue holds about
    queue_seconds at that rate."""
    _tc("qdisc", "del", "dev", "lo", "root")
    _redirect()
    packets = max(100, int(bits(rate) * queue_seconds / 8 / 1200))
    _tc("qdisc", "change", "dev", IFB, "parent", "1:20", "handle", "20:", "pfifo", "limit",
        str(packets))
    _class("change", rate)


def lift():
    _tc("qdisc", "del", "dev", "lo", "root")
    if _class("change", FAST):
        _tc("qdisc", "change", "dev", IFB, "parent", "1:20", "handle", "20:", "pfifo", "limit",
            "7000")


def outage(on):
    lift()
    if on:
        # One byte a second and no queue, on lo's way out: every packet is dropped.
        _tc("qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8bit", "burst", "1", "limit", "1")
