// The phone app in Debian's chromium as a phone, against the real hub and the real agent on
// an Xvfb screen: pairing with the code from the panel, the live picture matching what is
// painted on the screen, every gesture, typing and special keys arriving at the X server,
// the quality switch, and screenshots of every screen in portrait and landscape.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as env from "./env.mjs";

const W = 1600; // wider than the saver preset's 1280, so the quality switch changes the size
const H = 900;
let x, paint, xev, hub, agent, phone, page, fingers;

before(async () => {
  x = await env.startX(`${W}x${H}x24`);
  paint = env.painter(x.display);
  await paint.fill("202020");
  hub = await env.startHub();
  agent = await env.startAgent({ hub, display: x.display });
  phone = await env.launchPhone();
  page = phone.page;
  // The app's peer connections, for what the browser agreed to.
  await page.addInitScript(() => {
    const Peer = window.RTCPeerConnection;
    window.__peers = [];
    window.RTCPeerConnection = class extends Peer {
      constructor(...args) {
        super(...args);
        window.__peers.push(this);
      }
    };
  });
  fingers = env.touch(phone.cdp);
  xev = env.xevents(x.display);
  await xev.ready();
});
after(env.cleanup);

// The picture's rectangle on the page and the video's size.
const picture = () =>
  page.evaluate(() => {
    const v = document.getElementById("video");
    const b = v.getBoundingClientRect();
    const s = Math.min(b.width / v.videoWidth, b.height / v.videoHeight);
    const w = v.videoWidth * s;
    const h = v.videoHeight * s;
    return { left: b.left + (b.width - w) / 2, top: b.top + (b.height - h) / 2, width: w, height: h, vw: v.videoWidth, vh: v.videoHeight };
  });
// Where on the page a point of the PC's screen is shown.
const onPage = (r, sx, sy) => [r.left + (sx / W) * r.width, r.top + (sy / H) * r.height];

// Colours of the current video frame at points of the PC's screen, read back from a canvas.
const colours = (points) =>
  page.evaluate(
    ([pts, w, h]) => {
      const v = document.getElementById("video");
      const c = document.createElement("canvas");
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext("2d", { willReadFrequently: true });
      g.drawImage(v, 0, 0);
      return pts.map(([px, py]) => Array.from(g.getImageData(Math.round((px / w) * c.width), Math.round((py / h) * c.height), 1, 1).data.slice(0, 3)));
    },
    [points, W, H],
  );
const close = (a, hex, tol = 40) => [0, 2, 4].every((i, k) => Math.abs(a[k] - parseInt(hex.slice(i, i + 2), 16)) <= tol);

// X events of one kind since mark `n`.
const evs = (n, type, pred = () => true) => xev.since(n).filter((e) => e.type === type && pred(e));
const buttons = (n, b) => [evs(n, "ButtonPress", (e) => e.button === b).length, evs(n, "ButtonRelease", (e) => e.button === b).length];

async function layoutProblems() {
  return page.evaluate(() => {
    const out = [];
    const visible = (el) => {
      const r = el.getBoundingClientRect();
      const st = getComputedStyle(el);
      return r.width > 0 && r.height > 0 && st.visibility !== "hidden" && !el.closest("[hidden]");
    };
    for (const el of document.querySelectorAll("button, input, [role=switch]")) {
      if (!visible(el)) continue;
      const r = el.getBoundingClientRect();
      const label = el.getAttribute("aria-label") || el.textContent.trim() || el.id;
      if (r.width < 44 || r.height < 44) out.push(`target ${label}: ${Math.round(r.width)}x${Math.round(r.height)}`);
      if (!el.closest(".keys") && (r.right > innerWidth + 0.5 || r.left < -0.5)) out.push(`off screen: ${label}`);
    }
    for (const el of document.querySelectorAll("p, label, h1, h2, .title, .note, .otext, .lead")) {
      if (!visible(el)) continue;
      if (el.scrollWidth > el.clientWidth + 1) out.push(`text overflows: ${el.textContent.slice(0, 40)}`);
    }
    return out;
  });
}

