"""Pairing with the real agent binary and the test hub: a typed code waits for the PC's user,
who compares the check number; a QR code's secret completes without asking; a hub in the
middle cannot pair itself; the phone app's address and plain ws:// hub addresses."""
import base64
import hashlib
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import pytest

from agentproc import Agent, wait_until
from pairing import PanelClient, allow_in, decode_qr
from phone import Phone, pub_b64, secret_of
from testhub import TestHub, make_tls

from cryptography.hazmat.primitives.asymmetric import ec

BUILD = os.environ.get("TOVI_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
HARNESS = os.path.join(BUILD, "tests", "hub_link")


@pytest.fixture
def hub():
    h = TestHub().start()
    yield h
    h.stop()


@pytest.fixture
def agent(hub):
    """A fresh agent (no phone: it makes a code at start and opens the panel for it)."""
    a = Agent(hub=hub.url)
    with a:
        a.wait_log(r"^hub connected$")
        a.panel = PanelClient.of(a)
        yield a


def phones_stored(agent):
    return (agent.config() or {}).get("phones") or []


def b64(raw):
    return base64.b64encode(raw).decode()


def test_a_typed_code_waits_for_allow_with_the_check_number_both_sides_show(hub, agent):
    code = hub.wait_code()
    start_urls = agent.browser_urls()
    assert len(start_urls) == 1 and start_urls[0].endswith("#new")
    ph = Phone(hub, name="Pixel 9")
    seen = {}

    def allow(check):
        # The panel shows the request with the number this phone shows, and nothing is
        # stored yet.
        req = agent.panel.wait_request()
        seen["req"] = req
        seen["check"] = check
        seen["stored"] = phones_stored(agent)
        seen["code"] = agent.panel.state()["code"]
        # The code came from start-up: the panel is brought up for the request.
        seen["opened"] = wait_until(lambda: agent.browser_urls()[1:], 10, what="the panel opened")
        state = agent.panel.allow(req["id"])
        seen["after"] = state

    reply = ph.pair(code, allow=allow)
    try:
        assert ph.pairwait["t"] == "pairwait" and set(ph.pairwait) == {"t", "agentPub", "nonce"}
        assert re.fullmatch(r"\d{3} \d{3}", seen["check"])
        assert seen["req"]["check"] == seen["check"] == ph.check
        assert seen["req"]["name"] == "Pixel 9" and len(seen["req"]["id"]) == 16
        assert seen["stored"] == [] and seen["code"] == code
        assert seen["opened"] == [start_urls[0][:-len("#new")]]
        assert reply["t"] == "paired", reply
        assert seen["after"]["request"] is None and seen["after"]["code"] == ""
        stored = phones_stored(agent)
        assert [(p["keyId"], p["pub"], p["name"]) for p in stored] == [(reply["keyId"], ph.pub, "Pixel 9")]
        agent.wait_log(r"^paired Pixel 9$")
        # The code is used up.
        assert Phone(hub).pair(code) == {"t": "pairfail", "why": "wrong"}
    finally:
        ph.close()


def test_refuse_denies_clears_the_code_and_stores_nothing(hub, agent):
    hub.wait_code()
    code = agent.panel.api("newcode", {})["code"]  # made in the panel, which shows it already
    hub.wait_agent_msg(lambda m: m.get("t") == "code" and m["hash"] == hashlib.sha256(code.encode()).hexdigest())
    ph = Phone(hub, name="Stranger")
    states = []

    def refuse(check):
        req = agent.panel.wait_request(check)
        states.append(agent.panel.refuse(req["id"]))

    try:
        assert ph.pair(code, allow=refuse) == {"t": "pairfail", "why": "denied"}
        assert states[0]["request"] is None and states[0]["code"] == "" and states[0]["left"] == 0
        assert phones_stored(agent) == []
        agent.wait_log(r"^pairing refused: Stranger$")
        assert not [l for l in agent.log_lines() if l.startswith("paired")]
        # Made in the panel: the page is not opened again for the request.
        assert len(agent.browser_urls()) == 1
        # A refused attempt used the code up.
        assert Phone(hub).pair(code) == {"t": "pairfail", "why": "wrong"}
    finally:
        ph.close()


def test_cancel_on_the_phone_ends_the_request(hub, agent):
    code = hub.wait_code()
    link = hub.connect_phone(code=code)
    np = os.urandom(16)
    key = ec.generate_private_key(ec.SECP256R1())
    link.send({"t": "pair", "code": code, "pub": pub_b64(key), "name": "Pixel",
               "commit": b64(hashlib.sha256(np).digest())})
    assert link.recv()["t"] == "pairwait"
    link.send({"t": "pairnonce", "nonce": b64(np)})
    agent.panel.wait_request()
    link.close()  # the hub tells the agent "bye" for this phone
    wait_until(lambda: agent.panel.state()["request"] is None, 10, what="the request gone")
    assert agent.panel.state()["code"] == ""
    agent.wait_log(r"^pairing refused: Pixel$")
    assert phones_stored(agent) == []


def swapping_hub(hub, swap_phone=True, swap_agent=True):
    """Makes the test hub a party in the middle that knows the code: the phone's key in
    "pair" and the agent's key in "pairwait" become its own."""
    own = pub_b64(ec.generate_private_key(ec.SECP256R1()))

    def to_agent(m, sid):
        if swap_phone and isinstance(m, dict) and m.get("t") == "pair":
            m = dict(m, pub=own)
        return m

    def to_phone(m, sid):
        if swap_agent and isinstance(m, dict) and m.get("t") == "pairwait":
            m = dict(m, agentPub=own)
        return m

    hub.on_phone_msg = to_agent
    hub.on_agent_msg = to_phone
    return own


def test_a_hub_in_the_middle_shows_different_check_numbers(hub, agent):
    code = hub.wait_code()
    own = swapping_hub(hub)
    ph = Phone(hub, name="Pixel")
    seen = {}

    def look_and_refuse(check):
        req = agent.panel.wait_request()
        seen["pc"], seen["phone"] = req["check"], check
        agent.panel.refuse(req["id"])

    try:
        assert ph.pair(code, allow=look_and_refuse) == {"t": "pairfail", "why": "denied"}
        assert ph.pairwait["agentPub"] == own
        # Both screens show a number, and they differ: the user refuses.
        assert re.fullmatch(r"\d{3} \d{3}", seen["pc"]) and re.fullmatch(r"\d{3} \d{3}", seen["phone"])
        assert seen["pc"] != seen["phone"]
        assert phones_stored(agent) == []
    finally:
        ph.close()


@pytest.mark.parametrize("swap", ["phone key", "agent key"])
def test_with_the_qr_secret_a_hub_in_the_middle_fails_the_proofs(hub, agent, swap):
    hub.wait_code()
    text = agent.panel.qr_text()
    code, secret = re.fullmatch(r".*/#pair=(\d{6})\.([A-Za-z0-9_-]{22})", text).groups()
    swapping_hub(hub, swap_phone=swap == "phone key", swap_agent=swap == "agent key")
    ph = Phone(hub, name="Pixel")
    try:
        reply = ph.pair(code, secret=secret, wait=5)
        if swap == "phone key":
            # The agent finds the proof wrong for the key it was given.
            assert reply == {"t": "pairfail", "why": "bad"}
            assert ph.pairwait is None
        else:
            # The phone finds the agent's proof wrong for the key it was given, and stops.
            assert reply == {"t": "phonefail", "why": "proof"}
        assert ph.key_id is None
        assert agent.panel.state()["request"] is None
        assert phones_stored(agent) == []
        assert not [l for l in agent.log_lines() if l.startswith("paired")]
    finally:
        ph.close()


def test_qr_pairing_through_the_panels_qr_code_needs_no_dialog(hub, agent):
    code = hub.wait_code()
    text = agent.panel.qr_text()
    hub_port = urllib.parse.urlsplit(hub.url).port
    m = re.fullmatch(r"https://127\.0\.0\.1:%d/remote/app/#pair=(\d{6})\.([A-Za-z0-9_-]{22})" % hub_port, text)
    assert m, text
    assert m.group(1) == code
    secret = m.group(2)
    assert len(secret_of(secret)) == 16
    ph = Phone(hub, name="Scanned")
    try:
        reply = ph.pair(code, secret=secret, wait=5)
        assert reply["t"] == "paired", reply
        assert set(ph.pairwait) == {"t", "agentPub", "nonce", "proof"}
        # Nobody was asked: no request in the panel, no page opened for one.
        assert agent.panel.state()["request"] is None
        assert len(agent.browser_urls()) == 1
        assert [p["pub"] for p in phones_stored(agent)] == [ph.pub]
        agent.wait_log(r"^paired Scanned$")
        # What the hub saw, both ways, never carries the secret in any form.
        raw = secret_of(secret)
        forms = {secret, b64(raw), raw.hex(), raw.hex().upper()}
        seen = "\n".join(hub.agent_raw() + hub.phone_raw() + hub.requests())
        for form in forms:
            assert form not in seen
        assert agent.panel.state()["code"] == ""
        # A new code comes with a new secret.
        agent.panel.api("newcode", {})
        assert agent.panel.qr_text().split(".")[-1] != secret
    finally:
        ph.close()


def test_a_hub_announcing_another_host_is_not_shown():
    with tempfile.TemporaryDirectory() as d:
        tls = make_tls(d, names=("198.18.0.1",))
        hub = TestHub(tls=tls, host="198.18.0.1").start()
        try:
            hub.app = "https://hub.example.org@evil.example/remote/app"
            own = "https://198.18.0.1:%d/remote/app" % hub.port
            with Agent(hub=hub.url, env={"SSL_CERT_FILE": tls.ca_file}) as a:
                a.wait_log(r"^hub connected$")
                panel = PanelClient.of(a)
                hub.wait_code()
                # The announcement came before anything else the agent read.
                assert panel.state()["app"] == own
                status, page = panel.request("GET", "")
                assert status == 200 and ("<b id=\"app\">%s</b>" % own).encode() in page
                assert b"evil" not in page
                assert panel.qr_text().startswith(own + "/#pair=")
                for told, shown in [("https://evil.example/remote/app", own),
                                    ("https://198.18.0.1.evil.example/remote/app", own),
                                    # The hub's own host is believed, and then shown.
                                    ("https://198.18.0.1/phone", "https://198.18.0.1/phone")]:
                    hub.send_to_agent({"t": "hub", "app": told})
                    wait_until(lambda: panel.state()["app"] == shown, 10, what=shown)
                    assert panel.qr_text().startswith(shown.rstrip("/") + "/#pair=")
        finally:
            hub.stop()


def test_ws_to_another_machine_is_refused_and_not_dialled(hub):
    # A listener where the refused address points, to catch a dial.
    subprocess.run(["ip", "addr", "add", "198.18.0.2/24", "dev", "v1"], check=True)
    try:
        trap = socket.socket()
        trap.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        trap.bind(("198.18.0.2", 8080))
        trap.listen(4)
        trap.settimeout(0.5)
        try:
            # On the command line: not stored, logged; the agent keeps its loopback hub.
            with Agent(hub=hub.url, args=("-headless", "-hub", "ws://198.18.0.2:8080")) as a:
                a.wait_log(r"^hub: ws:// is only for this machine; use wss://$")
                a.wait_log(r"^hub connected$")
                assert a.config()["hub"] == hub.url
            # In config.json: logged once, never dialled.
            with Agent(hub="ws://198.18.0.2:8080") as a:
                a.wait_log(r"^hub: ws:// is only for this machine; use wss://$")
                with pytest.raises(socket.timeout):
                    trap.accept()
                assert not [l for l in a.log_lines() if l.startswith("hub dial")]
                assert sum(1 for l in a.log_lines() if l.startswith("hub: ws://")) == 1
        finally:
            trap.close()
    finally:
        subprocess.run(["ip", "addr", "del", "198.18.0.2/24", "dev", "v1"], check=False)


# ---- the timers, with the hub link built with short durations (tests/hub_link)

class Harness:
    def __init__(self, cfg_dir, *args):
        self.proc = subprocess.Popen([HARNESS, "--dir", cfg_dir, "--noaddr", "50", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.cv = threading.Condition()
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def wait(self, pred, timeout=10, since=0):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.lines[since:]:
                    if pred(line):
                        return line
                left = end - time.monotonic()
                assert left > 0, "no matching event; got:\n" + "\n".join(self.lines[-30:])
                self.cv.wait(left)

    def mark(self):
        with self.cv:
            return len(self.lines)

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


@pytest.mark.parametrize("which", ["approval", "code"])
def test_a_request_nobody_answers_is_denied_when_its_time_is_up(hub, which):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump({"hub": hub.url}, f)
        # Two minutes for the user become 600 ms; or the code itself ends first.
        ttl = ["--approval-ttl", "600"] if which == "approval" else ["--code-ttl", "1500",
                                                                      "--approval-ttl", "60000"]
        h = Harness(d, *ttl)
        try:
            h.wait(lambda l: l.endswith(" hub connected"))
            h.cmd("newcode")
            code = h.wait(lambda l: l.startswith("code "))[5:]
            link = hub.connect_phone(code=code)
            np = os.urandom(16)
            link.send({"t": "pair", "code": code, "pub": pub_b64(ec.generate_private_key(ec.SECP256R1())),
                       "name": "Slow", "commit": b64(hashlib.sha256(np).digest())})
            assert link.recv()["t"] == "pairwait"
            link.send({"t": "pairnonce", "nonce": b64(np)})
            h.wait(lambda l: l.startswith("asked "))
            # Nothing is answered until the hub link's own timer ends the request.
            assert link.recv(timeout=10) == {"t": "pairfail", "why": "denied"}
            h.wait(lambda l: l.endswith(" pairing refused: Slow"))
            at = h.mark()
            h.cmd("request")
            assert h.wait(lambda l: l.startswith("request "), since=at) == "request none"
            at = h.mark()
            h.cmd("code")
            assert h.wait(lambda l: l.startswith("code"), since=at) == "code "
            with open(os.path.join(d, "config.json")) as f:
                assert not json.load(f).get("phones")
            link.close()
        finally:
            h.close()
