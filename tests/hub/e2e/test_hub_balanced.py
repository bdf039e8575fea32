"""Two tovi-hub instances sharing a Redis that requires a password, behind Debian's haproxy,
which tells them each client's address with the PROXY protocol (version 2), as
deploy/haproxy.cfg does. Clients come from addresses of their own (127.0.0.x inside the test's
network namespace)."""
import asyncio
import base64
import os
import secrets
import socket
import struct
import time

import pytest
import websockets
import websockets.exceptions

from hubproc import HubProcess, free_port
from test_hub_instances import Haproxy, Redis


class Balanced:
    def __init__(self):
        self.redis = Redis(password=secrets.token_hex(16)).start()
        port = free_port()
        self.url = "ws://127.0.0.1:%d" % port
        self.base = "http://127.0.0.1:%d" % port
        self.hubs = [HubProcess(proxy=True, config={
            "publicURL": self.base,
            "instance": "i%d" % i, "redis": self.redis.address,
            "redisPasswordFile": self.redis.password_file,
            "trustedProxies": ["127.0.0.1"], "limits": {"maxPerAddress": 3},
        }) for i in range(2)]
        for h in self.hubs:
            h.start()
        for h in self.hubs:
            h.wait_log(r"redis 127\.0\.0\.1:\d+ connected")
        self.lb = Haproxy([h.port for h in self.hubs], port=port, send_proxy=True)

    def close(self):
        self.lb.close()
        for h in self.hubs:
            h.__exit__(None, None, None)
        self.redis.close()


@pytest.fixture
def balanced():
    b = Balanced()
    # haproxy's first health checks have passed once it forwards a request.
    for _ in range(100):
        try:
            asyncio.new_event_loop().run_until_complete(status_via(b, "127.0.0.1", []))
            break
        except (OSError, websockets.exceptions.WebSocketException, asyncio.TimeoutError):
            time.sleep(0.1)
    yield b
    b.close()


def ident():
    return base64.urlsafe_b64encode(secrets.token_bytes(16)).decode().rstrip("=")


def key():
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")


async def agent_from(b, source, pc, k):
    """An agent upgrade from the given source address: the HTTP status, 101 when let in."""
    try:
        ws = await asyncio.wait_for(websockets.connect(
            "%s/ws/agent?pc=%s&key=%s" % (b.url, pc, k), origin=None, ping_interval=None,
            compression=None, local_addr=(source, 0)), 5)
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code
    await ws.close()
    return 101


async def status_via(b, source, pcs):
    ws = await asyncio.wait_for(websockets.connect(
        b.url + "/ws/phone", origin=b.base, ping_interval=None, compression=None,
        local_addr=(source, 0)), 5)
    try:
        await ws.send('{"t":"status","pcs":[]}')
        return await asyncio.wait_for(ws.recv(), 5)
    finally:
        await ws.close()


def run(coro):
    return asyncio.new_event_loop().run_until_complete(coro)


def test_each_client_is_known_by_its_own_address_behind_the_balancer(balanced):
    b = balanced
    victim_pc, victim_key = ident(), key()
    attacker_pc, attacker_key = ident(), key()

    async def go():
        assert await agent_from(b, "127.0.0.3", victim_pc, victim_key) == 101
        assert await agent_from(b, "127.0.0.2", attacker_pc, attacker_key) == 101
        # Ten wrong keys for its own pc from one client, spread over both instances by the
        # balancer: that client is banned, on both.
        for _ in range(10):
            assert await agent_from(b, "127.0.0.2", attacker_pc, key()) == 403
        for _ in range(2):
            assert await agent_from(b, "127.0.0.2", attacker_pc, attacker_key) == 429
        # Nobody else is: the real agent from its own address still connects, on both.
        for _ in range(2):
            assert await agent_from(b, "127.0.0.3", victim_pc, victim_key) == 101
    run(go())
    logs = "".join(h.log() for h in b.hubs)
    assert "address 127.0.0.2 banned" in logs
    assert "127.0.0.1 banned" not in logs and "127.0.0.3 banned" not in logs
    assert "refused from 127.0.0.2" in logs
    # The ban is shared through Redis, which let the instances in with its password only.
    assert b.redis.cli("EXISTS", "flag:ban:127.0.0.2") == "1"
    assert "unreachable" not in logs


def test_per_address_connection_caps_count_clients_not_the_balancer(balanced):
    b = balanced
    for h in b.hubs:
        assert h.config["limits"] == {"maxPerAddress": 3}

    async def go():
        # Three phones per client address per instance; a fourth on each is closed as soon
        # as its PROXY header names the address.
        held = []
        for source in ("127.0.0.4", "127.0.0.5", "127.0.0.6"):
            for _ in range(6):
                held.append(await asyncio.wait_for(websockets.connect(
                    b.url + "/ws/phone", origin=b.base, ping_interval=None,
                    local_addr=(source, 0)), 5))
        for _ in range(2):
            with pytest.raises((websockets.exceptions.InvalidHandshake, OSError)):
                held.append(await asyncio.wait_for(websockets.connect(
                    b.url + "/ws/phone", origin=b.base, local_addr=("127.0.0.4", 0)), 5))
        for w in held:
            await w.close()
    run(go())


def proxy_v2(src, dst="127.0.0.1", sport=40000, dport=443):
    body = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!HH", sport, dport)
    return b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x21, 0x11]) + struct.pack("!H", len(body)) + body


def answer(source, port, data):
    """What a hub's listener answers to data sent from source: b"" when it just closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=5,
                                  source_address=(source, 0)) as s:
        s.sendall(data)
        s.settimeout(5)
        out = b""
        while True:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
            if b"\r\n\r\n" in out:
                break
        return out


def test_a_listener_for_the_balancer_lets_in_only_the_balancer_with_its_header(balanced):
    port = balanced.hubs[0].port
    req = b"GET /remote/hub.json HTTP/1.1\r\nHost: x\r\n\r\n"
    # The balancer's address with a header: served.
    assert answer("127.0.0.1", port, proxy_v2("198.51.100.1") + req).startswith(b"HTTP/1.1 200")
    assert answer("127.0.0.1", port, b"PROXY TCP4 198.51.100.1 127.0.0.1 4000 443\r\n" +
                  req).startswith(b"HTTP/1.1 200")
    # Without the header, even from the balancer's address: closed unanswered.
    assert answer("127.0.0.1", port, req) == b""
    # From anyone else, even with a header: closed unanswered.
    assert answer("127.0.0.9", port, proxy_v2("198.51.100.1") + req) == b""
