"""What one hub allows a stranger who registers pcs, asks for TURN credentials and holds
phone slots: the real hub, its SQLite registry, clients from addresses of their own."""
import asyncio
import base64
import json
import secrets
import time

import pytest
import websockets
import websockets.exceptions

from hubproc import HubProcess


def ident(n=16):
    return base64.urlsafe_b64encode(secrets.token_bytes(n)).decode().rstrip("=")


def run(coro):
    return asyncio.new_event_loop().run_until_complete(coro)


async def agent(hub, pc, key, source="127.0.0.1"):
    """An agent connection (after the hub's greeting), or the HTTP status it was refused with."""
    try:
        ws = await websockets.connect("%s/ws/agent?pc=%s&key=%s" % (hub.url, pc, key),
                                      origin=None, ping_interval=None, compression=None,
                                      local_addr=(source, 0))
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code
    assert json.loads(await ws.recv())["t"] == "hub"
    return ws


async def ice(ws):
    await ws.send('{"t":"ice"}')
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), 5))
        if m["t"] == "ice":
            return "turn" if any("credential" in s for s in m["servers"]) else "stun"


def test_new_pcs_per_network_and_day_and_the_registry_size():
    with HubProcess(config={"limits": {"newPcsPerNetwork": 5}}) as hub:
        async def go():
            known = ident(), ident(32)
            ws = await agent(hub, *known, source="127.0.5.9")
            await ws.close()
            got = []
            for i in range(8):  # one address each, one /24
                r = await agent(hub, ident(), ident(32), source="127.0.5.%d" % (10 + i))
                got.append(r if isinstance(r, int) else 101)
                if not isinstance(r, int):
                    await r.close()
            assert got == [101] * 4 + [429] * 4
            # A known pc of that network still connects; another network registers.
            ws = await agent(hub, *known, source="127.0.5.30")
            await ws.close()
            ws = await agent(hub, ident(), ident(32), source="127.0.6.1")
            await ws.close()
        run(go())
        assert "its network registered its new pcs for the day" in hub.log()
        st, out = hub.admin("stats")
        assert st == 0
        assert out.strip() == "pcs 6: 1 came back, 5 connected once, 0 waiting for their first"


def test_turn_credentials_only_for_a_pc_that_came_back_and_a_few_an_hour():
    with HubProcess(config={"stun": ["stun:127.0.0.1:3478"], "turn": ["turn:127.0.0.1:3478"]},
                    turn_secret="s3cret") as hub:
        async def go():
            pc, key = ident(), ident(32)
            ws = await agent(hub, pc, key)
            assert [await ice(ws) for _ in range(3)] == ["stun"] * 3  # a new pc: no relay
            await ws.close()
            ws = await agent(hub, pc, key)  # it came back
            assert [await ice(ws) for _ in range(6)] == ["turn"] * 4 + ["stun"] * 2
            await ws.close()
        run(go())


def test_a_phone_that_holds_a_slot_without_hello_is_closed_and_displaced():
    with HubProcess(config={"limits": {"maxPhonesPerAgent": 2, "helloWait": 1.5}}) as hub:
        async def phone(pc, source):
            ws = await websockets.connect(hub.url + "/ws/phone", origin=hub.base,
                                          ping_interval=None, local_addr=(source, 0))
            await ws.send(json.dumps({"t": "open", "pc": pc}))
            return ws, json.loads(await asyncio.wait_for(ws.recv(), 5))

        async def go():
            pc = ident()
            a = await agent(hub, pc, ident(32))
            first, r1 = await phone(pc, "127.0.7.1")
            second, r2 = await phone(pc, "127.0.7.2")
            assert r1 == r2 == {"t": "ready"}
            await second.send(json.dumps({"t": "to", "m": {"t": "hello", "keyId": "K"}}))
            # The slots are full; a third phone takes the place of the silent first.
            third, r3 = await phone(pc, "127.0.7.3")
            assert r3 == {"t": "ready"}
            assert json.loads(await asyncio.wait_for(first.recv(), 5)) == {"t": "err", "why": "busy"}
            with pytest.raises(websockets.exceptions.ConnectionClosed) as e:
                await asyncio.wait_for(first.recv(), 5)
            assert e.value.rcvd.code == 4503
            # The third says nothing: closed once its time is up; the second stays.
            t0 = time.monotonic()
            assert json.loads(await asyncio.wait_for(third.recv(), 5)) == {
                "t": "err", "why": "timeout"}
            assert 1.0 < time.monotonic() - t0 < 4
            await second.send('{"t":"ping"}')
            assert json.loads(await asyncio.wait_for(second.recv(), 5)) == {"t": "pong"}
            for w in (second, third, a):
                await w.close()
        run(go())
