// The PC's sound and the clipboard with Debian's chromium as the phone: a tone played on the PC
// (a private PulseAudio server's null output) arrives as audio with a level, the speaker button
// mutes it for this PC; text copied by an X program is offered with a Copy button; the key
// bar's Paste puts the phone's clipboard text on the PC's, or the box's where the browser
// does not let the page read it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as env from "./env.mjs";

let x, sound, hub, agent, phone, page, name;

before(async () => {
  x = await env.startX("640x360x24");
  await env.painter(x.display).fill("305070");
  sound = await env.startSound();
  hub = await env.startHub();
  agent = await env.startAgent({ hub, display: x.display, extraEnv: { PULSE_SERVER: sound.server } });
  phone = await env.launchPhone();
  page = phone.page;
  // The page's peer connections, for their statistics.
  await page.addInitScript(() => {
    const Real = window.RTCPeerConnection;
    window.__peers = [];
    window.RTCPeerConnection = function (...args) {
      const p = new Real(...args);
      window.__peers.push(p);
      return p;
    };
    window.RTCPeerConnection.prototype = Real.prototype;
  });
  await env.pairByLink(page, hub.app, agent);
  await phone.ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(hub.app).origin });
  await page.tap(".pc");
  await env.until("the live picture", async () => (await page.isHidden("#overlay")) && (await page.evaluate(() => document.getElementById("video").videoWidth)) > 0, 60000, 100);
  name = (await page.textContent("#r-name")).trim();
});
after(env.cleanup);

const audioStats = () =>
  page.evaluate(async () => {
    const p = window.__peers.at(-1);
    for (const s of (await p.getStats()).values())
      if (s.type === "inbound-rtp" && s.kind === "audio") return { packets: s.packetsReceived, level: s.audioLevel || 0 };
    return null;
  });

test("a tone on the PC is heard on the phone, and the speaker button mutes it for this PC", async () => {
  sound.tone(440, 20);
  const heard = await env.until("audio with a level", async () => {
    const s = await audioStats();
    return s && s.packets > 50 && s.level > 0.05 ? s : null;
  }, 20000, 200);
  console.log(`audio: ${heard.packets} packets, level ${heard.level.toFixed(3)}`);
  assert.ok(await page.isVisible("#r-sound"), "the speaker button shows with a sound track");
  assert.equal(await page.evaluate(() => document.getElementById("video").muted), false);

  await page.tap("#r-sound");
  assert.equal(await page.evaluate(() => document.getElementById("video").muted), true);
  assert.equal(await page.getAttribute("#r-sound", "aria-pressed"), "false");
  const stored = await env.until("the muted PC stored", async () => (await env.storedPcs(page)).find((p) => p.muted === true), 5000);
  assert.ok(stored);
  await page.tap("#r-sound");
  assert.equal(await page.evaluate(() => document.getElementById("video").muted), false);
});

test("text copied on the PC is offered and copied to the phone with a tap", async () => {
  env.xclip.copy(x.display, "copied on the PC \u4e16\u754c");
  await page.waitForSelector("#clip:not([hidden])", { timeout: 10000 });
  assert.equal((await page.textContent("#clip-text")).trim(), `Copied on ${name}`);
  await page.tap("#clip-copy");
  await env.until("the phone's clipboard", async () => (await page.evaluate(() => navigator.clipboard.readText())) === "copied on the PC \u4e16\u754c", 5000);
});

test("Paste puts the phone's clipboard text on the PC's; the box takes it where reading is refused", async () => {
  const text = Array.from({ length: 666 }, (_, i) => String.fromCodePoint(0x4e00 + i)).join("");
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
  await page.tap("#r-kbd");
  await page.tap('#keys button[data-key="paste"]');
  await env.until("the PC's clipboard", () => env.xclip.paste(x.display) === text, 10000);

  await phone.ctx.clearPermissions();
  await page.tap('#keys button[data-key="paste"]');
  await page.waitForSelector("#paste-box:not([hidden])", { timeout: 5000 });
  await page.fill("#paste-text", "typed into the box");
  await page.tap("#paste-send");
  await env.until("the box's text on the PC", () => env.xclip.paste(x.display) === "typed into the box", 10000);
  assert.ok(await page.isHidden("#paste-box"));
  assert.deepEqual(phone.problems, []);
});
