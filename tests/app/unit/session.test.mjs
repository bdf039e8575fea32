// A session against a scripted hub and PC (a stand-in WebSocket and peer connection):
// what the phone sends, in which order, and above all that an offer the paired PC did not
// sign is never answered.
import assert from "node:assert/strict";
import nodeCrypto from "node:crypto";
import { test } from "node:test";
import * as b64 from "../../../web/app/js/b64.js";
import { newKeyPair, publicKeyText } from "../../../web/app/js/crypto.js";
import { fingerprint } from "../../../web/app/js/fingerprint.js";
import { HubError, HubLink, onlineOf } from "../../../web/app/js/hub.js";
import { RECONNECTS, Session, iceServersOf, summarizeStats } from "../../../web/app/js/session.js";

globalThis.location = { protocol: "https:", host: "hub.test" };

// ---- the scripted hub: every socket the app opens, and what it sent
class FakeWS {
  static all = [];
  static script = () => {}; // (ws, obj) called for every message the app sends
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    FakeWS.all.push(this);
    setTimeout(() => {
      if (FakeWS.refuse) return this._close(1006);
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
    this._close(1000);
  }
  _close(code) {
    if (this.readyState === 3) return;
    this.readyState = 3;
    setTimeout(() => this.onclose && this.onclose({ code }), 0);
  }
}
globalThis.WebSocket = FakeWS;

// ---- the peer connection: answers with a fixed SDP, opens "input" when told
const ANSWER_SDP = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=fingerprint:SHA-256 0a:0b:0c\r\n";
class FakePC {
  static all = [];
  constructor(config) {
    this.config = config;
    this.connectionState = "new";
    this.iceGatheringState = "new";
    this.closed = false;
    FakePC.all.push(this);
  }
  async setRemoteDescription(d) {
    this.remote = d;
  }
  getReceivers() {
    return [];
  }
  async createAnswer() {
    return { type: "answer", sdp: ANSWER_SDP };
  }
  async setLocalDescription(d) {
    this.localDescription = d;
    this.iceGatheringState = "complete";
  }
  addEventListener() {}
  openChannel() {
    const ch = { label: "input", readyState: "open", sent: [], send(t) { this.sent.push(JSON.parse(t)); } };
    this.channel = ch;
    this.ondatachannel({ channel: ch });
    return ch;
  }
  drop() {
    this.connectionState = "failed";
    this.onconnectionstatechange();
  }
  close() {
    this.closed = true;
    this.connectionState = "closed";
  }
}
globalThis.RTCPeerConnection = FakePC;

// ---- the PC's key and offers
function agentKeys() {
  const { privateKey, publicKey } = nodeCrypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
  const jwk = publicKey.export({ format: "jwk" });
  const raw = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]);
  return {
    pub: raw.toString("base64"),
    sign: (text) => nodeCrypto.sign("sha256", Buffer.from(text), { key: privateKey, dsaEncoding: "ieee-p1363" }).toString("base64"),
  };
}
const OFFER_SDP = "v=0\r\no=- 2 2 IN IP4 198.18.0.1\r\na=fingerprint:sha-256 AA:BB:CC\r\n";
let nonceNo = 0;
function offer(agent, { sdp = OFFER_SDP, signSdp = sdp, ice = [{ urls: ["stun:198.18.0.1:3478"] }] } = {}) {
  const nonce = "nonce" + String(++nonceNo).padStart(19, "0");
  return { t: "offer", sdp, nonce, sig: agent.sign(nonce + "|" + fingerprint(signSdp)), ice, name: "PC", sub: "Windows · Tovi Remote" };
}

const FAST = { gather: 50, offer: 300, connect: 300, helloGap: 0, backoff: [20, 40] };
const until = async (what, fn, ms = 2000) => {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error("timed out: " + what);
    await new Promise((r) => setTimeout(r, 5));
  }
};
const appSent = () => FakeWS.all.flatMap((ws) => ws.sent);
const toPc = (t) => appSent().filter((m) => m.t === "to" && m.m.t === t).map((m) => m.m);

async function setup(script, extra = {}) {
  FakeWS.all = [];
  FakePC.all = [];
  FakeWS.refuse = false;
  FakeWS.script = script;
  const agent = agentKeys();
  const keyPair = await newKeyPair();
  const states = [];
  const s = new Session({ pc: { pc: "PC1", keyId: "KEY1", agentPub: agent.pub, name: "Desk" }, keyPair, timing: FAST, onState: (st) => states.push(st), ...extra });
  return { agent, keyPair, states, s };
}

