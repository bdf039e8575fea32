// Pairing. The six digits reach the hub only as their SHA-256 (to find the PC showing them);
// the code itself, this phone's public key, its name and a commitment to a nonce go to that
// PC. The PC answers "pairwait" with its public key and its own nonce; the phone then reveals
// its nonce, and both screens show a check number made from both keys and both nonces, which
// nobody in between can steer because the phone's nonce was fixed before it saw the PC's.
// Typed codes: the PC's user allows the phone after comparing the numbers. QR codes carry a
// secret the hub never sees (it stays in the address fragment): each side proves it holds
// it, and the PC completes without asking.
import * as b64 from "./b64.js";
import { hmacSign, hmacVerify, importPublicKey, publicKeyText, randomBytes, sha256, sha256Hex } from "./crypto.js";
import { HubError, openLink } from "./hub.js";
import * as msg from "./messages.js";

export class PairError extends Error {
  constructor(why) {
    super("pairing: " + why);
    // The PC's answers: "wrong", "bad", "denied", "inuse" (another attempt waits on the code);
    // this phone's refusals: "proof" (no valid QR proof), "otherkey" (a stored PC, another
    // key); "cancel"; or the hub's reason ("nocode", "rate", "timeout", ...).
    this.why = why;
  }
}

export const isCode = (code) => /^[0-9]{6}$/.test(code);

export const SECRET_BYTES = 16;
export const NONCE_BYTES = 16;

// The URL-safe base64 (no padding) of a QR secret as bytes, or null unless it is exactly the
// 22 characters that 16 bytes encode to.
export function secretOf(text) {
  if (typeof text !== "string" || !/^[A-Za-z0-9_-]{22}$/.test(text)) return null;
  const bytes = b64.decode(text.replace(/-/g, "+").replace(/_/g, "/") + "==");
  if (!bytes || bytes.length !== SECRET_BYTES) return null;
  // One spelling per secret: the last character's unused bits are zero.
  if (b64.encode(bytes).slice(0, 22) !== text.replace(/-/g, "+").replace(/_/g, "/")) return null;
  return bytes;
}

// The pairing link in an address fragment: "#pair=123456" (a typed-code pairing) or
// "#pair=123456.<secret>" (from the PC's QR code). {code, secret: Uint8Array | null}, or
// null when the fragment holds no well-formed pairing link.
export function pairLinkOf(hash) {
  const m = /^#?(?:.*&)?pair=([0-9]{6})(?:\.([^&]*))?(?:&.*)?$/.exec(typeof hash === "string" ? hash : "");
  if (!m) return null;
  if (m[2] === undefined) return { code: m[1], secret: null };
  const secret = secretOf(m[2]);
  return secret ? { code: m[1], secret } : null;
}

const enc = new TextEncoder();

// The number both screens show: the first 4 bytes of SHA-256("tovi-pair-check" || the PC's
// key || the phone's key || the PC's nonce || the phone's nonce), big-endian, modulo a
// million, as "012 345". The arguments are the standard base64 texts as exchanged; null when
// one does not decode to the size it must have.
export async function checkNumber(agentPub, phonePub, agentNonce, phoneNonce) {
  const parts = [enc.encode("tovi-pair-check")];
  for (const [text, size] of [[agentPub, 65], [phonePub, 65], [agentNonce, NONCE_BYTES], [phoneNonce, NONCE_BYTES]]) {
    const raw = b64.decode(text);
    if (!raw || raw.length !== size) return null;
    parts.push(raw);
  }
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  const d = await sha256(all);
  const n = (((d[0] << 24) >>> 0) + (d[1] << 16) + (d[2] << 8) + d[3]) % 1000000;
  const s = String(n).padStart(6, "0");
  return s.slice(0, 3) + " " + s.slice(3);
}

// What the phone proves with the QR secret: it made this "pair" (its key, name and commitment
// as sent).
export const pairProofText = (pub, name, commit) => "pair|" + pub + "|" + name + "|" + commit;
// What the PC proves: it made this "pairwait".
export const waitProofText = (agentPub, nonce) => "pairwait|" + agentPub + "|" + nonce;

export async function pairProof(secret, pub, name, commit) {
  return b64.encode(await hmacSign(secret, pairProofText(pub, name, commit)));
}

// A "pairwait" as {agentPub, nonce}, or {why}: "bad" when a member is unusable, "proof" when
// the phone holds a QR secret and the message carries no valid proof of it.
export async function readPairwait(m, secret = null) {
  if (!m || m.t !== "pairwait" || typeof m.agentPub !== "string" || typeof m.nonce !== "string") return { why: "bad" };
  const na = b64.decode(m.nonce);
  if (!na || na.length !== NONCE_BYTES || !(await importPublicKey(m.agentPub))) return { why: "bad" };
  if (secret) {
    const mac = typeof m.proof === "string" ? b64.decode(m.proof) : null;
    if (!(await hmacVerify(secret, waitProofText(m.agentPub, m.nonce), mac))) return { why: "proof" };
  }
  return { agentPub: m.agentPub, nonce: m.nonce };
}

