// Pairing: the six digits reach the hub only as their SHA-256 (to find the PC showing
// them); the code itself, this phone's public key and its name go to that PC, which
// answers with its identity and its own public key.
import { importPublicKey, publicKeyText, sha256Hex } from "./crypto.js";
import { HubError, openLink } from "./hub.js";
import * as msg from "./messages.js";

export class PairError extends Error {
  constructor(why) {
    super("pairing: " + why);
    this.why = why;
  }
}

export const isCode = (code) => /^[0-9]{6}$/.test(code);

// The code in an address fragment such as "#pair=123456", or null.
export function codeFromFragment(hash) {
  const m = /^#?(?:.*&)?pair=([0-9]{6})(?:&.*)?$/.exec(hash || "");
  return m ? m[1] : null;
}

// A "paired" answer as a PC record to store, or null when something in it is unusable.
export async function recordOf(m, now = Date.now()) {
  if (!m || m.t !== "paired") return null;
  const { pc, keyId, agentPub, name } = m;
  if (typeof pc !== "string" || !/^[A-Za-z0-9_-]{1,64}$/.test(pc)) return null;
  if (typeof keyId !== "string" || !/^[A-Za-z0-9_-]{1,64}$/.test(keyId)) return null;
  if (!(await importPublicKey(agentPub))) return null;
  const shown = typeof name === "string" && name.trim() ? name.trim().slice(0, 64) : "PC";
  return { pc, keyId, agentPub, name: shown, added: now, mode: "trackpad" };
}

// Pairs with the PC showing `code`. Resolves with the record to store; rejects with a
// PairError whose why is the PC's ("wrong", "bad") or the hub's reason.
export async function pair(code, phoneName, keyPair) {
  if (!isCode(code)) throw new PairError("wrong");
  let link;
  try {
    link = await openLink(msg.hub.openPair(await sha256Hex(code)));
  } catch (e) {
    throw new PairError(e instanceof HubError ? e.why : "unreachable");
  }
  try {
    const pub = await publicKeyText(keyPair);
    link.send(msg.hub.to(msg.toPc.pair(code, pub, phoneName || "Phone")));
    const m = await link.next((x) => x.t === "from" && x.m && (x.m.t === "paired" || x.m.t === "pairfail"), 15000);
    const reply = m.m;
    if (reply.t === "pairfail") throw new PairError(reply.why === "bad" ? "bad" : "wrong");
    const rec = await recordOf(reply);
    if (!rec) throw new PairError("bad");
    return rec;
  } catch (e) {
    if (e instanceof PairError) throw e;
    throw new PairError(e instanceof HubError ? e.why : "unreachable");
  } finally {
    link.close();
  }
}
