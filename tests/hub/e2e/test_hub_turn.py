"""A session with the hub's TURN entry and a real coturn: the hub's shared-secret credentials,
escaped by the agent for its WebRTC stack, are accepted by coturn (the agent's offer carries a
relay candidate of its own, and coturn logs the allocation under the hub's username)."""
import os
import re
import shutil
import subprocess
import tempfile
import time

from agentproc import Agent, Xvfb, wait_until
from hubproc import HubProcess
from pairing import allow_in
from phone import HubClient, Phone
from test_hub_session import panel_state
from traydesk import capture_browser

SECRET = "turn+secret/with=specials"
TURN_IP = "198.18.0.1"


def start_coturn(dirpath):
    log = os.path.join(dirpath, "turn.log")
    conf = os.path.join(dirpath, "turnserver.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listening-ip=" + TURN_IP, "relay-ip=" + TURN_IP, "listening-port=3478",
            "min-port=49160", "max-port=49260", "use-auth-secret",
            "static-auth-secret=" + SECRET, "realm=tovi.test", "fingerprint", "no-cli",
            "no-tls", "no-dtls", "no-multicast-peers",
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


def test_session_with_the_hubs_turn_credentials_through_coturn():
    d = tempfile.mkdtemp(prefix="tovi-turn-")
    turn, turn_log = start_coturn(d)
    try:
        with HubProcess(config={"turn": ["turn:%s:3478?transport=udp" % TURN_IP]},
                        turn_secret=SECRET) as hub, Xvfb(size="320x240x24") as x:
            client = HubClient(hub.base)
            ph = Phone(client, name="Relay", ice_from_offer=True)
            with capture_browser(Agent(hub=hub.url, display=x.display,
                                       config={"encoder": "libx264"})) as a:
                a.wait_log(r"^hub connected$", 15)
                code = wait_until(lambda: panel_state(a)["code"], 10, what="a code")
                assert ph.pair(code, allow=allow_in(a))["t"] == "paired"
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
        # Both the agent and the phone allocated with the hub's username.
        allocs = re.findall(r"user <([^>]*)>: incoming packet ALLOCATE processed, success", log)
        assert len(allocs) >= 2 and set(allocs) == {user}, log[-3000:]
    finally:
        turn.terminate()
        turn.wait(5)
        shutil.rmtree(d, ignore_errors=True)
