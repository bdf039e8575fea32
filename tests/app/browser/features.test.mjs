// What the app says where it cannot work, or where it must be installed first: over plain
// HTTP on a network address (no WebCrypto outside secure contexts), and on an iPhone in the
// browser (storage that Safari may drop unless the app is on the Home Screen).
import assert from "node:assert/strict";
import { after, test } from "node:test";
import * as env from "./env.mjs";

after(env.cleanup);

test("no secure context: the missing feature is named and pairing is off", async () => {
  const hub = await env.startHub({ lan: true });
  const { page, problems } = await env.launchPhone();
  await page.goto(hub.app);
  await page.waitForSelector("#features:not([hidden])");
  assert.match(await page.textContent("#features"), /secure connection \(open the app's https:\/\/ address\)/);
  assert.equal(await page.isDisabled("#go-pair"), true);
  assert.deepEqual(problems, []);
});

test("an iPhone in the browser is asked to add the app to the Home Screen before pairing", async () => {
  const hub = await env.startHub();
  const iphone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1";
  const { page } = await env.launchPhone({ userAgent: iphone });
  await page.goto(hub.app);
  await page.waitForSelector("#ios-hint:not([hidden])");
  assert.match(await page.textContent("#ios-hint"), /add this app to your Home Screen before pairing/);
  await page.tap("#go-pair");
  await page.waitForSelector("#screen-pair:not([hidden])");
  assert.ok(await page.isVisible("#pair-ios"));
  assert.equal(await page.inputValue("#phone-name"), "iPhone");
  // An Android phone is not asked.
  const { page: android } = await env.launchPhone();
  await android.goto(hub.app);
  await android.waitForSelector("#screen-list:not([hidden])");
  assert.ok(await android.isHidden("#ios-hint"));
});
