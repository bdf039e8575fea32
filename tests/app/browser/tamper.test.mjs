// A hub that alters the PC's offer (as one placing itself between phone and PC must): the
// app refuses it, says so, and sends no answer. The same hub relaying faithfully connects,
// so it is the alteration that is refused.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as env from "./env.mjs";

let x, hub, evil, agent, page;

before(async () => {
  x = await env.startX("640x480x24");
  await env.painter(x.display).fill("3264C8");
  hub = await env.startHub();
  evil = await env.startTamperHub(hub);
  agent = await env.startAgent({ hub, display: x.display });
  ({ page } = await env.launchPhone());
});
after(env.cleanup);

const answers = () => evil.sent().filter((m) => m.t === "to" && m.m && m.m.t === "answer");
const hellos = () => evil.sent().filter((m) => m.t === "to" && m.m && m.m.t === "hello");

test("paired through this hub, the faithful relay connects", async () => {
  await env.pairByLink(page, evil.app, agent);
  await page.tap(".pc");
  await page.waitForSelector("#overlay", { state: "hidden", timeout: 30000 });
  assert.equal(answers().length, 1);
  await page.tap("#r-back");
  await page.waitForSelector("#screen-list:not([hidden])");
});

test("an altered offer: security failure shown, no answer sent", async () => {
  evil.setMode("fingerprint");
  const before = answers().length;
  const hellosBefore = hellos().length;
  await page.tap(".pc");
  await env.until("the security failure", async () => (await page.textContent("#o-text")) === "Security check failed: this is not the PC you paired with", 20000);
  assert.ok(await page.isVisible("#o-back"));
  assert.ok(!(await page.isVisible("#o-spin")));
  await env.sleep(3000); // time for any answer or retry to go out
  assert.equal(answers().length, before, "no answer to the altered offer");
  assert.equal(hellos().length, hellosBefore + 1, "and no further attempt on its own");
  await env.saveShot(page, "app-security-failure");
  assert.doesNotMatch(agent.log().split("\n").slice(-5).join("\n"), /answer signature rejected/);
});
