// The first-code path in a real browser: an agent with no phone opens its panel with
// "#new", and the page that address loads asks for a fresh code and shows it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, startAgent, until } from "./panel_env.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
});

test("a page opened with #new by the agent shows a fresh code", async () => {
  const fresh = await startAgent(); // no phone: the agent opens its panel with #new
  try {
    assert.match(fresh.url, /^http:\/\/127\.0\.0\.1:\d+\/[A-Za-z0-9_-]{24}\/#new$/);
    const page = await browser.newPage();
    const newcodes = [];
    page.on("request", (r) => r.url().endsWith("/api/newcode") && newcodes.push(r.method()));
    await page.goto(fresh.url);
    await until("a code", async () => /^\d{3} \d{3}$/.test((await page.locator("#code").textContent().catch(() => "")) || ""));
    assert.match(await page.locator("#expires").textContent(), /^Expires in (10:00|9:5\d) · one use$/);
    assert.deepEqual(newcodes, ["POST"]);
    await page.close();
  } finally {
    fresh.stop();
  }
});
