// Pairing against fixed vectors and a scripted hub and PC: the check number, the QR proofs,
// and what the phone sends and refuses at each step of the exchange.
import assert from "node:assert/strict";
import nodeCrypto from "node:crypto";
import { test } from "node:test";
import * as b64 from "../../../web/app/js/b64.js";
import { newKeyPair, publicKeyText } from "../../../web/app/js/crypto.js";
import { PairError, checkNumber, pair, pairProof, readPairwait } from "../../../web/app/js/pair.js";

globalThis.location = { protocol: "https:", host: "hub.test" };

// The P-256 generator G and 2G: valid points with fixed texts.
const G = "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=";
const G2 = "BHzyexiNA09+ilI4AwS1GsPAiWnid/IbNaYLSPxHZpl4B3dVENuO0EApPZrGn3Qw27p9reY86YIpngS3nSJ4c9E=";
const NA = "paWlpaWlpaWlpaWlpaWlpQ=="; // 16 bytes of 0xa5
const SECRET = new Uint8Array(Array.from({ length: 16 }, (_, i) => 16 + i));

test("the check number against vectors computed with Python's hashlib", async () => {
  // Computed while writing this test with Python's hashlib: sha256(b"tovi-pair-check" + agent
  // + phone + na + np), the first 4 bytes big-endian, modulo 10**6, as "ddd ddd". The first
  // two have the top bit set (a signed reading goes wrong), the last a leading zero.
  const vectors = [
    [G, G2, NA, "AAAAAAAAAAAAAAAAAAAAAA==", "162 546"], // 0xb87c6eb2
    [G, G2, NA, "AAAAAAAAAAAAAAAAAAAAAw==", "174 328"], // 0xa2abe538
    [G, G2, NA, "AAAAAAAAAAAAAAAAAAAAEQ==", "008 874"], // 0x150a7cea
    [G2, G, NA, "AAAAAAAAAAAAAAAAAAAAAA==", "776 927"], // the keys the other way round
  ];
  for (const [a, p, na, np, want] of vectors) assert.equal(await checkNumber(a, p, na, np), want, np);
  // Any member of another size, or not standard base64, gives no number.
  const np = "AAAAAAAAAAAAAAAAAAAAAA==";
  for (const args of [[G.slice(0, -4), G2, NA, np], [G, G2, "paWlpaWlpaWlpaWl", np], [G, G2, NA, np + "AAAA"], [G, G2, NA, "AAAAAAAAAAAAAAAAAAAAAA"], [G, null, NA, np]]) {
    assert.equal(await checkNumber(...args), null, JSON.stringify(args));
  }
});

test("the phone's QR proof against vectors computed with Python's hmac", async () => {
  // hmac.new(bytes(range(16, 32)), ("pair|" + pub + "|" + name + "|" + commit).encode(), sha256)
  const commit = "N0cI//dxndWXnsh11WzSKG9tPPfsMXo7JWMqqyjsN7s="; // sha256 of 16 zero bytes
  assert.equal(await pairProof(SECRET, G2, "Pixel 8", commit), "aCvZXvmAfTfj+q/Kd3W17sDXIEcVfkMetpMNWqVi8Ws=");
  assert.equal(await pairProof(SECRET, G2, "Zoë’s phone", commit), "VI2gMEh3O/QG6I4gIpQpe++4U9qRBoCNGeBV5Ii9DfQ="); // UTF-8
});