const sameBytes = (a, b) => !!a && !!b && a.length === b.length && a.every((v, i) => v === b[i]);

// A "paired" answer as a PC record to store: {rec}, or {why}: "bad" when something in it is
// unusable, "otherkey" when it names a PC this phone holds (in `held`) with another key.
export async function recordOf(m, held = [], now = Date.now()) {
  if (!m || m.t !== "paired") return { why: "bad" };
  const { pc, keyId, agentPub, name } = m;
  if (typeof pc !== "string" || !/^[A-Za-z0-9_-]{1,64}$/.test(pc)) return { why: "bad" };
  if (typeof keyId !== "string" || !/^[A-Za-z0-9_-]{1,64}$/.test(keyId)) return { why: "bad" };
  if (!(await importPublicKey(agentPub))) return { why: "bad" };
  const known = held.find((p) => p.pc === pc);
  if (known && !sameBytes(b64.decode(known.agentPub), b64.decode(agentPub))) return { why: "otherkey" };
  const shown = typeof name === "string" && name.trim() ? name.trim().slice(0, 64) : "PC";
  return { rec: { pc, keyId, agentPub, name: shown, added: now, mode: "trackpad" } };
}

const PC_REFUSALS = { wrong: "wrong", bad: "bad", denied: "denied", busy: "inuse" };
const refusal = (why) => (typeof why === "string" && Object.hasOwn(PC_REFUSALS, why) ? PC_REFUSALS[why] : "bad");

// How long the phone waits: for the PC's first answer, and after showing the check number
// for the PC's user to decide (the PC gives up after 2 minutes and says so).
export const PAIR_TIMING = { reply: 15000, decision: 150000 };

// Pairs with the PC showing `code` (and, from a QR code, holding `secret`). `held`: the PCs
// stored now. onCheck(number, viaQr) is called once the check number is known. Resolves with
// the record to store; rejects with a PairError. Aborting `signal` cancels: the link closes,
// which the PC takes as a refusal.
export async function pair({ code, secret = null, name, keyPair, held = [], onCheck = () => {}, signal = null, timing = {} }) {
  if (!isCode(code)) throw new PairError("wrong");
  const t = { ...PAIR_TIMING, ...timing };
  if (signal && signal.aborted) throw new PairError("cancel");
  let link;
  try {
    link = await openLink(msg.hub.openPair(await sha256Hex(code)));
  } catch (e) {
    throw new PairError(e instanceof HubError ? e.why : "unreachable");
  }
  // Cancel ends the wait at once; the link's own close may take a while to come.
  let cancel;
  const cancelled = new Promise((_, reject) => {
    cancel = () => {
      link.close();
      reject(new PairError("cancel"));
    };
  });
  cancelled.catch(() => {});
  const fromPc = (ms) => Promise.race([link.fromPc(ms), cancelled]);
  if (signal) signal.addEventListener("abort", cancel);
  try {
    if (signal && signal.aborted) throw new PairError("cancel");
    const pub = await publicKeyText(keyPair);
    const phoneName = name || "Phone";
    const np = b64.encode(randomBytes(NONCE_BYTES));
    const commit = b64.encode(await sha256(b64.decode(np)));
    const proof = secret ? await pairProof(secret, pub, phoneName, commit) : null;
    link.send(msg.hub.to(msg.toPc.pair(code, pub, phoneName, commit, proof)));
    const first = await fromPc(t.reply);
    if (first.t === "pairfail") throw new PairError(refusal(first.why));
    const wait = await readPairwait(first, secret);
    if (wait.why) throw new PairError(wait.why);
    link.send(msg.hub.to(msg.toPc.pairnonce(np)));
    onCheck(await checkNumber(wait.agentPub, pub, wait.nonce, np), !!secret);
    const reply = await fromPc(t.decision);
    if (reply.t === "pairfail") throw new PairError(refusal(reply.why));
    // The key the numbers were made from is the key stored.
    if (reply.t !== "paired" || reply.agentPub !== wait.agentPub) throw new PairError("bad");
    const r = await recordOf(reply, held);
    if (!r.rec) throw new PairError(r.why);
    return r.rec;
  } catch (e) {
    if (signal && signal.aborted) throw new PairError("cancel");
    if (e instanceof PairError) throw e;
    throw new PairError(e instanceof HubError ? e.why : "unreachable");
  } finally {
    if (signal) signal.removeEventListener("abort", cancel);
    link.close();
  }
}
