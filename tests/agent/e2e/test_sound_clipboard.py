"""The PC's sound and the clipboard in a session, end to end: a private PulseAudio server with a
null output as the PC's sound, xclip as another X program, the phone simulator decoding Opus
and reading the input channel."""
import json
import os
import re
import subprocess
import time

import pytest

from agentproc import Agent, Xvfb, wait_until
from phone import Phone, new_agent_config
from soundserver import SoundServer, dominant_hz
from testhub import TestHub

W, H = 320, 240
ICE = [{"urls": ["stun:198.18.0.1:3478"]}]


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
def sound():
    with SoundServer() as s:
        yield s


@pytest.fixture
def phone(hub):
    p = Phone(hub, name="Listener")
    yield p
    p.close()


@pytest.fixture
def agent(hub, xserver, phone):
    started = []

    def start(env=None, **settings):
        cfg = new_agent_config(hub.url)
        cfg["encoder"] = "libx264"
        cfg.update(settings)
        phone.register_in(cfg)
        a = Agent(config=cfg, display=xserver.display, env=env)
        a.start()
        started.append(a)
        hub.wait_agent_connected(timeout=15)
        return a
    yield start
    for a in started:
        a.stop()


def audio_sections(sdp):
    return re.findall(r"(?m)^m=audio .*$", sdp)


def clips(ph):
    out = []
    for m in list(ph.channel_messages):
        try:
            j = json.loads(m)
        except (TypeError, ValueError):
            continue
        if j.get("t") == "clip":
            out.append(j)
    return out


PIECE = 8 * 1024  # bytes of UTF-8 a "clip" message carries at most


def texts_from_pc(ph):
    """The whole texts the PC sent in "clip" pieces, and its notices of texts too large."""
    out, cur = [], ""
    for j in clips(ph):
        if j.get("tooLarge"):
            out.append(j)
            continue
        cur += j["text"]
        if not j.get("more"):
            out.append(cur)
            cur = ""
    return out


def send_clip(ph, text, paste=False):
    """The phone's text in pieces of at most PIECE bytes, never inside a character."""
    data = text.encode()
    at = 0
    while True:
        end = min(len(data), at + PIECE)
        while end < len(data) and end > at and data[end] & 0xC0 == 0x80:
            end -= 1
        last = end >= len(data)
        m = {"t": "clip", "text": data[at:end].decode()}
        if not last:
            m["more"] = True
        if paste:
            m["paste"] = True
        ph.send_input(m)
        at = end
        if last:
            return


def xclip_in(display, text):
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), timeout=10,
                   env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def xclip_out(display):
    r = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"],
                       capture_output=True, timeout=10, env=dict(os.environ, DISPLAY=display))
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None


def test_the_pcs_sound_reaches_the_phone_only_while_live(agent, sound, phone):
    a = agent(env={"PULSE_SERVER": sound.server})
    with sound.tone(440):
        offer = phone.hello()
        assert len(audio_sections(offer["sdp"])) == 1
        assert re.search(r"(?m)^a=rtpmap:\d+ OPUS/48000/2", offer["sdp"], re.I)
        assert "a=msid:tovi sound" in offer["sdp"]
        # Nothing is captured before the phone's answer makes the session live.
        time.sleep(0.5)
        assert sound.recording_streams() == []
        assert phone.verify_offer(offer)
        phone.answer(offer)
        phone.wait_open()
        a.wait_log(r"^session live: Listener$")
        wait_until(lambda: len(sound.recording_streams()) == 1, 10, what="a capture stream")
        phone.wait_audio(75)  # 1.5 s of 20 ms frames
        rate, pcm = phone.audio_tail(1.0)
        assert rate == 48000
        assert abs(dominant_hz(pcm, rate) - 440) < 5
        assert max(abs(pcm)) > 3000, "silence"
    phone.hangup()
    wait_until(lambda: sound.recording_streams() == [], 10, what="the capture to end")


def test_the_sound_follows_a_new_default_output(agent, phone):
    with SoundServer(outputs=("speakers", "headphones")) as sound:
        agent(env={"PULSE_SERVER": sound.server})
        with sound.tone(440, output="speakers"), sound.tone(880, output="headphones"):
            phone.connect()
            phone.wait_audio(50)
            wait_until(lambda: abs(dominant_hz(*tail(phone)) - 440) < 5, 10, what="440 Hz")
            sound.set_default("headphones")
            wait_until(lambda: abs(dominant_hz(*tail(phone)) - 880) < 5, 10,
                       what="880 Hz from the new default output")


