"""Session lifecycle end to end with the session harness (build/tests/session_agent): the real
hub link, video supervisor and sessions with a shortened connection check, the test hub and the
phone simulator. The harness logs "sessions: N" whenever the table changes, so the tests see
what the tray would show. The video supervisor plays a small H.264 file instead of the screen.
"""
import json
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import zlib

import pytest

from phone import Phone, fingerprint, new_agent_config, sign_text
from testhub import TestHub

BUILD = os.environ.get("TOVI_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
HARNESS = os.path.join(BUILD, "tests", "session_agent")
CHECK_MS = 2500
FEED = "0xC83232"


def wait_until(pred, timeout, what):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise TimeoutError(what)
        time.sleep(0.05)


class Harness:
    def __init__(self, hub, phones, check_ms=CHECK_MS, gather_ms=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="tovi-sess-")
        cfg = new_agent_config(hub.url)
        cfg["encoder"] = "libx264"
        for ph in phones:
            ph.register_in(cfg)
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(cfg, f)
        self.proc = subprocess.Popen(
            [HARNESS, self.dir, "--check-ms", str(check_ms), "--feed", FEED] +
            (["--gather-ms", str(gather_ms)] if gather_ms else []),
            stdin=subprocess.PIPE, stderr=open(os.path.join(self.dir, "stderr.log"), "w"),
            env=dict(os.environ, **(env or {})), text=True)
        hub.wait_agent_connected(timeout=15)

    def log_lines(self):
        try:
            with open(os.path.join(self.dir, "agent.log"), encoding="utf-8") as f:
                return [l[20:] for l in f.read().splitlines()]
        except OSError:
            return []

    def counts(self):
        return [int(m.group(1)) for m in
                (re.match(r"sessions: (\d+)$", l) for l in self.log_lines()) if m]

    def count(self):
        """Asks the harness for the table size and returns it."""
        n = len(self.counts())
        self.cmd("count")
        wait_until(lambda: len(self.counts()) > n, 5, "count answer")
        return self.counts()[-1]

    def wait_count(self, n, timeout=10):
        return wait_until(lambda: self.counts() and self.counts()[-1] == n, timeout,
                          "sessions: %d; log: %s" % (n, self.log_lines()))

    def wait_log(self, text, timeout=10):
        return wait_until(lambda: any(text in l for l in self.log_lines()), timeout,
                          "log line %r; log: %s" % (text, self.log_lines()))

    def stderr(self):
        with open(os.path.join(self.dir, "stderr.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def resources(self):
        pid = self.proc.pid
        fds = len(os.listdir("/proc/%d/fd" % pid))
        threads = len(os.listdir("/proc/%d/task" % pid))
        with open("/proc/%d/status" % pid) as f:
            rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        return fds, threads, rss

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def hub():
    h = TestHub().start()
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
def run(hub):
    started = []

    def start(phone_list, **kw):
        h = Harness(hub, phone_list, **kw)
        started.append(h)
        return h
    yield start
    for h in started:
        h.stop()


def test_unanswered_offer_is_closed_by_the_connection_check(run, phones):
    ph = phones("Quiet")
    h = run([ph])
    offer = ph.hello()
    t_offer = time.monotonic()
    assert offer["t"] == "offer"
    h.wait_count(1)  # counted from the moment it is recorded, before it is live
    # Still there well before the check fires...
    time.sleep(CHECK_MS / 1000 * 0.4)
    assert h.count() == 1
    # ...and gone once it has.
    h.wait_count(0, timeout=CHECK_MS / 1000 + 5)
    assert time.monotonic() - t_offer >= CHECK_MS / 1000 * 0.9
    # The late answer finds no session: nothing connects, nothing is logged.
    ph.answer(offer)
    time.sleep(1)
    assert ph.connection_state() != "connected"
    assert not any("answer" in l for l in h.log_lines())


def test_connected_session_survives_the_check(run, phones):
    ph = phones("Steady")
    h = run([ph])
    ph.connect()
    h.wait_log("session live: Steady")
    ph.wait_frames(5)
    assert ph.frame_size == (320, 240)
    assert all(abs(m - c) < 12 for m, c in zip(ph.mean_rgb, (0xC8, 0x32, 0x32))), ph.mean_rgb
    time.sleep(CHECK_MS / 1000 + 1)
    assert h.count() == 1
    n = ph.frames
    ph.wait_frames(n + 10)


@pytest.mark.parametrize("when", ["before", "after"])
def test_bye(run, phones, when):
    ph = phones("Leaving")
    h = run([ph], check_ms=60000)
    offer = ph.hello()
    if when == "before":
        ph.bye()
        h.wait_count(0)
        assert h.count() == 0
    else:
        ph.answer(offer)
        ph.wait_open()
        h.wait_log("session live: Leaving")
        ph.bye()
        time.sleep(1.5)
        assert h.count() == 1
        n = ph.frames
        ph.wait_frames(n + 10)  # the media keeps flowing without the signalling link


def test_two_hellos_on_one_link_leave_one_working_session(run, phones):
    ph = phones("Twice")
    h = run([ph])
    ph.link = ph.hub.connect_phone(pc=ph.pc_id)
    ph.link.send({"t": "hello", "keyId": ph.key_id})
    ph.link.send({"t": "hello", "keyId": ph.key_id})
    offers = []
    end = time.monotonic() + 8
    while time.monotonic() < end:
        try:
            offers.append(ph.link.recv(timeout=0.5))
        except TimeoutError:
            if offers:
                break
    assert offers and all(o["t"] == "offer" for o in offers)
    ph.answer(offers[-1])
    ph.wait_open()
    h.wait_log("session live: Twice")
    # The start that lost must not take the survivor's table entry or track with it.
    time.sleep(CHECK_MS / 1000 + 1.5)
    assert h.count() == 1
    n = ph.frames
    ph.wait_frames(n + 10)
    # The start that lost stops without driving its closed webrtcbin any further.
    assert "CRITICAL" not in h.stderr(), h.stderr()


@pytest.mark.parametrize("forge", ["other nonce", "other sdp"])
def test_forged_answer_closes_the_session_at_once(run, phones, forge):
    ph = phones("Forger")
    h = run([ph], check_ms=60000)
    offer = ph.hello()
    h.wait_count(1)
    t0 = time.monotonic()
    if forge == "other nonce":
        ph.answer(offer, nonce=offer["nonce"][::-1])
    else:
        ph.answer(offer, sign_sdp=offer["sdp"])  # the agent's own fingerprint, not the phone's
    # Closed by the answer itself, long before the connection check could.
    h.wait_count(0, timeout=10)
    assert time.monotonic() - t0 < 10
    assert "answer signature rejected" in h.log_lines()
    assert not any(l.startswith("session live") for l in h.log_lines())
    assert ph.connection_state() != "connected"


def test_second_phone_takes_over_in_the_table(run, phones):
    first, second = phones("First"), phones("Second")
    h = run([first, second], check_ms=60000)
    first.connect()
    h.wait_log("session live: First")
    first.wait_frames(5)
    n0 = len(h.counts())
    offer = second.hello()
    assert offer["t"] == "offer"
    # Recorded beside the live session, which its hello leaves streaming: 1 -> 2.
    assert h.counts()[n0:] == [2], h.counts()
    assert h.count() == 2
    n = first.frames
    first.wait_frames(n + 10)
    second.answer(offer)
    second.wait_open()
    h.wait_log("session live: Second")
    second.wait_frames(5)
    # Verified, it ended the first session: 2 -> 1.
    assert h.count() == 1
    n = first.frames
    time.sleep(1.5)
    assert first.frames <= n + 2  # the first track left the video
    second.wait_frames(second.frames + 10)
    assert h.count() == 1


def test_a_flood_of_hellos_holds_one_pending_session_beside_the_live_one(run, phones):
    owner = phones("Owner")
    h = run([owner])
    owner.connect()
    h.wait_log("session live: Owner")
    owner.wait_frames(5)
    n0 = len(h.counts())
    # Anyone who knows the key id, from several links, as fast as the hub lets them through.
    links = [owner.hub.connect_phone(pc=owner.pc_id) for _ in range(8)]
    try:
        t0 = time.monotonic()
        for i in range(80):
            links[i % len(links)].send({"t": "hello", "keyId": owner.key_id})
            time.sleep(max(0, t0 + (i + 1) * 0.025 - time.monotonic()))
        n = owner.frames
        owner.wait_frames(n + 10)  # the live session streams through the flood
        # The last pending session ends by its own connection check; the live one stays.
        h.wait_count(1, timeout=CHECK_MS / 1000 + 10)
        time.sleep(CHECK_MS / 1000 + 1)
        assert h.count() == 1
    finally:
        for l in links:
            l.close()
    flood = h.counts()[n0:]
    print("table sizes during the flood: %s" % sorted(set(flood)))
    assert flood and max(flood) == 2, flood
    assert owner.connection_state() == "connected"
    n = owner.frames
    owner.wait_frames(n + 10)
    assert [l for l in h.log_lines() if l.startswith("session live")] == ["session live: Owner"]


def test_clean_hangup_closes_the_session(run, phones):
    ph = phones("Tidy")
    h = run([ph])
    ph.connect()
    h.wait_log("session live: Tidy")
    ph.hangup()
    h.wait_count(0)
    h.wait_log("peer state: closed")


def test_removed_phone(run, phones):
    a, b = phones("Removed"), phones("Other")
    h = run([a, b], check_ms=60000)
    # Removal closes that phone's sessions.
    a.connect()
    h.wait_log("session live: Removed")
    h.cmd("drop " + b.key_id)
    time.sleep(0.5)
    assert h.count() == 1
    h.cmd("remove " + a.key_id)
    h.wait_count(0)
    # An answer arriving after the phone left the registry closes the session silently.
    offer = b.hello()
    h.wait_count(1)
    h.cmd("forget " + b.key_id)
    b.answer(offer)
    h.wait_count(0)
    assert not any("rejected" in l or l.startswith("answer:") for l in h.log_lines())


def test_vanished_phone_reaches_a_closed_session(run, phones):
    ph = phones("Gone")
    h = run([ph], check_ms=60000)
    ph.connect()
    h.wait_log("session live: Gone")
    ph.vanish()
    # ICE keep-alive checks notice the silence (libnice gives up after about 50 s).
    h.wait_count(0, timeout=90)
    assert any(l in ("peer state: failed", "peer state: disconnected") for l in h.log_lines())


def test_repeated_sessions_do_not_grow(run, phones):
    ph = phones("Again")
    # One malloc arena: the per-thread arenas of webrtcbin's short-lived threads otherwise
    # fragment and add a few hundred KB now and then, which would hide a real leak.
    h = run([ph], check_ms=60000, env={"MALLOC_ARENA_MAX": "1"})
    samples = []
    for i in range(12):
        ph.connect()
        ph.wait_frames(ph.frames + 3)
        ph.hangup()
        h.wait_count(0)
        ph.bye()
        time.sleep(0.3)
        samples.append(h.resources())
    # A pipeline left behind keeps its sockets and its ICE thread: fds and threads would
    # climb by several per session.
    fds0, thr0, rss0 = samples[3]
    fds1, thr1, rss1 = samples[-1]
    assert fds1 <= fds0 + 2, samples
    assert thr1 <= thr0 + 2, samples
    # Memory: the heap still grows in steps of about 1 MB now and then; held buffers or
    # elements of every session would climb past the 3 MB allowed over these eight sessions.
    assert rss1 <= rss0 + 3 * 1024, samples


def test_answer_the_stack_refuses_closes_the_session(run, phones):
    ph = phones("Broken")
    h = run([ph], check_ms=60000)
    offer = ph.hello()
    h.wait_count(1)
    # Correctly signed, but no SDP webrtcbin can use as an answer.
    bad = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n"
    ph.link.send({"t": "answer", "sdp": bad,
                  "sig": sign_text(ph.key, offer["nonce"] + "|" + fingerprint(bad))})
    h.wait_count(0)
    assert any(l.startswith("answer: ") for l in h.log_lines()), h.log_lines()
    assert "answer signature rejected" not in h.log_lines()


# (bound in ms, shortest and longest hello -> offer in s). Unbounded, gathering with a silent STUN
# server takes about 2 s here: a short bound cuts it.
@pytest.mark.parametrize("gather_ms,least,most", [(300, 0.2, 1.2)])
def test_gathering_is_bounded(phones, gather_ms, least, most):
    # A STUN server on the test link that never answers keeps gathering busy for seconds.
    hub = TestHub(ice=[{"urls": ["stun:198.18.0.77:3478"]}]).start()
    try:
        ph = Phone(hub, name="Patient")
        h = Harness(hub, [ph], check_ms=60000, gather_ms=gather_ms)
        try:
            ph.hello()  # the ICE list is fetched and cached here
            ph.bye()
            h.wait_count(0)
            t0 = time.monotonic()
            offer = ph.hello()
            took = time.monotonic() - t0
            assert offer["t"] == "offer"
            assert least <= took <= most, took
            # The host candidates gathered so far are in the offer; it still connects.
            assert re.search(r"a=candidate:\S+ 1 UDP \d+ 198\.18\.0\.1 ", offer["sdp"])
            ph.answer(offer)
            ph.wait_open()
        finally:
            h.stop()
            ph.close()
    finally:
        hub.stop()


class UdpServer:
    """A UDP server on the test link: silent (reads and never answers), or a STUN server that
    answers each binding request with a mapped address of its choosing, as one behind a NAT
    would see the agent."""

    def __init__(self, mapped=None):
        self.mapped = mapped
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("198.18.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(2048)
            except OSError:
                return
            self.received += 1
            if self.mapped and len(data) >= 20 and data[:2] == b"\x00\x01":
                self.sock.sendto(self._binding_success(data, peer[1]), peer)

    def _binding_success(self, req, port):
        cookie = 0x2112A442
        addr = struct.unpack("!I", socket.inet_aton(self.mapped))[0]
        if req[4:8] != struct.pack("!I", cookie):
            # The classic form (the agent's STUN client speaks it): MAPPED-ADDRESS in clear.
            attr = struct.pack("!HHBBHI", 0x0001, 8, 0, 1, port, addr)
            return struct.pack("!HH", 0x0101, len(attr)) + req[4:20] + attr
        attr = struct.pack("!HHBBHI", 0x0020, 8, 0, 1, port ^ (cookie >> 16), addr ^ cookie)
        head = struct.pack("!HH", 0x0101, len(attr) + 8) + req[4:20]
        crc = (zlib.crc32(head + attr) ^ 0x5354554E) & 0xFFFFFFFF
        return head + attr + struct.pack("!HHI", 0x8028, 4, crc)

    def close(self):
        self.sock.close()


def start_turn(dirpath):
    """coturn on the test link with one long-term user; returns (process, port)."""
    port = 3600 + os.getpid() % 300
    log = os.path.join(dirpath, "turn.log")
    conf = os.path.join(dirpath, "turnserver.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listening-ip=198.18.0.1", "relay-ip=198.18.0.1", "listening-port=%d" % port,
            "min-port=49300", "max-port=49400", "lt-cred-mech", "user=u:p", "realm=tovi.test",
            "fingerprint", "no-cli", "no-tls", "no-dtls", "no-multicast-peers",
            "userdb=" + os.path.join(dirpath, "turndb"), "pidfile=" + os.path.join(dirpath, "pid"),
            "log-file=" + log, "simple-log", ""]))
    p = subprocess.Popen(["turnserver", "-c", conf], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)

    def ready():
        try:
            with open(log) as f:
                return "relay" in f.read().lower() or p.poll() is not None
        except OSError:
            return False
    wait_until(ready, 10, "coturn up")
    time.sleep(0.3)
    return p, port


def candidate_types(sdp):
    return set(re.findall(r"^a=candidate:.* typ (\w+)", sdp, re.M))


# A TURN server that never answers does not hold the offer back: relay candidates are waited
# for 200 ms after the host (and server-reflexive) ones. One that answers still has its relay
# candidate in the offer.
@pytest.mark.parametrize("servers,relay", [
    (["silent turn"], False),
    (["answering stun", "silent turn"], False),
    (["coturn"], True),
])
def test_a_silent_turn_server_does_not_hold_the_offer_back(phones, tmp_path, servers, relay):
    silent, stun = UdpServer(), UdpServer(mapped="198.18.0.9")
    turn = None
    ice = []
    for s in servers:
        if s == "silent turn":
            ice.append({"urls": ["turn:198.18.0.1:%d?transport=udp" % silent.port],
                        "username": "u", "credential": "p"})
        elif s == "answering stun":
            ice.append({"urls": ["stun:198.18.0.1:%d" % stun.port]})
        else:
            turn, port = start_turn(str(tmp_path))
            ice.append({"urls": ["turn:198.18.0.1:%d?transport=udp" % port],
                        "username": "u", "credential": "p"})
    hub = TestHub(ice=ice).start()
    try:
        ph = Phone(hub, name="Hasty")
        h = Harness(hub, [ph], check_ms=60000)
        try:
            ph.hello()  # the ICE list is fetched and cached here
            ph.bye()
            h.wait_count(0)
            took = []
            for _ in range(2):
                t0 = time.monotonic()
                offer = ph.hello()
                took.append(time.monotonic() - t0)
                assert offer["t"] == "offer"
                types = candidate_types(offer["sdp"])
                assert "host" in types and ("relay" in types) == relay, offer["sdp"]
                ph.bye()
                h.wait_count(0)
            print("%s: hello -> offer %s s" % (" + ".join(servers),
                                              ", ".join("%.3f" % t for t in took)))
            assert max(took) < 0.3, took
            silent_log = [l for l in h.log_lines() if l.startswith("ice: no answer from TURN")]
            if "silent turn" in servers:
                assert silent.received > 0  # it was asked
                # Logged once, without the credentials.
                assert silent_log == ["ice: no answer from TURN server turn:198.18.0.1:%d"
                                      % silent.port], silent_log
            else:
                assert not silent_log
            # The offer still connects.
            offer = ph.hello()
            ph.answer(offer)
            ph.wait_open()
        finally:
            h.stop()
            ph.close()
    finally:
        hub.stop()
        silent.close()
        stun.close()
        if turn:
            turn.terminate()
            turn.wait(5)
