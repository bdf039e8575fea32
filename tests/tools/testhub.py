"""Loopback signalling hub for tests (Debian's python3-websockets, run with /usr/bin/python3).

The hub runs its asyncio loop in a background thread, so pytest code drives it with plain
blocking calls. Every helper is thread-safe.

Quick start::

    from testhub import TestHub, make_tls, code_from_hash

    hub = TestHub(key="SECRET", pc="PCID")   # or TestHub() to accept and record any credential
    hub.start()                               # 127.0.0.1, free port
    cfg["hub"] = hub.url                      # "ws://127.0.0.1:PORT" (or "wss://..." with tls)
    ...start the agent...
    hub.wait_agent_connected(timeout=10)
    msg = hub.wait_agent_msg(lambda m: m.get("t") == "code", timeout=10)
    code = code_from_hash(msg["hash"])        # the six digits the agent is showing
    phone = hub.connect_phone(code=code)      # a blocking phone-side WebSocket
    phone.send({"t": "pair", "code": code, "pub": PUB, "name": "Test"})
    reply = phone.recv(timeout=5)             # {"t": "paired", ...}
    phone.close()                             # the agent receives {"t":"bye","sid":...}
    hub.stop()

Construction: ``TestHub(key=None, pc=None, tls=None, host="127.0.0.1", ice=None)``

- ``key`` / ``pc``: the credential the agent must present in ``/ws/agent?key=..&pc=..``.
  ``None`` accepts anything. A mismatch is answered with HTTP 403 at the upgrade.
- ``tls``: a :class:`TLSFiles` (see :func:`make_tls`) or an ``ssl.SSLContext``; the hub then
  serves ``wss://`` and HTTPS, and ``hub.url`` starts with "wss://".
- ``ice``: the list answered to the agent's {"t":"ice"} (see ``ice_mode``).

Lifecycle: ``start()`` (returns self), ``stop()``; also a context manager.
Addresses: ``hub.url`` (base address for config.json "hub"), ``hub.port``, ``hub.host``,
``hub.discovery_url`` (``https://HOST:PORT/remote/hub.json``; meaningful with tls).
``sni_names()``: the server name sent in every TLS handshake (None when none was sent).

Agent endpoint ``/ws/agent``:

- ``requests()``: every HTTP request path seen by the server (agent dials, phones, discovery),
  in order, including refused ones. An empty list after a TLS failure proves the request never
  reached the hub.
- ``agent_dials()``: list of (monotonic time, query dict) per agent upgrade request, refused
  ones included.
- ``agent_connects``: number of agent connections accepted so far;
  ``wait_agent_connected(n=1, timeout)`` waits until at least n were accepted.
- ``agent_online()``: True while an agent connection is open;
  ``wait_agent_gone(timeout)`` waits until no agent connection is open.
- ``agent_msgs()``: every JSON message received from agents, in order (parsed objects;
  non-JSON texts appear as {"_raw": text}). ``agent_log()``: list of (connection number
  starting at 1, object). ``agent_timed()``: list of (connection number, monotonic arrival
  time, object). ``agent_raw()``: the texts exactly as received.
- ``mark()``: the current number of agent messages, to pass as ``since`` to
  ``wait_agent_msg(pred, timeout=5, since=0)``, which returns the first message at or after
  index ``since`` for which ``pred(obj)`` is true, or raises TimeoutError.
- ``send_to_agent(obj_or_text)``: a dict/list is sent as JSON, a str as-is, bytes as one binary
  message (to the most recent open agent connection). ``send_oversized(n)``: one valid JSON text message of exactly n bytes.
- ``pause_agent_reading()``: stop reading what the agent sends (its writes back up).
- ``close_agent()``: a normal WebSocket close; ``drop_agent()``: abort the TCP connection.

Scriptable behaviour (plain attributes, set any time):

- ``refuse_status = 403``: answer every agent upgrade with that HTTP status (None: accept).
- ``on_connect = "close"`` accept then close at once (closing handshake);
  ``"drop"`` accept then drop the TCP connection; ``None``: normal.
- ``silent = True``: never send anything to an agent (no ice answers, no relayed phone
  messages, no "bye"); received messages are still recorded.
- ``ice_mode``: ``"answer"`` (default) answers {"t":"ice","servers":ice};
  ``"silent"`` never answers; ``"noservers"`` answers {"t":"ice"}.
  ``ice_requests`` counts the "ice" requests received.
- ``ws_ping_interval``: seconds between WebSocket ping frames sent to agents (None: none, the
  default; ping frames never count as messages for the agent).
- ``app``: an address announced to every agent as {"t":"hub","app":app} when it connects.
- ``on_phone_msg(m, sid)`` / ``on_agent_msg(m, sid)``: a hostile hub's hands on what it
  relays: each phone message "m" on its way to the agent, and each agent message "m" on its
  way to the phone, is replaced by what the function returns (None drops it).

Phone endpoint ``/ws/phone``:

- ``?code=NNNNNN``: routed to the agent connection that last registered sha256(code) with a
  {"t":"code","hash":...}; an unknown hash closes the phone connection (close code 4404).
  The upgrade itself succeeds in every case, so a refused phone sees an immediate close.
  ``?pc=PCID``: the most recent agent connection dialled with that pc.
  No query: the most recent agent connection.
- Each phone connection gets a stable random sid, also sent to the phone in the upgrade
  response header "X-Test-Sid" (nothing is added to the message stream). Each text the phone
  sends reaches the agent as {"t":"from","sid":sid,"m":<object>}; an agent's
  {"t":"to","sid":sid,"m":m} is delivered to that phone as the JSON text of m (compact, UTF-8,
  member order kept); a phone disconnect sends {"t":"bye","sid":sid} to the agent.
- ``connect_phone(code=None, pc=None, timeout=5)`` returns a blocking :class:`PhoneLink` with
  ``sid``, ``send(obj_or_text)``, ``recv(timeout=5)`` (parsed object; TimeoutError;
  ConnectionError once closed), ``recv_raw(timeout)``, ``closed()``, ``close()``.
- ``phone_sids()``: sids of phone connections currently open.
- ``phone_raw()``: every text phones sent, as received; with ``agent_raw()`` all the hub saw.

Discovery (with tls): ``set_discovery(status=200, body=b'...', headers=())``; a dict body is
sent as JSON; headers are extra (name, value) pairs such as a "Location".
``discovery_hits`` counts GETs of /remote/hub.json. Without set_discovery the answer is 404.

TLS helpers:

- ``make_tls(dirpath, names=("localhost", "127.0.0.1"))`` -> :class:`TLSFiles` with ``ca_file``
  (PEM of a throw-away CA; put it in SSL_CERT_FILE for the agent), ``cert_file``, ``key_file``
  and ``server_context()``. Names that parse as IP addresses become IP SANs.
  ``make_tls(dir, names, ca=other)`` signs with the CA of another TLSFiles.

Codes: ``code_from_hash(hex)`` brute-forces 000000-999999 (about 1 s) and returns the six
digits or None. ``hub.wait_code(timeout=5, since=0)`` waits for a "code" message and returns
the recovered code.
"""

