import assert from "node:assert/strict";
import { test } from "node:test";
import { fingerprint, fingerprintsAgree, signedText } from "../../../web/app/js/fingerprint.js";

const FP = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
const sdp = (...lines) => ["v=0", "o=- 1 2 IN IP4 0.0.0.0", "s=-", ...lines].join("\r\n") + "\r\n";

test("fingerprint normalises the first fingerprint line", () => {
  const cases = [
    [sdp("a=fingerprint:sha-256 " + FP), "sha-256 " + FP],
    [sdp("a=fingerprint:SHA-256 " + FP.toLowerCase()), "sha-256 " + FP],
    [sdp("a=Fingerprint:Sha-256 ab:cd"), "sha-256 AB:CD"],
    [sdp("A=FINGERPRINT:sha-1 ab:cd"), "sha-1 AB:CD"],
    [sdp("a=fingerprint:sha-256 aa:bb", "a=fingerprint:sha-256 cc:dd"), "sha-256 AA:BB"],
    // Tabs and line ends end a token; only a single space separates the two.
    [sdp("a=fingerprint:sha-256 ab:cd\tjunk"), "sha-256 AB:CD"],
    [sdp("a=fingerprint:sha-256  ab:cd"), ""],
    [sdp("m=video 9 UDP/TLS/RTP/SAVPF 96"), ""],
    ["", ""],
    // Letter case is ASCII only, as the PC reads it: other letters stay as they are.
    [sdp("a=fingerprint:SHA-256 \u00e9b:c\u00df"), "sha-256 \u00e9B:C\u00df"],
    // No-break space is no white space here: it is part of the token.
    [sdp("a=fingerprint:sha-256 ab\u00a0cd"), "sha-256 AB\u00a0CD"],
  ];
  for (const [input, want] of cases) assert.equal(fingerprint(input), want, JSON.stringify(input));
});

test("signedText is nonce, bar, fingerprint", () => {
  assert.equal(signedText("n0nce", sdp("a=fingerprint:sha-256 ab:cd")), "n0nce|sha-256 AB:CD");
  assert.equal(signedText("n0nce", "no fingerprint"), "n0nce|");
});

test("fingerprintsAgree refuses an SDP naming a second certificate", () => {
  const cases = [
    [sdp("a=fingerprint:sha-256 " + FP), true],
    [sdp("m=audio", "a=fingerprint:sha-256 " + FP, "m=video", "a=fingerprint:SHA-256 " + FP.toLowerCase()), true],
    [sdp("a=fingerprint:sha-256 " + FP, "m=video", "a=fingerprint:sha-256 " + FP.replace("AB", "00")), false],
    [sdp("a=fingerprint:sha-256 " + FP, "a=fingerprint:sha-1 " + FP), false],
    [sdp("m=video"), true],
  ];
  for (const [input, want] of cases) assert.equal(fingerprintsAgree(input), want, input);
});
