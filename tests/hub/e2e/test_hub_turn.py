"""A session relayed through a real coturn with the hub's shared-secret credentials.

coturn listens and relays on a second address (198.18.0.2) and refuses to relay to the
address agent and phone share (198.18.0.1). The phone gathers relay candidates only. The only
path left is relay to relay, so video arriving proves that the credentials the hub issued,
escaped by the agent for its WebRTC stack, were accepted by coturn for the agent's own
allocation as well as for the phone's."""
import os
import re
import subprocess
import tempfile
import time

from agentproc import Agent, Xvfb, wait_until
from hubproc import HubProcess
from phone import HubClient, Phone
from test_hub_session import panel_state

SECRET = "turn+secret/with=specials"
TURN_IP = "198.18.0.2"


def start_coturn(dirpath):
    subprocess.run(["ip", "addr", "add", TURN_IP + "/24", "dev", "v0"], check=False)
    log = os.path.join(dirpath, "turn.log")
    conf = os.path.join(dirpath, "turnserver.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listening-ip=" + TURN_IP, "relay-ip=" + TURN_IP, "listening-port=3478",
            "min-port=49160", "max-port=49260", "use-auth-secret",
            "static-auth-secret=" + SECRET, "realm=tovi.test", "fingerprint", "no-cli",
            "no-tls", "no-dtls", "no-multicast-peers", "denied-peer-ip=198.18.0.1",
            "userdb=" + os.path.join(dirpath, "turndb"), "pidfile=" + os.path.join(dirpath, "pid"),
            "log-file=" + log, "simple-log", "verbose", ""]))
    p = subprocess.Popen(["turnserver", "-c", conf], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)

    def ready():
        try:
            with open(log) as f:
                return "relay" in f.read().lower() or p.poll() is not None
        except OSError:
            return False
    wait_until(ready, 10, what="coturn up")
    time.sleep(0.3)
    return p, log


def test_relay_only_session_through_coturn():
    d = tempfile.mkdtemp(prefix="tovi-turn-")
    turn, turn_log = start_coturn(d)
    try:
        with HubProcess(config={"turn": ["turn:%s:3478?transport=udp" % TURN_IP]},
                        turn_secret=SECRET) as hub, Xvfb(size="320x240x24") as x:
            client = HubClient(hub.base)
            ph = Phone(client, name="Relay", ice_from_offer=True, relay_only=True)
            with Agent(hub=hub.url, display=x.display, config={"encoder": "libx264"}) as a:
                a.wait_log(r"^hub connected$", 15)
                code = wait_until(lambda: panel_state(a)["code"], 10, what="a code")
                assert ph.pair(code)["t"] == "paired"
                offer = ph.connect(timeout=30)
                # The offer carries the hub's TURN entry with its credentials.
                turn_entries = [e for e in offer["ice"] if "username" in e]
                assert len(turn_entries) == 1
                user = turn_entries[0]["username"]
                assert re.fullmatch(r"\d+:[0-9a-f]{12}", user)
                assert a.config()["pcId"] not in user
                # Relay candidates in the agent's offer: its own allocation succeeded.
                assert "typ relay" in offer["sdp"]
                ph.wait_frames(5, timeout=30)
                a.wait_log(r"^session live: Relay$", 5)
            ph.close()
            client.close()
        with open(turn_log) as f:
            log = f.read()
        assert SECRET not in hub.log()
        assert len(re.findall(r"ALLOCATE processed, success", log)) >= 2, log[-3000:]
    finally:
        turn.terminate()
        turn.wait(5)
