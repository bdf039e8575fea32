#!/usr/bin/python3
"""A scripted PC for pairing tests: connects to the real hub as an agent (a new pc and key,
which a hub with open registration accepts), shows a pairing code when told, and takes the
PC's side of the pairing exchange itself, written here with Python's hashlib, hmac and
cryptography, apart from the phone app's code:

  pair       code, key, commitment and (from a QR code) proof checked in that order;
             answered "pairwait" with this PC's key, a nonce, and its own proof when the
             phone's proof was valid
  pairnonce  checked against the commitment; the check number reckoned; with a valid QR
             proof "paired" at once, else the attempt waits for "allow" or "deny"
  bye        for the waiting attempt's phone: the attempt ends (the phone cancelled)

    pairagent.py HUB_WS_URL

Commands on stdin, one JSON object a line:
  {"cmd": "code", "code": "123456", "secret": <URL-safe base64 of 16 bytes, or null>}
  {"cmd": "allow"}   {"cmd": "deny"}
  {"cmd": "hostile", "noProof": true}          pairwait without a proof, whatever "pair" had
  {"cmd": "hostile", "pairedPc": "<pc>"}       "paired" names that pc instead of this one
Events on stdout, one JSON object a line:
  {"ev": "online", "pc", "agentPub"}           connected, once
  {"ev": "code"}                               the code is registered at the hub
  {"ev": "from", "sid", "m"}                   every message a phone sent
  {"ev": "bye", "sid"}
  {"ev": "sent", "sid", "m"}                   every message this PC sent a phone
  {"ev": "check", "sid", "check", "name", "qr"}  the number this PC's user would compare
  {"ev": "refused", "sid", "why"}              a pairfail this PC sent

Debian's python3-websockets and python3-cryptography; run with /usr/bin/python3.
"""
import asyncio
import base64
import hashlib
import hmac
import json
import os
import sys

import websockets.legacy.client as wsclient
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec


def b64(raw):
    return base64.b64encode(raw).decode()


def unb64(text, size):
    """The bytes of standard base64 text of exactly `size` bytes, else None."""
    if not isinstance(text, str):
        return None
    try:
        raw = base64.b64decode(text, validate=True)
    except ValueError:
        return None
    return raw if len(raw) == size and b64(raw) == text else None


def valid_point(text):
    raw = unb64(text, 65)
    if raw is None:
        return False
    try:
        ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), raw)
        return True
    except ValueError:
        return False


def check_number(agent_pub, phone_pub, na, np):
    d = hashlib.sha256(b"tovi-pair-check" + base64.b64decode(agent_pub) + base64.b64decode(phone_pub) + na + np).digest()
    s = "%06d" % (int.from_bytes(d[:4], "big") % 1000000)
    return s[:3] + " " + s[3:]


