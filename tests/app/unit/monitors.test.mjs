// The monitor button and its choice per PC: shown only for more than one monitor, a tap asks
// for the next one and remembers it, a new session asks again for the remembered one once the
// PC's list arrives, and messages that do not fit are left alone.
import assert from "node:assert/strict";
import { test } from "node:test";
import { MAX_MONITORS, MonitorChoice, parseList } from "../../../web/app/js/monitors.js";

class FakeButton {
  constructor() {
    this.hidden = false;
    this.textContent = "";
    this.attrs = {};
  }
  setAttribute(k, v) {
    this.attrs[k] = v;
  }
}

class FakeChannel {
  constructor() {
    this.listeners = [];
  }
  addEventListener(type, fn) {
    if (type === "message") this.listeners.push(fn);
  }
  push(obj) {
    const data = typeof obj === "string" ? obj : JSON.stringify(obj);
    for (const fn of this.listeners) fn({ data });
  }
}

const two = (current = 1) => ({
  t: "monitors",
  list: [
    { i: 0, name: "DP-1", x: 0, y: 0, w: 1920, h: 1080, primary: false },
    { i: 1, name: "HDMI-1", x: 1920, y: 0, w: 2560, h: 1440, primary: true },
  ],
  current,
});

// One PC's stored record and a session with it.
function session(pcRecord) {
  const sent = [];
  const button = new FakeButton();
  const ch = new FakeChannel();
  const choice = new MonitorChoice({
    button,
    remembered: pcRecord.monitor,
    save: (name) => (pcRecord.monitor = name),
    send: (m) => (sent.push(m), true),
  });
  choice.open(ch);
  return { sent, button, ch, choice };
}

test("the button shows only for more than one monitor and names the current one", () => {
  const { sent, button, ch } = session({});
  assert.deepEqual(sent, [{ t: "monitors" }]);
  assert.equal(button.hidden, true);
  ch.push({ t: "monitors", list: [{ i: 0, name: "screen", primary: true }], current: 0 });
  assert.equal(button.hidden, true);
  ch.push(two(1));
  assert.equal(button.hidden, false);
  assert.equal(button.textContent, "2");
  assert.equal(button.attrs["aria-label"], "Monitor 2 of 2: HDMI-1");
  assert.deepEqual(sent, [{ t: "monitors" }]); // nothing remembered: nothing asked
});

test("a tap cycles, is sent, and is remembered for that PC only; the next session asks again", () => {
  const pcA = {};
  const pcB = {};
  const a = session(pcA);
  a.ch.push(two(1));
  a.choice.next();
  assert.deepEqual(a.sent.at(-1), { t: "monitor", i: 0 });
  assert.equal(pcA.monitor, "DP-1");
  assert.equal(a.button.textContent, "1");
  a.choice.next();
  assert.deepEqual(a.sent.at(-1), { t: "monitor", i: 1 });
  assert.equal(pcA.monitor, "HDMI-1");
  a.choice.next();
  assert.equal(pcA.monitor, "DP-1");
  assert.equal(pcB.monitor, undefined);

  // A new session with PC A: the PC starts on its primary; the remembered one is asked for once.
  const again = session(pcA);
  again.ch.push(two(1));
  assert.deepEqual(again.sent, [{ t: "monitors" }, { t: "monitor", i: 0 }]);
  again.ch.push(two(0)); // the PC confirms
  again.ch.push(two(1)); // a later change on the PC's side is not fought
  assert.equal(again.sent.length, 2);
  assert.equal(again.button.textContent, "2");

  // PC B has no choice: its session asks for none.
  const b = session(pcB);
  b.ch.push(two(1));
  assert.deepEqual(b.sent, [{ t: "monitors" }]);
});

test("a remembered monitor that is gone, or already current, is not asked for", () => {
  const gone = session({ monitor: "VGA-9" });
  gone.ch.push(two(1));
  assert.deepEqual(gone.sent, [{ t: "monitors" }]);
  const current = session({ monitor: "HDMI-1" });
  current.ch.push(two(1));
  assert.deepEqual(current.sent, [{ t: "monitors" }]);
});

test("a tap that cannot be sent changes nothing", () => {
  const pc = {};
  const button = new FakeButton();
  const c = new MonitorChoice({ button, save: (n) => (pc.monitor = n), send: () => false });
  c.open(new FakeChannel());
  c.message(JSON.stringify(two(1)));
  c.next();
  assert.equal(pc.monitor, undefined);
  assert.equal(button.textContent, "2");
});

test("messages that are not a fitting list are left alone", () => {
  const { button, ch, choice } = session({ monitor: "DP-1" });
  ch.push(two(1));
  const before = JSON.stringify(choice.list);
  const bad = [
    "not json",
    { t: "pointer", x: 0.5, y: 0.5 },
    { t: "monitors" },
    { t: "monitors", list: [] },
    { t: "monitors", list: "x" },
    { t: "monitors", list: [{ i: -1, name: "a" }, { i: 1 }] },
    { t: "monitors", list: [{ i: 0.5 }, { i: 1 }] },
    { t: "monitors", list: [null, { i: 1 }] },
    { t: "monitors", list: Array.from({ length: MAX_MONITORS + 1 }, (_, i) => ({ i })) },
    "x".repeat(70000),
  ];
  for (const m of bad) ch.push(m);
  assert.equal(JSON.stringify(choice.list), before);
  assert.equal(button.hidden, false);
  // Long names are cut, an unknown current falls back to the first entry.
  const p = parseList({ t: "monitors", list: [{ i: 3, name: "n".repeat(500) }, { i: 4 }], current: 9 });
  assert.equal(p.list[0].name.length, 64);
  assert.equal(p.list[1].name, "");
  assert.equal(p.current, 0);
});

test("messages read by the session already come in as objects", () => {
  const sent = [];
  const button = new FakeButton();
  const c = new MonitorChoice({ button, remembered: "DP-1", send: (m) => (sent.push(m), true) });
  c.open();
  c.message(two(1));
  assert.equal(button.hidden, false);
  assert.deepEqual(sent, [{ t: "monitors" }, { t: "monitor", i: 0 }]);
});
