"""Phone simulator for end-to-end tests (Debian's python3-aiortc and python3-cryptography, run
with /usr/bin/python3).

A Phone talks to the agent through the test hub's phone endpoint exactly as the phone's web app
does: it pairs with a code, keeps its own P-256 key, says "hello", checks the offer's signature
with the agent's key from pairing, answers with its own signature, receives the screen track
(decoded frames: count, size, mean colour) and sends input messages on the "input" channel.

Every method blocks (the WebRTC side runs on an asyncio loop in a thread of its own), so pytest
code uses it directly::

    from phone import Phone
    ph = Phone(hub, name="Pixel")
    ph.pair(code, allow=allow_in(agent))  # the PC's user allows it (pairing.py)
    ph.pair(code, secret=qr_secret)       # or with the QR code's secret: no one is asked
                                          # -> {"t":"paired",...}; ph.key_id, ph.agent_pub, ph.pc_id
    ph.connect()                       # hello -> verified offer -> signed answer -> channel open
    ph.send_input({"t": "move", "x": 0.5, "y": 0.5})
    ph.wait_frames(10)                 # ph.frames, ph.frame_size, ph.mean_rgb
    ph.close()

Pairing: "pair" with a commitment to a nonce (and a proof when the QR secret is held), the
agent's "pairwait" (its proof checked when a secret is held: a missing or wrong one ends the
attempt on the phone with {"t": "phonefail", "why": "proof"}), "pairnonce", the check number
(``ph.check``, "012 345") handed to ``allow``, then "paired" or "pairfail". ``ph.pairwait`` is
the agent's "pairwait" as received.

Step by step: ``offer = ph.hello()`` (the agent's reply: "offer" or "denied"),
``ph.verify_offer(offer)``, ``ph.answer(offer, nonce=..., sign_sdp=..., sig=...)`` to tamper,
``ph.make_answer(offer)`` and ``ph.send_answer(sdp, sig)`` to relay or forge answers,
``ph.wait_open()``, ``ph.bye()`` (ends the signalling connection: the agent gets "bye"),
``ph.hangup()`` (closes the peer connection cleanly), ``ph.vanish()`` (stops answering
anything, as a phone that lost its network), ``ph.connection_state()``.

Timestamps (time.monotonic) of the last session, for figures: ``t_hello``, ``t_offer``,
``t_answer``, ``t_open``.

Against the real hub (tovi-hub) instead of the test hub, give a :class:`HubClient`: it speaks the
hub's phone protocol ("open" by pairing hash or by pc, "to"/"from" envelopes, "err" and its
close codes) behind the same ``connect_phone`` the test hub offers::

    hub = HubClient("https://198.18.0.1:8443")     # Origin is that address unless given
    ph = Phone(hub, ice_from_offer=True, relay_only=True)   # use the offer's ICE list, relay only

``HubClient.socket()`` gives a raw :class:`HubSocket` (send/recv of whole hub messages) for
protocol tests; ``HubError`` carries the hub's "why" and the close code.
"""

import asyncio
import collections
import base64
import hashlib
import hmac
import json
import secrets
import re
import ssl
import threading
import time
import urllib.parse

import aiortc.rtcicetransport
import websockets
import websockets.exceptions
from aioice.ice import Connection as IceConnection, TransportPolicy
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (decode_dss_signature,
                                                             encode_dss_signature)

__all__ = ["Phone", "fingerprint", "sign_text", "verify_text", "PhoneError", "agent_pub_of",
           "new_agent_config", "HubClient", "HubSocket", "HubError", "check_number",
           "pair_proof", "pairwait_proof", "secret_of"]

_FP_RE = re.compile(r"a=fingerprint:(\S+) (\S+)", re.IGNORECASE)


class PhoneError(Exception):
    pass


def fingerprint(sdp):
    """Normalised DTLS fingerprint of an SDP: "sha-256 AB:CD", or ""."""
    m = _FP_RE.search(sdp)
    if not m:
        return ""
    return m.group(1).lower() + " " + m.group(2).upper()


