"""The hub's network surface with real sockets: its HTTP paths and headers, the upgrade
checks of both WebSocket endpoints, frame and queue bounds, connection caps, client
addresses from trusted proxies, and the certificate reloaded on SIGHUP."""
import asyncio
import base64
import http.client
import json
import os
import signal
import socket
import ssl
import time

import pytest
import websockets
import websockets.exceptions

from hubproc import HubProcess, ROOT
from phone import HubClient, HubError
from testhub import make_tls

PC = "P" * 21 + "1"
KEY = "K" * 43


def request(hub, method, path, headers=None):
    c = http.client.HTTPConnection(hub.host, hub.port, timeout=10)
    c.request(method, path, headers=headers or {})
    r = c.getresponse()
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    c.close()
    return out


def run(coro):
    return asyncio.new_event_loop().run_until_complete(coro)


async def agent_ws(hub, pc=PC, key=KEY, headers=None, **kw):
    return await websockets.connect("%s/ws/agent?key=%s&pc=%s" % (hub.url, key, pc),
                                    compression=None, ping_interval=None, origin=None,
                                    extra_headers=headers or [], max_size=1 << 24, **kw)


async def phone_ws(hub, origin="own", **kw):
    headers = [("Origin", hub.base if origin == "own" else origin)] if origin else []
    return await websockets.connect(hub.url + "/ws/phone", compression=None,
                                    ping_interval=None, extra_headers=headers, **kw)


def status_of(exc):
    return getattr(exc, "status_code", None)


def test_http_paths_headers_and_methods():
    with HubProcess() as hub:
        st, h, body = request(hub, "GET", "/remote/hub.json")
        assert st == 200 and json.loads(body) == {"hub": hub.url}
        assert h["content-type"] == "application/json"
        for name, want in [("x-frame-options", "DENY"), ("referrer-policy", "no-referrer"),
                           ("x-content-type-options", "nosniff")]:
            assert h[name] == want
        csp = h["content-security-policy"]
        for part in ["default-src 'none'", "script-src 'self'", "style-src 'self'",
                     "connect-src 'self' " + hub.url, "frame-ancestors 'none'"]:
            assert part in csp
        st, h, _ = request(hub, "GET", "/")
        assert st == 302 and h["location"] == "/remote/app/"
        for path in ["/nothing", "/remote", "/remote/hub.json/x", "/ws/other", "/remote/app/../hub.json"]:
            assert request(hub, "GET", path)[0] == 404, path
        for method in ["POST", "HEAD", "PUT", "DELETE", "OPTIONS"]:
            assert request(hub, method, "/remote/hub.json")[0] == 405, method
        assert request(hub, "GET", "/ws/agent")[0] == 426


def app_files():
    base = os.path.join(ROOT, "web", "app")
    out = []
    for d, _, files in os.walk(base):
        for f in files:
            out.append(os.path.relpath(os.path.join(d, f), base).replace(os.sep, "/"))
    return sorted(out)


def test_phone_app_files_are_served_from_the_binary_with_their_types():
    types = {"html": "text/html; charset=utf-8", "js": "text/javascript; charset=utf-8",
             "mjs": "text/javascript; charset=utf-8", "css": "text/css; charset=utf-8",
             "json": "application/json", "webmanifest": "application/manifest+json",
             "svg": "image/svg+xml", "png": "image/png"}
    files = app_files()
    with HubProcess() as hub:
        if not files:
            # Until the app exists nothing is served: no placeholder.
            assert request(hub, "GET", "/remote/app/")[0] == 404
            assert request(hub, "GET", "/remote/app/index.html")[0] == 404
            return
        for rel in files:
            st, h, body = request(hub, "GET", "/remote/app/" + rel)
            assert st == 200, rel
            with open(os.path.join(ROOT, "web", "app", rel), "rb") as f:
                assert body == f.read(), rel
            ext = rel.rsplit(".", 1)[-1]
            if ext in types:
                assert h["content-type"] == types[ext], rel
            assert h["x-frame-options"] == "DENY"
        if "index.html" in files:
            assert request(hub, "GET", "/remote/app/")[2] == request(hub, "GET", "/remote/app/index.html")[2]