async function shots(name) {
  for (const [w, h, tag] of [[412, 915, "portrait"], [915, 412, "landscape"]]) {
    await page.setViewportSize({ width: w, height: h });
    await env.sleep(400);
    assert.deepEqual(await layoutProblems(), [], `${name} ${tag}`);
    await env.saveShot(page, `app-${name}-${tag}`);
  }
  await page.setViewportSize(env.PHONE.viewport);
  await env.sleep(300);
}

test("pairs with the code from the panel and lists the PC as online", async () => {
  await page.goto(hub.app);
  await page.waitForSelector("#screen-list:not([hidden])");
  assert.ok(await page.isVisible("#empty"));
  const code = await agent.code();
  await page.tap("#go-pair");
  await page.waitForSelector("#screen-pair:not([hidden])");
  assert.equal(await page.getAttribute("#code", "inputmode"), "numeric");
  assert.equal(await page.getAttribute("#code", "autocomplete"), "one-time-code");
  assert.equal(await page.inputValue("#phone-name"), "Pixel 8");
  await page.fill("#code", "12a" + code); // anything but digits is dropped, six at most
  assert.equal(await page.inputValue("#code"), ("12" + code).slice(0, 6));
  await page.fill("#code", code.slice(0, 3) + " " + code.slice(3)); // pasted as the panel shows it
  assert.equal(await page.inputValue("#code"), code);
  await page.fill("#code", code);
  await shots("pairing");
  await page.tap("#pair-go");
  // The panel asks its user, with the number the phone shows; nothing is stored before Allow.
  await page.waitForSelector("#pair-check:not([hidden])", { timeout: 15000 });
  const request = await agent.request();
  assert.equal(request.name, "Pixel 8");
  assert.equal((await page.textContent("#check-number")).trim(), request.check);
  assert.equal(await page.textContent("#check-hint"), "On the PC, allow this phone if it shows the same number");
  assert.deepEqual((await agent.state()).phones, []);
  await shots("pairing-check");
  await agent.allow();
  await page.waitForSelector("#screen-list:not([hidden]) .pc");
  await env.until("the PC shown online", () => page.isVisible(".pc .dot.on"), 20000);
  const state = await agent.state();
  assert.equal(state.request, null);
  assert.deepEqual(state.phones.map((p) => p.name), ["Pixel 8"]);
  assert.equal(state.code, "", "the code is used up");
  assert.equal(await page.textContent(".pc .pcname-l"), state.pc);
  await shots("pc-list");
});

test("a wrong code is refused in plain words", async () => {
  await agent.newCode();
  const good = await agent.code();
  const wrong = String((Number(good) + 1) % 1000000).padStart(6, "0");
  await page.tap("#go-pair");
  await page.fill("#code", wrong);
  await page.tap("#pair-go");
  await env.until("the refusal", async () => (await page.textContent("#pair-msg")).includes("wrong or has expired"), 15000);
  assert.equal((await agent.state()).phones.length, 1);
  await page.goBack();
  await page.waitForSelector("#screen-list:not([hidden])");
});

test("connects, and the decoded frames show what is painted on the screen", async () => {
  await page.tap(".pc");
  await page.waitForSelector("#screen-remote:not([hidden])");
  await page.waitForSelector("#overlay", { state: "hidden", timeout: 30000 });
  await env.until("video frames", async () => (await picture()).vw === W, 20000);
  const quads = [["E02020", 0, 0], ["20C040", W / 2, 0], ["2040E0", 0, H / 2], ["E0E020", W / 2, H / 2]];
  for (const [rgb, qx, qy] of quads) await paint.rect(qx, qy, W / 2, H / 2, rgb);
  const at = quads.map(([, qx, qy]) => [qx + W / 4, qy + H / 4]);
  await env.until("the painted quadrants in the picture", async () => {
    const got = await colours(at);
    return got.every((c, i) => close(c, quads[i][0]));
  }, 10000);
  // A new colour shows up too (the picture is live, not a first frame).
  await paint.fill("F08000");
  await env.until("the new colour", async () => (await colours([[W / 2, H / 2]])).every((c) => close(c, "F08000")), 10000);
  await env.until("the stats badge", async () => /\d+ ms · \d+ fps · Direct/.test(await page.textContent("#r-stats")), 10000);
  // The browser agreed to show each picture at once (no playout delay: its jitter buffer
  // would hold pictures back to play them smoothly) and to stamp its estimates on send times.
  const answer = await page.evaluate(() => window.__peers.at(-1).localDescription.sdp);
  for (const uri of ["http://www.webrtc.org/experiments/rtp-hdrext/playout-delay", "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"])
    assert.match(answer, new RegExp(`^a=extmap:\\d+ ${uri.replace(/[.]/g, "\\.")}\r?$`, "m"), uri);
  assert.match(agent.log(), /session live: Pixel 8/);
});

