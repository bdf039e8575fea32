// Builders of the messages the phone sends: input-channel messages to the PC, and the
// envelopes of the hub's phone protocol. Each returns plain objects; callers stringify.

export const TEXT_LIMIT = 2000; // bytes of UTF-8 per "text" message
export const WHEEL_LIMIT = 10; // notches per "wheel" message

const round = (v) => Math.round(v * 1e5) / 1e5;
const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

export function move(x, y) {
  return { t: "move", x: round(clamp01(Number(x) || 0)), y: round(clamp01(Number(y) || 0)) };
}

const BUTTONS = new Set(["left", "right", "middle"]);
const button = (b) => (BUTTONS.has(b) ? b : "left");

export const click = (b = "left") => ({ t: "click", b: button(b) });
export const down = (b = "left") => ({ t: "down", b: button(b) });
export const up = (b = "left") => ({ t: "up", b: button(b) });
export const key = (k) => ({ t: "key", k });
export const combo = (keys) => ({ t: "combo", keys: keys.slice(0, 5) });
export const quality = (q) => ({ t: "quality", q: q === "hd" ? "hd" : "saver" });

// Whole wheel notches as messages of at most WHEEL_LIMIT each, same sign; 0 gives none.
export function wheel(notches) {
  const out = [];
  let n = Math.trunc(Number(notches) || 0);
  while (n !== 0) {
    const step = Math.max(-WHEEL_LIMIT, Math.min(WHEEL_LIMIT, n));
    out.push({ t: "wheel", dy: step });
    n -= step;
  }
  return out;
}

const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
// The text with each lone surrogate (half of a broken pair) as U+FFFD: what UTF-8 can carry.
export const wellFormed = (text) => String(text).replace(LONE_SURROGATE, "\ufffd");
const utf8Length = (cp) => (cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4);

// Splits text into pieces of at most `limit` UTF-8 bytes, never inside a character.
export function splitUtf8(text, limit = TEXT_LIMIT) {
  const pieces = [];
  let cur = "";
  let bytes = 0;
  for (const ch of text) {
    const n = utf8Length(ch.codePointAt(0));
    if (bytes + n > limit && cur) {
      pieces.push(cur);
      cur = "";
      bytes = 0;
    }
    cur += ch;
    bytes += n;
  }
  if (cur) pieces.push(cur);
  return pieces;
}

// Typed text as input messages: line breaks (LF, CR or CR LF) become the Return key, the
// rest "text" messages of at most TEXT_LIMIT bytes each.
// A lone surrogate (half of a broken pair) is sent as U+FFFD.
export function typed(text) {
  const out = [];
  const whole = wellFormed(text);
  const lines = whole.split(/\r\n|\r|\n/);
  lines.forEach((line, i) => {
    if (i > 0) out.push(key("RETURN"));
    for (const piece of splitUtf8(line)) out.push({ t: "text", s: piece });
  });
  return out;
}

// The hub's phone protocol.
export const hub = {
  openPc: (pc) => ({ t: "open", pc }),
  openPair: (hash) => ({ t: "open", pair: hash }),
  status: (pcs) => ({ t: "status", pcs: pcs.slice(0, 16) }),
  ping: () => ({ t: "ping" }),
  to: (m) => ({ t: "to", m }),
};

export const toPc = {
  // proof only from a QR code's secret.
  pair: (code, pub, name, commit, proof = null) => ({ t: "pair", code, pub, name, commit, ...(proof ? { proof } : {}) }),
  pairnonce: (nonce) => ({ t: "pairnonce", nonce }),
  hello: (keyId) => ({ t: "hello", keyId }),
  answer: (sdp, sig) => ({ t: "answer", sdp, sig }),
};