def pub_b64(key):
    raw = key.public_key().public_bytes(serialization.Encoding.X962,
                                        serialization.PublicFormat.UncompressedPoint)
    return base64.b64encode(raw).decode()


def sign_text(key, text):
    """ECDSA P-256 / SHA-256 over text; 64-byte r||s in standard base64."""
    der = key.sign(text.encode(), ec.ECDSA(hashes.SHA256()))
    r, s = decode_dss_signature(der)
    return base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()


def verify_text(pub_text, text, sig_text):
    try:
        pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(),
                                                           base64.b64decode(pub_text))
        raw = base64.b64decode(sig_text, validate=True)
        if len(raw) != 64:
            return False
        der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
        pub.verify(der, text.encode(), ec.ECDSA(hashes.SHA256()))
        return True
    except (InvalidSignature, ValueError, TypeError):
        return False


def check_number(agent_pub, phone_pub, na, np):
    """The six digits both screens show: keys as their standard base64 text, nonces raw."""
    h = hashlib.sha256(b"tovi-pair-check" + base64.b64decode(agent_pub) + base64.b64decode(phone_pub)
                       + na + np).digest()
    n = int.from_bytes(h[:4], "big") % 1000000
    return "%03d %03d" % (n // 1000, n % 1000)


def _mac(secret, text):
    return base64.b64encode(hmac.new(secret, text.encode(), hashlib.sha256).digest()).decode()


def pair_proof(secret, pub, name, commit):
    return _mac(secret, "pair|" + pub + "|" + name + "|" + commit)


def pairwait_proof(secret, agent_pub, nonce):
    return _mac(secret, "pairwait|" + agent_pub + "|" + nonce)


def secret_of(text):
    """The QR secret from its URL-safe base64 text (the part of "#pair=" after the dot)."""
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def agent_pub_of(cfg):
    """The agent's public key (as "paired" gives it) from a config.json dict."""
    priv = serialization.load_der_private_key(base64.b64decode(cfg["agentKey"]), None)
    return pub_b64(priv)


def new_agent_config(hub_url=None):
    """A config.json dict with a fresh agent key, PC id and secret (and "hub" when given), so a
    test knows the agent's key before the agent starts."""
    import secrets
    priv = ec.generate_private_key(ec.SECP256R1())
    der = priv.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())
    cfg = {"pcId": base64.urlsafe_b64encode(secrets.token_bytes(16)).decode().rstrip("="),
           "secret": base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("="),
           "agentKey": base64.b64encode(der).decode(), "phones": None, "keepAwake": False}
    if hub_url:
        cfg["hub"] = hub_url
    return cfg


class HubError(ConnectionError):
    """The hub refused: why is its "err" reason ("offline", "nocode", ...), code the close code."""

    def __init__(self, why, code=None):
        super().__init__("hub: %s (close %s)" % (why, code))
        self.why = why
        self.code = code


