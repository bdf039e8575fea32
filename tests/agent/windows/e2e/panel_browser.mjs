// The agent's panel page in Debian's chromium, driven for a Python test as its user does, one
// JSON line per step on standard output:
//
//   node panel_browser.mjs PANEL_URL QR_PNG
//     {"code": "123456"}        the page shows a code and its QR code, drawn and saved as QR_PNG
//   then reads one line, a check number ("012 345"), from standard input:
//     {"allowed": "012 345"}    the request with that number was shown and Allow clicked
//
// Exits with status 1 and {"error": "..."} on any failure. Under Wine the agent's loopback
// panel is reached from Linux: Wine's sockets are the machine's.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../../../..");
const { chromium } = createRequire(path.join(root, "tests", "package.json"))("playwright-core");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, timeout = 20000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error("timed out waiting for " + what + " (last: " + JSON.stringify(last) + ")");
    await sleep(50);
  }
}
const say = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

async function main() {
  const [url, qrPng] = process.argv.slice(2);
  const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tovi-panel-chromium-"));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 520, height: 900 },
  });
  try {
    const page = ctx.pages()[0] || (await ctx.newPage());
    await page.goto(url);
    const code = await until("a code on the page", async () => {
      const c = page.locator("#code");
      return (await c.count()) ? (await c.textContent()).replace(/\s/g, "") : "";
    });
    const qr = page.locator("#qr");
    await until("the QR code drawn", () =>
      qr.evaluate((img) => !img.hidden && img.complete && img.naturalWidth > 0));
    await qr.screenshot({ path: qrPng });
    say({ code });

    const want = (await lines.next()).value;
    if (!want) throw new Error("no check number on standard input");
    await until("the request with check " + want, async () =>
      (await page.locator("#ask").isVisible()) && (await page.locator("#check").textContent()) === want);
    await page.locator("#allow").click();
    await until("the dialog gone", () => page.locator("#ask").isHidden());
    say({ allowed: want });
  } finally {
    await ctx.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  say({ error: String(e && e.message ? e.message : e) });
  process.exit(1);
});
