"""Several tovi-hub instances sharing state through Redis, behind haproxy (plain TCP round
robin), with the real agent dialling the load balancer. Redis and haproxy are Debian's, each
started here on ports of its own."""
import hashlib
import json
import os
import secrets
import base64
import shutil
import signal
import subprocess
import tempfile
import time

import pytest
import websockets

from agentproc import Agent, Xvfb, wait_until
from hubproc import HubProcess, free_port
from pairing import allow_in
from phone import HubClient, HubError, Phone
from test_hub_session import panel_state, pointer
from traydesk import capture_browser


class Redis:
    """redis-server on loopback; with a password (requirepass), its file is password_file."""

    def __init__(self, password=None):
        self.dir = tempfile.mkdtemp(prefix="tovi-redis-")
        self.port = free_port()
        self.address = "127.0.0.1:%d" % self.port
        self.password = password
        self.password_file = None
        if password:
            self.password_file = os.path.join(self.dir, "redis-password")
            with open(self.password_file, "w") as f:
                f.write(password + "\n")
            os.chmod(self.password_file, 0o600)
        self.proc = None

    def start(self):
        auth = ["--requirepass", self.password] if self.password else []
        self.proc = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--save", "",
             "--appendonly", "no", "--dir", self.dir] + auth, stdout=subprocess.DEVNULL)
        wait_until(lambda: self.cli("ping") == "PONG", 10, what="redis-server answering")
        return self

    def cli(self, *args):
        env = dict(os.environ, REDISCLI_AUTH=self.password) if self.password else None
        return subprocess.run(["redis-cli", "-p", str(self.port)] + list(args), env=env,
                              capture_output=True, text=True, timeout=10).stdout.strip()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Haproxy:
    """Plain TCP round robin over the instances, checking them twice a second; with
    send_proxy, each connection is preceded by a PROXY v2 header."""

    def __init__(self, ports, port=None, send_proxy=False):
        self.dir = tempfile.mkdtemp(prefix="tovi-haproxy-")
        self.port = port or free_port()
        self.url = "ws://127.0.0.1:%d" % self.port
        extra = " send-proxy-v2" if send_proxy else ""
        servers = "\n".join("  server h%d 127.0.0.1:%d%s check inter 300ms fall 1 rise 1"
                            % (i, p, extra) for i, p in enumerate(ports))
        self.cfg = os.path.join(self.dir, "haproxy.cfg")
        with open(self.cfg, "w") as f:
            f.write("""global
  maxconn 512
defaults
  mode tcp
  timeout connect 1s
  timeout client 120s
  timeout server 120s
  retries 2
  option redispatch
frontend hubs
  bind 127.0.0.1:%d
  default_backend hubs
backend hubs
  balance roundrobin
%s
""" % (self.port, servers))
        exe = shutil.which("haproxy") or "/usr/sbin/haproxy"
        self.proc = subprocess.Popen([exe, "-db", "-f", self.cfg],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)


class Cluster:
    def __init__(self, n=3):
        self.redis = Redis().start()
        self.hubs = [HubProcess(config={"instance": "i%d" % i, "redis": self.redis.address})
                     for i in range(n)]
        for h in self.hubs:
            h.start()
        for h in self.hubs:
            h.wait_log(r"redis 127\.0\.0\.1:\d+ connected")
        self.lb = Haproxy([h.port for h in self.hubs])

    def holder(self, pc, timeout=15):
        """The instance whose log says the pc came online most recently."""
        def find():
            v = self.redis.cli("GET", "online:" + pc)
            return v or None
        name = wait_until(find, timeout, what="the pc online in redis")
        return self.hubs[int(name[1:])]

    def close(self):
        self.lb.close()
        for h in self.hubs:
            h.__exit__(None, None, None)
        self.redis.close()


@pytest.fixture
def cluster():
    c = Cluster()
    yield c
    c.close()


