"""Hostile peers against the real agent: a relay that puts itself between phone and PC,
messages built to crash or flood it, and a session that ends in the middle of a drag. Each
test checks the effect where it lands: the X server, the agent's log, its process."""
import ctypes
import os
import re
import subprocess
import time

import pytest

from agentproc import Agent, Xvfb, captures, wait_until
from phone import Phone, PhoneError, fingerprint, new_agent_config, sign_text
from pidsgroup import PidsGroup
from testhub import TestHub

W, H = 640, 480
ICE = [{"urls": ["stun:198.18.0.1:3478"]}]
MISMATCH = r"^session: certificate does not match the signed fingerprint$"


@pytest.fixture
def xserver():
    with Xvfb(size="%dx%dx24" % (W, H)) as x:
        yield x


@pytest.fixture
def hub():
    h = TestHub(ice=ICE).start()
    yield h
    h.stop()


@pytest.fixture
def phones(hub):
    made = []

    def make(name):
        p = Phone(hub, name=name)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


@pytest.fixture
def agent(hub, xserver):
    started = []

    def start(phone_list, ffmpeg_log=None):
        cfg = new_agent_config(hub.url)
        cfg["encoder"] = "libx264"
        for ph in phone_list:
            ph.register_in(cfg)
        a = Agent(config=cfg, display=xserver.display)
        if ffmpeg_log:
            # Every FFmpeg start is counted on its way to the real program.
            wrapper = os.path.join(a.datadir, "ffmpeg")
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\necho start >> "%s"\nexec /usr/bin/ffmpeg "$@"\n' % ffmpeg_log)
            os.chmod(wrapper, 0o755)
        a.start()
        started.append(a)
        hub.wait_agent_connected(n=len(started), timeout=15)
        return a
    yield start
    for a in started:
        a.stop()


def pointer(display):
    out = subprocess.run(["xdotool", "getmouselocation"], env=dict(os.environ, DISPLAY=display),
                         capture_output=True, text=True, timeout=10).stdout
    m = re.search(r"x:(\d+) y:(\d+)", out)
    return int(m.group(1)), int(m.group(2))


def near(display, x, y):
    px, py = pointer(display)
    return abs(px - x) <= 1 and abs(py - y) <= 1


