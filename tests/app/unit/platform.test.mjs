import assert from "node:assert/strict";
import { test } from "node:test";
import { isCode, pairLinkOf, recordOf } from "../../../web/app/js/pair.js";
import { isIOS, isStandalone, missingFeatures, onCellular, phoneName } from "../../../web/app/js/platform.js";
import * as b64 from "../../../web/app/js/b64.js";
import nodeCrypto from "node:crypto";

test("phone names from what the browser says", () => {
  const cases = [
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8 Pro) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36", "", "Pixel 8 Pro"],
    ["Mozilla/5.0 (Linux; Android 13; SM-S918B Build/TP1A.220624.014; wv) AppleWebKit/537.36", "", "SM-S918B"],
    ["Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36", "", "Android phone"],
    ["Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 Chrome/126.0 Mobile Safari/537.36", "Galaxy S24 ", "Galaxy S24"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 Version/17.5 Mobile/15E148 Safari/604.1", "", "iPhone"],
    ["Mozilla/5.0 (iPad; CPU OS 17_5 like Mac OS X) AppleWebKit/605.1.15", "", "iPad"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36", "", "Phone"],
  ];
  for (const [ua, model, want] of cases) assert.equal(phoneName(ua, model), want, ua);
});

test("iOS, including iPads that say they are Macs", () => {
  assert.equal(isIOS("Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X)"), true);
  assert.equal(isIOS("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Safari/605.1.15", 5), true);
  assert.equal(isIOS("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Safari/605.1.15", 0), false);
  assert.equal(isIOS("Mozilla/5.0 (Linux; Android 14; Pixel 8)", 5), false);
  assert.equal(isStandalone({ navigator: { standalone: true } }), true);
  assert.equal(isStandalone({ navigator: {}, matchMedia: () => ({ matches: false }) }), false);
  assert.equal(isStandalone({ navigator: {}, matchMedia: () => ({ matches: true }) }), true);
});

test("missing features are named", () => {
  const full = { isSecureContext: true, crypto: { subtle: {} }, indexedDB: {}, RTCPeerConnection: function () {}, WebSocket: function () {} };
  assert.deepEqual(missingFeatures(full), []);
  assert.equal(missingFeatures({ ...full, isSecureContext: false }).length, 1);
  assert.match(missingFeatures({ ...full, crypto: {} })[0], /https/);
  assert.match(missingFeatures({ ...full, RTCPeerConnection: undefined })[0], /WebRTC/);
  assert.equal(missingFeatures({}).length, 4);
});

test("cellular only when the browser says so", () => {
  assert.equal(onCellular({ connection: { type: "cellular" } }), true);
  assert.equal(onCellular({ connection: { type: "wifi" } }), false);
  assert.equal(onCellular({}), false);
});

test("pairing links from the address fragment: a code, or a code with the QR secret", () => {
  // "EBESExQVFhcYGRobHB0eHw" is the URL-safe base64 of the bytes 16..31.
  const secret = Array.from({ length: 16 }, (_, i) => 16 + i);
  const cases = [
    ["#pair=123456", "123456", null],
    ["#pair=012345", "012345", null],
    ["#x=1&pair=999999", "999999", null],
    ["#pair=999999&y", "999999", null],
    ["#pair=123456.EBESExQVFhcYGRobHB0eHw", "123456", secret],
    ["pair=123456.EBESExQVFhcYGRobHB0eHw&x=1", "123456", secret],
    ["#pair=123456.-_-_-_-_-_-_-_-_-_-_-w", "123456", [251, 255, 191, 251, 255, 191, 251, 255, 191, 251, 255, 191, 251, 255, 191, 251]],
    // Junk: no link at all, never a code with the junk dropped.
    ["#pair=12345", null],
    ["#pair=1234567", null],
    ["#pair=12a456", null],
    ["#xpair=123456", null],
    ["#pair=123456.", null],
    ["#pair=123456.EBESExQVFhcYGRobHB0eH", null], // 21 characters
    ["#pair=123456.EBESExQVFhcYGRobHB0eHwA", null], // 23
    ["#pair=123456.EBESExQVFhcYGRobHB0eHx", null], // unused bits set: another spelling
    ["#pair=123456.EBESExQVFhcYGRobHB0e+w", null], // standard, not URL-safe, alphabet
    ["#pair=123456.EBESExQVFhcYGRobHB0eHw==", null],
    ["#pair=123456.EBESExQVFhcYGRobHB0eHw.x", null],
    ["#pair=123456.EBESExQVFhcYGRobHB0eHw%20", null],
    ["", null],
    [undefined, null],
  ];
  for (const [hash, code, want] of cases) {
    const got = pairLinkOf(hash);
    if (code === null) {
      assert.equal(got, null, String(hash));
      continue;
    }
    assert.equal(got.code, code, hash);
    assert.deepEqual(got.secret && Array.from(got.secret), want, hash);
  }
  assert.deepEqual(["123456", "000000", "12345", "1234567", " 123456", "١٢٣٤٥٦"].map(isCode), [true, true, false, false, false, false]);
});

test("a paired answer becomes a record only when every member is usable, and never replaces a stored PC's key", async () => {
  const pubOf = () => {
    const jwk = nodeCrypto.generateKeyPairSync("ec", { namedCurve: "P-256" }).publicKey.export({ format: "jwk" });
    return b64.encode(new Uint8Array([4, ...Buffer.from(jwk.x, "base64url"), ...Buffer.from(jwk.y, "base64url")]));
  };
  const pub = pubOf();
  const good = { t: "paired", pc: "AbCdEfGhIjKlMnOpQrStUv", keyId: "0123456789abcdef", agentPub: pub, name: "DESKTOP-7" };
  assert.deepEqual(await recordOf(good, [], 5), { rec: { pc: good.pc, keyId: good.keyId, agentPub: pub, name: "DESKTOP-7", added: 5, mode: "trackpad" } });
  assert.equal((await recordOf({ ...good, name: "" })).rec.name, "PC");
  assert.equal((await recordOf({ ...good, name: "x".repeat(300) })).rec.name.length, 64);
  for (const bad of [{ ...good, t: "pairfail" }, { ...good, pc: "" }, { ...good, pc: "a/b" }, { ...good, keyId: 7 }, { ...good, agentPub: "AAAA" }, null]) {
    assert.deepEqual(await recordOf(bad), { why: "bad" }, JSON.stringify(bad));
  }
  // The phone holds this pc already: with the same key it pairs again (a new keyId), with
  // another key it is refused; another pc is a new record.
  const held = [{ pc: good.pc, keyId: "old", agentPub: pub, name: "DESKTOP-7", added: 1, mode: "touch" }, { pc: "Other0000000000000000A", keyId: "k", agentPub: pubOf(), name: "B" }];
  assert.equal((await recordOf(good, held, 9)).rec.keyId, good.keyId);
  assert.deepEqual(await recordOf({ ...good, agentPub: pubOf() }, held), { why: "otherkey" });
  assert.deepEqual(await recordOf({ ...good, pc: "Other0000000000000000A" }, held), { why: "otherkey" });
  assert.equal((await recordOf({ ...good, pc: "New00000000000000000AA", agentPub: pubOf() }, held)).rec.pc, "New00000000000000000AA");
});