def test_request_header_limit_and_request_time():
    with HubProcess(config={"limits": {"requestTime": 1}}) as hub:
        st, _, _ = request(hub, "GET", "/remote/hub.json", {"X-Pad": "x" * 9000})
        assert st == 431
        # A request that does not finish within its time is cut off.
        s = socket.create_connection((hub.host, hub.port))
        s.sendall(b"GET /remote/hub.json HTTP/1.1\r\nHost: x\r\n")
        s.settimeout(5)
        t0 = time.monotonic()
        assert s.recv(100) == b""
        assert 0.5 < time.monotonic() - t0 < 3
        s.close()


def test_agent_upgrade_checks():
    with HubProcess() as hub:
        async def go():
            ws = await agent_ws(hub)
            # The first thing an agent hears: where the phone app lives.
            assert json.loads(await ws.recv()) == {"t": "hub", "app": hub.base + "/remote/app"}
            await ws.send('{"t":"ping"}')
            assert json.loads(await ws.recv()) == {"t": "pong"}
            await ws.close()
            for kw, status in [({"key": "L" * 43}, 403),  # another key for a known pc
                               ({"key": "short"}, 403),
                               ({"headers": [("Origin", hub.base)]}, 403)]:
                with pytest.raises(websockets.exceptions.InvalidStatusCode) as e:
                    await agent_ws(hub, **kw)
                assert status_of(e.value) == status, kw
        run(go())
        log = hub.log()
        assert KEY not in log and PC not in log and "L" * 43 not in log
        assert "agent PPPPPP refused from 127.0.0.1: wrong key" in log


def test_phone_upgrade_needs_the_own_origin():
    with HubProcess() as hub:
        async def go():
            for origin in [None, "https://evil.example", hub.base + ".evil.example"]:
                with pytest.raises(websockets.exceptions.InvalidStatusCode) as e:
                    await phone_ws(hub, origin=origin)
                assert status_of(e.value) == 403, origin
            ws = await phone_ws(hub)
            await ws.send('{"t":"ping"}')
            assert json.loads(await ws.recv()) == {"t": "pong"}
            await ws.close()
        run(go())
    with HubProcess(config={"allowNoOrigin": True}) as hub:
        async def go2():
            ws = await phone_ws(hub, origin=None)
            await ws.close()
        run(go2())


def test_oversized_phone_frame_closes_only_that_phone():
    with HubProcess() as hub:
        async def go():
            agent = await agent_ws(hub)
            await agent.recv()
            big = await phone_ws(hub, max_size=None)
            await big.send(json.dumps({"t": "open", "pc": PC}))
            assert json.loads(await big.recv()) == {"t": "ready"}
            small = await phone_ws(hub)
            await small.send(json.dumps({"t": "open", "pc": PC}))
            assert json.loads(await small.recv()) == {"t": "ready"}
            await big.send(json.dumps({"t": "to", "m": {"t": "hello", "k": "x" * 65536}}))
            with pytest.raises(websockets.exceptions.ConnectionClosed) as e:
                await asyncio.wait_for(big.recv(), 5)
            assert e.value.code == 1009
            bye = json.loads(await asyncio.wait_for(agent.recv(), 5))
            assert bye["t"] == "bye"
            # The agent and the other phone are still there.
            await small.send(json.dumps({"t": "to", "m": {"t": "hello", "keyId": "K"}}))
            msg = json.loads(await asyncio.wait_for(agent.recv(), 5))
            assert msg["t"] == "from" and msg["m"] == {"t": "hello", "keyId": "K"}
            assert msg["sid"] != bye["sid"]
            # An agent frame over 256 KiB ends that agent's connection.
            await agent.send(json.dumps({"t": "x", "p": "y" * (256 * 1024)}))
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await asyncio.wait_for(agent.recv(), 5)
            assert json.loads(await small.recv()) == {"t": "err", "why": "gone"}
        run(go())


def test_phone_that_does_not_read_is_cut_off_and_the_agent_stays():
    with HubProcess() as hub:
        async def go():
            agent = await agent_ws(hub)
            await agent.recv()
            # A phone whose socket takes only a little and whose client reads nothing.
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect((hub.host, hub.port))
            stuck = await phone_ws(hub, sock=sock, max_queue=1, read_limit=1024)
            await stuck.send(json.dumps({"t": "open", "pc": PC}))
            await stuck.send(json.dumps({"t": "to", "m": {"t": "hello", "keyId": "K"}}))
            sid = None
            while sid is None:
                m = json.loads(await agent.recv())
                sid = m.get("sid") if m.get("t") == "from" else None
            stuck.transport.pause_reading()
            chunk = {"t": "to", "sid": sid, "m": {"t": "offer", "sdp": "v" * 200000}}
            t0 = time.monotonic()
            got_bye = False
            for i in range(200):
                await agent.send(json.dumps(chunk))
                try:
                    m = json.loads(await asyncio.wait_for(agent.recv(), 0.01))
                    if m == {"t": "bye", "sid": sid}:
                        got_bye = True
                        break
                except asyncio.TimeoutError:
                    pass
            if not got_bye:
                m = json.loads(await asyncio.wait_for(agent.recv(), 5))
                assert m == {"t": "bye", "sid": sid}
            assert time.monotonic() - t0 < 10
            await agent.send('{"t":"ping"}')
            assert json.loads(await asyncio.wait_for(agent.recv(), 5)) == {"t": "pong"}
            sock.close()
        run(go())


