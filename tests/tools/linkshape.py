"""A slow link on loopback, for tests and benchmarks run inside a private network namespace
(as root): traffic is shaped on lo's way out.

    shape("4mbit")      # everything limited to 4 Mbit/s behind a queue of about 8 s, as on a
                        # congested mobile link, except the phone's RTCP (receiver reports
                        # and feedback), as on a link whose way back is not the slow one
    outage(True)        # every packet dropped, in both directions
    lift()              # no limit
"""
import subprocess


def _tc(*args):
    subprocess.run(["tc"] + list(args), check=False, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def lift():
    _tc("qdisc", "del", "dev", "lo", "root")


def bits(rate):
    """4mbit -> 4000000, 500kbit -> 500000."""
    r = rate.lower()
    for unit, mult in (("mbit", 1000000), ("kbit", 1000), ("bit", 1)):
        if r.endswith(unit):
            return int(float(r[:-len(unit)]) * mult)
    return int(r)


def shape(rate, queue_seconds=8):
    lift()
    packets = max(100, int(bits(rate) * queue_seconds / 8 / 1200))
    _tc("qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "20")
    _tc("class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit")
    _tc("class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", rate,
        "ceil", rate, "burst", "70kb")
    _tc("qdisc", "add", "dev", "lo", "parent", "1:20", "handle", "20:", "pfifo", "limit",
        str(packets))
    # The phone's RTCP (receiver reports 201, transport and payload feedback 205 and 206: the
    # second byte of the UDP payload, whose RTP/RTCP header is in clear) goes unshaped; the
    # sender's media and its sender reports (200) share the slow queue, as on a real link.
    for pt in (201, 205, 206):
        _tc("filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
            "match", "ip", "protocol", "17", "0xff", "match", "u8", hex(pt), "0xff", "at", "29",
            "flowid", "1:10")


def outage(on):
    lift()
    if on:
        # One byte a second and no queue: every packet is dropped.
        _tc("qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8bit", "burst", "1", "limit", "1")
