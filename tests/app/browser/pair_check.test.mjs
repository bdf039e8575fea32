// Pairing in Debian's chromium as a phone, through the real hub, with scripted PCs
// (tests/tools/pairagent.py) that take the PC's side of the exchange with their own hashing:
// links that only fill the form, the check number on both sides, Cancel, a refusal, QR
// pairing with proofs, and PC answers the phone must not trust.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as env from "./env.mjs";

const BY_NUMBER = "You will compare a number shown here with the one on the PC, and allow this phone there.";
const BY_QR = "From the PC's QR code: the PC proves it showed this code, so there is no number to compare.";
const HINT = "On the PC, allow this phone if it shows the same number";

let hub, phone, page, first;

before(async () => {
  hub = await env.startHub();
  phone = await env.launchPhone();
  page = phone.page;
  // Every frame the page sends to the hub.
  await page.addInitScript(() => {
    const WS = window.WebSocket;
    window.__frames = [];
    window.__sockets = 0;
    window.WebSocket = class extends WS {
      constructor(...args) {
        super(...args);
        window.__sockets++;
      }
      send(text) {
        window.__frames.push(String(text));
        super.send(text);
      }
    };
  });
});
after(env.cleanup);

const msg = () => page.textContent("#pair-msg");
const framesSent = () => page.evaluate(() => window.__frames);
const types = (pc) => pc.received().map((m) => m.t);

async function tapPairAndWaitForNumber() {
  await page.tap("#pair-go");
  await page.waitForSelector("#pair-check:not([hidden])", { timeout: 15000 });
  return (await page.textContent("#check-number")).trim();
}

test("a #pair= link opens the filled-in form and sends nothing until Pair; then both sides show the same number", async () => {
  first = await env.startPairAgent(hub);
  const { code } = env.newCode();
  await first.showCode(code);
  await page.goto(hub.app + "#pair=" + code);
  await phone.shows("#screen-pair:not([hidden])");
  assert.equal(await page.inputValue("#code"), code);
  assert.equal(await page.textContent("#pair-how"), BY_NUMBER);
  assert.equal(new URL(page.url()).hash, "", "the code does not stay in the address");
  await env.sleep(1500);
  assert.equal(await page.evaluate(() => window.__sockets), 0, "no socket to the hub before Pair");
  assert.deepEqual(first.received(), []);
  await env.saveShot(page, "app-pair-link-form");

  const shown = await tapPairAndWaitForNumber();
  const pc = await first.check();
  assert.match(shown, /^\d{3} \d{3}$/);
  assert.equal(shown, pc.check);
  assert.equal(pc.qr, false);
  assert.equal(pc.name, "Pixel 8");
  assert.equal(await page.textContent("#check-hint"), HINT);
  assert.ok(await page.isVisible("#pair-cancel"));
  assert.ok(!(await page.isVisible("#pair-form")));
  const [pair] = first.received();
  assert.equal(pair.t, "pair");
  assert.equal("proof" in pair, false, "a typed code has no proof");
  await env.saveShot(page, "app-pair-check-number");

  assert.deepEqual(await env.storedPcs(page), [], "nothing stored before the PC allows");
  first.allow();
  await page.waitForSelector("#screen-list:not([hidden]) .pc", { timeout: 15000 });
  assert.match(await page.textContent("#toast"), /^Paired with Scripted PC/);
  const stored = await env.storedPcs(page);
  assert.deepEqual(stored.map((p) => [p.pc, p.agentPub, p.name]), [[first.pc, first.agentPub, "Scripted PC"]]);
  assert.deepEqual(types(first), ["pair", "pairnonce"]);
});

test("Cancel while the PC's user decides: the PC hears the phone leave, nothing is stored", async () => {
  const { code } = env.newCode();
  await first.showCode(code);
  const before = await env.storedPcs(page);
  await page.tap("#go-pair");
  await page.fill("#code", code);
  await tapPairAndWaitForNumber();
  const { sid } = await first.check();
  await page.tap("#pair-cancel");
  await env.until("the PC told the phone left", () => first.of("bye").some((e) => e.sid === sid), 10000);
  assert.equal(await msg(), "Pairing cancelled.");
  assert.ok(await page.isVisible("#pair-form"));
  assert.ok(!(await page.isVisible("#pair-check")));
  assert.equal(await page.isDisabled("#pair-go"), false, "Pair can be tapped again");
  assert.deepEqual(await env.storedPcs(page), before);
});