test("trackpad: finger slides move the pointer, taps and gestures press the right buttons", async () => {
  await paint.fill("303030");
  const r = await picture();
  const mid = [r.left + r.width / 2, r.top + r.height / 2];
  // A first slide puts the PC's pointer under the phone's cursor; a slow second slide then
  // moves it as far as the finger moved over the picture.
  await fingers.start([mid]);
  await fingers.slide([mid], [[mid[0] + 15, mid[1]]], 3, 60);
  await fingers.end();
  await env.sleep(400);
  const p0 = env.pointer(x.display);
  let n = xev.count;
  await fingers.start([mid]);
  await fingers.slide([mid], [[mid[0] + 40, mid[1] + 20]], 20, 800);
  await fingers.end();
  await env.sleep(300);
  const p1 = env.pointer(x.display);
  const sx = W / r.width;
  assert.ok(Math.abs(p1.x - p0.x - 40 * sx) <= 0.1 * 40 * sx + 3, `moved ${p1.x - p0.x}, finger 40 px = ${40 * sx}`);
  assert.ok(Math.abs(p1.y - p0.y - 20 * sx) <= 0.1 * 20 * sx + 3, `moved ${p1.y - p0.y}`);
  assert.ok(evs(n, "ButtonPress").length === 0, "a slide clicks nothing");

  const gestures = [
    ["tap", 1, () => fingers.tap([mid])],
    ["two-finger tap", 3, () => fingers.tap([mid, [mid[0] + 60, mid[1]]])],
    ["three-finger tap", 2, () => fingers.tap([mid, [mid[0] + 50, mid[1]], [mid[0] + 100, mid[1]]])],
    ["long press", 3, () => fingers.tap([mid], 800)],
  ];
  for (const [name, button, run] of gestures) {
    n = xev.count;
    await run();
    await env.until(name + " reaches the X server", () => buttons(n, button)[1] === 1, 5000);
    assert.deepEqual(buttons(n, button), [1, 1], name);
    for (const other of [1, 2, 3].filter((b) => b !== button)) assert.deepEqual(buttons(n, other), [0, 0], name + " presses only its button");
    const press = evs(n, "ButtonPress")[0];
    assert.deepEqual([press.x, press.y], [p1.x, p1.y], name + " clicks at the pointer");
    await env.sleep(300);
  }

  // Tap, then touch again and drag: press, move with the button held, release.
  n = xev.count;
  await fingers.tap([mid]);
  await env.sleep(60);
  await fingers.start([mid]);
  await fingers.slide([mid], [[mid[0] - 30, mid[1]]], 10, 400);
  await fingers.end();
  await env.until("the drag's release", () => buttons(n, 1)[1] === 1, 5000);
  assert.deepEqual(buttons(n, 1), [1, 1], "one press and one release, no click before");
  const held = evs(n, "MotionNotify", (e) => (e.state & 0x100) !== 0);
  assert.ok(held.length > 0, "the pointer moved with button 1 held");
  const rel = evs(n, "ButtonRelease")[0];
  assert.ok(rel.x < p1.x - 20, `released left of where it was pressed (${rel.x} < ${p1.x})`);

  // Two fingers sliding down 100 px: the content follows, so the wheel turns up (button 4),
  // one notch per 40 px.
  n = xev.count;
  const two = [mid, [mid[0] + 60, mid[1]]];
  await fingers.start(two);
  await fingers.slide(two, two.map(([a, b]) => [a, b + 100]), 10, 300);
  await fingers.end();
  await env.until("wheel notches", () => buttons(n, 4)[1] >= 2, 5000);
  await env.sleep(300);
  assert.deepEqual(buttons(n, 4), [2, 2]);
  assert.deepEqual(buttons(n, 5), [0, 0]);
  assert.deepEqual(buttons(n, 1), [0, 0]);
});