class HubSocket:
    """One blocking WebSocket on the real hub's /ws/phone: whole hub messages in and out."""

    def __init__(self, client, ws):
        self._client = client
        self._ws = ws
        self.sid = None  # the hub keeps sids to itself

    def send_raw(self, text):
        self._client._call(self._ws.send(text))

    def send_hub(self, obj):
        self.send_raw(json.dumps(obj))

    def recv_hub(self, timeout=5):
        """The next message from the hub (parsed); ConnectionError once closed."""
        async def go():
            return await asyncio.wait_for(self._ws.recv(), timeout)
        try:
            return json.loads(self._client._call(go(), timeout + 2))
        except (asyncio.TimeoutError, TimeoutError):
            raise TimeoutError("no message from the hub within %.1f s" % timeout) from None
        except websockets.exceptions.ConnectionClosed as e:
            raise ConnectionError("hub closed: %s" % (e.code,)) from None

    def close_code(self, timeout=5):
        """Waits for the hub to close; returns the close code."""
        async def go():
            try:
                while True:
                    await asyncio.wait_for(self._ws.recv(), timeout)
            except websockets.exceptions.ConnectionClosed as e:
                return e.code
        return self._client._call(go(), timeout + 2)

    # The link interface Phone uses.
    def send(self, obj):
        m = json.loads(obj) if isinstance(obj, str) else obj
        self.send_hub({"t": "to", "m": m})

    def recv(self, timeout=5):
        """The next agent message ("m" of a "from"); HubError on "err"."""
        deadline = time.monotonic() + timeout
        while True:
            msg = self.recv_hub(max(0.01, deadline - time.monotonic()))
            t = msg.get("t")
            if t == "from":
                return msg["m"]
            if t == "err":
                try:
                    code = self.close_code(2)
                except Exception:
                    code = None
                raise HubError(msg.get("why"), code)

    def open(self, pc=None, code=None, timeout=5):
        """Sends "open" for a pc or a code's hash; returns after "ready" or raises HubError."""
        if code is not None:
            self.send_hub({"t": "open", "pair": hashlib.sha256(code.encode()).hexdigest()})
        else:
            self.send_hub({"t": "open", "pc": pc})
        msg = self.recv_hub(timeout)
        if msg.get("t") == "ready":
            return self
        if msg.get("t") == "err":
            try:
                code = self.close_code(2)
            except Exception:
                code = None
            raise HubError(msg.get("why"), code)
        raise HubError("unexpected %r" % (msg,))

    def closed(self):
        return self._ws.closed

    def close(self):
        try:
            self._client._call(self._ws.close(), 5)
        except Exception:
            pass


class HubClient:
    """The real hub's phone endpoint, reached at base (http(s)://host:port), as a browser would:
    with that origin in the Origin header (origin=False sends none)."""

    def __init__(self, base, origin=None):
        self.base = base.rstrip("/")
        self.origin = self.base if origin is None else origin
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()

    def _call(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def socket(self, timeout=5):
        u = urllib.parse.urlsplit(self.base)
        uri = ("wss" if u.scheme == "https" else "ws") + "://" + u.netloc + "/ws/phone"
        ctx = None
        if u.scheme == "https":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        headers = [("Origin", self.origin)] if self.origin else []

        async def go():
            return await asyncio.wait_for(websockets.connect(
                uri, ssl=ctx, compression=None, ping_interval=None, max_size=1 << 22,
                extra_headers=headers, origin=None), timeout)
        return HubSocket(self, self._call(go(), timeout + 2))

    def connect_phone(self, code=None, pc=None, timeout=5):
        return self.socket(timeout).open(pc=pc, code=code, timeout=timeout)

    def status(self, pcs, timeout=5):
        s = self.socket(timeout)
        try:
            s.send_hub({"t": "status", "pcs": pcs})
            return s.recv_hub(timeout)
        finally:
            s.close()

    def close(self):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)


# aiortc 1.4 takes no ICE transport policy; its ICE layer does. A server list marked
# relay-only makes the gatherer ask for relay candidates only.
_plain_connection_kwargs = aiortc.rtcicetransport.connection_kwargs


def _connection_kwargs(servers):
    kw = _plain_connection_kwargs(servers)
    if any(getattr(s, "_relay_only", False) for s in servers):
        kw["transport_policy"] = TransportPolicy.RELAY
    return kw


aiortc.rtcicetransport.connection_kwargs = _connection_kwargs

# aioice 0.8 leaves out host candidates under the relay policy but still checks pairs from its
# host sockets: close those, so that relay-only means relay only.
_plain_gather = IceConnection.gather_candidates


async def _gather_candidates(self):
    await _plain_gather(self)
    if self._transport_policy == TransportPolicy.RELAY:
        for p in [p for p in self._protocols if p.local_candidate.type != "relay"]:
            self._protocols.remove(p)
            p.transport.close()