def test_agent_and_phone_on_different_instances_then_the_agents_instance_dies(cluster):
    with Xvfb(size="640x480x24") as x:
        with capture_browser(Agent(hub=cluster.lb.url, display=x.display,
                                   config={"encoder": "libx264"})) as a:
            a.wait_log(r"^hub connected$", 15)
            pc = a.config()["pcId"]
            home = cluster.holder(pc)
            other = next(h for h in cluster.hubs if h is not home)
            client = HubClient(other.base)
            ph = Phone(client, name="Pixel 9")
            code = wait_until(lambda: panel_state(a)["code"], 10, what="a code in the panel")
            reply = ph.pair(code, allow=allow_in(a))
            assert reply["t"] == "paired" and reply["pc"] == pc
            assert client.status([pc]) == {"t": "status", "online": [pc]}
            ph.connect()
            a.wait_log(r"^session live: Pixel 9$", 20)
            ph.wait_frames(10, timeout=30)
            ph.send_input({"t": "move", "x": 0.5, "y": 0.25})
            wait_until(lambda: (lambda p: abs(p[0] - 320) <= 1 and abs(p[1] - 120) <= 1)(
                pointer(x.display)), 5, what="the pointer at 320,120")

            # Redis goes away during the session: media and input do not pass through the
            # hub, the session goes on. Redis comes back (empty) and the instances write what
            # they hold again.
            n = ph.frames
            cluster.redis.kill()
            home.wait_log(r"unreachable", 5)
            ph.wait_frames(n + 10, timeout=15)
            ph.send_input({"t": "move", "x": 0.25, "y": 0.5})
            wait_until(lambda: (lambda p: abs(p[0] - 160) <= 1 and abs(p[1] - 240) <= 1)(
                pointer(x.display)), 5, what="the pointer at 160,240")
            cluster.redis.start()
            wait_until(lambda: cluster.redis.cli("GET", "online:" + pc) == home.config["instance"],
                       10, what="the agent's instance written to redis again")
            ph.hangup()

            # The agent's instance dies: the agent re-dials through the load balancer and
            # lands on a live one; the phone's socket, bound through the dead one, follows it
            # there (told nothing) and a new session starts over it.
            home.proc.kill()
            home.proc.wait()
            t0 = time.monotonic()
            wait_until(lambda: cluster.redis.cli("GET", "online:" + pc) not in ("", home.config["instance"]),
                       15, what="the agent online on another instance")
            moved = time.monotonic() - t0
            link = ph.link
            other.wait_log(r"a phone of agent %s follows it (here|to instance i\d)" % pc[:6], 15)
            assert not link.closed()
            ph.connect()
            assert ph.link is link
            ph.wait_frames(ph.frames + 5, timeout=30)
            print("agent back online after %.1f s" % moved)
            ph.close()
            client.close()


class FakeAgent:
    """An agent connection made by hand (its own pc and key) on one instance."""

    def __init__(self, hub):
        self.pc = base64.urlsafe_b64encode(secrets.token_bytes(16)).decode().rstrip("=")
        self.key = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")
        self.client = HubClient(hub.base)  # its loop and thread
        async def go():
            return await websockets.connect(
                "%s/ws/agent?pc=%s&key=%s" % (hub.url, self.pc, self.key), origin=None,
                ping_interval=None)
        self.ws = self.client._call(go())

    def send(self, obj):
        self.client._call(self.ws.send(json.dumps(obj)))

    def close(self):
        self.client._call(self.ws.close())
        self.client.close()


def look_up(hub, code):
    c = HubClient(hub.base)
    try:
        c.connect_phone(code=code)
        return "ready"
    except HubError as e:
        return e.why
    finally:
        c.close()


def test_shared_limits_code_conflicts_and_a_redis_outage(cluster):
    a, b, c = cluster.hubs
    # A code hash claimed by two agents on different instances is a conflict on both.
    x, y = FakeAgent(a), FakeAgent(b)
    h = hashlib.sha256(b"314159").hexdigest()
    x.send({"t": "code", "hash": h})
    time.sleep(0.2)
    y.send({"t": "code", "hash": h})
    time.sleep(0.2)
    assert [look_up(hub, "314159") for hub in (a, b, c)] == ["conflict"] * 3

    # Pairing look-ups from one address are counted over all instances: spread over the
    # three, the 11th in ten minutes is refused (the conflict look-ups above counted 3).
    got = [look_up(cluster.hubs[i % 3], "%06d" % i) for i in range(8)]
    assert got == ["nocode"] * 7 + ["rate"]
    assert look_up(b, "999999") == "rate"

    # Redis goes away: an agent and a phone on the same instance still pair; the instance
    # says so in its log once.
    cluster.redis.kill()
    for hub in cluster.hubs:
        hub.wait_log(r"redis 127\.0\.0\.1:\d+ unreachable", 5)
    x.send({"t": "code", "hash": hashlib.sha256(b"271828").hexdigest()})
    time.sleep(0.2)
    assert look_up(a, "271828") == "ready"
    assert look_up(b, "271828") == "nocode"  # the other instance cannot know it now
    # Redis comes back (empty): the instances write what they hold again; pairing across
    # instances works.
    cluster.redis.start()
    for hub in cluster.hubs:
        hub.wait_log(r"redis 127\.0\.0\.1:\d+ connected(.|\n)*redis 127\.0\.0\.1:\d+ connected", 10)
    time.sleep(0.3)
    x.send({"t": "code", "hash": hashlib.sha256(b"161803").hexdigest()})
    time.sleep(0.2)
    assert look_up(c, "161803") == "ready"
    for hub in cluster.hubs:
        assert hub.log().count("unreachable") == 1
    x.close()
    y.close()