// A hub that binds every "open" for PC1 and hands "to" messages to `pc`.
const hubFor = (pc) => (ws, m) => {
  if (m.t === "open") ws.push(m.pc === "PC1" ? { t: "ready" } : { t: "err", why: "offline" });
  if (m.t === "to") pc(ws, m.m);
};

test("a signed offer is answered with this phone's signature over the answer's fingerprint", async () => {
  let sent;
  const { agent, keyPair, states, s } = await setup(hubFor((ws, m) => m.t === "hello" && ws.push({ t: "from", m: (sent = offer(agent)) })), { relayOnly: true });
  const done = s.start();
  await until("answer", () => toPc("answer").length === 1);
  const ans = toPc("answer")[0];
  assert.deepEqual(Object.keys(ans).sort(), ["sdp", "sig", "t"]);
  assert.equal(ans.sdp, ANSWER_SDP);
  // Verified with node's own ECDSA: nonce | normalised fingerprint of the answer.
  const raw = b64.decode(await publicKeyText(keyPair));
  const pub = nodeCrypto.createPublicKey({ key: { kty: "EC", crv: "P-256", x: Buffer.from(raw.slice(1, 33)).toString("base64url"), y: Buffer.from(raw.slice(33)).toString("base64url") }, format: "jwk" });
  assert.ok(nodeCrypto.verify("sha256", Buffer.from(sent.nonce + "|sha-256 0A:0B:0C"), { key: pub, dsaEncoding: "ieee-p1363" }, Buffer.from(b64.decode(ans.sig))));
  // The offer's own ICE list, relay only as asked; the first message bound the socket to the PC.
  const pc = FakePC.all[0];
  assert.deepEqual(pc.config.iceServers, [{ urls: ["stun:198.18.0.1:3478"] }]);
  assert.equal(pc.config.iceTransportPolicy, "relay");
  assert.deepEqual(FakeWS.all[0].sent[0], { t: "open", pc: "PC1" });
  assert.deepEqual(toPc("hello"), [{ t: "hello", keyId: "KEY1" }]);
  assert.equal(FakeWS.all[0].url, "wss://hub.test/ws/phone");
  pc.openChannel();
  await until("connected", () => s.state === "connected");
  assert.deepEqual(states, ["hub", "waiting", "connecting", "connected"]);
  assert.equal(s.send({ t: "click", b: "left" }), true);
  assert.deepEqual(pc.channel.sent, [{ t: "click", b: "left" }]);
  s.stop();
  assert.equal(await done, "closed");
  assert.ok(pc.closed);
});

test("an offer the paired PC did not sign is never answered", async () => {
  const forgers = {
    "signed by another key": (agent) => offer(agentKeys()),
    "fingerprint swapped after signing": (agent) => offer(agent, { signSdp: OFFER_SDP, sdp: OFFER_SDP.replace("AA:BB:CC", "AA:BB:CD") }),
    "a second certificate added": (agent) => offer(agent, { signSdp: OFFER_SDP, sdp: OFFER_SDP + "a=fingerprint:sha-256 66:66:66\r\n" }),
    "nonce replaced": (agent) => ({ ...offer(agent), nonce: "x".repeat(24) }),
    "signature missing": (agent) => ({ ...offer(agent), sig: undefined }),
  };
  for (const [what, forge] of Object.entries(forgers)) {
    const { agent, states, s } = await setup(hubFor((ws, m) => m.t === "hello" && ws.push({ t: "from", m: forge(agent) })));
    assert.equal(await s.start(), "security", what);
    assert.equal(states.at(-1), "security", what);
    assert.deepEqual(toPc("answer"), [], what);
    assert.equal(FakePC.all.length, 0, what + ": no peer connection was even made");
    assert.ok(FakeWS.all.every((ws) => ws.readyState === 3), what + ": the hub link is closed");
  }
});

test("denied: the PC no longer knows this phone", async () => {
  const { states, s } = await setup(hubFor((ws, m) => m.t === "hello" && ws.push({ t: "from", m: { t: "denied" } })));
  assert.equal(await s.start(), "denied");
  assert.deepEqual(states, ["hub", "waiting", "denied"]);
  assert.deepEqual(toPc("answer"), []);
});

test("PC offline: retried with growing pauses until it is online", async () => {
  let online = false;
  const { agent, states, s } = await setup((ws, m) => {
    if (m.t === "open") {
      if (!online) {
        ws.push({ t: "err", why: "offline" });
        ws._close(4404);
      } else ws.push({ t: "ready" });
    }
    if (m.t === "to" && m.m.t === "hello") ws.push({ t: "from", m: offer(agent) });
  });
  const t0 = Date.now();
  s.start();
  await until("three offline answers", () => FakeWS.all.length >= 3);
  assert.ok(Date.now() - t0 >= 20 + 40, "backs off");
  online = true;
  await until("answer", () => toPc("answer").length === 1);
  assert.deepEqual(states.filter((x) => x !== "hub").slice(0, 2), ["offline", "offline"]);
  s.stop();
});

