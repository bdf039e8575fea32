// The panel page in headless chromium, served by the real agent. Fixed states (countdown,
// last-use times, hostile names, footers) come from intercepted api/ calls with a
// controlled page clock; removal and keep-awake also run against the agent itself.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { buildDir, launchBrowser, sleep, startAgent, until } from "./panel_env.mjs";

const APP_ADDRESS = "https://" + (process.env.TOVI_APP_HOST || "tovi-remote.example") + "/remote/app";

// Polls a locator's text until it equals want; fails with the last text seen.
async function expectText(locator, want, timeout = 10000) {
  let got;
  try {
    await until(JSON.stringify(want), async () => {
      got = (await locator.count()) ? await locator.first().textContent() : null;
      return got === want;
    }, timeout);
  } catch {
    assert.equal(got, want);
  }
}

const PHONES = [
  { keyId: "k1", pub: "P1", name: "Anna's phone", added: 1000, lastUsed: 0 },
  { keyId: "k2", pub: "P2", name: "Ben", added: 2000, lastUsed: 3000 },
];

let agent, panelURL, browser;

before(async () => {
  // Two paired phones and -panel: the agent opens the panel without making a code.
  agent = await startAgent({ config: { phones: PHONES, keepAwake: true }, args: ["-panel"] });
  panelURL = agent.url;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (agent) agent.stop();
});

// ---- pages with intercepted api/ calls

function state(over = {}) {
  return { code: "", encoder: "", folder: "/opt/tovi", keepAwake: false, left: 0, online: true, pc: "desk",
    phones: [], request: null, version: "1.0.0", ...over };
}

// Opens the agent's page; api/ calls are answered by answer(name, request) (an object to
// send, or null to leave the call unanswered). Returns the page and the calls seen.
async function routedPage(answer, { time, hash = "" } = {}) {
  const page = await browser.newPage();
  const calls = [];
  await page.route("**/api/*", async (route) => {
    const req = route.request();
    const name = new URL(req.url()).pathname.split("/").pop();
    calls.push({ name, method: req.method(), body: req.postData(), type: req.headers()["content-type"] });
    const out = await answer(name, req);
    if (out === null) return; // never answered
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(out) });
  });
  if (time !== undefined) {
    // Page time stands still unless a test moves it on.
    await page.clock.install({ time: time - 60000 });
    await page.clock.pauseAt(time);
  }
  await page.goto(panelURL + hash);
  return { page, calls };
}

const fixed = (s) => (name) => (name === "state" ? s : null);

