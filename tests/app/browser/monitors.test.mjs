// The monitor button in Debian's chromium as a phone, against the real hub and agent on an
// Xvfb screen of 3840x1080 split into two RandR monitors, each painted its own colour: the
// button shows, the primary monitor comes first, a tap shows the other one and is kept in the
// PC's record, the captured monitor taken away falls back to the primary, and the next
// session asks for the remembered monitor again.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { after, before, test } from "node:test";
import * as env from "./env.mjs";

const LEFT = "2040C0";
const RIGHT = "C06020";
let x, hub, agent, phone, page;

const xrandr = (...args) => {
  const r = spawnSync("xrandr", args, { env: { ...process.env, DISPLAY: x.display }, encoding: "utf8", timeout: 10000 });
  if (r.status !== 0) throw new Error("xrandr " + args.join(" ") + ": " + r.stderr);
};

before(async () => {
  x = await env.startX("3840x1080x24");
  // The server's output belongs to the left monitor; the right one is the primary.
  xrandr("--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen");
  xrandr("--setmonitor", "*RIGHT", "1920/508x1080/286+1920+0", "none");
  const paint = env.painter(x.display);
  await paint.rect(0, 0, 1920, 1080, LEFT);
  await paint.rect(1920, 0, 1920, 1080, RIGHT);
  hub = await env.startHub();
  agent = await env.startAgent({ hub, display: x.display });
  phone = await env.launchPhone();
  page = phone.page;
});
after(env.cleanup);

// The picture's size and the colour at its centre.
const picture = () =>
  page.evaluate(() => {
    const v = document.getElementById("video");
    if (!v.videoWidth) return null;
    const c = document.createElement("canvas");
    c.width = 8;
    c.height = 8;
    const g = c.getContext("2d", { willReadFrequently: true });
    g.drawImage(v, 0, 0, 8, 8);
    return { w: v.videoWidth, h: v.videoHeight, rgb: Array.from(g.getImageData(4, 4, 1, 1).data.slice(0, 3)) };
  });
const near = (rgb, hex) => [0, 2, 4].every((i, k) => Math.abs(rgb[k] - parseInt(hex.slice(i, i + 2), 16)) <= 40);
const showsMonitor = (hex, what) =>
  env.until(what, async () => {
    const p = await picture();
    return p && p.w === 1920 && p.h === 1080 && near(p.rgb, hex);
  }, 20000);
const label = () => page.getAttribute("#r-monitor", "aria-label");

test("the monitor button switches monitors and the choice is kept for the PC", async () => {
  await env.pairByLink(page, hub.app, agent);
  await page.tap(".pc");
  await page.waitForSelector("#overlay", { state: "hidden", timeout: 30000 });
  await showsMonitor(RIGHT, "the primary (right) monitor first");
  await page.waitForSelector("#r-monitor:not([hidden])", { timeout: 10000 });
  assert.match(await label(), /^Monitor \d of 2: RIGHT$/);

  await page.tap("#r-monitor");
  await showsMonitor(LEFT, "the left monitor after a tap");
  assert.match(await label(), /^Monitor \d of 2: LEFT$/);
  const [rec] = await env.storedPcs(page);
  assert.equal(rec.monitor, "LEFT");

  // The left monitor taken away while captured: the primary one is shown.
  xrandr("--delmonitor", "LEFT");
  await showsMonitor(RIGHT, "the primary monitor after the left one went");
  assert.match(await label(), /^Monitor \d of 2: RIGHT$/); // beside the server's own monitor

  // It comes back between two sessions: the PC is still on the primary one, and the next
  // session asks for the remembered monitor.
  await page.goBack();
  await page.waitForSelector("#screen-list:not([hidden]) .pc", { timeout: 10000 });
  xrandr("--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen");
  await page.tap(".pc");
  await page.waitForSelector("#overlay", { state: "hidden", timeout: 30000 });
  await showsMonitor(LEFT, "the remembered monitor in the next session");
  assert.match(await label(), /^Monitor \d of 2: LEFT$/);
  assert.deepEqual(phone.problems, []);
});
