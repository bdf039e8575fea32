// Pairing through the QR code beside the code in the agent's panel: the panel's image is
// read back with a QR reader; its address, opened on the phone (the app over HTTPS), fills
// in the form with the code and the QR secret, and one tap on Pair pairs with no question
// on the PC. The address works once.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as env from "./env.mjs";

let x, hub, agent, phone, page;

before(async () => {
  x = await env.startX("640x480x24");
  await env.painter(x.display).fill("C03060");
  hub = await env.startHub({ tls: true });
  agent = await env.startAgent({ hub, display: x.display });
  phone = await env.launchPhone({ tls: true });
  page = phone.page;
});
after(env.cleanup);

let address;

test("the panel shows a QR code of the app's address with the code and a secret in the fragment", async () => {
  const code = await agent.code();
  const pc = await phone.browser.newContext({ viewport: { width: 520, height: 860 } });
  const panel = await pc.newPage();
  await panel.goto(agent.panel);
  await panel.waitForSelector("#qr:not([hidden])");
  await env.until("the QR image loaded", () => panel.evaluate(() => document.getElementById("qr").naturalWidth > 0));
  const shown = (await panel.textContent(".steps li b")).trim();
  const png = env.tmpFile("qr.png");
  await panel.locator("#qr").screenshot({ path: png });
  address = env.readQr(png);
  const escaped = (shown + "/#pair=" + code).replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  assert.match(address, new RegExp("^" + escaped + "\\.[A-Za-z0-9_-]{22}$"));
  await pc.close();
});

test("opening the QR code's address on the phone fills in the form; Pair pairs with no question on the PC", async () => {
  // The address's host is where this agent was built to send phones; here the hub is on
  // loopback, so the same path and fragment are opened there.
  const url = new URL(address);
  await page.goto(hub.origin + url.pathname + url.hash);
  await env.shows(page, "#screen-pair:not([hidden])");
  assert.equal(await page.inputValue("#code"), url.hash.slice(6, 12));
  assert.equal(await page.textContent("#pair-how"), "From the PC's QR code: the PC proves it showed this code, so there is no number to compare.");
  assert.deepEqual((await agent.state()).phones, [], "nothing before Pair");
  await page.tap("#pair-go");
  await page.waitForSelector("#screen-list:not([hidden]) .pc", { timeout: 20000 });
  assert.equal(new URL(page.url()).hash, "", "the code does not stay in the address");
  assert.match(await page.textContent("#toast"), /^Paired with /);
  const st = await agent.state();
  assert.equal(st.phones.length, 1);
  assert.equal(st.code, "");
  assert.equal(st.request, null);
  // And the session works over HTTPS.
  await page.tap(".pc");
  await page.waitForSelector("#overlay", { state: "hidden", timeout: 30000 });
  assert.deepEqual(phone.problems, []);
  await page.tap("#r-back");
});

test("the same address a second time: the code is used up, said in plain words", async () => {
  const url = new URL(address);
  await page.goto(hub.origin + url.pathname + url.hash);
  await env.shows(page, "#screen-pair:not([hidden])");
  await page.tap("#pair-go");
  await env.until("the refusal", async () => (await page.textContent("#pair-msg")).includes("That code is wrong or has expired. Make a new one on the PC."), 15000);
  assert.equal((await agent.state()).phones.length, 1);
});