test("status line before the first answer, online and offline", async () => {
  const { page } = await routedPage(() => null, { time: 100000 });
  await expectText(page.locator("#status"), "Starting");
  assert.equal(await page.locator("#dot").evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(142, 142, 147)");
  await expectText(page.locator("#codebox .none"), "No active code");
  await expectText(page.locator("#codebox .exp"), "Codes last 10 minutes and work once.");
  await page.close();

  for (const [online, text, colour] of [[true, "Running · starts with Windows", "rgb(10, 132, 255)"],
    [false, "Offline · reconnecting", "rgb(255, 159, 10)"]]) {
    const { page: p } = await routedPage(fixed(state({ online })), { time: 100000 });
    await expectText(p.locator("#status"), text);
    assert.equal(await p.locator("#dot").evaluate((e) => getComputedStyle(e).backgroundColor), colour);
    await p.close();
  }
});

test("the code counts down every second without an answer from the agent", async () => {
  let answered = 0;
  const { page } = await routedPage((name) => {
    if (name !== "state" || answered++) return null; // only the first answer arrives
    return state({ code: "012345", left: 61 });
  }, { time: 100000 });
  await expectText(page.locator("#code"), "012 345");
  await expectText(page.locator("#expires"), "Expires in 1:01 · one use");
  // Beside the code, its QR code (the phone's camera pairs without typing).
  assert.ok(await page.locator("#qr").isVisible());
  assert.equal(await page.locator("#qr").getAttribute("src"), "qr.svg?c=012345");
  await page.clock.runFor(1000);
  await expectText(page.locator("#expires"), "Expires in 1:00 · one use");
  await page.clock.runFor(59000);
  await expectText(page.locator("#expires"), "Expires in 0:01 · one use");
  await page.clock.runFor(1000);
  await expectText(page.locator("#codebox .none"), "No active code");
  assert.ok(await page.locator("#qr").isHidden());
  assert.equal(await page.locator("#qr").getAttribute("src"), null);
  assert.ok(answered > 1, "the page kept polling");
  await page.close();
});

test("a phone asking to pair: its name and check number, Allow and Refuse post its id", async () => {
  const name = `<img src=x onerror="window.hit=1"> Ana's “Pixel” & co`;
  const request = { check: "012 345", id: "r-7f3", name };
  for (const [button, action] of [["#allow", "allow"], ["#refuse", "refuse"]]) {
    const { page, calls } = await routedPage((n) => (n === "state" ? state({ code: "123456", left: 500, request })
      : state({ code: "", left: 0 })), { time: 100000 });
    await expectText(page.locator("#askq"), "Allow \u201c" + name + "\u201d to see and control this PC?");
    await expectText(page.locator("#check"), "012 345");
    await expectText(page.locator("#ask .note"), "Allow only if your phone shows the same number");
    assert.ok(await page.locator("#ask").isVisible());
    assert.equal(await page.locator("#ask img").count(), 0);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    await expectText(page.locator("#allow"), "Allow");
    await expectText(page.locator("#refuse"), "Refuse");
    await page.locator(button).click();
    await until("the " + action + " call", () => calls.find((c) => c.name === action));
    const call = calls.find((c) => c.name === action);
    assert.equal(call.method, "POST");
    assert.equal(call.type, "application/json");
    assert.deepEqual(JSON.parse(call.body), { id: "r-7f3" });
    // The answer carries no request: the dialog goes.
    await until("the dialog hidden", () => page.locator("#ask").isHidden());
    assert.equal(calls.filter((c) => c.name === "allow" || c.name === "refuse").length, 1);
    await page.close();
  }
});

test("no request, no dialog", async () => {
  const { page } = await routedPage(fixed(state({ code: "123456", left: 500 })), { time: 100000 });
  await expectText(page.locator("#code"), "123 456");
  assert.ok(await page.locator("#ask").isHidden());
  assert.equal(await page.locator("#check").textContent(), "");
  await page.close();
});

test("the page asks every second while a code or a request is pending, else every 4 s", async () => {
  const rows = [
    ["nothing pending", state(), [0, 0, 0, 1, 1, 1, 1, 2]],
    ["a code", state({ code: "123456", left: 500 }), [1, 2, 3, 4, 5, 6, 7, 8]],
    ["a request", state({ request: { check: "111 222", id: "r", name: "P" } }), [1, 2, 3, 4, 5, 6, 7, 8]],
  ];
  for (const [what, s, want] of rows) {
    const { page, calls } = await routedPage(fixed(s), { time: 100000 });
    const polls = () => calls.filter((c) => c.name === "state").length;
    await until(what + ": the first answer", async () => (await page.locator("#status").textContent()) !== "Starting");
    const first = polls();
    const seen = [];
    for (let i = 0; i < want.length; i++) {
      await page.clock.runFor(1000);
      await until(what + ": poll " + want[i], () => polls() - first >= want[i]);
      await sleep(150); // a request the page made late would arrive by now
      seen.push(polls() - first);
    }
    assert.deepEqual(seen, want, what);
    await page.close();
  }
});

test("a code with no time left shows no code", async () => {
  const { page } = await routedPage(fixed(state({ code: "123456", left: 0 })), { time: 100000 });
  await expectText(page.locator("#codebox .none"), "No active code");
  assert.equal(await page.locator("#code").count(), 0);
  await page.close();
});

test("names and key ids are text, not markup", async () => {
  const name = `<img src=x onerror="window.hit=1"> & <b>Bo's</b>`;
  const keyId = `k"1'<&>`;
  const phones = [{ keyId, pub: "P", name, added: 1, lastUsed: 0, live: false }];
  const { page, calls } = await routedPage((n) => (n === "state" || n === "remove" ? state({ phones }) : null), { time: 100000 });
  await expectText(page.locator(".name"), name);
  assert.equal(await page.locator("#phones img, #phones b").count(), 0);
  assert.equal(await page.evaluate(() => window.hit), undefined);
  // The key id survives the round trip through the markup.
  await page.locator(".rm").click();
  await page.locator(".rm").click();
  await until("the remove call", () => calls.find((c) => c.name === "remove"));
  assert.deepEqual(JSON.parse(calls.find((c) => c.name === "remove").body), { keyId });
  await page.close();
});

test("last-use texts", async () => {
  const now = Date.UTC(2026, 5, 1, 12, 0, 0);
  const rows = [
    [0, false, "Never used"],
    [now - 89000, false, "Used just now"],
    [now - 90000, false, "Last used 2 min ago"],
    [now - 3599000, false, "Last used 60 min ago"],
    [now - 3600000, false, "Last used 1 h ago"],
    [now - 36 * 3600000, false, "Last used 2 days ago"],
    [now - 1000, true, "Connected now"],
  ];
  const phones = rows.map(([lastUsed, live], i) => ({ keyId: "k" + i, pub: "P", name: "Phone " + i, added: 1, lastUsed, live }));
  const { page } = await routedPage(fixed(state({ phones })), { time: now });
  await until("the list", async () => (await page.locator(".row").count()) === rows.length);
  const seen = await page.locator(".seen").allTextContents();
  assert.deepEqual(seen, rows.map((r) => r[2]));
  assert.deepEqual(await page.locator(".rm").allTextContents(), rows.map(() => "Remove"));
  await page.close();
});

test("empty phone list", async () => {
  const { page } = await routedPage(fixed(state()), { time: 100000 });
  await expectText(page.locator("#phones .empty"), "No phones yet. Make a code and pair your phone.");
  await page.close();
});

test("footer with and without an encoder", async () => {
  for (const [encoder, want] of [["", "v1.0.0"], ["libx264", "v1.0.0 · x264"], ["h264_nvenc", "v1.0.0 · nvenc"],
    ["h264_qsv", "v1.0.0 · qsv"], ["h264_amf", "v1.0.0 · amf"]]) {
    const { page } = await routedPage(fixed(state({ encoder })), { time: 100000 });
    await expectText(page.locator("#ver"), want);
    await page.close();
  }
});

test("remove asks for confirmation, and a redraw takes it back", async () => {
  const phones = [{ ...PHONES[0], live: false }, { ...PHONES[1], live: false }];
  const { page, calls } = await routedPage(fixed(state({ phones })), { time: 100000 });
  const first = page.locator(".rm").first();
  await expectText(first, "Remove");
  await first.click();
  await expectText(first, "Confirm");
  await expectText(page.locator(".rm").nth(1), "Remove");
  const polls = calls.filter((c) => c.name === "state").length;
  await page.clock.runFor(4000); // the next poll redraws the list
  await until("the next poll", () => calls.filter((c) => c.name === "state").length > polls);
  await expectText(page.locator(".rm").first(), "Remove");
  assert.equal(calls.filter((c) => c.name === "remove").length, 0);
  assert.equal(await page.locator(".row").count(), 2);
  await page.close();
});

test("buttons send their calls", async () => {
  const { page, calls } = await routedPage((name) => state({ keepAwake: true }), { time: 100000 });
  const sw = page.locator("#awake");
  await until("the switch on", async () => (await sw.getAttribute("aria-checked")) === "true");
  assert.equal(await sw.getAttribute("aria-label"), "Keep this PC awake");
  // Both the colour and the knob move with a short transition.
  await until("the switch blue", async () => (await sw.evaluate((e) => getComputedStyle(e).backgroundColor)) === "rgb(10, 132, 255)");
  await until("the knob right", async () => (await sw.evaluate((e) => getComputedStyle(e, "::after").left)) === "21px");
  await sw.click();
  await page.locator("#newcode").click();
  await page.getByText("Open install folder").click();
  await until("three posts", () => calls.filter((c) => c.method === "POST").length >= 3);
  const posts = calls.filter((c) => c.method === "POST").map((c) => [c.name, JSON.parse(c.body), c.type]);
  assert.deepEqual(posts.sort(), [
    ["awake", { on: false }, "application/json"],
    ["folder", {}, "application/json"],
    ["newcode", {}, "application/json"],
  ]);
  await page.close();
});

test("#new asks for a code on load", async () => {
  // Both calls leave at once. Which answer arrives last decides what is shown, so here
  // the state answer waits until the code is made and then carries it, as the agent's would.
  let made = false;
  const { page, calls } = await routedPage(async (name) => {
    if (name === "newcode") made = true;
    else await until("the code made", () => made);
    return state({ code: "777001", left: 600 });
  }, { time: 100000, hash: "#new" });
  await expectText(page.locator("#code"), "777 001");
  await expectText(page.locator("#expires"), "Expires in 10:00 · one use");
  assert.deepEqual(calls.map((c) => [c.name, c.method]).sort(), [["newcode", "POST"], ["state", "GET"]]);
  await page.close();
  // Without the fragment no code is made.
  const plain = await routedPage(fixed(state()), { time: 100000 });
  await expectText(plain.page.locator("#status"), "Running · starts with Windows");
  assert.deepEqual(plain.calls.map((c) => c.name), ["state"]);
  await plain.page.close();
});

test("page text, layout and address of the phone app", async () => {
  const { page } = await routedPage(fixed(state()), { time: 100000 });
  assert.equal(await page.title(), "Tovi Remote");
  assert.equal(await page.locator("html").getAttribute("lang"), "en");
  await expectText(page.locator(".steps li").first(), "On your phone open " + APP_ADDRESS);
  await expectText(page.locator(".steps li b"), APP_ADDRESS);
  await expectText(page.locator(".steps li").nth(1), "Type the code, tap Pair, then Add to Home Screen");
  await expectText(page.locator(".label"), "Pair a new phone with this code");
  await expectText(page.locator(".awake .title"), "Keep this PC awake");
  await expectText(page.locator(".awake .note"), "So your phone can always reach it. The screen can still turn off.");
  const logo = page.locator("img[alt=Tovi]");
  assert.equal(await logo.evaluate((e) => e.getBoundingClientRect().height), 24);
  assert.equal(await logo.evaluate((e) => [e.naturalWidth, e.naturalHeight].join("x")), "240x142");
  const card = await page.locator(".card").evaluate((e) => {
    const s = getComputedStyle(e);
    return [s.maxWidth, s.backgroundColor, getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).fontSize];
  });
  assert.deepEqual(card, ["420px", "rgb(32, 32, 32)", "rgb(20, 20, 20)", "15px"]);
  await page.close();
});