test("retries wait while the page is hidden, and resume when it is shown", async () => {
  let opens = 0;
  const { s } = await setup((ws, m) => {
    if (m.t === "open") {
      opens++;
      ws.push({ t: "err", why: "offline" });
      ws._close(4404);
    }
  });
  s.start();
  await until("first try", () => opens === 1);
  s.setVisible(false);
  await new Promise((r) => setTimeout(r, 200)); // several back-off periods
  assert.equal(opens, 1);
  s.setVisible(true);
  await until("retry on showing", () => opens === 2);
  s.stop();
});

test("a dropped connection says hello again, at most three times in a row", async () => {
  const { agent, states, s } = await setup(hubFor((ws, m) => m.t === "hello" && ws.push({ t: "from", m: offer(agent) })));
  const done = s.start();
  await until("first answer", () => FakePC.all.length === 1 && toPc("answer").length === 1);
  FakePC.all[0].openChannel();
  await until("live", () => s.state === "connected");
  FakePC.all[0].drop();
  // Each new attempt fails before going live: three tries, then the session gives up.
  assert.equal(RECONNECTS, 3);
  for (let i = 1; i <= RECONNECTS; i++) {
    await until("attempt " + i, () => FakePC.all.length === i + 1 && toPc("answer").length === i + 1);
    FakePC.all[i].drop();
  }
  assert.equal(await done, "failed");
  assert.equal(toPc("hello").length, 1 + RECONNECTS);
  assert.deepEqual(states.filter((x) => x === "reconnecting").length, RECONNECTS);
  assert.ok(FakePC.all.every((p) => p.closed));
});

test("reconnect(): a live connection the app gives up says hello again at once", async () => {
  const details = [];
  const { agent, s } = await setup(hubFor((ws, m) => m.t === "hello" && ws.push({ t: "from", m: offer(agent) })), {
    onState: (st, d) => details.push([st, d]),
  });
  assert.equal(s.reconnect("stalled"), false, "nothing to give up before it is live");
  const done = s.start();
  await until("first answer", () => toPc("answer").length === 1);
  FakePC.all[0].openChannel();
  await until("live", () => s.state === "connected");
  // One that carried its picture: the retries start afresh after it, as after a drop.
  for (let round = 1; round <= RECONNECTS + 1; round++) {
    assert.equal(s.reconnect("stalled"), true);
    await until("hello " + (round + 1), () => toPc("answer").length === round + 1);
    assert.ok(FakePC.all[round - 1].closed, "the old connection is closed");
    FakePC.all[round].openChannel();
    await until("live again", () => s.state === "connected");
  }
  assert.deepEqual(
    details.filter(([st]) => st === "reconnecting").map(([, d]) => d),
    Array.from({ length: RECONNECTS + 1 }, () => ({ attempt: 1, of: RECONNECTS, why: "stalled" })),
  );
  // Ones that showed nothing count as failed tries: RECONNECTS tries after the last that
  // did (its own included), then the session gives up.
  for (let i = 0; i < RECONNECTS; i++) {
    const n = FakePC.all.length;
    assert.equal(s.reconnect("stalled", false), true);
    if (i === RECONNECTS - 1) break;
    await until("another try", () => FakePC.all.length === n + 1 && toPc("answer").length === n + 1);
    FakePC.all[n].openChannel();
    await until("live again", () => s.state === "connected");
  }
  assert.equal(await done, "failed");
  assert.equal(toPc("hello").length, 1 + (RECONNECTS + 1) + (RECONNECTS - 1));
});

