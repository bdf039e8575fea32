// The phone app and the real agent deciding a typed-code pairing: the panel's request and
// the phone's screen show the same number; Refuse on the PC and Cancel on the phone each end
// the attempt on both sides, use the code up and store nothing.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as env from "./env.mjs";

let x, hub, agent, phone, page;

before(async () => {
  x = await env.startX("640x480x24");
  hub = await env.startHub();
  agent = await env.startAgent({ hub, display: x.display });
  phone = await env.launchPhone();
  page = phone.page;
});
after(env.cleanup);

const refusals = () => agent.log().split("\n").filter((l) => l.includes("pairing refused: Pixel 8")).length;

async function startPairing() {
  const code = await agent.code();
  await page.goto(hub.app + "#pair=" + code);
  await phone.shows("#screen-pair:not([hidden])");
  await page.tap("#pair-go");
  await page.waitForSelector("#pair-check:not([hidden])", { timeout: 15000 });
  const request = await agent.request();
  assert.equal((await page.textContent("#check-number")).trim(), request.check);
  assert.equal(request.name, "Pixel 8");
  return request;
}

test("Refuse on the PC: the phone says so, the code is used up, nothing is stored", async () => {
  const before = refusals();
  await startPairing();
  await agent.refuse();
  await env.until("the refusal on the phone", async () => (await page.textContent("#pair-msg")).startsWith("The PC did not allow this phone"), 10000);
  const st = await agent.state();
  assert.deepEqual(st.phones, []);
  assert.equal(st.request, null);
  assert.equal(st.code, "");
  await env.until("the agent's log line", () => refusals() === before + 1, 5000);
  assert.deepEqual(await env.storedPcs(page), []);
});

test("Cancel on the phone: the panel's request goes, the code is used up, nothing is stored", async () => {
  await agent.newCode();
  const before = refusals();
  await startPairing();
  await page.tap("#pair-cancel");
  assert.equal(await page.textContent("#pair-msg"), "Pairing cancelled.");
  await env.until("the request gone from the panel", async () => (await agent.state()).request === null, 10000);
  const st = await agent.state();
  assert.deepEqual(st.phones, []);
  assert.equal(st.code, "");
  await env.until("the agent's log line", () => refusals() === before + 1, 5000);
  assert.deepEqual(await env.storedPcs(page), []);
});