test("touch mode: a tap clicks exactly where the finger is on the picture", async () => {
  await page.tap("#r-mode");
  assert.equal(await page.getAttribute("#r-mode", "data-mode"), "touch");
  const r = await picture();
  for (const [sx, sy] of [[200, 150], [1400, 800]]) {
    const n = xev.count;
    await fingers.tap([onPage(r, sx, sy)]);
    await env.until("the click", () => buttons(n, 1)[1] === 1, 5000);
    const press = evs(n, "ButtonPress")[0];
    const tol = W / r.width; // one CSS pixel on the phone
    assert.ok(Math.abs(press.x - sx) <= tol + 1 && Math.abs(press.y - sy) <= tol + 1, `pressed at ${press.x},${press.y}, wanted ${sx},${sy}`);
    await env.sleep(300);
  }
  // The choice is remembered for this PC.
  await page.tap("#r-mode");
  assert.equal(await page.getAttribute("#r-mode", "data-mode"), "trackpad");
});

test("typing through the phone's keyboard: text, an accent, Backspace, composition, special keys, a sticky modifier", async () => {
  const keys = (n) => evs(n, "KeyPress").map((e) => e.keysym);
  await page.tap("#r-kbd");
  await page.waitForSelector("#keys:not([hidden])");
  assert.equal(await page.evaluate(() => document.activeElement.id), "kbd");

  let n = xev.count;
  await page.keyboard.type("ab");
  await page.keyboard.insertText("\u00e9");
  await page.keyboard.press("Backspace");
  await env.until("typed keys", () => keys(n).includes("BackSpace"), 5000);
  await env.sleep(300);
  assert.deepEqual(keys(n), ["a", "b", "eacute", "BackSpace"]);

  // Composition (as Android keyboards type words): nothing until it is committed.
  n = xev.count;
  await phone.cdp.send("Input.imeSetComposition", { text: "\u00fc", selectionStart: 1, selectionEnd: 1 });
  await env.sleep(500);
  assert.deepEqual(keys(n), [], "nothing is sent while composing");
  await phone.cdp.send("Input.insertText", { text: "\u00fcb" });
  await env.until("the committed word", () => keys(n).length >= 2, 5000);
  await env.sleep(200);
  assert.deepEqual(keys(n), ["udiaeresis", "b"]);

  // Special keys and a sticky modifier; the text area keeps the focus (the keyboard stays up).
  n = xev.count;
  await page.tap('#keys button[data-key="TAB"]');
  await page.tap('#keys button[data-key="CONTROL"]');
  assert.equal(await page.getAttribute('#keys button[data-key="CONTROL"]', "aria-pressed"), "true");
  await page.keyboard.type("x");
  await env.until("the combo", () => keys(n).includes("x"), 5000);
  await env.sleep(200);
  assert.deepEqual(keys(n), ["Tab", "Control_L", "x"]);
  const xPress = evs(n, "KeyPress", (e) => e.keysym === "x")[0];
  assert.ok((xPress.state & 0x4) !== 0, "x is pressed with Control held");
  assert.equal(await page.getAttribute('#keys button[data-key="CONTROL"]', "aria-pressed"), "false", "used once, then released");
  assert.equal(await page.evaluate(() => document.activeElement.id), "kbd");
  // Taps on the picture do not close the keyboard and type nothing.
  n = xev.count;
  const r = await picture();
  await fingers.tap([[r.left + r.width / 2, r.top + r.height / 2]]);
  await env.until("the click", () => buttons(n, 1)[1] === 1, 5000);
  assert.equal(await page.evaluate(() => document.activeElement.id), "kbd");
  assert.deepEqual(keys(n), []);
  await shots("session-keys");
  await page.tap("#r-kbd");
  await page.waitForSelector("#keys", { state: "hidden" });
});

test("the quality switch restarts the capture at the other size", async () => {
  assert.equal(await page.textContent("#r-quality"), "HD");
  await page.tap("#r-quality");
  assert.equal(await page.textContent("#r-quality"), "Saver");
  await env.until("saver-sized frames", async () => (await picture()).vw === 1280, 20000);
  assert.equal((await picture()).vh, 720);
  await page.tap("#r-quality");
  await env.until("HD-sized frames again", async () => (await picture()).vw === W, 20000);
  await shots("session");
  assert.deepEqual(phone.problems, []);
});