def tail(ph):
    rate, pcm = ph.audio_tail(0.5)
    return pcm, rate


@pytest.mark.parametrize("case", ["no sound server", "switched off"])
def test_without_sound_the_offer_has_no_audio_and_the_session_works(agent, sound, phone, case):
    if case == "no sound server":
        a = agent()
    else:
        a = agent(env={"PULSE_SERVER": sound.server}, sendSound=False)
    offer = phone.connect()
    assert audio_sections(offer["sdp"]) == []
    phone.wait_frames(3)
    if case == "no sound server":
        assert a.log_lines().count("sound: no sound server") == 1
    else:
        assert not [l for l in a.log_lines() if l.startswith("sound:")]
    assert sound.recording_streams() == []


def test_clipboard_text_goes_both_ways(agent, xserver, phone):
    agent()
    phone.connect()
    phone.wait_frames(1)

    # PC -> phone: a short text in one message, a long one in pieces, a too long one by size.
    xclip_in(xserver.display, "copied on the PC \u4e16\u754c")
    wait_until(lambda: texts_from_pc(phone), 10, what="a clip message")
    assert clips(phone)[-1] == {"t": "clip", "text": "copied on the PC \u4e16\u754c"}
    long_text = "".join(chr(0x4E00 + i % 20000) for i in range(60000))  # 180,000 bytes
    xclip_in(xserver.display, long_text)
    wait_until(lambda: len(texts_from_pc(phone)) == 2, 10, what="the long text")
    assert texts_from_pc(phone)[1] == long_text
    assert all(len(m.encode()) <= 65536 for m in phone.channel_messages)
    xclip_in(xserver.display, "x" * (256 * 1024 + 1))
    wait_until(lambda: len(texts_from_pc(phone)) == 3, 10, what="the too-large notice")
    assert texts_from_pc(phone)[2] == {"t": "clip", "tooLarge": True, "size": 256 * 1024 + 1}
    sent = len(clips(phone))

    # Phone -> PC: 666 distinct CJK characters, read back in full by another X program.
    text = "".join(chr(0x4E00 + i) for i in range(666))
    t0 = time.monotonic()
    send_clip(phone, text)
    wait_until(lambda: xclip_out(xserver.display) == text, 10, what="the PC's clipboard")
    print("666 CJK characters on the PC's clipboard %.1f ms after the message"
          % ((time.monotonic() - t0) * 1000))
    # A long one in pieces.
    send_clip(phone, long_text)
    wait_until(lambda: xclip_out(xserver.display) == long_text, 10, what="the long text")
    # Our own texts are not sent back to the phone.
    time.sleep(0.3)
    assert len(clips(phone)) == sent


def test_paste_and_send_presses_ctrl_v_after_the_text_is_there(agent, xserver, phone):
    agent()
    phone.connect()
    phone.wait_frames(1)
    env = dict(os.environ, DISPLAY=xserver.display)
    xev = subprocess.Popen(["xev", "-geometry", "200x200+0+0", "-event", "keyboard"], env=env,
                           stdout=subprocess.PIPE, text=True)
    try:
        wid = wait_until(lambda: subprocess.run(
            ["xdotool", "search", "--name", "Event Tester"], env=env, capture_output=True,
            text=True).stdout.split(), 5, what="xev window")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env, timeout=10)
        send_clip(phone, "pasted", paste=True)
        wait_until(lambda: xclip_out(xserver.display) == "pasted", 10, what="the clipboard")
        time.sleep(1.0)
    finally:
        xev.terminate()
        out, _ = xev.communicate(timeout=5)
    keys = re.findall(r"KeyPress event.*?keysym 0x[0-9a-f]+, (\w+)\)", out, re.S)
    assert keys == ["Control_L", "v"], out


def test_clipboard_switched_off_shares_nothing(agent, xserver, phone):
    xclip_in(xserver.display, "before")
    agent(shareClipboard=False)
    phone.connect()
    phone.wait_frames(1)
    send_clip(phone, "from the phone")
    xclip_in(xserver.display, "on the PC")
    # The text a live session would have sent arrives within a few hundred ms; the phone's
    # text would be on the clipboard by then too.
    phone.send_input({"t": "move", "x": 0.5, "y": 0.5})
    time.sleep(1.0)
    assert clips(phone) == []
    assert xclip_out(xserver.display) == "on the PC"