test("refused on the PC: said in plain words, nothing stored", async () => {
  const { code } = env.newCode();
  await first.showCode(code);
  const before = await env.storedPcs(page);
  await page.fill("#code", code);
  await tapPairAndWaitForNumber();
  first.deny();
  await env.until("the refusal", async () => (await msg()).startsWith("The PC did not allow this phone"), 10000);
  assert.equal(await msg(), "The PC did not allow this phone (it was refused there, or not answered within 2 minutes). Make a new code on the PC to try again.");
  assert.deepEqual(await env.storedPcs(page), before);
  await page.goBack();
  await page.waitForSelector("#screen-list:not([hidden])");
});

test("a QR link: proofs both ways, no number to compare, and the secret never reaches the hub", async () => {
  const qrPc = await env.startPairAgent(hub);
  const { code, secret } = env.newCode();
  await qrPc.showCode(code, secret);
  const sentBefore = (await framesSent()).length;
  await page.goto(hub.app + "#pair=" + code + "." + secret);
  await phone.shows("#screen-pair:not([hidden])");
  assert.equal(await page.inputValue("#code"), code);
  assert.equal(await page.textContent("#pair-how"), BY_QR);
  assert.equal(new URL(page.url()).hash, "");
  await env.sleep(1000);
  assert.deepEqual(qrPc.received(), [], "nothing sent before Pair");
  assert.ok((await framesSent()).slice(sentBefore).every((f) => !f.includes("pair")));
  await env.saveShot(page, "app-pair-qr-form");

  await page.tap("#pair-go");
  await env.until("two PCs listed", async () => (await page.$$("#screen-list:not([hidden]) .pc")).length === 2, 15000);
  const pc = await qrPc.check();
  assert.equal(pc.qr, true, "the PC found the phone's proof valid");
  assert.ok(qrPc.of("sent").some((e) => e.m.t === "pairwait" && typeof e.m.proof === "string"));
  assert.deepEqual(types(qrPc), ["pair", "pairnonce"]);
  const stored = await env.storedPcs(page);
  assert.ok(stored.some((p) => p.pc === qrPc.pc && p.agentPub === qrPc.agentPub));
  // The secret in either spelling: in nothing the page sent, nothing the hub relayed, nor its log.
  const std = Buffer.from(secret, "base64url").toString("base64");
  const seen = [JSON.stringify(await framesSent()), JSON.stringify(qrPc.events), hub.log()].join("\n");
  for (const s of [secret, std, std.replace(/=+$/, "")]) assert.ok(!seen.includes(s), "the secret appears: " + s);
});

test("a pairwait without proof while the phone holds the QR secret: refused, no nonce, nothing stored", async () => {
  const hostile = await env.startPairAgent(hub);
  hostile.hostile({ noProof: true });
  const { code, secret } = env.newCode();
  await hostile.showCode(code, secret);
  const before = await env.storedPcs(page);
  await page.goto(hub.app + "#pair=" + code + "." + secret);
  await phone.shows("#screen-pair:not([hidden])");
  await page.tap("#pair-go");
  await env.until("the refusal", async () => (await msg()).startsWith("The answer did not come from the PC"), 15000);
  const { sid } = hostile.of("from")[0];
  await env.until("the phone left", () => hostile.of("bye").some((e) => e.sid === sid), 10000);
  assert.deepEqual(types(hostile), ["pair"], "no pairnonce after an unproved pairwait");
  assert.ok(!(await page.isVisible("#pair-check")));
  assert.deepEqual(await env.storedPcs(page), before);
  await page.goBack();
  await page.waitForSelector("#screen-list:not([hidden])");
});

test("a paired answer naming a PC this phone holds, with another key, leaves the stored PC as it was", async () => {
  const impostor = await env.startPairAgent(hub);
  impostor.hostile({ pairedPc: first.pc });
  const { code } = env.newCode();
  await impostor.showCode(code);
  const before = await env.storedPcs(page);
  assert.ok(before.some((p) => p.pc === first.pc && p.agentPub === first.agentPub));
  await page.goto(hub.app + "#pair=" + code);
  await phone.shows("#screen-pair:not([hidden])");
  await tapPairAndWaitForNumber();
  impostor.allow();
  await env.until("the refusal", async () => (await msg()).startsWith("This PC answered"), 15000);
  assert.equal(await msg(), "This PC answered with a different key. If Tovi Remote was reinstalled there, remove the PC here and pair again.");
  assert.ok(impostor.of("sent").some((e) => e.m.t === "paired" && e.m.pc === first.pc));
  assert.deepEqual(await env.storedPcs(page), before);
  await env.saveShot(page, "app-pair-other-key");
  assert.deepEqual(phone.problems, []);
});