test("nothing is requested from outside the PC", async () => {
  const page = await browser.newPage();
  const foreign = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(new URL(panelURL).origin + "/")) foreign.push(r.url());
  });
  await page.goto(panelURL);
  await expectText(page.locator("#status"), "Offline · reconnecting");
  assert.deepEqual(foreign, []);
  await page.close();
});

// ---- against the agent itself

const configOnDisk = () => agent.config();

test("confirming a removal removes the phone for good", async () => {
  const page = await browser.newPage();
  await page.goto(panelURL);
  await expectText(page.locator(".name").first(), "Anna's phone");
  const btn = page.locator(".rm").first();
  await btn.click();
  await expectText(btn, "Confirm");
  await btn.click();
  await until("the row gone", async () => (await page.locator(".name").allTextContents()).join() === "Ben");
  assert.deepEqual(configOnDisk().phones.map((p) => p.keyId), ["k2"]);
  await page.close();
});

test("the switch stores keep-awake in the agent", async () => {
  const page = await browser.newPage();
  await page.goto(panelURL);
  const sw = page.locator("#awake");
  await until("the switch on", async () => (await sw.getAttribute("aria-checked")) === "true");
  await sw.click();
  await until("the switch off", async () => (await sw.getAttribute("aria-checked")) === "false");
  assert.equal(configOnDisk().keepAwake, false);
  await until("the knob left", async () => (await sw.evaluate((e) => getComputedStyle(e, "::after").left)) === "3px");
  await sw.click();
  await until("the switch on again", async () => (await sw.getAttribute("aria-checked")) === "true");
  assert.equal(configOnDisk().keepAwake, true);
  await page.close();
});

test("screenshot with a code and two phones", async () => {
  const now = Date.UTC(2026, 5, 1, 12, 0, 0);
  const phones = [
    { keyId: "k1", pub: "P1", name: "Anna's phone", added: 1, lastUsed: now - 60000, live: true },
    { keyId: "k2", pub: "P2", name: "Ben's tablet", added: 2, lastUsed: now - 3 * 3600000, live: false },
  ];
  const { page } = await routedPage(fixed(state({ code: "482913", left: 547, keepAwake: true, encoder: "libx264", phones })),
    { time: now });
  await expectText(page.locator("#code"), "482 913");
  await until("the logo", () => page.locator("img[alt=Tovi]").evaluate((e) => e.complete && e.naturalWidth > 0));
  const out = path.join(buildDir, "panel-page.png");
  await page.screenshot({ path: out, fullPage: true });
  assert.ok(fs.statSync(out).size > 10000);
  await page.close();
});