IceConnection.gather_candidates = _gather_candidates


def ice_servers_of(ice, relay_only=False):
    """RTCIceServer objects for an RTCIceServer-form JSON list (the offer's "ice")."""
    out = []
    for e in ice or []:
        urls = e.get("urls")
        s = RTCIceServer(urls=urls, username=e.get("username"), credential=e.get("credential"))
        s._relay_only = relay_only
        out.append(s)
    return out


class Phone:
    def __init__(self, hub, name="Test phone", key=None, ice_from_offer=False, relay_only=False):
        self.hub = hub
        self.ice_from_offer = ice_from_offer
        self.relay_only = relay_only
        self.name = name
        self.key = key or ec.generate_private_key(ec.SECP256R1())
        self.pub = pub_b64(self.key)
        self.key_id = None
        self.check = None
        self.pairwait = None
        self.agent_pub = None
        self.pc_id = None
        self.link = None
        self.pc = None
        self.channel = None
        self.offer = None
        self.frames = 0
        self.frame_size = None
        self.mean_rgb = None
        self.channel_messages = []
        # Decoded sound: (arrival on time.monotonic, sample rate, mono samples), the last 10 s.
        self.audio = collections.deque(maxlen=1000)
        self.audio_frames = 0
        # Packets aiortc's sound jitter buffer holds before it decodes (its own default is 4,
        # 80 ms of 20 ms packets); None keeps the default.
        self.audio_prefetch = None
        self.t_hello = self.t_offer = self.t_answer = self.t_open = None
        self._open = threading.Event()
        self._lock = threading.Lock()
        self._tasks = []
        self._frozen = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()

    # ---- plumbing
    def _run(self, coro, timeout=20):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    # ---- pairing
    def register_in(self, cfg, added=1):
        """Puts this phone into a config.json dict as if it had paired (for tests that need
        several paired phones before the agent starts)."""
        import secrets
        self.key_id = self.key_id or base64.urlsafe_b64encode(secrets.token_bytes(12)).decode()
        cfg.setdefault("phones", None)
        cfg["phones"] = (cfg["phones"] or []) + [
            {"keyId": self.key_id, "pub": self.pub, "name": self.name, "added": added,
             "lastUsed": 0}]
        self.agent_pub = agent_pub_of(cfg)
        self.pc_id = cfg["pcId"]
        return cfg

    def pair(self, code, secret=None, allow=None, timeout=10, wait=150):
        """Pairs with a six-digit code, and with the QR code's secret when given (raw bytes or
        its URL-safe text). Without a secret, allow(check) runs once the agent waits for its user,
        with the check number this phone shows (e.g. to allow the request in the panel). Returns the agent's
        last reply ("paired" or "pairfail"), or {"t": "phonefail", "why": "proof"} when a
        secret is held and "pairwait" does not prove it. wait: seconds for the user's answer."""
        if isinstance(secret, str):
            secret = secret_of(secret)
        self.check = None
        self.pairwait = None
        np = secrets.token_bytes(16)
        commit = base64.b64encode(hashlib.sha256(np).digest()).decode()
        msg = {"t": "pair", "code": code, "pub": self.pub, "name": self.name, "commit": commit}
        if secret is not None:
            msg["proof"] = pair_proof(secret, self.pub, self.name, commit)
        link = self.hub.connect_phone(code=code)
        try:
            link.send(msg)
            reply = link.recv(timeout=timeout)
            if reply.get("t") != "pairwait":
                return reply
            self.pairwait = reply
            agent_pub, nonce = reply.get("agentPub", ""), reply.get("nonce", "")
            if secret is not None and not hmac.compare_digest(
                    str(reply.get("proof", "")), pairwait_proof(secret, agent_pub, nonce)):
                return {"t": "phonefail", "why": "proof"}  # nothing sent, nothing stored
            link.send({"t": "pairnonce", "nonce": base64.b64encode(np).decode()})
            self.check = check_number(agent_pub, self.pub, base64.b64decode(nonce), np)
            if allow is not None and secret is None:
                allow(self.check)  # with the QR secret nobody is asked
            reply = link.recv(timeout=wait)
        finally:
            link.close()
        if reply.get("t") == "paired":
            self.key_id = reply["keyId"]
            self.agent_pub = reply["agentPub"]
            self.pc_id = reply["pc"]
        return reply

    # ---- signalling
    def hello(self, key_id=None, timeout=15):
        """Opens a signalling connection, says "hello", returns the agent's reply."""
        if self.link is None or self.link.closed():
            self.link = self.hub.connect_phone(pc=self.pc_id)
        self.t_hello = time.monotonic()
        self.link.send({"t": "hello", "keyId": key_id if key_id is not None else self.key_id})
        reply = self.link.recv(timeout=timeout)
        self.t_offer = time.monotonic()
        if reply.get("t") == "offer":
            self.offer = reply
        return reply

    @property
    def sid(self):
        return self.link.sid if self.link else None

    def verify_offer(self, offer=None):
        offer = offer or self.offer
        return verify_text(self.agent_pub, offer["nonce"] + "|" + fingerprint(offer["sdp"]),
                           offer["sig"])

    def answer(self, offer=None, nonce=None, sign_sdp=None, sig=None, timeout=15):
        """Builds the aiortc answer and sends it signed. nonce/sign_sdp/sig replace what is
        signed or sent, to make answers the agent must refuse. Returns the answer SDP."""
        offer = offer or self.offer
        sdp = self._run(self._make_answer(offer["sdp"], offer.get("ice")), timeout)
        text = (nonce if nonce is not None else offer["nonce"]) + "|" + fingerprint(
            sign_sdp if sign_sdp is not None else sdp)
        self.t_answer = time.monotonic()
        self.link.send({"t": "answer", "sdp": sdp,
                        "sig": sig if sig is not None else sign_text(self.key, text)})
        return sdp

    def make_answer(self, offer=None, timeout=15):
        """This phone's own answer SDP to the offer (its ICE credentials, candidates and DTLS
        certificate), without sending anything."""
        offer = offer or self.offer
        return self._run(self._make_answer(offer["sdp"], offer.get("ice")), timeout)

    def send_answer(self, sdp, sig):
        """Sends an answer exactly as given on this phone's signalling connection."""
        self.t_answer = time.monotonic()
        self.link.send({"t": "answer", "sdp": sdp, "sig": sig})

    async def _make_answer(self, offer_sdp, ice=None):
        # No ICE servers unless the test gives them through the offer: nothing may leave the
        # machine (aiortc's default is a public STUN).
        servers = ice_servers_of(ice, self.relay_only) if self.ice_from_offer else []
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        self._open.clear()
        self.channel = None

        @self.pc.on("datachannel")
        def on_channel(ch):
            self.channel = ch
            self.t_open = time.monotonic()
            self._open.set()

            @ch.on("message")
            def on_message(m):
                self.channel_messages.append(m)

        @self.pc.on("track")
        def on_track(track):
            if track.kind == "video":
                self._tasks.append(asyncio.ensure_future(self._consume(track)))
            elif track.kind == "audio":
                self._tasks.append(asyncio.ensure_future(self._consume_audio(track)))

        await self.pc.setRemoteDescription(RTCSessionDescription(offer_sdp, "offer"))
        if self.audio_prefetch is not None:
            for t in self.pc.getTransceivers():
                if t.kind == "audio":
                    t.receiver._RTCRtpReceiver__jitter_buffer._prefetch = self.audio_prefetch
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        return self.pc.localDescription.sdp

    async def _consume(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            img = frame.to_ndarray(format="rgb24")
            with self._lock:
                self.frames += 1
                self.frame_size = (frame.width, frame.height)
                self.mean_rgb = tuple(float(v) for v in img.reshape(-1, 3).mean(axis=0))

    async def _consume_audio(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            arrived = time.monotonic()
            pcm = frame.to_ndarray().reshape(-1, len(frame.layout.channels)).mean(axis=1)
            with self._lock:
                self.audio_frames += 1
                self.audio.append((arrived, frame.sample_rate, pcm))

    def audio_tail(self, seconds):
        """The last `seconds` of decoded sound as (rate, mono samples), or (None, [])."""
        import numpy as np
        with self._lock:
            frames = list(self.audio)
        if not frames:
            return None, []
        rate = frames[-1][1]
        want = int(seconds * rate)
        parts, n = [], 0
        for _, r, pcm in reversed(frames):
            if r != rate or n >= want:
                break
            parts.append(pcm)
            n += len(pcm)
        return rate, np.concatenate(parts[::-1])[-want:]

    def wait_audio(self, n, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if self.audio_frames >= n:
                    return self.audio_frames
            if time.monotonic() > deadline:
                raise PhoneError("only %d sound frames decoded" % self.audio_frames)
            time.sleep(0.02)

    def wait_open(self, timeout=15):
        if not self._open.wait(timeout):
            raise PhoneError("data channel did not open; state %s" % self.connection_state())
        # The agent created the channel; aiortc reports it once DCEP's open arrived.
        deadline = time.monotonic() + timeout
        while self.channel.readyState != "open":
            if time.monotonic() > deadline:
                raise PhoneError("data channel not open: " + self.channel.readyState)
            time.sleep(0.01)

    def connect(self, timeout=15):
        """hello -> verified offer -> signed answer -> channel open. Returns the offer."""
        offer = self.hello(timeout=timeout)
        if offer.get("t") != "offer":
            raise PhoneError("no offer: %r" % (offer,))
        if not self.verify_offer(offer):
            raise PhoneError("offer signature does not verify")
        self.answer(offer, timeout=timeout)
        self.wait_open(timeout)
        return offer

    def connection_state(self):
        return self.pc.connectionState if self.pc else None

    def selected_pair(self):
        """(local type, remote type) of the ICE pair the session's transport nominated."""
        async def go():
            ice = self.pc.sctp.transport.transport
            pair = next(iter(ice._connection._nominated.values()))
            return pair.local_candidate.type, pair.remote_candidate.type
        return self._run(go())

    def wait_state(self, states, timeout=15):
        deadline = time.monotonic() + timeout
        while self.connection_state() not in states:
            if time.monotonic() > deadline:
                raise PhoneError("state %s, wanted %s" % (self.connection_state(), states))
            time.sleep(0.02)

    # ---- media and input
    def send_input(self, msg):
        text = msg if isinstance(msg, str) else json.dumps(msg)
        self._loop.call_soon_threadsafe(self.channel.send, text)

    def wait_frames(self, n, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if self.frames >= n:
                    return self.frames
            if time.monotonic() > deadline:
                raise PhoneError("only %d frames decoded" % self.frames)
            time.sleep(0.02)

    # ---- endings
    def bye(self):
        """Ends the signalling connection (the agent receives "bye")."""
        if self.link:
            self.link.close()

    def hangup(self):
        """Closes the peer connection cleanly."""
        if self.pc:
            self._run(self.pc.close())

    def vanish(self):
        """Stops answering anything, as a phone whose network is gone: the loop that runs
        ICE, DTLS and SCTP is held until close()."""
        if self._frozen is None:
            self._frozen = threading.Event()
            self._loop.call_soon_threadsafe(self._frozen.wait)

    def close(self):
        if self._frozen is not None:
            self._frozen.set()
            self._frozen = None
        try:
            if self.pc:
                self._run(self.pc.close(), 10)
        except Exception:
            pass
        for t in self._tasks:
            self._loop.call_soon_threadsafe(t.cancel)
        if self.link:
            self.link.close()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)