test("a pairwait is checked: its members, and with a QR secret the PC's proof", async () => {
  // The PC's proof for G and NA, from Python's hmac: ("pairwait|" + agentPub + "|" + nonce).
  const proof = "cZs3dKKoJALn/2kALMK2Alx3RuRPBIJgut+uq7iI9Ng=";
  const good = { t: "pairwait", agentPub: G, nonce: NA, proof };
  assert.deepEqual(await readPairwait(good, SECRET), { agentPub: G, nonce: NA });
  // Typed code: no secret, no proof needed (one sent is not looked at).
  assert.deepEqual(await readPairwait({ ...good, proof: undefined }), { agentPub: G, nonce: NA });
  const otherSecret = SECRET.map((v, i) => (i === 15 ? v ^ 1 : v));
  const flipped = b64.decode(proof);
  flipped[31] ^= 0x80;
  const refused = [
    ["no proof", { ...good, proof: undefined }, SECRET, "proof"],
    ["another secret", good, otherSecret, "proof"],
    ["one bit of the proof changed", { ...good, proof: b64.encode(flipped) }, SECRET, "proof"],
    ["the proof cut short", { ...good, proof: b64.encode(b64.decode(proof).slice(0, 16)) }, SECRET, "proof"],
    ["the proof not base64", { ...good, proof: "*" + proof.slice(1) }, SECRET, "proof"],
    ["the proof a number", { ...good, proof: 7 }, SECRET, "proof"],
    ["a proof of another key", { ...good, agentPub: G2 }, SECRET, "proof"],
    ["a proof of another nonce", { ...good, nonce: "AAAAAAAAAAAAAAAAAAAAAA==" }, SECRET, "proof"],
    ["a key off the curve", { ...good, agentPub: G.slice(0, 10) + (G[10] === "A" ? "B" : "A") + G.slice(11) }, null, "bad"],
    ["a nonce of 15 bytes", { ...good, nonce: b64.encode(new Uint8Array(15)) }, null, "bad"],
    ["no nonce", { ...good, nonce: undefined }, null, "bad"],
    ["not a pairwait", { ...good, t: "paired" }, null, "bad"],
  ];
  for (const [what, m, secret, why] of refused) assert.deepEqual(await readPairwait(m, secret), { why }, what);
});

// ---- the scripted hub and PC
class FakeWS {
  static all = [];
  static script = () => {}; // (ws, obj): every message the app sends
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    FakeWS.all.push(this);
    setTimeout(() => {
      this.readyState = 1;
      this.onopen && this.onopen();
    }, 0);
  }
  send(text) {
    const obj = JSON.parse(text);
    this.sent.push(obj);
    setTimeout(() => FakeWS.script(this, obj), 0);
  }
  push(obj) {
    if (this.readyState === 1) this.onmessage({ data: JSON.stringify(obj) });
  }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    setTimeout(() => this.onclose && this.onclose({ code: 1000 }), 0);
  }
}
globalThis.WebSocket = FakeWS;

function agentKeys() {
  const jwk = nodeCrypto.generateKeyPairSync("ec", { namedCurve: "P-256" }).publicKey.export({ format: "jwk" });
  return Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]).toString("base64");
}
const hmac = (key, text) => nodeCrypto.createHmac("sha256", Buffer.from(key)).update(text, "utf8").digest("base64");
const sha = (buf) => nodeCrypto.createHash("sha256").update(buf).digest();
// The check number as the PC reckons it, with node's own hash.
function pcCheck(agentPub, pub, na, np) {
  const d = sha(Buffer.concat([Buffer.from("tovi-pair-check"), ...[agentPub, pub, na, np].map((t) => Buffer.from(t, "base64"))]));
  const s = String(d.readUInt32BE(0) % 1000000).padStart(6, "0");
  return s.slice(0, 3) + " " + s.slice(3);
}

const PC = "AbCdEfGhIjKlMnOpQrStUv";
const sentToPc = (ws) => ws.sent.filter((m) => m.t === "to").map((m) => m.m);
const settle = (ms = 20) => new Promise((r) => setTimeout(r, ms));

