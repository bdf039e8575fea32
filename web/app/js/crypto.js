// The phone's P-256 key and the signatures of a session. WebCrypto's ECDSA signature is the
// 64-byte r||s and its raw public key the 65-byte uncompressed point: exactly the forms the
// PC sends and expects, so nothing is converted.
import * as b64 from "./b64.js";
import { fingerprintsAgree, signedText } from "./fingerprint.js";

const ALG = { name: "ECDSA", namedCurve: "P-256" };
const SIG = { name: "ECDSA", hash: "SHA-256" };
const subtle = () => globalThis.crypto && globalThis.crypto.subtle;

// A new key pair whose private half can never leave the browser.
export function newKeyPair() {
  return subtle().generateKey(ALG, false, ["sign", "verify"]);
}

export async function publicKeyText(pair) {
  return b64.encode(new Uint8Array(await subtle().exportKey("raw", pair.publicKey)));
}

// The PC's public key from its text form, or null when it is not a P-256 point.
export async function importPublicKey(text) {
  const raw = b64.decode(text);
  if (!raw || raw.length !== 65 || raw[0] !== 4) return null;
  try {
    return await subtle().importKey("raw", raw, ALG, false, ["verify"]);
  } catch {
    return null;
  }
}

export async function signText(privateKey, text) {
  const sig = await subtle().sign(SIG, privateKey, new TextEncoder().encode(text));
  return b64.encode(new Uint8Array(sig));
}

// True only when sigText is a valid signature of text by the key in pubText. Never throws:
// every malformed input is a failed check.
export async function verifyText(pubText, text, sigText) {
  try {
    const key = await importPublicKey(pubText);
    const sig = b64.decode(sigText);
    if (!key || !sig || sig.length !== 64) return false;
    return await subtle().verify(SIG, key, sig, new TextEncoder().encode(text));
  } catch {
    return false;
  }
}

// Checks an "offer" against the PC's key stored at pairing: the signature must cover this
// offer's nonce and the fingerprint of this offer's own SDP, and the SDP may name no other
// certificate.
export function verifyOffer(agentPub, offer) {
  if (!offer || typeof offer.sdp !== "string" || typeof offer.nonce !== "string" || typeof offer.sig !== "string") {
    return Promise.resolve(false);
  }
  if (!fingerprintsAgree(offer.sdp)) return Promise.resolve(false);
  return verifyText(agentPub, signedText(offer.nonce, offer.sdp), offer.sig);
}

export function signAnswer(privateKey, nonce, answerSdp) {
  return signText(privateKey, signedText(nonce, answerSdp));
}

export function randomBytes(n) {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
}

export async function sha256(bytes) {
  return new Uint8Array(await subtle().digest("SHA-256", bytes));
}

const HMAC = { name: "HMAC", hash: "SHA-256" };
const hmacKey = (secret, use) => subtle().importKey("raw", secret, HMAC, false, [use]);

// HMAC-SHA256 of the UTF-8 of text, keyed with the raw bytes of secret.
export async function hmacSign(secret, text) {
  return new Uint8Array(await subtle().sign(HMAC, await hmacKey(secret, "sign"), new TextEncoder().encode(text)));
}

// True only when mac is the HMAC-SHA256 of text under secret (WebCrypto compares in constant
// time). Never throws.
export async function hmacVerify(secret, text, mac) {
  try {
    if (!(mac instanceof Uint8Array) || mac.length !== 32) return false;
    return await subtle().verify(HMAC, await hmacKey(secret, "verify"), mac, new TextEncoder().encode(text));
  } catch {
    return false;
  }
}

export async function sha256Hex(text) {
  const d = new Uint8Array(await subtle().digest("SHA-256", new TextEncoder().encode(text)));
  return Array.from(d, (b) => b.toString(16).padStart(2, "0")).join("");
}
