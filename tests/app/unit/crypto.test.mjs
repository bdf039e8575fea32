// The phone's signatures against an independent implementation (node's own ECDSA with
// r||s encoding), so that a wrong form on either side shows.
import assert from "node:assert/strict";
import nodeCrypto from "node:crypto";
import { test } from "node:test";
import * as b64 from "../../../web/app/js/b64.js";
import { importPublicKey, newKeyPair, publicKeyText, sha256Hex, signAnswer, verifyOffer, verifyText } from "../../../web/app/js/crypto.js";

function agentKeys() {
  const { privateKey, publicKey } = nodeCrypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
  const jwk = publicKey.export({ format: "jwk" });
  const raw = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]);
  return {
    pub: raw.toString("base64"),
    sign: (text) => nodeCrypto.sign("sha256", Buffer.from(text), { key: privateKey, dsaEncoding: "ieee-p1363" }).toString("base64"),
  };
}

const SDP = "v=0\r\na=fingerprint:sha-256 AA:BB:CC\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
const NONCE = "abcdefghijklmnopqrstuvwx";

test("an offer signed by the paired PC verifies; every change to it fails", async () => {
  const pc = agentKeys();
  const good = { t: "offer", sdp: SDP, nonce: NONCE, sig: pc.sign(NONCE + "|sha-256 AA:BB:CC") };
  assert.equal(await verifyOffer(pc.pub, good), true);
  // Normalisation: the PC signs the normalised form, whatever the SDP's letter case.
  const lower = { ...good, sdp: SDP.replace("sha-256 AA:BB:CC", "SHA-256 aa:bb:cc") };
  assert.equal(await verifyOffer(pc.pub, lower), true);

  const other = agentKeys();
  const bad = [
    ["another nonce", { ...good, nonce: "x" + NONCE.slice(1) }],
    ["another certificate", { ...good, sdp: SDP.replace("AA:BB:CC", "AA:BB:CD") }],
    ["a second certificate", { ...good, sdp: SDP + "a=fingerprint:sha-256 DD:EE:FF\r\n" }],
    ["no fingerprint", { ...good, sdp: "v=0\r\n" }],
    ["signed by another key", { ...good, sig: other.sign(NONCE + "|sha-256 AA:BB:CC") }],
    ["signature not base64", { ...good, sig: "!" + good.sig.slice(1) }],
    ["signature too short", { ...good, sig: b64.encode(b64.decode(good.sig).slice(0, 63)) }],
    ["DER signature", { ...good, sig: nodeCrypto.sign("sha256", Buffer.from(NONCE + "|sha-256 AA:BB:CC"), nodeCrypto.generateKeyPairSync("ec", { namedCurve: "P-256" }).privateKey).toString("base64") }],
    ["empty signature", { ...good, sig: "" }],
    ["missing sdp", { ...good, sdp: undefined }],
    ["sig a number", { ...good, sig: 5 }],
  ];
  for (const [what, offer] of bad) assert.equal(await verifyOffer(pc.pub, offer), false, what);
  // (The PC's point with one bit of x changed: off the curve. Overwriting leading characters
  // left it unchanged whenever they were already those.)
  const moved = b64.decode(pc.pub);
  moved[1] ^= 1;
  for (const key of ["", "AAAA", other.pub.slice(0, -4) + "AAA=", b64.encode(moved), null]) {
    assert.equal(await verifyOffer(key, good), false, "agent key " + key);
  }
  assert.equal(await verifyOffer(pc.pub, null), false);
});

test("the phone's key: raw 65-byte point out, r||s signatures that others verify", async () => {
  const pair = await newKeyPair();
  assert.equal(pair.privateKey.extractable, false);
  const pubText = await publicKeyText(pair);
  const raw = b64.decode(pubText);
  assert.equal(raw.length, 65);
  assert.equal(raw[0], 4);
  const answerSdp = "v=0\r\na=fingerprint:SHA-256 0a:1b\r\n";
  const sig = await signAnswer(pair.privateKey, NONCE, answerSdp);
  assert.equal(b64.decode(sig).length, 64);
  const nodePub = nodeCrypto.createPublicKey({
    key: { kty: "EC", crv: "P-256", x: Buffer.from(raw.slice(1, 33)).toString("base64url"), y: Buffer.from(raw.slice(33)).toString("base64url") },
    format: "jwk",
  });
  const text = Buffer.from(NONCE + "|sha-256 0A:1B");
  assert.equal(nodeCrypto.verify("sha256", text, { key: nodePub, dsaEncoding: "ieee-p1363" }, Buffer.from(b64.decode(sig))), true);
  assert.equal(await verifyText(pubText, NONCE + "|sha-256 0A:1B", sig), true);
  assert.equal(await verifyText(pubText, NONCE + "|sha-256 0A:1C", sig), false);
});

test("public keys that are not P-256 points are refused", async () => {
  const pc = agentKeys();
  assert.ok(await importPublicKey(pc.pub));
  const raw = b64.decode(pc.pub);
  const offCurve = raw.slice();
  offCurve[64] ^= 1;
  for (const text of [b64.encode(offCurve), b64.encode(raw.slice(0, 33)), pc.pub.replace(/=*$/, ""), " " + pc.pub, 42]) {
    assert.equal(await importPublicKey(text), null, String(text));
  }
});

test("sha256Hex of a code is what the PC registers", async () => {
  assert.equal(await sha256Hex("000000"), nodeCrypto.createHash("sha256").update("000000").digest("hex"));
  assert.match(await sha256Hex("123456"), /^[0-9a-f]{64}$/);
});

test("base64 decoding is strict", () => {
  assert.deepEqual(Array.from(b64.decode("AAEC")), [0, 1, 2]);
  assert.deepEqual(Array.from(b64.decode("AAE=")), [0, 1]);
  for (const bad of ["AAE", "AA=E", "AA E", "AA-_", "A===", "AAEC\n"]) assert.equal(b64.decode(bad), null, bad);
  const big = new Uint8Array(100000).map((_, i) => i & 255);
  assert.deepEqual(b64.decode(b64.encode(big)), big);
});