def test_connection_caps_total_and_per_address():
    with HubProcess(config={"limits": {"maxPerAddress": 3, "maxConnections": 5},
                            "trustedProxies": ["127.0.0.1"]}) as hub:
        async def go():
            held = [await phone_ws(hub) for _ in range(3)]
            with pytest.raises(websockets.exceptions.InvalidStatusCode) as e:
                await phone_ws(hub)
            assert status_of(e.value) == 503
            # Another client behind the trusted proxy has its own allowance, up to the total.
            other = [await websockets.connect(hub.url + "/ws/phone", extra_headers=[
                ("Origin", hub.base), ("X-Forwarded-For", "203.0.113.9")]) for _ in range(2)]
            with pytest.raises(Exception):
                await websockets.connect(hub.url + "/ws/phone", open_timeout=3, extra_headers=[
                    ("Origin", hub.base), ("X-Forwarded-For", "203.0.113.10")])
            for w in held + other:
                await w.close()
        run(go())


@pytest.mark.parametrize("trusted", [True, False])
def test_client_address_from_forwarded_for_only_through_trusted_proxies(trusted):
    config = {"trustedProxies": ["127.0.0.1"]} if trusted else {}
    with HubProcess(config=config) as hub:
        async def status(xff):
            ws = await websockets.connect(hub.url + "/ws/phone", extra_headers=[
                ("Origin", hub.base), ("X-Forwarded-For", xff)])
            await ws.send(json.dumps({"t": "status", "pcs": []}))
            r = json.loads(await ws.recv())
            await ws.close()
            return r["t"] if r["t"] == "status" else r["why"]

        async def go():
            for _ in range(6):
                assert await status("203.0.113.1") == "status"
            assert await status("203.0.113.1") == "rate"
            # A different client address behind the proxy: counted apart only if believed.
            assert await status("203.0.113.2") == ("status" if trusted else "rate")
        run(go())


def test_half_sent_requests_from_one_address_leave_others_served():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    # The request time is long here: only the counts are under test.
    with HubProcess(config={"limits": {"maxConnections": 300, "requestTime": 60}}) as hub:
        held = []
        try:
            # 5,000 connections from one address, each with half a request line.
            for _ in range(5000):
                s = socket.socket()
                s.bind(("127.0.0.2", 0))
                s.connect((hub.host, hub.port))
                try:
                    s.sendall(b"GET /remote/hub.json HTTP/1.1\r\nHost: x\r\n")
                except OSError:
                    pass  # closed at once by the hub
                held.append(s)
            # Another address is served at once, over a new connection.
            c = socket.create_connection((hub.host, hub.port), timeout=5,
                                         source_address=("127.0.0.3", 0))
            c.sendall(b"GET /remote/hub.json HTTP/1.1\r\nHost: x\r\n\r\n")
            assert c.recv(100).startswith(b"HTTP/1.1 200")
            c.close()
            # The first address holds its eight; every other was closed unanswered.
            def waiting(s):
                s.setblocking(False)
                try:
                    s.recv(1)  # b"": closed; anything else would be an answer
                    return False
                except BlockingIOError:
                    return True
                except OSError:
                    return False
            assert sum(waiting(s) for s in held) == 8
        finally:
            for s in held:
                s.close()