def buttons_held(display):
    """Mouse buttons the X server reports as held (its Button1-5 mask bits)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(display.encode())
    assert d, "cannot open " + display
    try:
        root = x.XDefaultRootWindow(d)
        r, c = ctypes.c_ulong(), ctypes.c_ulong()
        i = [ctypes.c_int() for _ in range(4)]
        mask = ctypes.c_uint()
        x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        x.XQueryPointer(d, root, ctypes.byref(r), ctypes.byref(c), *(ctypes.byref(v) for v in i),
                        ctypes.byref(mask))
        return mask.value & 0x1F00
    finally:
        x.XCloseDisplay(d)


def alive(a):
    return a.proc.poll() is None


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


def assert_working_session(a, xserver, ph, x=0.5, y=0.5):
    """The agent still answers a hello with a session that goes live and drives the pointer."""
    ph.connect()
    ph.send_input({"t": "move", "x": x, "y": y})
    wait_until(lambda: near(xserver.display, int(x * 65535) * W // 65536,
                            int(y * 65535) * H // 65536), 5, what="pointer moved")


def test_relay_with_its_own_certificate_never_goes_live(agent, xserver, phones):
    genuine, relay = phones("Genuine"), phones("Relay")
    a = agent([genuine])
    offer = genuine.hello()
    assert offer["t"] == "offer"
    # The genuine phone answers and signs; a hostile hub keeps that signature but hands the
    # agent the relay's own answer (ICE credentials, candidates, certificate) with the
    # genuine fingerprint line put in.
    genuine_sdp = genuine.make_answer(offer)
    signed_fp = fingerprint(genuine_sdp)
    sig = sign_text(genuine.key, offer["nonce"] + "|" + signed_fp)
    relay_sdp = relay.make_answer(offer)
    assert fingerprint(relay_sdp) != signed_fp
    forged = re.sub(r"(?im)^a=fingerprint:.*$", "a=fingerprint:" + signed_fp, relay_sdp)
    assert fingerprint(forged) == signed_fp and "ice-ufrag" in forged
    genuine.send_answer(forged, sig)

    # Whatever the relay manages, nothing it sends may reach the desktop.
    try:
        relay.wait_open(timeout=5)
        for _ in range(20):
            relay.send_input({"t": "move", "x": 0.9, "y": 0.1})
            time.sleep(0.05)
    except (PhoneError, AttributeError):
        pass
    a.wait_log(MISMATCH, timeout=10)
    time.sleep(1)
    assert not near(xserver.display, 575, 47)
    assert not [l for l in a.log_lines() if l.startswith("session live")]
    assert not [p for p in (a.config() or {}).get("phones") or [] if p["lastUsed"]]

    # The untouched flow still goes live.
    assert_working_session(a, xserver, genuine, 0.25, 0.25)
    a.wait_log(r"^session live: Genuine$")


def hostile_messages(ph):
    deep = 100000
    return [
        # A fingerprint of 40,000 characters in an answer to a real offer.
        ("answer", {"t": "answer", "sdp": "v=0\r\na=fingerprint:sha-256 " + "A" * 40000 + "\r\n",
                    "sig": "AAAA"}),
        # Members nested 100,000 deep (200 KB).
        ("hub", '{"t":"from","sid":"x","m":' + "[" * deep + "]" * deep + "}"),
        ("hub", '{"t":"ice","servers":' + "[" * deep + "]" * deep + "}"),
        ("hub", '{"t":"from","sid":"x","m":{"t":"hello","keyId":' + "{\"a\":" * deep + "1" +
         "}" * deep + "}}"),
    ]


def test_crafted_messages_leave_the_agent_running(agent, xserver, phones, hub):
    ph = phones("Survivor")
    a = agent([ph])
    for kind, msg in hostile_messages(ph):
        if kind == "answer":
            assert ph.hello()["t"] == "offer"
            ph.link.send(msg)
        else:
            hub.send_to_agent(msg)
        time.sleep(0.5)
        assert alive(a), "agent died on %s message: %s" % (kind, a.stderr()[-400:])
    # Deeply nested input on a live session, then the session still works.
    ph.connect()
    ph.send_input("[" * 100000 + "]" * 100000)
    ph.send_input({"t": "move", "x": 0.75, "y": 0.75})
    wait_until(lambda: near(xserver.display, 479, 359), 5, what="input after nested message")
    assert alive(a)
    ph.close()
    again = phones("Survivor again")
    again.key, again.pub, again.key_id = ph.key, ph.pub, ph.key_id
    again.agent_pub, again.pc_id = ph.agent_pub, ph.pc_id
    assert_working_session(a, xserver, again, 0.1, 0.9)


def test_a_flood_of_hellos_is_bounded_and_the_last_one_works(agent, xserver, phones):
    ph = phones("Flooder")
    a = agent([ph])
    pid = a.proc.pid
    ph.connect()  # warm: ICE list cached, one pipeline made and dropped
    base_threads, base_rss = thread_count(pid), rss_kb(pid)
    link = ph.link
    peak_threads = peak_rss = 0
    t0 = time.monotonic()
    for i in range(200):
        link.send({"t": "hello", "keyId": ph.key_id})
        if i % 10 == 0:
            peak_threads = max(peak_threads, thread_count(pid))
            peak_rss = max(peak_rss, rss_kb(pid))
        time.sleep(max(0, t0 + (i + 1) * 0.01 - time.monotonic()))
    # The last offer on the link belongs to the newest start: starts run one at a time.
    last = None
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        peak_threads = max(peak_threads, thread_count(pid))
        peak_rss = max(peak_rss, rss_kb(pid))
        try:
            m = link.recv(timeout=2.5)
        except TimeoutError:
            if last is not None:
                break
            continue
        if m.get("t") == "offer":
            last = m
    assert last is not None
    print("threads %d -> peak %d; rss %d KB -> peak %d KB" % (base_threads, peak_threads,
                                                               base_rss, peak_rss))
    assert peak_threads <= base_threads + 40, (base_threads, peak_threads)
    assert peak_rss <= base_rss + 200 * 1024, (base_rss, peak_rss)
    ph.offer = last
    assert ph.verify_offer(last)
    ph.answer(last)
    ph.wait_open()
    ph.send_input({"t": "move", "x": 0.6, "y": 0.4})
    wait_until(lambda: near(xserver.display, 383, 191), 5, what="the last hello's session works")


def test_quality_flood_is_coalesced_and_close_stays_prompt(agent, xserver, phones, tmp_path):
    starts = str(tmp_path / "ffmpeg-starts")
    ph = phones("Switcher")
    a = agent([ph], ffmpeg_log=starts)
    ph.connect()
    wait_until(lambda: captures(a.proc.pid), 10, what="capture running")
    time.sleep(0.5)
    before = len(open(starts).read().split())
    pid = a.proc.pid
    base_threads = thread_count(pid)
    peak = base_threads
    for i in range(1000):
        ph.send_input({"t": "quality", "q": "hd" if i % 2 else "saver"})
        if i % 20 == 0:
            peak = max(peak, thread_count(pid))
    for _ in range(10):
        peak = max(peak, thread_count(pid))
        time.sleep(0.03)
    ph.hangup()
    t0 = time.monotonic()
    wait_until(lambda: not captures(a.proc.pid), 2, what="FFmpeg gone after the close")
    gone = time.monotonic() - t0
    time.sleep(1)
    restarts = len(open(starts).read().split()) - before
    print("ffmpeg restarts for 1000 quality messages: %d; threads %d -> peak %d; gone %.2f s "
          "after close" % (restarts, base_threads, peak, gone))
    assert restarts <= 10, restarts
    assert not captures(a.proc.pid)


@pytest.mark.parametrize("ending", ["hangup", "replaced"])
def test_a_button_held_when_the_session_ends_is_released(agent, xserver, phones, ending):
    ph, other = phones("Dragger"), phones("Other")
    a = agent([ph, other])
    ph.connect()
    ph.send_input({"t": "move", "x": 0.5, "y": 0.5})
    ph.send_input({"t": "down"})
    ph.send_input({"t": "down", "b": "right"})
    wait_until(lambda: buttons_held(xserver.display) == (1 << 8) | (1 << 10), 5,
               what="left and right held")
    if ending == "hangup":
        ph.hangup()
        a.wait_log(r"^peer state: (closed|failed|disconnected)$")
    else:
        other.connect()  # verified: the held session ends
    wait_until(lambda: buttons_held(xserver.display) == 0, 5, what="no button held")


@pytest.fixture
def pids_group():
    """A process group (the kernel's pids controller) whose thread limit the test sets; removed
    once the processes still exiting in it are done."""
    with PidsGroup() as g:
        yield g


def test_a_thread_that_cannot_be_made_does_not_end_the_agent(agent, xserver, phones, pids_group):
    ph = phones("Limited")
    a = agent([ph])
    pids_group.add(a.proc.pid)
    # Not one more thread for the agent.
    pids_group.limit(pids_group.current())
    with pytest.raises(TimeoutError):
        ph.hello(timeout=3)
    assert alive(a), a.stderr()[-400:]
    a.wait_log(r"^session start: ", timeout=5)
    pids_group.limit(None)
    assert_working_session(a, xserver, ph, 0.3, 0.6)


def settled(pid, quiet=1.0, timeout=30):
    # Start-up work (the encoder probe with its FFmpeg runs) is over: no child process, and the
    # thread count has not changed for a while. A loaded machine takes longer to get there.
    def children():
        n = 0
        for t in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                n += len(f.read().split())
        return n

    last, since = None, time.monotonic()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        now = (thread_count(pid), children())
        if now != last:
            last, since = now, time.monotonic()
        elif now[1] == 0 and time.monotonic() - since >= quiet:
            return
        time.sleep(0.05)
    raise TimeoutError("agent still busy: %d threads, %d children" % last)


def test_a_hub_connection_needs_no_new_thread(hub, xserver, phones, pids_group):
    # The agent starts while the hub turns it away, so it settles before any connection;
    # then not one more thread is allowed and the hub lets it in.
    ph = phones("Limited")
    hub.refuse_status = 503
    cfg = new_agent_config(hub.url)
    ph.register_in(cfg)
    a = Agent(config=cfg, display=xserver.display)
    a.start()
    try:
        hub.wait_dials(2, timeout=15)
        settled(a.proc.pid)
        pids_group.add(a.proc.pid)
        pids_group.limit(pids_group.current())
        hub.refuse_status = None
        try:
            hub.wait_agent_connected(n=1, timeout=15)
        except TimeoutError:
            raise AssertionError(a.log()[-1500:])
        dials = len(hub.agent_dials())
        time.sleep(2.5)  # past the one-second pause a dropped connection would take
        assert len(hub.agent_dials()) == dials, a.log()[-1000:]
        assert "keep-alive" not in a.log()
        assert hub.agent_online(), a.log()[-1500:]
    finally:
        a.stop()