def mac(secret, text):
    return hmac.new(secret, text.encode(), hashlib.sha256).digest()


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Pc:
    def __init__(self, ws, pc):
        self.ws = ws
        self.pc = pc
        key = ec.generate_private_key(ec.SECP256R1())
        self.agent_pub = b64(key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint))
        self.code = None
        self.secret = None
        self.attempt = None  # {"sid", "pair", "na", "qr", "np"}
        self.no_proof = False
        self.paired_pc = None

    async def to(self, sid, m):
        out({"ev": "sent", "sid": sid, "m": m})
        await self.ws.send(json.dumps({"t": "to", "sid": sid, "m": m}))

    async def fail(self, sid, why):
        out({"ev": "refused", "sid": sid, "why": why})
        await self.to(sid, {"t": "pairfail", "why": why})

    async def on_pair(self, sid, m):
        code = m.get("code")
        if self.code is None or not isinstance(code, str) or not hmac.compare_digest(code.encode(), self.code.encode()):
            return await self.fail(sid, "wrong")
        if not valid_point(m.get("pub")):
            return await self.fail(sid, "bad")
        if unb64(m.get("commit"), 32) is None:
            return await self.fail(sid, "bad")
        if self.attempt is not None:
            return await self.fail(sid, "busy")
        qr = False
        if "proof" in m:
            name = m.get("name") if isinstance(m.get("name"), str) else ""
            want = mac(self.secret, "pair|%s|%s|%s" % (m["pub"], name, m["commit"])) if self.secret else None
            got = unb64(m.get("proof"), 32)
            if want is None or got is None or not hmac.compare_digest(want, got):
                return await self.fail(sid, "bad")
            qr = True
        na = os.urandom(16)
        self.attempt = {"sid": sid, "pair": m, "na": na, "qr": qr}
        wait = {"t": "pairwait", "agentPub": self.agent_pub, "nonce": b64(na)}
        if qr and not self.no_proof:
            wait["proof"] = b64(mac(self.secret, "pairwait|%s|%s" % (self.agent_pub, wait["nonce"])))
        await self.to(sid, wait)

    async def on_nonce(self, sid, m):
        a = self.attempt
        if a is None or a["sid"] != sid or "np" in a:
            return
        np = unb64(m.get("nonce"), 16)
        if np is None or b64(hashlib.sha256(np).digest()) != a["pair"]["commit"]:
            self.attempt = None
            return await self.fail(sid, "bad")
        a["np"] = np
        out({"ev": "check", "sid": sid, "check": check_number(self.agent_pub, a["pair"]["pub"], a["na"], np),
             "name": a["pair"].get("name"), "qr": a["qr"]})
        if a["qr"]:
            await self.allow()

    async def allow(self):
        a = self.attempt
        if a is None or "np" not in a:
            return
        self.attempt = None
        self.code = None
        await self.to(a["sid"], {"t": "paired", "pc": self.paired_pc or self.pc, "keyId": base64.urlsafe_b64encode(os.urandom(12)).decode(),
                                 "agentPub": self.agent_pub, "name": "Scripted PC"})

    async def deny(self):
        a = self.attempt
        if a is None:
            return
        self.attempt = None
        self.code = None
        await self.fail(a["sid"], "denied")

    async def command(self, c):
        if c.get("cmd") == "code":
            self.code = c["code"]
            s = c.get("secret")
            self.secret = base64.urlsafe_b64decode(s + "==") if s else None
            self.attempt = None
            await self.ws.send(json.dumps({"t": "code", "hash": hashlib.sha256(self.code.encode()).hexdigest()}))
            self.pong = asyncio.get_running_loop().create_future()
            await self.ws.send(json.dumps({"t": "ping"}))
            await self.pong  # the hub handles a socket's frames in order: the code is in
            out({"ev": "code"})
        elif c.get("cmd") == "allow":
            await self.allow()
        elif c.get("cmd") == "deny":
            await self.deny()
        elif c.get("cmd") == "hostile":
            self.no_proof = bool(c.get("noProof", self.no_proof))
            self.paired_pc = c.get("pairedPc", self.paired_pc)

    async def frame(self, text):
        msg = json.loads(text)
        t = msg.get("t")
        if t == "pong":
            if getattr(self, "pong", None) is not None and not self.pong.done():
                self.pong.set_result(True)
        elif t == "bye":
            out({"ev": "bye", "sid": msg.get("sid")})
            if self.attempt is not None and self.attempt["sid"] == msg.get("sid"):
                self.attempt = None  # the phone cancelled
        elif t == "from":
            sid, m = msg.get("sid"), msg.get("m")
            out({"ev": "from", "sid": sid, "m": m})
            if isinstance(m, dict) and m.get("t") == "pair":
                await self.on_pair(sid, m)
            elif isinstance(m, dict) and m.get("t") == "pairnonce":
                await self.on_nonce(sid, m)


async def main(hub):
    key = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
    pc_id = base64.urlsafe_b64encode(os.urandom(16)).decode().rstrip("=")
    async with wsclient.connect("%s/ws/agent?key=%s&pc=%s" % (hub, key, pc_id), origin=None, compression=None) as ws:
        pc = Pc(ws, pc_id)
        out({"ev": "online", "pc": pc.pc, "agentPub": pc.agent_pub})
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

        async def commands():
            while True:
                line = await reader.readline()
                if not line:
                    return
                await pc.command(json.loads(line))

        async def frames():
            async for text in ws:
                await pc.frame(text)

        async def keepalive():
            while True:
                await asyncio.sleep(25)
                await ws.send(json.dumps({"t": "ping"}))

        tasks = [asyncio.ensure_future(x) for x in (commands(), frames(), keepalive())]
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
