"""The panel with the hub and phones: codes made through the panel pair real phones,
"live" follows the session table, and removing a phone closes its session only."""
import json
import time

from agentproc import Agent, Xvfb, processes, wait_until
from pairing import PanelClient, allow_in
from phone import Phone
from testhub import TestHub
from test_panel import Panel, fake_opener, opened


def frames_settled(phone, quiet=1.0):
    """True when the phone decoded no new frame for `quiet` seconds."""
    n = phone.frames
    time.sleep(quiet)
    return phone.frames == n


def ffmpeg_children_of(pid):
    """FFmpeg processes the agent started, reaped or not."""
    return [p for p, ppid, _, comm, _ in processes() if ppid == pid and comm == "ffmpeg"]


def live_flags(panel):
    return {ph["name"]: ph["live"] for ph in panel.state()["phones"]}


def test_codes_pairing_live_and_remove():
    with Xvfb() as x, TestHub() as hub:
        a = Agent(hub=hub.url, display=x.display, config={"encoder": "libx264"})
        env, log = fake_opener(a.base)
        a.env.update(env)
        with a:
            url = wait_until(lambda: opened(log), what="panel opening")[0]
            assert url.endswith("/#new")
            panel = Panel(url[: -len("#new")])
            hub.wait_agent_connected(timeout=15)
            wait_until(lambda: panel.state()["online"], what="online in the panel")
            # The start-up code goes to the hub once the link is up; a slow machine may show
            # "online" before that registration reaches the hub.
            hub.wait_code(timeout=10)

            # A code made by the panel is the one registered with the hub.
            mark = hub.mark()
            st, _, body = panel.api("newcode", {})
            s = json.loads(body)
            assert st == 200 and s["left"] == 599
            assert hub.wait_code(timeout=10, since=mark) == s["code"]
            anna = Phone(hub, name="Anna")
            assert anna.pair(s["code"], allow=allow_in(PanelClient(panel.url)))["t"] == "paired"
            s = panel.state()
            assert s["code"] == "" and s["left"] == 0  # used up

            s = json.loads(panel.api("newcode", {})[2])
            ben = Phone(hub, name="Ben")
            assert ben.pair(s["code"], allow=allow_in(PanelClient(panel.url)))["t"] == "paired"
            assert live_flags(panel) == {"Anna": False, "Ben": False}

            try:
                anna.connect()
                anna.wait_frames(5)
                wait_until(lambda: live_flags(panel)["Anna"], what="Anna live")
                assert live_flags(panel) == {"Anna": True, "Ben": False}

                # Removing the other phone leaves Anna's session alone: her picture goes on.
                st, _, body = panel.api("remove", {"keyId": ben.key_id})
                assert st == 200
                assert [ph["name"] for ph in json.loads(body)["phones"]] == ["Anna"]
                anna.wait_frames(anna.frames + 10)
                assert live_flags(panel) == {"Anna": True}
                assert ffmpeg_children_of(a.proc.pid)

                # Removing Anna closes her session: the same answer no longer lists her, and
                # with the last track gone the screen capture stops.
                st, _, body = panel.api("remove", {"keyId": anna.key_id})
                assert json.loads(body)["phones"] == []
                wait_until(lambda: not ffmpeg_children_of(a.proc.pid), what="capture stopped")
                assert a.config()["phones"] == []
                # On her side the picture stops, and a fresh hello with her key is denied.
                wait_until(lambda: frames_settled(anna), 10, what="Anna's video stopped")
                anna.bye()
                assert anna.hello() == {"t": "denied"}
            finally:
                anna.close()
                ben.close()
