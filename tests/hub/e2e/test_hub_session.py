"""The real agent and the real hub: pairing with the code from the agent's panel, then a
session with screen video and input reaching the X server, all through tovi-hub."""
import json
import os
import re
import subprocess
import urllib.request

from agentproc import Agent, Xvfb, wait_until
from hubproc import HubProcess
from pairing import allow_in
from phone import HubClient, HubError, Phone
from traydesk import capture_browser


def panel_state(agent):
    url = agent.wait_browser(15)[0].split("#")[0]
    with urllib.request.urlopen(url + "api/state", timeout=10) as r:
        return json.loads(r.read())


def pointer(display):
    out = subprocess.run(["xdotool", "getmouselocation"], env=dict(os.environ, DISPLAY=display),
                         capture_output=True, text=True, timeout=10).stdout
    m = re.search(r"x:(\d+) y:(\d+)", out)
    return int(m.group(1)), int(m.group(2))


def test_pairing_then_session_with_video_and_input_through_the_hub():
    with HubProcess() as hub, Xvfb(size="640x480x24") as x:
        client = HubClient(hub.base)
        ph = Phone(client, name="Pixel 9")
        with capture_browser(Agent(hub=hub.url, display=x.display,
                                   config={"encoder": "libx264"})) as a:
            a.wait_log(r"^hub connected$", 15)
            # The hub tells the agent where the phone app lives.
            pc = a.config()["pcId"]
            secret = a.config()["secret"]
            hub.wait_log(r"agent %s online" % re.escape(pc[:6]))
            code = wait_until(lambda: panel_state(a)["code"], 10, what="a code in the panel")
            reply = ph.pair(code, allow=allow_in(a))  # the PC's user allows it
            assert reply["t"] == "paired" and reply["pc"] == pc
            # The code is used up at the hub too: another look-up finds nothing.
            try:
                client.connect_phone(code=code)
                assert False, "the used code still reaches the agent"
            except HubError as e:
                assert (e.why, e.code) == ("nocode", 4404)
            # The PC shows as online to a phone's status query.
            assert client.status([pc, "x" * 22]) == {"t": "status", "online": [pc]}

            ph.connect()
            a.wait_log(r"^session live: Pixel 9$", 20)
            ph.wait_frames(10, timeout=30)
            assert ph.frame_size == (640, 480)
            ph.send_input({"t": "move", "x": 0.5, "y": 0.25})
            wait_until(lambda: (lambda p: abs(p[0] - 320) <= 1 and abs(p[1] - 120) <= 1)(
                pointer(x.display)), 5, what="the pointer at 320,120")

            # The phone's signalling connection ends: the agent hears "bye" (the live
            # session survives it), and a new hello on a new socket starts a new session.
            ph.bye()
            ph.hangup()
            ph.connect()
            ph.wait_frames(ph.frames + 5, timeout=30)
        ph.close()
        client.close()
        # Nothing secret in the hub's log.
        log = hub.log()
        assert secret not in log and pc not in log and code not in log


def test_phone_of_an_agent_that_leaves_is_told_gone():
    with HubProcess() as hub:
        client = HubClient(hub.base)
        a = Agent(hub=hub.url)
        with a:
            a.wait_log(r"^hub connected$", 15)
            pc = a.config()["pcId"]
            s = client.connect_phone(pc=pc)
        # The agent process ended: its phone hears "gone" and the hub closes with 4410.
        msg = s.recv_hub(10)
        assert msg == {"t": "err", "why": "gone"}
        assert s.close_code() == 4410
        try:
            client.connect_phone(pc=pc)
            assert False
        except HubError as e:
            assert (e.why, e.code) == ("offline", 4404)
        client.close()