import asyncio
import datetime
import hashlib
import http
import ipaddress
import json
import os
import secrets
import socket
import ssl
import threading
import time
import urllib.parse

import websockets
import websockets.exceptions
import websockets.legacy.server as wsserver
from websockets.datastructures import Headers

__all__ = ["TestHub", "PhoneLink", "TLSFiles", "make_tls", "code_from_hash", "sha256_hex"]


def sha256_hex(text):
    return hashlib.sha256(text.encode()).hexdigest()


def code_from_hash(hexhash):
    """Returns the six-digit code whose SHA-256 is hexhash, or None."""
    target = bytes.fromhex(hexhash)
    sha = hashlib.sha256
    for i in range(1000000):
        c = b"%06d" % i
        if sha(c).digest() == target:
            return c.decode()
    return None


class TLSFiles:
    def __init__(self, ca_file, cert_file, key_file, ca_cert, ca_key):
        self.ca_file = ca_file
        self.cert_file = cert_file
        self.key_file = key_file
        self._ca_cert = ca_cert
        self._ca_key = ca_key

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_file, self.key_file)
        return ctx


def make_tls(dirpath, names=("localhost", "127.0.0.1"), ca=None, prefix="hub"):
    """Makes a throw-away CA (unless ca is given) and a server certificate for names."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    os.makedirs(dirpath, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    pem = serialization.Encoding.PEM
    if ca is None:
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Tovi Test CA " + secrets.token_hex(4))])
        ca_cert = (
            x509.CertificateBuilder()
            .subject_name(ca_name)
            .issuer_name(ca_name)
            .public_key(ca_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(
                x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
            )
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256())
        )
    else:
        ca_key, ca_cert = ca._ca_key, ca._ca_cert
    ca_file = os.path.join(dirpath, prefix + "-ca.pem")
    with open(ca_file, "wb") as f:
        f.write(ca_cert.public_bytes(pem))

    key = ec.generate_private_key(ec.SECP256R1())
    sans = []
    for n in names:
        try:
            sans.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            sans.append(x509.DNSName(n))
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0] if names else "none")]))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.SubjectAlternativeName(sans), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )
    cert_file = os.path.join(dirpath, prefix + "-cert.pem")
    key_file = os.path.join(dirpath, prefix + "-key.pem")
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(key_file, "wb") as f:
        f.write(
            key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
        )
    return TLSFiles(ca_file, cert_file, key_file, ca_cert, ca_key)


def _free_port(host):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class _Agent:
    def __init__(self, no, ws, query):
        self.no = no
        self.ws = ws
        self.query = query
        self.pc = query.get("pc", "")
        self.open = True
        # Cleared by pause_agent_reading: the handler stops taking messages, so the library's
        # small queue fills and it stops reading the socket for good.
        self.reading = asyncio.Event()
        self.reading.set()


class _Phone:
    def __init__(self, sid, ws, agent):
        self.sid = sid
        self.ws = ws
        self.agent = agent  # the _Agent it was routed to


class PhoneLink:
    """A blocking test phone on the hub's /ws/phone endpoint."""

    def __init__(self, hub, ws, sid):
        self._hub = hub
        self._ws = ws
        self.sid = sid

    def send(self, obj):
        text = obj if isinstance(obj, str) else json.dumps(obj)
        self._hub._call(self._ws.send(text))

    def recv_raw(self, timeout=5):
        try:
            return self._hub._call(asyncio.wait_for(self._ws.recv(), timeout), timeout + 1)
        except (asyncio.TimeoutError, TimeoutError):
            raise TimeoutError("no message for the phone within %.1f s" % timeout) from None
        except websockets.exceptions.ConnectionClosed as e:
            raise ConnectionError("phone connection closed: %s" % e) from None

    def recv(self, timeout=5):
        return json.loads(self.recv_raw(timeout))

    def closed(self):
        return self._ws.closed

    def close(self):
        try:
            self._hub._call(self._ws.close())
        except Exception:
            pass


