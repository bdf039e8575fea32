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
    ph.pair(code)                      # {"t":"paired",...}; ph.key_id, ph.agent_pub, ph.pc_id
    ph.connect()                       # hello -> verified offer -> signed answer -> channel open
    ph.send_input({"t": "move", "x": 0.5, "y": 0.5})
    ph.wait_frames(10)                 # ph.frames, ph.frame_size, ph.mean_rgb
    ph.close()

Step by step: ``offer = ph.hello()`` (the agent's reply: "offer" or "denied"),
``ph.verify_offer(offer)``, ``ph.answer(offer, nonce=..., sign_sdp=..., sig=...)`` to tamper,
``ph.make_answer(offer)`` and ``ph.send_answer(sdp, sig)`` to relay or forge answers,
``ph.wait_open()``, ``ph.bye()`` (ends the signalling connection: the agent gets "bye"),
``ph.hangup()`` (closes the peer connection cleanly), ``ph.vanish()`` (stops answering
anything, as a phone that lost its network), ``ph.connection_state()``.

Timestamps (time.monotonic) of the last session, for figures: ``t_hello``, ``t_offer``,
``t_answer``, ``t_open``.
"""

import asyncio
import base64
import json
import re
import threading
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (decode_dss_signature,
                                                             encode_dss_signature)

__all__ = ["Phone", "fingerprint", "sign_text", "verify_text", "PhoneError", "agent_pub_of",
           "new_agent_config"]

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


class Phone:
    def __init__(self, hub, name="Test phone", key=None):
        self.hub = hub
        self.name = name
        self.key = key or ec.generate_private_key(ec.SECP256R1())
        self.pub = pub_b64(self.key)
        self.key_id = None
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

    def pair(self, code, timeout=10):
        """Pairs with a six-digit code; returns the agent's reply ("paired" or "pairfail")."""
        link = self.hub.connect_phone(code=code)
        try:
            link.send({"t": "pair", "code": code, "pub": self.pub, "name": self.name})
            reply = link.recv(timeout=timeout)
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
        sdp = self._run(self._make_answer(offer["sdp"]), timeout)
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
        return self._run(self._make_answer(offer["sdp"]), timeout)

    def send_answer(self, sdp, sig):
        """Sends an answer exactly as given on this phone's signalling connection."""
        self.t_answer = time.monotonic()
        self.link.send({"t": "answer", "sdp": sdp, "sig": sig})

    async def _make_answer(self, offer_sdp):
        # No ICE servers: nothing may leave the machine (aiortc's default is a public STUN).
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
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

        await self.pc.setRemoteDescription(RTCSessionDescription(offer_sdp, "offer"))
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