def test_forwarded_for_in_several_fields_is_read_whole_from_the_right():
    # The client sends a field of its own; the trusted proxy adds a second with the address
    # it saw. The client cannot choose its address by varying its own field.
    with HubProcess(config={"trustedProxies": ["127.0.0.1", "10.0.0.0/8"]}) as hub:
        async def status(own, seen):
            ws = await websockets.connect(hub.url + "/ws/phone", extra_headers=[
                ("Origin", hub.base), ("X-Forwarded-For", own), ("X-Forwarded-For", seen)])
            await ws.send(json.dumps({"t": "status", "pcs": []}))
            r = json.loads(await ws.recv())
            await ws.close()
            return r["t"] if r["t"] == "status" else r["why"]

        async def go():
            for i in range(6):
                assert await status("198.51.100.%d" % i, "203.0.113.1") == "status"
            assert await status("198.51.100.99", "203.0.113.1") == "rate"
            # Past a chain of trusted proxies in the second field, the first one's last entry
            # is the client: a fresh address has its own allowance, a used one does not.
            assert await status("198.51.100.7, 203.0.113.1", "10.1.1.1, 10.2.2.2") == "rate"
            assert await status("198.51.100.7, 203.0.113.2", "10.1.1.1") == "status"
        run(go())


def cert_der(hub):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection((hub.host, hub.port)) as s:
        with ctx.wrap_socket(s) as t:
            return t.getpeercert(binary_form=True)


def rsa_tls(dirpath):
    """A self-signed RSA certificate for 127.0.0.1 (with RSA, static-RSA suites exist)."""
    import subprocess
    import types
    os.makedirs(dirpath, exist_ok=True)
    cert, key = os.path.join(dirpath, "rsa-cert.pem"), os.path.join(dirpath, "rsa-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    os.chmod(key, 0o600)
    return types.SimpleNamespace(cert_file=cert, key_file=key)


def handshake(hub, ciphers=None, version=None):
    """The TLS version and suite the hub agrees to, or None when it refuses."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
    if ciphers:
        ctx.set_ciphers(ciphers + ":@SECLEVEL=0")
    if version:
        ctx.minimum_version = ctx.maximum_version = version
    try:
        with socket.create_connection((hub.host, hub.port), timeout=5) as s:
            with ctx.wrap_socket(s) as t:
                return t.version(), t.cipher()[0]
    except (ssl.SSLError, OSError):
        return None


def test_tls_modern_profile_and_strict_transport_security(tmp_path):
    with HubProcess(tls=rsa_tls(str(tmp_path))) as hub:
        T12 = ssl.TLSVersion.TLSv1_2
        # TLS 1.2 with forward secrecy and an AEAD suite, or TLS 1.3.
        assert handshake(hub, "ECDHE-RSA-AES128-GCM-SHA256", T12) == (
            "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256")
        assert handshake(hub, "ECDHE-RSA-CHACHA20-POLY1305", T12)[1] == "ECDHE-RSA-CHACHA20-POLY1305"
        assert handshake(hub)[0] == "TLSv1.3"
        # Static RSA key exchange, CBC suites and older versions are refused.
        for suite in ["AES128-GCM-SHA256", "AES256-SHA256", "AES128-SHA", "ECDHE-RSA-AES128-SHA",
                      "ECDHE-RSA-AES256-SHA384"]:
            assert handshake(hub, suite, T12) is None, suite
        for old in [ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1]:
            assert handshake(hub, "ALL", old) is None, old
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        c = http.client.HTTPSConnection(hub.host, hub.port, timeout=10, context=ctx)
        c.request("GET", "/remote/hub.json")
        r = c.getresponse()
        assert r.status == 200 and r.getheader("Strict-Transport-Security") == "max-age=63072000"
        c.close()
    # An http:// origin (tests, behind nothing) is not told to keep to HTTPS.
    with HubProcess() as hub:
        assert "strict-transport-security" not in request(hub, "GET", "/remote/hub.json")[1]


def test_tls_certificate_is_reloaded_on_sighup(tmp_path):
    first = make_tls(str(tmp_path / "a"), names=("127.0.0.1",))
    with HubProcess(tls=first) as hub:
        before = cert_der(hub)
        second = make_tls(str(tmp_path / "b"), names=("127.0.0.1",))
        os.replace(second.cert_file, first.cert_file)
        os.replace(second.key_file, first.key_file)
        assert cert_der(hub) == before  # nothing changes until told
        hub.proc.send_signal(signal.SIGHUP)
        hub.wait_log("tls reloaded")
        after = cert_der(hub)
        assert after != before
        with open(first.cert_file, "rb") as f:
            assert ssl.PEM_cert_to_DER_cert(f.read().decode()) == after
        # The phone side works over TLS with the new certificate.
        c = HubClient(hub.base)
        s = c.socket()
        s.send_hub({"t": "ping"})
        assert s.recv_hub() == {"t": "pong"}
        s.close()
        c.close()
