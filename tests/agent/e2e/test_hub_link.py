"""The real hub link (built into tests/hub_link with shortened timers) against the test hub."""

import base64
import hashlib
import json
import os
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from testhub import TestHub, make_tls, sha256_hex

BUILD = os.environ.get("TOVI_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
HARNESS = os.path.join(BUILD, "tests", "hub_link")

PC = "PC-1"
SECRET = "s3cr et+/=&x"  # needs form escaping
SECRET_QUERY = "key=s3cr+et%2B%2F%3D%26x&pc=PC-1"

FAST = [
    "--backoff-first", "20", "--backoff-max", "200", "--pause", "30", "--noaddr", "50",
    "--read-deadline", "5000", "--ping", "60000", "--ice-wait", "300",
    "--dial-timeout", "3000", "--discover-timeout", "2000",
]


class Link:
    """The harness process and the events it prints."""

    def __init__(self, cfg_dir, *args, env=None):
        self.proc = subprocess.Popen(
            [HARNESS, "--dir", cfg_dir, *FAST, *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
        )
        self.cv = threading.Condition()
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.cv.notify_all()

    def events(self):
        with self.cv:
            return [l for _, l in self.lines]

    def wait(self, pred, timeout=10, since=0):
        """Index and text of the first event at or after since for which pred is true."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for i in range(since, len(self.lines)):
                    if pred(self.lines[i][1]):
                        return i, self.lines[i][1]
                left = deadline - time.monotonic()
                assert left > 0, "no matching event; got:\n" + "\n".join(l for _, l in self.lines[-40:])
                self.cv.wait(left)

    def wait_count(self, pred, n, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cv:
            while sum(1 for _, l in self.lines if pred(l)) < n:
                left = deadline - time.monotonic()
                assert left > 0, "fewer than %d matching events; got:\n%s" % (
                    n, "\n".join(l for _, l in self.lines[-40:]))
                self.cv.wait(left)

    def time_of(self, i):
        with self.cv:
            return self.lines[i][0]

    def sleeps(self, kind, since=0):
        p = "sleep %s " % kind
        return [int(l[len(p):]) for l in self.events()[since:] if l.startswith(p)]

    def logs(self):
        return [l[4:] for l in self.events() if l.startswith("log ")]

    def cmd(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def close(self):
        try:
            self.cmd("quit")
            self.proc.wait(5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def write_config(d, **members):
    cfg = {"pcId": PC, "secret": SECRET}
    cfg.update(members)
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(cfg, f)


def read_config(d):
    with open(os.path.join(d, "config.json")) as f:
        return json.load(f)


@pytest.fixture
def cfg_dir():
    with tempfile.TemporaryDirectory() as d:
        yield d


@pytest.fixture
def links():
    started = []

    def start(cfg_dir, *args, env=None):
        link = Link(cfg_dir, *args, env=env)
        started.append(link)
        return link

    yield start
    for link in started:
        link.close()


@pytest.fixture
def hubs():
    started = []

    def start(**kw):
        hub = TestHub(**kw).start()
        started.append(hub)
        return hub

    yield start
    for hub in started:
        hub.stop()


@pytest.fixture(scope="module")
def tls_dir():
    with tempfile.TemporaryDirectory() as d:
        yield d


def trust(ca_file):
    env = dict(os.environ)
    env["SSL_CERT_FILE"] = ca_file
    env.pop("SSL_CERT_DIR", None)
    return env


def phone_pub():
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives import serialization

    k = ec.generate_private_key(ec.SECP256R1())
    raw = k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return base64.b64encode(raw).decode()


# ---------------------------------------------------------------------------------------
# Connection, back-off and liveness


def test_a_write_that_fails_ends_the_connection_and_the_link_dials_again(cfg_dir, hubs, links):
    hub = hubs(key=SECRET, pc=PC)
    write_config(cfg_dir, hub=hub.url)
    # Reads would keep working for a minute: only the failed write may end this connection.
    link = links(cfg_dir, "--write-deadline", "300", "--read-deadline", "60000")
    up, _ = link.wait(lambda l: l.endswith(" hub connected"))
    hub.wait_agent_connected()
    hub.pause_agent_reading()
    link.cmd("flood 40 1000000")
    i, line = link.wait(lambda l: l.startswith("flood ") and not l.endswith(" ok"), timeout=20)
    assert "deadline" in line
    # The connection is dropped and dialled again, not left open and mute. (The read loop
    # may end on the closed socket before or after it logs a read error, and either may come
    # before the flood's own line.)
    link.wait(lambda l: l == "changed 0" or " hub read: " in l, since=up + 1, timeout=5)
    hub.wait_agent_connected(n=2, timeout=5)
    link.wait(lambda l: l.endswith(" hub connected"), since=i, timeout=5)


def test_backoff_grows_while_dials_fail_and_restarts_after_a_loss(cfg_dir, hubs, links):
    hub = hubs(key=SECRET, pc=PC)
    hub.refuse_status = 403
    write_config(cfg_dir, hub=hub.url)
    # Steps of 20 ms and a 600 ms ceiling: the 1, 2, 4, 8, 16, 30, 30 s sequence in 20 ms units.
    link = links(cfg_dir, "--backoff-max", "600")
    link.wait_count(lambda l: l.startswith("sleep backoff"), 7)
    assert link.sleeps("backoff")[:7] == [20 * n for n in (1, 2, 4, 8, 16, 30, 30)]
    dial_errors = [l for l in link.logs() if " hub dial: " in l]
    assert dial_errors and all("403" in l for l in dial_errors)
    # The credential travels only in the dial's query, never into the log.
    assert not any("s3cr" in l or "key=" in l for l in link.logs())

    # A hub that accepts and closes at once: re-dialled after the pause, without back-off.
    hub.on_connect = "close"
    hub.refuse_status = None
    first, _ = link.wait(lambda l: l.endswith(" hub connected"))
    link.wait_count(lambda l: l.endswith(" hub connected"), 3)
    after = link.events()[first:]
    sleeps = [l for l in after if l.startswith("sleep ")]
    assert sleeps and set(sleeps) == {"sleep pause 30"}
    assert "changed 1" in after and "changed 0" in after

    # Failing again: the back-off starts over at its first step.
    hub.on_connect = None
    hub.refuse_status = 403
    i, _ = link.wait(lambda l: l.startswith("sleep backoff"), since=len(link.events()))
    link.wait_count(lambda l: l.startswith("sleep backoff"), 7 + 2)
    assert link.sleeps("backoff", since=i)[:2] == [20, 40]


def test_agent_redials_after_its_real_pause_and_back_off(hubs):
    """The agent's own timers: 1 s after each loss, then 1 s and 2 s between refused dials."""
    from agentproc import Agent

    hub = hubs(key=SECRET, pc=PC)
    hub.on_connect = "drop"  # accepted, then lost at once
    with Agent(hub=hub.url, config={"pcId": PC, "secret": SECRET}):
        hub.wait_dials(3, timeout=15)
        hub.refuse_status = 403  # from the fourth dial on, every dial fails
        times = [t for t, _ in hub.wait_dials(6, timeout=15)]
    gaps = [b - a for a, b in zip(times, times[1:])]
    # Two losses, each followed by the 1 s pause; the back-off does not grow with them.
    assert all(1.0 <= g < 1.9 for g in gaps[:3]), gaps
    # Refused dials: the back-off starts over at 1 s and doubles.
    assert 1.0 <= gaps[3] < 1.9 and 2.0 <= gaps[4] < 3.9, gaps
    assert hub.agent_connects == 3


def test_silent_hub_is_dropped_after_the_read_deadline(cfg_dir, hubs, links):
    hub = hubs(key=SECRET, pc=PC)
    hub.silent = True
    hub.ws_ping_interval = 0.05  # ping frames keep nothing alive
    write_config(cfg_dir, hub=hub.url)
    link = links(cfg_dir, "--read-deadline", "400")
    c, _ = link.wait(lambda l: l.endswith(" hub connected"))
    r, line = link.wait(lambda l: " hub read: " in l, since=c)
    assert link.time_of(r) - link.time_of(c) >= 0.35
    assert "deadline" in line
    p, _ = link.wait(lambda l: l.startswith("sleep pause"), since=r)
    assert link.events()[p] == "sleep pause 30"
    link.wait(lambda l: l.endswith(" hub connected"), since=p)
    hub.wait_agent_connected(2)


@pytest.mark.parametrize("size,ends", [(1048576, False), (1048577, True)])
def test_message_size_limit(cfg_dir, hubs, links, size, ends):
    hub = hubs(key=SECRET, pc=PC)
    write_config(cfg_dir, hub=hub.url)
    link = links(cfg_dir)
    link.wait(lambda l: l.endswith(" hub connected"))
    hub.wait_agent_connected()
    try:
        # The agent may hang up (1009) before the whole message is written.
        hub.send_oversized(size)
        hub.send_to_agent({"t": "bye", "sid": "after"})
    except ConnectionError:
        assert ends  # the agent already hung up
    if ends:
        link.wait(lambda l: " hub read: " in l)
        hub.wait_agent_connected(2)
        assert "close after" not in link.events()
    else:
        link.wait(lambda l: l == "close after")
        assert not any(" hub read: " in l for l in link.logs())
        assert len(hub.agent_dials()) == 1


def test_keepalive_and_code_on_every_connection(cfg_dir, hubs, links):
    hub = hubs(key=SECRET, pc=PC)
    hub.refuse_status = 403
    write_config(cfg_dir, hub=hub.url)
    link = links(cfg_dir, "--ping", "100")
    link.cmd("newcode")
    _, line = link.wait(lambda l: l.startswith("code "))
    code = line.split()[1]
    hub.refuse_status = None  # the code made while offline is registered on connection
    hub.wait_agent_connected()
    hub.wait_agent_msg(lambda m: m["t"] == "ping", timeout=5)
    hub.drop_agent()
    hub.wait_agent_connected(2)
    hub.wait_agent_msg(lambda m: m["t"] == "ping", since=hub.mark(), timeout=5)
    log = hub.agent_log()
    for conn in (1, 2):
        first = [m for n, m in log if n == conn][0]
        assert first == {"t": "code", "hash": sha256_hex(code)}
    raw = hub.agent_raw()
    assert '{"t":"ping"}' in raw
    assert '{"hash":"%s","t":"code"}' % sha256_hex(code) in raw


def test_keepalive_runs_once_per_connection(cfg_dir, hubs, links):
    period = 0.25
    hub = hubs(key=SECRET, pc=PC)
    write_config(cfg_dir, hub=hub.url)
    link = links(cfg_dir, "--ping", str(int(period * 1000)))
    for n in (1, 2):
        hub.wait_agent_connected(n)
        hub.wait_agent_msg(lambda m: m["t"] == "ping", since=hub.mark(), timeout=5)
        hub.drop_agent()
    hub.wait_agent_connected(3)
    dials = [t for t, _ in hub.wait_dials(3)]
    span = 6 * period
    time.sleep(span + 0.1)
    timed = hub.agent_timed()
    assert {m["t"] for _, _, m in timed} == {"ping"}  # no code, no ice: pings only
    for conn in (1, 2, 3):
        times = [t for n, t, _ in timed if n == conn]
        assert times, "no ping on connection %d" % conn
        # The first ping waits a whole period after the connection is made.
        assert times[0] - dials[conn - 1] >= period - 0.01
        # One ticker: no two periods hold more than three pings. (Times are taken where the
        # test hub reads them, so on a loaded machine one ping may be read late and the gap to
        # the next look short; a second ticker would put four or more in two periods.)
        for t0 in times:
            near = [t - t0 for t in times if t0 <= t < t0 + 2 * period]
            assert len(near) <= 3, (conn, near)
    # The tickers of the two lost connections stopped: the third connection carries no more
    # pings than one ticker can send in its lifetime.
    third = [t for n, t, _ in timed if n == 3 and t <= dials[2] + span]
    assert 2 <= len(third) <= int(span / period)


def _closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("case", ["closed port", "upgrade never answered", "plain http answer", "tls to a plain server"])
def test_dial_errors_never_carry_the_credential(cfg_dir, hubs, links, case):
    listener = None
    if case == "closed port":
        address = "ws://127.0.0.1:%d" % _closed_port()
    elif case == "upgrade never answered":
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)  # the kernel accepts; nothing ever answers
        address = "ws://127.0.0.1:%d" % listener.getsockname()[1]
    elif case == "plain http answer":
        hub = hubs(key=SECRET, pc=PC)
        hub.refuse_status = 200
        address = hub.url
    else:
        hub = hubs(key=SECRET, pc=PC)
        address = hub.url.replace("ws://", "wss://")
    try:
        write_config(cfg_dir, hub=address + "/")
        link = links(cfg_dir, "--dial-timeout", "300")
        link.wait_count(lambda l: l.startswith("sleep backoff"), 2)
        errors = [l for l in link.logs() if " hub dial: " in l]
        assert len(errors) >= 2
        host_port = address.split("://")[1]
        for line in errors:
            assert host_port in line, line  # the error names where it tried
        for line in link.logs():
            assert "s3cr" not in line and "key=" not in line and "/ws/agent" not in line, line
    finally:
        if listener:
            listener.close()


def test_agent_log_never_holds_the_credential(hubs):
    from agentproc import Agent

    hub = hubs(key=SECRET, pc=PC)
    hub.refuse_status = 403
    with Agent(hub=hub.url + "/", config={"pcId": PC, "secret": SECRET}) as a:
        a.wait_log(r"hub dial: ")
        hub.wait_dials(2, timeout=10)
        hub.refuse_status = None
        a.wait_log(r"hub connected")
        assert a.config()["secret"] == SECRET
        # The credential did travel, in the query of every dial.
        assert all(q["key"] == SECRET for _, q in hub.agent_dials())
        log = a.log()
        assert "hub dial: " in log
        for form in (SECRET, urllib.parse.quote_plus(SECRET), "s3cr"):
            assert form not in log
        assert "key=" not in log and "/ws/agent" not in log


# ---------------------------------------------------------------------------------------
# TLS


@pytest.mark.parametrize(
    "case,cert_names,dial_host,trusted,ok",
    [
        ("trusted name", ("localhost",), "localhost", True, True),
        ("trusted address", ("127.0.0.1",), "127.0.0.1", True, True),
        ("untrusted authority", ("localhost", "127.0.0.1"), "localhost", False, False),
        ("wrong name", ("other.example",), "localhost", True, False),
        ("wrong address", ("127.0.0.2",), "127.0.0.1", True, False),
    ],
)
def test_tls_certificate_is_checked_before_the_upgrade(
    cfg_dir, hubs, links, tls_dir, case, cert_names, dial_host, trusted, ok
):
    prefix = case.replace(" ", "-")
    served = make_tls(os.path.join(tls_dir, prefix), names=cert_names)
    other = make_tls(os.path.join(tls_dir, prefix + "-other"), names=cert_names)
    hub = hubs(key=SECRET, pc=PC, tls=served)
    write_config(cfg_dir, hub="wss://%s:%d" % (dial_host, hub.port))
    link = links(cfg_dir, env=trust(served.ca_file if trusted else other.ca_file))
    if ok:
        link.wait(lambda l: l.endswith(" hub connected"))
        assert hub.requests() == ["/ws/agent?" + SECRET_QUERY]
        # The server name goes out for a host name, never for an address.
        assert hub.sni_names()[0] == (None if dial_host[0].isdigit() else dial_host)
    else:
        _, line = link.wait(lambda l: " hub dial: " in l)
        assert "s3cr" not in line and "key=" not in line
        link.wait(lambda l: l.startswith("sleep backoff"))
        assert hub.requests() == []  # the credential never reached the server


# ---------------------------------------------------------------------------------------
# Addresses and discovery


def test_configured_hub_is_dialled_without_trailing_slashes_or_discovery(cfg_dir, hubs, links, tls_dir):
    tls = make_tls(os.path.join(tls_dir, "disc-configured"))
    directory = hubs(tls=tls)
    directory.set_discovery(200, {"hub": directory.url})
    hub = hubs(key=SECRET, pc=PC)
    write_config(cfg_dir, hub=hub.url + "//")
    link = links(cfg_dir, "--discovery", directory.discovery_url, env=trust(tls.ca_file))
    link.wait(lambda l: l.endswith(" hub connected"))
    assert hub.requests()[0] == "/ws/agent?" + SECRET_QUERY
    assert directory.discovery_hits == 0
    assert "lastHub" not in read_config(cfg_dir)


def _pad_to_4097(hub_url):
    head = '{"hub":"%s","pad":"' % hub_url
    doc = head + "x" * (4097 - len(head) - 2) + '"}'
    assert len(doc) == 4097
    return doc


def test_discovery_follows_no_redirect(cfg_dir, hubs, links, tls_dir):
    tls = make_tls(os.path.join(tls_dir, "disc-redirect"))
    target = hubs(key=SECRET, pc=PC, tls=tls)
    target.set_discovery(200, {"hub": target.url})
    directory = hubs(key=SECRET, pc=PC, tls=tls)
    for status in (301, 302, 307):
        directory.set_discovery(status, b"", headers=[("Location", target.discovery_url)])
        last = hubs(key=SECRET, pc=PC)
        d = tempfile.mkdtemp(dir=cfg_dir)
        write_config(d, lastHub=last.url)
        link = links(d, "--discovery", directory.discovery_url, env=trust(tls.ca_file))
        link.wait(lambda l: l.endswith(" hub connected"))
        last.wait_agent_connected()
        # A redirect is just another status: the last hub is used, the target never asked.
        assert target.discovery_hits == 0, status
        assert target.agent_dials() == []
        assert read_config(d)["lastHub"] == last.url


@pytest.mark.parametrize(
    "case,status,body",
    [
        ("other scheme", 200, lambda u: {"hub": u.replace("wss://", "ws://")}),
        ("scheme in capitals", 200, lambda u: {"hub": u.replace("wss://", "WSS://")}),
        ("document over 4096 bytes", 200, _pad_to_4097),
        ("status 404", 404, lambda u: {"hub": u}),
        ("status 500", 500, lambda u: {"hub": u}),
        ("not json", 200, lambda u: "hub=" + u),
        ("hub not a string", 200, lambda u: {"hub": [u]}),
    ],
)
def test_unusable_discovery_falls_back_to_the_last_hub(cfg_dir, hubs, links, tls_dir, case, status, body):
    tls = make_tls(os.path.join(tls_dir, "disc-" + case.replace(" ", "-")))
    directory = hubs(key=SECRET, pc=PC, tls=tls)  # would accept the agent if it were told to
    directory.set_discovery(status, body(directory.url))
    last = hubs(key=SECRET, pc=PC)
    write_config(cfg_dir, lastHub=last.url)
    link = links(cfg_dir, "--discovery", directory.discovery_url, env=trust(tls.ca_file))
    link.wait(lambda l: l.endswith(" hub connected"))
    last.wait_agent_connected()
    assert directory.discovery_hits >= 1
    assert directory.agent_dials() == []
    assert read_config(cfg_dir)["lastHub"] == last.url
    # An answer arrived, so there is nothing to log about the discovery itself.
    assert not any(" discover: " in l for l in link.logs())


def test_discovered_hub_is_remembered_only_when_it_changes(cfg_dir, hubs, links, tls_dir):
    tls = make_tls(os.path.join(tls_dir, "disc-found"))
    found = hubs(key=SECRET, pc=PC, tls=tls)
    found.set_discovery(200, {"hub": found.url + "/"})
    write_config(cfg_dir, lastHub="ws://127.0.0.1:1")
    # Refused at first: the new address is in config.json already before any dial succeeds.
    found.refuse_status = 403
    link = links(cfg_dir, "--discovery", found.discovery_url, env=trust(tls.ca_file))
    link.wait(lambda l: " hub dial: " in l)
    assert read_config(cfg_dir)["lastHub"] == found.url + "/"
    found.refuse_status = None
    link.wait(lambda l: l.endswith(" hub connected"))
    assert found.requests()[-1] == "/ws/agent?" + SECRET_QUERY
    assert read_config(cfg_dir)["lastHub"] == found.url + "/"
    link.close()

    # The same answer again: config.json is not written.
    before = os.stat(os.path.join(cfg_dir, "config.json"))
    link = links(cfg_dir, "--discovery", found.discovery_url, env=trust(tls.ca_file))
    link.wait(lambda l: l.endswith(" hub connected"))
    after = os.stat(os.path.join(cfg_dir, "config.json"))
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


@pytest.mark.parametrize(
    "case,body",
    [
        ("object of exactly 4096 bytes",
         lambda u: ('{"hub":"%s","pad":"' % u) + "x" * (4096 - len('{"hub":"%s","pad":"' % u) - 2) + '"}'),
        ("object followed by more than 4096 bytes", lambda u: '{"hub":"%s"}\n' % u + "z" * 5000),
    ],
)
def test_discovery_reads_the_first_json_value_of_4096_bytes(cfg_dir, hubs, links, tls_dir, case, body):
    tls = make_tls(os.path.join(tls_dir, "disc-ok-" + case.replace(" ", "-")))
    found = hubs(key=SECRET, pc=PC, tls=tls)
    doc = body(found.url)
    if case.startswith("object of exactly"):
        assert len(doc) == 4096
    else:
        assert len(doc) > 4096
    found.set_discovery(200, doc)
    last = hubs(key=SECRET, pc=PC)
    write_config(cfg_dir, lastHub=last.url)
    link = links(cfg_dir, "--discovery", found.discovery_url, env=trust(tls.ca_file))
    link.wait(lambda l: l.endswith(" hub connected"))
    found.wait_agent_connected()
    assert last.agent_dials() == []
    assert read_config(cfg_dir)["lastHub"] == found.url


def test_no_address_at_all_never_dials(cfg_dir, links):
    write_config(cfg_dir)
    link = links(cfg_dir, "--discovery", "https://127.0.0.1:1/remote/hub.json")
    link.wait_count(lambda l: l.startswith("sleep noaddr"), 3)
    assert set(link.sleeps("noaddr")) == {50}
    assert any(" discover: " in l for l in link.logs())
    assert not any(" hub dial: " in l for l in link.logs())
    assert not link.sleeps("backoff")


# ---------------------------------------------------------------------------------------
# Messages through the hub


def test_pairing_and_sessions_through_a_phone(cfg_dir, hubs, links):
    hub = hubs(key=SECRET, pc=PC, ice=[{"urls": ["stun:stun.test:3478"]}])
    write_config(cfg_dir, hub=hub.url)
    link = links(cfg_dir)
    link.wait(lambda l: l.endswith(" hub connected"))
    link.cmd("newcode")
    code = hub.wait_code()
    _, line = link.wait(lambda l: l.startswith("code "))
    assert line == "code " + code

    phone = hub.connect_phone(code=code)
    np = os.urandom(16)
    phone.send({"t": "pair", "code": code, "pub": phone_pub(), "name": "Test phone",
                "commit": base64.b64encode(hashlib.sha256(np).digest()).decode()})
    assert phone.recv()["t"] == "pairwait"
    phone.send({"t": "pairnonce", "nonce": base64.b64encode(np).decode()})
    _, asked = link.wait(lambda l: l.startswith("asked "))
    link.cmd("allow " + asked.split()[1])
    reply = phone.recv()
    assert reply["t"] == "paired" and reply["pc"] == PC
    assert set(reply) == {"t", "pc", "keyId", "agentPub", "name"}
    stored = read_config(cfg_dir)["phones"]
    assert [p["keyId"] for p in stored] == [reply["keyId"]]
    assert stored[0]["name"] == "Test phone"
    link.wait(lambda l: l.endswith(" paired Test phone"))

    # The code is used up: a second phone holding it is refused.
    second = hub.connect_phone(code=code)
    second.send({"t": "pair", "code": code, "pub": phone_pub(), "name": "Late",
                 "commit": base64.b64encode(hashlib.sha256(np).digest()).decode()})
    assert second.recv() == {"t": "pairfail", "why": "wrong"}

    phone.send({"t": "hello", "keyId": reply["keyId"]})
    link.wait(lambda l: l == "start %s %s" % (phone.sid, reply["keyId"]))
    phone.send({"t": "answer", "sdp": "v=0", "sig": "SIG"})
    link.wait(lambda l: l == "answer %s v=0 SIG" % phone.sid)
    phone.close()
    link.wait(lambda l: l == "close %s" % phone.sid)

    link.cmd("ice")
    _, line = link.wait(lambda l: l.startswith("ice "))
    assert json.loads(line[4:]) == [{"urls": ["stun:stun.test:3478"]}]


def test_unusable_messages_neither_drop_the_link_nor_log(cfg_dir, hubs, links):
    hub = hubs(key=SECRET, pc=PC)
    write_config(cfg_dir, hub=hub.url)
    link = links(cfg_dir)
    c, _ = link.wait(lambda l: l.endswith(" hub connected"))
    c, _ = link.wait(lambda l: l == "changed 1", since=c)
    hub.wait_agent_connected()
    for text in ["not json", "", "[1,2]", '"bye"', '{"t":"welcome","sid":"w"}', '{"t":"bye","sid":7}',
                 '{"t":"from","sid":"s","m":"{}"}', '{"t":"from","sid":"s","m":{"t":"nope"}}',
                 '{"t":"ice","servers":[]}', '{"t":"bye","sid":"x"} trailing']:
        hub.send_to_agent(text)
    # The frame type is not looked at: a binary message is read like a text one.
    hub.send_to_agent(b'{"t":"bye","sid":"binary"}')
    hub.send_to_agent({"t": "bye", "sid": "last"})
    i, _ = link.wait(lambda l: l == "close last", since=c)
    after = link.events()[c + 1:i + 1]
    assert [l for l in after if l.startswith("close ")] == ["close binary", "close last"]
    assert not [l for l in after if l.startswith(("log ", "changed ", "sleep "))]
    assert hub.agent_connects == 1 and len(hub.agent_dials()) == 1
    assert [m for m in hub.agent_msgs() if m.get("t") != "ping"] == []  # nothing answered


def test_ice_falls_back_when_the_hub_does_not_answer(cfg_dir, hubs, links):
    hub = hubs(key=SECRET, pc=PC)
    hub.ice_mode = "silent"
    write_config(cfg_dir, hub=hub.url)
    link = links(cfg_dir, "--fallback-stun", "stun.fallback.test:3478")
    link.wait(lambda l: l.endswith(" hub connected"))
    link.cmd("ice")
    _, line = link.wait(lambda l: l.startswith("ice "))
    assert json.loads(line[4:]) == [{"urls": ["stun:stun.fallback.test:3478"]}]
    assert hub.ice_requests == 1