test("the PC's messages on the channel: JSON objects with a string t, nothing else", async () => {
  const got = [];
  const { agent, s } = await setup(hubFor((ws, m) => m.t === "hello" && ws.push({ t: "from", m: offer(agent) })), { onMessage: (m) => got.push(m) });
  const done = s.start();
  await until("answer", () => toPc("answer").length === 1);
  const ch = FakePC.all[0].openChannel();
  await until("live", () => s.state === "connected");
  const inputs = [
    ['{"t":"pointer","x":0.25,"y":0.5}', { t: "pointer", x: 0.25, y: 0.5 }],
    ['{"t":"later","list":[1,2]}', { t: "later", list: [1, 2] }],
    ["not json", null],
    ['["t","pointer"]', null],
    ['{"x":1,"y":1}', null],
    ['{"t":7}', null],
    ["null", null],
    ['"pointer"', null],
    [new Uint8Array([123, 125]).buffer, null],
    ['{"t":"big","s":"' + "x".repeat(20000) + '"}', null],
  ];
  for (const [data, want] of inputs) {
    got.length = 0;
    ch.onmessage({ data });
    assert.deepEqual(got, want ? [want] : [], String(data).slice(0, 40));
  }
  s.stop();
  await done;
  got.length = 0;
  ch.onmessage({ data: '{"t":"pointer","x":0,"y":0}' });
  assert.deepEqual(got, [], "nothing from a connection that is gone");
});

test("ICE servers from the offer: only well-formed STUN and TURN entries", () => {
  const list = [
    { urls: ["stun:a.example:3478"] },
    { urls: "turn:b.example:3478?transport=udp", username: "1:x", credential: "c/+=" },
    { urls: ["http://evil.example", "turns:c.example:5349"], username: 5 },
    { urls: [] },
    "stun:d.example",
    null,
    { urls: ["javascript:alert(1)"] },
  ];
  assert.deepEqual(iceServersOf(list), [
    { urls: ["stun:a.example:3478"] },
    { urls: ["turn:b.example:3478?transport=udp"], username: "1:x", credential: "c/+=" },
    { urls: ["turns:c.example:5349"] },
  ]);
  assert.deepEqual(iceServersOf(null), []);
  assert.deepEqual(iceServersOf("x"), []);
});

test("stats: round trip, frame rate and path from a getStats report", () => {
  const report = [
    { id: "T", type: "transport", selectedCandidatePairId: "CP2" },
    { id: "CP1", type: "candidate-pair", nominated: true, state: "succeeded", localCandidateId: "L1", remoteCandidateId: "R1", currentRoundTripTime: 0.5 },
    { id: "CP2", type: "candidate-pair", nominated: true, state: "succeeded", localCandidateId: "L2", remoteCandidateId: "R1", currentRoundTripTime: 0.0234 },
    { id: "L1", type: "local-candidate", candidateType: "host" },
    { id: "L2", type: "local-candidate", candidateType: "relay" },
    { id: "R1", type: "remote-candidate", candidateType: "host" },
    { id: "V", type: "inbound-rtp", kind: "video", framesPerSecond: 59.6, frameWidth: 1920, frameHeight: 1080 },
  ];
  assert.deepEqual(summarizeStats(report), { rttMs: 23, fps: 60, path: "Relayed", width: 1920, height: 1080 });
  const direct = report.filter((r) => r.id !== "T");
  assert.equal(summarizeStats(direct).path, "Direct");
  assert.equal(summarizeStats(direct).rttMs, 500);
  assert.deepEqual(summarizeStats([]), { rttMs: null, fps: null, path: null, width: undefined, height: undefined });
});

test("status: which PCs are online; an err from the hub becomes its reason", async () => {
  FakeWS.all = [];
  FakeWS.script = (ws, m) => m.t === "status" && ws.push({ t: "status", online: ["B", 7] });
  assert.deepEqual(await onlineOf(["A", "B"]), ["B"]);
  assert.deepEqual(FakeWS.all[0].sent, [{ t: "status", pcs: ["A", "B"] }]);
  assert.equal(FakeWS.all[0].readyState, 3);
  FakeWS.script = (ws, m) => m.t === "status" && ws.push({ t: "err", why: "rate" });
  await assert.rejects(onlineOf(["A"]), (e) => e instanceof HubError && e.why === "rate");
  assert.deepEqual(await onlineOf([]), []);
});

test("a hub link ignores what is not a message and keeps unclaimed ones for later", async () => {
  FakeWS.all = [];
  FakeWS.script = () => {};
  const link = new HubLink("wss://hub.test/ws/phone");
  await link.opened;
  const ws = FakeWS.all[0];
  for (const junk of ["not json", "[]", "null", '{"t":5}', '{"t":"pong"}']) ws.onmessage({ data: junk });
  ws.push({ t: "from", m: { t: "offer" } });
  assert.deepEqual(await link.fromPc(100), { t: "offer" });
  await assert.rejects(link.next(() => true, 30), (e) => e.why === "timeout");
  ws.push({ t: "err", why: "gone" });
  ws._close(4410);
  await assert.rejects(link.next((m) => m.t === "ready", 500), (e) => e.why === "gone");
  await assert.rejects(link.next(() => true, 500), (e) => e.why === "gone");
});