// A PC that follows the exchange; `act` may change what it does at each step.
function scriptPc({ secret = null, act = {} } = {}) {
  const agentPub = agentKeys();
  const na = nodeCrypto.randomBytes(16).toString("base64");
  const pc = { agentPub, na, seen: null };
  FakeWS.all = [];
  FakeWS.script = (ws, obj) => {
    if (obj.t === "open") return ws.push({ t: "ready" });
    if (obj.t !== "to") return;
    const m = obj.m;
    const from = (x) => ws.push({ t: "from", m: x });
    if (m.t === "pair") {
      pc.seen = m;
      let wait = { t: "pairwait", agentPub, nonce: na };
      if (secret) wait.proof = hmac(secret, "pairwait|" + agentPub + "|" + na);
      if (act.pair) wait = act.pair(wait, pc);
      if (wait) from(wait);
    } else if (m.t === "pairnonce") {
      assert.equal(sha(Buffer.from(m.nonce, "base64")).toString("base64"), pc.seen.commit, "the nonce is the one committed to");
      pc.check = pcCheck(agentPub, pc.seen.pub, na, m.nonce);
      let done = { t: "paired", pc: PC, keyId: "key-1", agentPub, name: "DESKTOP-7" };
      if (act.nonce) done = act.nonce(done, pc);
      if (done) from(done);
    }
  };
  return pc;
}

async function run(opts = {}) {
  const keyPair = await newKeyPair();
  const checks = [];
  const out = { checks, keyPair };
  try {
    out.rec = await pair({ code: "042917", name: "Pixel 8", keyPair, onCheck: (n, qr) => checks.push([n, qr]), ...opts });
  } catch (e) {
    assert.ok(e instanceof PairError, String(e));
    out.why = e.why;
  }
  await settle();
  out.ws = FakeWS.all[0];
  out.toPc = out.ws ? sentToPc(out.ws) : [];
  return out;
}

test("a typed code: pair with a commitment and no proof, the nonce after pairwait, the same number as the PC's", async () => {
  const pc = scriptPc();
  const r = await run();
  assert.equal(r.why, undefined);
  assert.deepEqual(r.ws.sent[0], { t: "open", pair: sha(Buffer.from("042917")).toString("hex") });
  assert.deepEqual(r.toPc.map((m) => m.t), ["pair", "pairnonce"]);
  const [p] = r.toPc;
  assert.deepEqual(Object.keys(p).sort(), ["code", "commit", "name", "pub", "t"]);
  assert.equal(p.code, "042917");
  assert.equal(p.pub, await publicKeyText(r.keyPair));
  assert.equal(b64.decode(p.commit).length, 32);
  assert.equal(b64.decode(r.toPc[1].nonce).length, 16);
  assert.deepEqual(r.checks, [[pc.check, false]]);
  assert.match(pc.check, /^\d{3} \d{3}$/);
  assert.deepEqual(r.rec, { pc: PC, keyId: "key-1", agentPub: pc.agentPub, name: "DESKTOP-7", added: r.rec.added, mode: "trackpad" });
  assert.equal(r.ws.readyState, 3, "the pairing socket is closed once done");
  // Another attempt commits to another nonce.
  scriptPc();
  const again = await run();
  assert.notEqual(again.toPc[0].commit, p.commit);
});

test("a QR code: pair carries the phone's proof, the PC's proof is checked, no dialog", async () => {
  const pc = scriptPc({ secret: SECRET });
  const r = await run({ secret: SECRET });
  assert.equal(r.why, undefined);
  const [p] = r.toPc;
  assert.equal(p.proof, hmac(SECRET, "pair|" + p.pub + "|" + p.name + "|" + p.commit));
  assert.deepEqual(r.checks, [[pc.check, true]]);
  assert.equal(r.rec.agentPub, pc.agentPub);
});

