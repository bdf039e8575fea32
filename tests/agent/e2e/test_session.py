"""Sessions end to end with the agent binary: Xvfb as the screen, the test hub, the phone
simulator. Effects are checked where they land: config.json, agent.log, the X pointer, key and
button events in an X window, and the frames the phone decodes."""
import base64
import json
import os
import re
import subprocess
import time

import pytest

from agentproc import Agent, Xvfb, wait_until
from pairing import allow_in
from phone import Phone, fingerprint, new_agent_config, sign_text, verify_text
from testhub import TestHub
from xpaint import Noise

W, H = 640, 480
ROOT_RGB = (0x32, 0x64, 0xC8)
ICE = [{"urls": ["stun:198.18.0.1:3478"]}]


@pytest.fixture
def xserver():
    with Xvfb(size="%dx%dx24" % (W, H)) as x:
        env = dict(os.environ, DISPLAY=x.display)
        # A known colour on the whole screen, for the decoded frames.
        subprocess.run(["display", "-window", "root", "-size", "%dx%d" % (W, H),
                        "xc:#%02x%02x%02x" % ROOT_RGB], env=env, timeout=10,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A little movement in a corner keeps the stream at a picture for every change, 30 a
        # second (a still screen sends a few a second).
        with Noise(x.display, W - 24, H - 8, 16, 4, fps=30):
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
def agent(hub, xserver, phones):
    """Starts the agent with the given phones registered in config.json."""
    started = []

    def start(phone_list):
        cfg = new_agent_config(hub.url)
        cfg["encoder"] = "libx264"
        for ph in phone_list:
            ph.register_in(cfg)
        a = Agent(config=cfg, display=xserver.display)
        a.start()
        started.append(a)
        hub.wait_agent_connected(timeout=15)
        return a
    yield start
    for a in started:
        a.stop()


def xdo(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, text=True, timeout=10).stdout


def pointer(display):
    out = xdo(display, "getmouselocation")
    m = re.search(r"x:(\d+) y:(\d+)", out)
    return int(m.group(1)), int(m.group(2))


def at(display, x, y):
    px, py = pointer(display)
    return abs(px - x) <= 1 and abs(py - y) <= 1


def test_pairing_then_signed_session_goes_live(hub, xserver, phones):
    with Agent(hub=hub.url, config={"encoder": "libx264"}, display=xserver.display) as a:
        hub.wait_agent_connected(timeout=15)
        code = hub.wait_code(timeout=10)
        ph = phones("Pixel 9")
        assert ph.pair(code, allow=allow_in(a))["t"] == "paired"
        before = int(time.time() * 1000)
        offer = ph.connect()

        assert set(offer) == {"t", "sdp", "nonce", "sig", "ice", "name", "sub"}
        assert offer["sub"] == "Windows \u00b7 Tovi Remote"
        assert re.fullmatch(r"[A-Za-z0-9_-]{24}", offer["nonce"])
        assert len(offer["sig"]) == 88 and len(base64.b64decode(offer["sig"])) == 64
        assert offer["ice"] == ICE  # embedded as JSON, not as a string
        assert "a=msid:tovi screen" in offer["sdp"]
        assert verify_text(ph.agent_pub, offer["nonce"] + "|" + fingerprint(offer["sdp"]),
                           offer["sig"])
        # Signed over this session's nonce and this SDP's fingerprint, nothing else.
        assert not verify_text(ph.agent_pub, "x" + offer["nonce"] + "|" + fingerprint(offer["sdp"]),
                               offer["sig"])

        a.wait_log(r"^session live: Pixel 9$")
        phone_rec = wait_until(
            lambda: [p for p in (a.config() or {}).get("phones") or []
                     if p["keyId"] == ph.key_id and p["lastUsed"] >= before], 10,
            what="lastUsed stamped")
        assert phone_rec[0]["lastUsed"] <= int(time.time() * 1000)

        # The screen arrives: whole frames of the X screen's colour.
        ph.wait_frames(10, timeout=20)
        assert ph.frame_size == (W, H)
        assert all(abs(m - c) < 12 for m, c in zip(ph.mean_rgb, ROOT_RGB)), ph.mean_rgb
        log = a.log_lines()
        assert "peer state: connected" in log


def test_move_click_and_text_reach_the_x_server(agent, xserver, phones):
    ph = phones("Typist")
    agent([ph])
    ph.connect()
    ph.send_input({"t": "move", "x": 0.25, "y": 0.75})
    wait_until(lambda: at(xserver.display, 160, 360), 5, what="pointer at 160,360")

    # A small window that reports key and button events; it gets the keyboard focus.
    env = dict(os.environ, DISPLAY=xserver.display)
    xev = subprocess.Popen(["xev", "-geometry", "200x200+0+0", "-event", "keyboard",
                            "-event", "button"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        wid = wait_until(lambda: xdo(xserver.display, "search", "--name", "Event Tester").split(),
                         5, what="xev window")[0]
        xdo(xserver.display, "windowfocus", "--sync", wid)
        ph.send_input({"t": "move", "x": 50 / W, "y": 50 / H})
        wait_until(lambda: at(xserver.display, 50, 50), 5, what="pointer in window")
        ph.send_input({"t": "click"})
        ph.send_input({"t": "text", "s": "h\u00e9"})
        time.sleep(1.5)
    finally:
        xev.terminate()
        out, _ = xev.communicate(timeout=5)
    assert re.search(r"ButtonPress event.*?button 1,", out, re.S)
    assert re.search(r"ButtonRelease event.*?button 1,", out, re.S)
    keys = re.findall(r"KeyPress event.*?keysym 0x[0-9a-f]+, (\w+)\)", out, re.S)
    assert keys == ["h", "eacute"], out


def pointer_messages(ph):
    out = []
    for m in list(ph.channel_messages):
        try:
            obj = json.loads(m)
        except (TypeError, ValueError):
            continue
        if isinstance(obj, dict) and obj.get("t") == "pointer":
            out.append(obj)
    return out


def test_a_live_session_tells_the_phone_where_the_pointer_is(agent, xserver, phones):
    first, second = phones("First"), phones("Second")
    a = agent([first, second])
    # Put there by another X client, not by a phone.
    xdo(xserver.display, "mousemove", "123", "321")
    wait_until(lambda: at(xserver.display, 123, 321), 5, what="pointer at 123,321")
    first.connect()
    a.wait_log(r"^session live: First$")
    got = wait_until(lambda: pointer_messages(first), 5, what="a pointer message")
    assert len(got) == 1, got
    assert set(got[0]) == {"t", "x", "y"}
    assert int(got[0]["x"] * W) == 123 and int(got[0]["y"] * H) == 321, got
    # Sent back as a move, it leaves the pointer on the same pixel.
    xdo(xserver.display, "mousemove", "5", "5")
    first.send_input({"t": "move", "x": got[0]["x"], "y": got[0]["y"]})
    wait_until(lambda: pointer(xserver.display) == (123, 321), 5, what="pointer back at 123,321")

    # Read when each session goes live, not once per agent.
    xdo(xserver.display, "mousemove", "600", "20")
    wait_until(lambda: at(xserver.display, 600, 20), 5, what="pointer at 600,20")
    second.connect()
    a.wait_log(r"^session live: Second$")
    got = wait_until(lambda: pointer_messages(second), 5, what="the second phone's pointer message")
    assert (int(got[0]["x"] * W), int(got[0]["y"] * H)) == (600, 20), got


def test_unknown_key_denied_and_live_session_left_alone(agent, xserver, phones, hub):
    ph = phones("Owner")
    a = agent([ph])
    ph.connect()
    a.wait_log(r"^session live: Owner$")
    stranger = Phone(hub, name="Stranger")
    try:
        stranger.pc_id = ph.pc_id
        assert stranger.hello(key_id="AAAAAAAAAAAAAAAA") == {"t": "denied"}
    finally:
        stranger.close()
    # The owner's session still drives the pointer and still receives video.
    ph.send_input({"t": "move", "x": 0.5, "y": 0.5})
    wait_until(lambda: at(xserver.display, 320, 240), 5, what="pointer moved")
    n = ph.frames
    ph.wait_frames(n + 10)


def frames_in(ph, seconds):
    """Frames the phone decodes over the next few seconds."""
    n = ph.frames
    time.sleep(seconds)
    return ph.frames - n


def same_phone(phones, ph):
    """The same phone once more (its app reloaded): its key and pairing, a new connection."""
    again = phones(ph.name)
    again.key, again.pub, again.key_id = ph.key, ph.pub, ph.key_id
    again.agent_pub, again.pc_id = ph.agent_pub, ph.pc_id
    return again


def relayed_answer(genuine, relay, offer):
    """The genuine phone's signature over its own answer, sent with a relay's answer (its ICE
    credentials and certificate) carrying the genuine fingerprint line: what a hub in the
    middle can make of a real answer."""
    signed_fp = fingerprint(genuine.make_answer(offer))
    sig = sign_text(genuine.key, offer["nonce"] + "|" + signed_fp)
    forged = re.sub(r"(?im)^a=fingerprint:.*$", "a=fingerprint:" + signed_fp,
                    relay.make_answer(offer))
    assert fingerprint(forged) == signed_fp and "ice-ufrag" in forged
    genuine.send_answer(forged, sig)


MISMATCH = r"^session: certificate does not match the signed fingerprint$"


# What follows a "hello" that names the live phone's key id: no answer (anyone on the hub can
# send that hello), an answer the intruder signed with its own key, and the phone's own signed
# answer (to its own reconnect) whose certificate a relay in the middle replaced.
@pytest.mark.parametrize("then", ["no answer", "own signature", "relay certificate"])
def test_a_hello_with_the_live_phones_key_id_leaves_its_session_streaming(agent, xserver, phones,
                                                                          then):
    owner = phones("Owner")
    a = agent([owner])
    owner.connect()
    a.wait_log(r"^session live: Owner$")
    owner.wait_frames(10, timeout=20)
    before = frames_in(owner, 3)
    assert before >= 20, before

    if then == "relay certificate":
        sender = same_phone(phones, owner)  # its reconnect, through a hub in the middle
    else:
        sender = phones("Intruder")
        sender.pc_id, sender.agent_pub = owner.pc_id, owner.agent_pub
    offer = sender.hello(key_id=owner.key_id)
    assert offer["t"] == "offer"
    if then == "own signature":
        sender.answer(offer)
        a.wait_log(r"^answer signature rejected$")
    elif then == "relay certificate":
        relayed_answer(sender, phones("Relay"), offer)
        a.wait_log(MISMATCH, timeout=15)
    after = frames_in(owner, 3)
    print("frames in 3 s before the hello: %d, after: %d" % (before, after))
    assert after >= before // 2, (before, after)
    assert owner.connection_state() == "connected"
    owner.send_input({"t": "move", "x": 0.75, "y": 0.25})
    wait_until(lambda: at(xserver.display, 480, 120), 5, what="the live phone still drives")
    assert a.log_lines().count("session live: Owner") == 1


# The phone's own reconnect: on the link it has (the app tries again after a drop), or on a new
# one (the app reloaded). The old session streams until the new answer is verified, then ends.
@pytest.mark.parametrize("link", ["same link", "new link"])
def test_the_phones_reconnect_replaces_its_session_once_verified(agent, xserver, phones, link):
    old = phones("Owner")
    a = agent([old])
    old.connect()
    a.wait_log(r"^session live: Owner$")
    old.wait_frames(10, timeout=20)
    new = same_phone(phones, old)
    if link == "same link":
        new.link = old.link
    offer = new.hello()
    assert offer["t"] == "offer" and new.verify_offer(offer)
    assert frames_in(old, 2) >= 10  # not ended by the hello
    new.answer(offer)
    new.wait_open()
    # Sent the moment the channel opens, as the app sends its quality: while the agent ends
    # the old session and makes the new one live, the message waits and then lands.
    new.send_input({"t": "move", "x": 0.25, "y": 0.5})
    wait_until(lambda: at(xserver.display, 160, 240), 5, what="the new session drives")
    wait_until(lambda: a.log_lines().count("session live: Owner") == 2, 15, what="second live")
    new.wait_frames(10, timeout=20)
    time.sleep(0.5)
    assert frames_in(old, 1.5) <= 2  # the old session's track left the video
    old.send_input({"t": "move", "x": 0.9, "y": 0.9})
    time.sleep(1)
    assert at(xserver.display, 160, 240)
    assert new.connection_state() == "connected"


def test_second_phone_takes_over_once_its_answer_is_verified(agent, xserver, phones):
    first, second = phones("First"), phones("Second")
    a = agent([first, second])
    first.connect()
    a.wait_log(r"^session live: First$")
    first.send_input({"t": "move", "x": 0.1, "y": 0.1})
    wait_until(lambda: at(xserver.display, 64, 48), 5, what="first phone moves")

    offer = second.hello()
    assert offer["t"] == "offer"
    # Its hello alone ends nothing: the first session still streams and drives.
    assert frames_in(first, 1.5) >= 10
    first.send_input({"t": "move", "x": 0.2, "y": 0.2})
    wait_until(lambda: at(xserver.display, 128, 96), 5, what="first phone still moves")
    # The verified answer ends it: its input no longer lands and its video stops.
    second.answer(offer)
    second.wait_open()
    a.wait_log(r"^session live: Second$")
    time.sleep(1)
    n = first.frames
    first.send_input({"t": "move", "x": 0.9, "y": 0.9})
    time.sleep(1.5)
    assert at(xserver.display, 128, 96)
    assert first.frames <= n + 2
    second.send_input({"t": "move", "x": 0.9, "y": 0.9})
    wait_until(lambda: at(xserver.display, 576, 432), 5, what="second phone moves")


@pytest.mark.parametrize("forge", ["other nonce", "other sdp", "garbage"])
def test_answer_with_a_bad_signature_is_rejected(agent, xserver, phones, forge):
    ph = phones("Forger")
    a = agent([ph])
    offer = ph.hello()
    assert offer["t"] == "offer"
    if forge == "other nonce":
        ph.answer(offer, nonce="B" * 24)
    elif forge == "other sdp":
        ph.answer(offer, sign_sdp="a=fingerprint:sha-256 00:11\r\n")
    else:
        ph.answer(offer, sig="not a signature")
    a.wait_log(r"^answer signature rejected$")
    time.sleep(2)
    assert ph.connection_state() != "connected"
    assert not any(l.startswith("session live") for l in a.log_lines())
