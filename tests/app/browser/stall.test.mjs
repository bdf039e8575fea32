// A PC that dies during a session: the phone (Debian's chromium) says so within 2 s of the
// kill and reconnects; when the agent runs again the session reopens by itself, and the
// phone's cursor starts where the PC's pointer is, so that the first slide moves the pointer
// on from there.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as env from "./env.mjs";

const W = 1280;
const H = 720;
let x, paint, hub, agent, phone, page, fingers;

before(async () => {
  x = await env.startX(`${W}x${H}x24`);
  paint = env.painter(x.display);
  await paint.fill("204060");
  hub = await env.startHub();
  agent = await env.startAgent({ hub, display: x.display });
  phone = await env.launchPhone();
  page = phone.page;
  fingers = env.touch(phone.cdp);
  await env.pairByLink(page, hub.app, agent);
});
after(env.cleanup);

const picture = () =>
  page.evaluate(() => {
    const v = document.getElementById("video");
    const b = v.getBoundingClientRect();
    const s = Math.min(b.width / v.videoWidth, b.height / v.videoHeight);
    const w = v.videoWidth * s;
    const h = v.videoHeight * s;
    return { left: b.left + (b.width - w) / 2, top: b.top + (b.height - h) / 2, width: w, height: h, vw: v.videoWidth };
  });

const live = () => env.until("the live picture", async () => (await page.isHidden("#overlay")) && (await picture()).vw === W, 60000, 100);

// When the notice shows and what it says, stamped in the page as it changes.
const watchNotice = () =>
  page.evaluate(() => {
    const n = document.getElementById("r-stall");
    window.__notice = [];
    new MutationObserver(() => window.__notice.push({ at: Date.now(), shown: !n.hidden, text: n.textContent })).observe(n, { attributes: true, childList: true, characterData: true, subtree: true });
  });
const notices = () => page.evaluate(() => window.__notice);

// A slow slide on the picture's centre: moves as far as the finger on the picture.
async function slide(dx, dy) {
  const r = await picture();
  const mid = [r.left + r.width / 2, r.top + r.height / 2];
  await fingers.start([mid]);
  await fingers.slide([mid], [[mid[0] + dx, mid[1] + dy]], 20, 800);
  await fingers.end();
  return W / r.width; // PC pixels per CSS pixel
}

test("the agent killed during a session: the notice within 2 s, and the session reopens with the pointer where it is", async () => {
  await page.tap(".pc");
  await live();
  const name = (await page.textContent("#r-name")).trim();
  assert.ok(name.length > 0);
  assert.ok(await page.isHidden("#r-stall"), "no notice while the picture runs");
  // A still screen: its trickle of frames keeps the notice away.
  await env.sleep(4000);
  assert.ok(await page.isHidden("#r-stall"), "a still screen is no stall");

  await watchNotice();
  const killed = Date.now();
  await agent.kill();
  const shown = await env.until("the stall notice", async () => (await notices()).find((n) => n.shown), 5000, 20);
  assert.equal(shown.text, `No picture from ${name} — reconnecting`);
  const ms = shown.at - killed;
  console.log(`stall shown ${ms} ms after the agent was killed (bound 2000 ms)`);
  assert.ok(ms <= 2000, `shown ${ms} ms after the kill`);

  // While the PC is away another X client puts its pointer somewhere else than the phone's
  // cursor (which is where the pointer was at the first session's start, the screen's centre).
  env.xdotool(x.display, "mousemove", "200", "150");
  assert.deepEqual(env.pointer(x.display), { x: 200, y: 150 });
  await env.sleep(1500);
  assert.ok(await page.isVisible("#r-stall"), "the notice stays until frames come again: " + JSON.stringify(await notices()));

  agent.restart();
  await live();
  await env.until("the notice gone with the frames", () => page.isHidden("#r-stall"), 10000);
  assert.deepEqual(env.pointer(x.display), { x: 200, y: 150 }, "reconnecting moves nothing");
  await env.sleep(500);

  const sx = await slide(40, 20);
  await env.sleep(300);
  const p = env.pointer(x.display);
  const want = { x: 200 + 40 * sx, y: 150 + 20 * sx };
  assert.ok(Math.abs(p.x - want.x) <= 0.1 * 40 * sx + 3 && Math.abs(p.y - want.y) <= 0.1 * 20 * sx + 3, `pointer at ${p.x},${p.y}, wanted about ${want.x},${want.y}`);

  // The cursor's place is kept for this PC.
  const kept = await env.until("the cursor stored", async () => (await env.storedPcs(page))[0].cursor, 5000);
  assert.ok(Math.abs(kept.x * W - p.x) <= 2 && Math.abs(kept.y * H - p.y) <= 2, `stored ${JSON.stringify(kept)} for ${p.x},${p.y}`);
  assert.deepEqual(phone.problems, []);
});