test("the phone refuses, sending no nonce and storing nothing, every answer it cannot trust", async () => {
  const other = agentKeys();
  const cases = [
    ["QR: pairwait without proof", { secret: SECRET }, { pair: (w) => ({ ...w, proof: undefined }) }, "proof"],
    ["QR: pairwait proved with another secret", { secret: SECRET }, { pair: (w) => ({ ...w, proof: hmac(new Uint8Array(16), "pairwait|" + w.agentPub + "|" + w.nonce) }) }, "proof"],
    ["paired straight away, no pairwait", {}, { pair: () => ({ t: "paired", pc: PC, keyId: "k", agentPub: other, name: "X" }) }, "bad"],
    ["pairwait with a broken key", {}, { pair: (w) => ({ ...w, agentPub: "AAAA" }) }, "bad"],
    ["the PC refuses the code", {}, { pair: () => ({ t: "pairfail", why: "wrong" }) }, "wrong"],
    ["another attempt waits on the code", {}, { pair: () => ({ t: "pairfail", why: "busy" }) }, "inuse"],
    ["an unknown refusal", {}, { pair: () => ({ t: "pairfail", why: "???" }) }, "bad"],
    ["a refusal named like an object's own member", {}, { pair: () => ({ t: "pairfail", why: "constructor" }) }, "bad"],
    ["a refusal that is not text", {}, { pair: () => ({ t: "pairfail", why: ["denied"] }) }, "bad"],
  ];
  for (const [what, opts, act, why] of cases) {
    scriptPc({ secret: opts.secret, act });
    const r = await run(opts);
    assert.equal(r.why, why, what);
    assert.equal(r.rec, undefined, what);
    assert.deepEqual(r.toPc.map((m) => m.t), ["pair"], what);
    assert.deepEqual(r.checks, [], what);
    assert.equal(r.ws.readyState, 3, what);
  }
});

test("after the nonce: refused, a key other than the one numbered, a known PC with another key", async () => {
  const other = agentKeys();
  const held = [{ pc: PC, keyId: "old", agentPub: other, name: "DESKTOP-7", added: 1, mode: "touch" }];
  const cases = [
    ["refused on the PC", {}, { nonce: () => ({ t: "pairfail", why: "denied" }) }, "denied"],
    ["the commitment did not match there", {}, { nonce: () => ({ t: "pairfail", why: "bad" }) }, "bad"],
    ["paired with a key other than pairwait's", {}, { nonce: (d) => ({ ...d, agentPub: other }) }, "bad"],
    ["a second pairwait", {}, { nonce: (d, pc) => ({ t: "pairwait", agentPub: pc.agentPub, nonce: pc.na }) }, "bad"],
    ["a pc this phone holds with another key", { held }, {}, "otherkey"],
  ];
  for (const [what, opts, act, why] of cases) {
    scriptPc({ act });
    const r = await run(opts);
    assert.equal(r.why, why, what);
    assert.equal(r.rec, undefined, what);
    assert.equal(r.checks.length, 1, what);
  }
  // The same PC with the key it has: paired again.
  const pc = scriptPc();
  const r = await run({ held: [{ ...held[0], agentPub: pc.agentPub }] });
  assert.equal(r.rec.keyId, "key-1");
});

test("waiting for the PC's user: cancel closes the link, and the wait ends (shortened here)", async () => {
  scriptPc({ act: { nonce: () => null } }); // the PC's user does not answer
  const ctl = new AbortController();
  const p = run({ signal: ctl.signal, onCheck: () => setTimeout(() => ctl.abort(), 5) });
  const r = await p;
  assert.equal(r.why, "cancel");
  assert.equal(r.ws.readyState, 3);
  assert.deepEqual(r.toPc.map((m) => m.t), ["pair", "pairnonce"]);

  scriptPc({ act: { nonce: () => null } });
  const late = await run({ timing: { reply: 1000, decision: 60 } });
  assert.equal(late.why, "timeout");
  assert.equal(late.checks.length, 1);
  // The first answer has its own, shorter, limit.
  scriptPc({ act: { pair: () => null } });
  const silent = await run({ timing: { reply: 40, decision: 60000 } });
  assert.equal(silent.why, "timeout");
  assert.deepEqual(silent.checks, []);
  // Cancelled before anything went out: nothing is opened.
  const before = new AbortController();
  before.abort();
  scriptPc();
  const none = await run({ signal: before.signal });
  assert.equal(none.why, "cancel");
  assert.equal(none.ws, undefined);
});