class TestHub:
    __test__ = False  # not a pytest test class

    def __init__(self, key=None, pc=None, tls=None, host="127.0.0.1", ice=None):
        self.key = key
        self.pc = pc
        self.host = host
        self.ice = ice if ice is not None else []
        if isinstance(tls, TLSFiles):
            self._ssl = tls.server_context()
        else:
            self._ssl = tls
        self.tls = tls
        self._sni = []
        if self._ssl is not None:
            def on_sni(sslobj, name, ctx):
                with self._cv:
                    self._sni.append(name)
            self._ssl.sni_callback = on_sni
        # behaviour
        self.refuse_status = None
        self.on_connect = None
        self.silent = False
        self.ice_mode = "answer"
        self.ws_ping_interval = None
        self.app = None
        self.on_phone_msg = None
        self.on_agent_msg = None
        self.max_size = 1 << 24
        # state (guarded by _cv)
        self._cv = threading.Condition()
        self._requests = []
        self._dials = []
        self._msgs = []  # (conn no, obj, raw, monotonic time of arrival)
        self._agents = []  # all _Agent, in connection order
        self._phones = {}  # sid -> _Phone
        self._phone_texts = []
        self._hashes = {}  # sha256 hex -> _Agent
        self.agent_connects = 0
        self.ice_requests = 0
        self.discovery_hits = 0
        self._discovery = None
        self._loop = None
        self._thread = None
        self._server = None
        self.port = None

    # ---- lifecycle ----
    def start(self):
        self.port = _free_port(self.host)
        self._loop = asyncio.new_event_loop()
        ready = threading.Event()
        err = []

        def run():
            asyncio.set_event_loop(self._loop)
            try:
                self._server = self._loop.run_until_complete(
                    wsserver.serve(
                        self._handler,
                        self.host,
                        self.port,
                        ssl=self._ssl,
                        process_request=self._process_request,
                        compression=None,
                        max_size=self.max_size,
                        max_queue=4,
                        ping_interval=None,
                        close_timeout=1,
                        extra_headers=self._extra_headers,
                    )
                )
            except Exception as e:  # pragma: no cover - reported to start()
                err.append(e)
                ready.set()
                return
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="testhub", daemon=True)
        self._thread.start()
        ready.wait(10)
        if err:
            raise err[0]
        return self

    def stop(self):
        if self._loop is None:
            return

        async def shutdown():
            for a in list(self._agents):
                if a.open:
                    a.ws.transport.abort()
            for p in list(self._phones.values()):
                p.ws.transport.abort()
            self._server.close()
            await self._server.wait_closed()

        try:
            asyncio.run_coroutine_threadsafe(shutdown(), self._loop).result(5)
        except Exception:
            pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)
        self._loop = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        scheme = "wss" if self._ssl else "ws"
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s://%s:%d" % (scheme, host, self.port)

    @property
    def discovery_url(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "https://%s:%d/remote/hub.json" % (host, self.port)

    def _call(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    # ---- HTTP layer ----
    async def _process_request(self, path, headers):
        u = urllib.parse.urlsplit(path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        with self._cv:
            self._requests.append(path)
            if u.path == "/ws/agent":
                self._dials.append((time.monotonic(), q))
            self._cv.notify_all()
        if u.path == "/remote/hub.json":
            with self._cv:
                self.discovery_hits += 1
                d = self._discovery
            if d is None:
                return (http.HTTPStatus(404), Headers(), b"not found\n")
            status, body, extra = d
            return (http.HTTPStatus(status),
                    Headers([("Content-Type", "application/json")] + list(extra)), body)
        if u.path == "/ws/agent":
            if self.refuse_status is not None:
                return (http.HTTPStatus(self.refuse_status), Headers(), b"refused\n")
            if (self.key is not None and q.get("key") != self.key) or (
                self.pc is not None and q.get("pc") != self.pc
            ):
                return (http.HTTPStatus(403), Headers(), b"bad credential\n")
            return None
        if u.path == "/ws/phone":
            return None
        return (http.HTTPStatus(404), Headers(), b"not found\n")

    def _extra_headers(self, path, headers):
        if path.startswith("/ws/phone"):
            return [("X-Test-Sid", secrets.token_urlsafe(12))]
        return []

    def set_discovery(self, status=200, body=b"", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        with self._cv:
            self._discovery = (status, body, tuple(headers))

    # ---- WebSocket handlers ----
    async def _handler(self, ws, path=None):
        path = ws.path
        u = urllib.parse.urlsplit(path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        if u.path == "/ws/agent":
            await self._agent(ws, q)
        elif u.path == "/ws/phone":
            await self._phone(ws, q)

    async def _agent(self, ws, q):
        with self._cv:
            self.agent_connects += 1
            a = _Agent(self.agent_connects, ws, q)
            self._agents.append(a)
            self._cv.notify_all()
        pinger = None
        try:
            if self.on_connect == "close":
                await ws.close()
                return
            if self.on_connect == "drop":
                ws.transport.abort()
                return
            if self.ws_ping_interval:
                pinger = asyncio.ensure_future(self._pinger(ws, self.ws_ping_interval))
            if self.app is not None:
                await self._send_agent(a, {"t": "hub", "app": self.app})
            async for raw in ws:
                await a.reading.wait()
                if isinstance(raw, bytes):
                    raw = raw.decode("utf-8", "replace")
                try:
                    obj = json.loads(raw)
                except ValueError:
                    obj = {"_raw": raw}
                with self._cv:
                    self._msgs.append((a.no, obj, raw, time.monotonic()))
                    self._cv.notify_all()
                if isinstance(obj, dict):
                    await self._from_agent(a, obj)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            if pinger:
                pinger.cancel()
            with self._cv:
                a.open = False
                self._cv.notify_all()

    async def _pinger(self, ws, every):
        try:
            while True:
                await asyncio.sleep(every)
                await ws.ping()
        except Exception:
            pass

    async def _from_agent(self, a, obj):
        t = obj.get("t")
        if t == "code" and isinstance(obj.get("hash"), str):
            with self._cv:
                self._hashes[obj["hash"]] = a
        elif t == "ice":
            with self._cv:
                self.ice_requests += 1
            if self.silent or self.ice_mode == "silent":
                return
            if self.ice_mode == "noservers":
                await self._send_agent(a, {"t": "ice"})
            else:
                await self._send_agent(a, {"t": "ice", "servers": self.ice})
        elif t == "to":
            p = self._phones.get(obj.get("sid"))
            if p is not None and "m" in obj:
                m = obj["m"]
                if self.on_agent_msg is not None:
                    m = self.on_agent_msg(m, obj.get("sid"))
                    if m is None:
                        return
                try:
                    await p.ws.send(json.dumps(m, ensure_ascii=False, separators=(",", ":")))
                except websockets.exceptions.ConnectionClosed:
                    pass

    async def _send_agent(self, a, obj):
        if self.silent or a is None or not a.open:
            return
        try:
            await a.ws.send(obj if isinstance(obj, str) else json.dumps(obj))
        except websockets.exceptions.ConnectionClosed:
            pass

    def _route(self, a):
        """The open connection to send to for a phone bound to agent a (same pc if it redialled)."""
        if a is None:
            return None
        if a.open:
            return a
        for b in reversed(self._agents):
            if b.open and b.pc == a.pc:
                return b
        return None

    async def _phone(self, ws, q):
        with self._cv:
            if "code" in q:
                a = self._hashes.get(sha256_hex(q["code"]))
            elif "pc" in q:
                a = next((b for b in reversed(self._agents) if b.pc == q["pc"]), None)
            else:
                a = self._agents[-1] if self._agents else None
        if a is None:
            await ws.close(4404, "no such agent")
            return
        sid = ws.response_headers.get("X-Test-Sid") or secrets.token_urlsafe(12)
        p = _Phone(sid, ws, a)
        with self._cv:
            self._phones[sid] = p
            self._cv.notify_all()
        try:
            async for raw in ws:
                if isinstance(raw, bytes):
                    raw = raw.decode("utf-8", "replace")
                with self._cv:
                    self._phone_texts.append(raw)
                try:
                    m = json.loads(raw)
                except ValueError:
                    continue
                if self.on_phone_msg is not None:
                    m = self.on_phone_msg(m, sid)
                    if m is None:
                        continue
                await self._send_agent(self._route(p.agent), {"t": "from", "sid": sid, "m": m})
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            with self._cv:
                self._phones.pop(sid, None)
            await self._send_agent(self._route(p.agent), {"t": "bye", "sid": sid})

    # ---- test-side helpers ----
    def sni_names(self):
        """The server name of every TLS handshake, in order (None when the client sent none)."""
        with self._cv:
            return list(self._sni)

    def requests(self):
        with self._cv:
            return list(self._requests)

    def agent_dials(self):
        with self._cv:
            return list(self._dials)

    def agent_msgs(self):
        with self._cv:
            return [m for _, m, _, _ in self._msgs]

    def agent_log(self):
        with self._cv:
            return [(n, m) for n, m, _, _ in self._msgs]

    def agent_timed(self):
        """(connection number, monotonic arrival time, object) of every agent message."""
        with self._cv:
            return [(n, t, m) for n, m, _, t in self._msgs]

    def agent_raw(self):
        with self._cv:
            return [r for _, _, r, _ in self._msgs]

    def mark(self):
        with self._cv:
            return len(self._msgs)

    def _wait(self, cond, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                r = cond()
                if r is not None and r is not False:
                    return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("test hub: no %s within %.1f s" % (what, timeout))
                self._cv.wait(left)

    def wait_agent_msg(self, pred=lambda m: True, timeout=5, since=0):
        def find():
            for _, m, _, _ in self._msgs[since:]:
                try:
                    if pred(m):
                        return m
                except (KeyError, TypeError, AttributeError):
                    pass
            return None

        return self._wait(find, timeout, "matching agent message")

    def wait_code(self, timeout=5, since=0):
        m = self.wait_agent_msg(lambda m: m.get("t") == "code", timeout, since)
        return code_from_hash(m["hash"])

    def wait_agent_connected(self, n=1, timeout=5):
        return self._wait(lambda: self.agent_connects >= n, timeout, "agent connection #%d" % n)

    def wait_dials(self, n, timeout=5):
        self._wait(lambda: len(self._dials) >= n, timeout, "agent dial #%d" % n)
        return self.agent_dials()

    def agent_online(self):
        with self._cv:
            return any(a.open for a in self._agents)

    def wait_agent_gone(self, timeout=5):
        return self._wait(lambda: not any(a.open for a in self._agents), timeout, "agent disconnect")

    def phone_sids(self):
        with self._cv:
            return list(self._phones)

    def phone_raw(self):
        with self._cv:
            return list(self._phone_texts)

    def _current_agent(self):
        with self._cv:
            for a in reversed(self._agents):
                if a.open:
                    return a
        return None

    def send_to_agent(self, obj):
        a = self._current_agent()
        if a is None:
            raise ConnectionError("test hub: no agent connected")
        text = obj if isinstance(obj, (str, bytes)) else json.dumps(obj)

        async def go():
            await a.ws.send(text)  # bytes go out as one binary message

        try:
            self._call(go())
        except websockets.exceptions.ConnectionClosed as e:
            raise ConnectionError("test hub: agent connection closed: %s" % e) from None

    def send_oversized(self, n):
        """Sends one valid JSON text of exactly n bytes (n >= 20)."""
        head = '{"t":"pad","p":"'
        tail = '"}'
        self.send_to_agent(head + "x" * (n - len(head) - len(tail)) + tail)

    def pause_agent_reading(self):
        """Stops reading from the most recent agent connection (its writes then back up until
        the agent's write deadline passes)."""
        a = self._current_agent()

        def pause():
            a.reading.clear()
            a.ws.transport.pause_reading()

        self._loop.call_soon_threadsafe(pause)

    def close_agent(self):
        a = self._current_agent()
        if a is not None:
            self._call(a.ws.close())

    def drop_agent(self):
        a = self._current_agent()
        if a is not None:
            self._loop.call_soon_threadsafe(a.ws.transport.abort)

    def connect_phone(self, code=None, pc=None, timeout=5):
        qs = {}
        if code is not None:
            qs["code"] = code
        if pc is not None:
            qs["pc"] = pc
        scheme = "wss" if self._ssl else "ws"
        host = "[%s]" % self.host if ":" in self.host else self.host
        uri = "%s://%s:%d/ws/phone" % (scheme, host, self.port)
        if qs:
            uri += "?" + urllib.parse.urlencode(qs)
        ctx = None
        if self._ssl:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE

        async def go():
            ws = await asyncio.wait_for(
                websockets.connect(uri, ssl=ctx, compression=None, ping_interval=None, max_size=1 << 24),
                timeout,
            )
            return ws, ws.response_headers.get("X-Test-Sid")

        try:
            ws, sid = self._call(go(), timeout + 1)
        except websockets.exceptions.ConnectionClosed as e:
            raise ConnectionError("phone refused by the hub: %s" % e) from None
        return PhoneLink(self, ws, sid)
