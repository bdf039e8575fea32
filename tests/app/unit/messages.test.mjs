import assert from "node:assert/strict";
import { test } from "node:test";
import * as msg from "../../../web/app/js/messages.js";

const bytes = (s) => new TextEncoder().encode(s).length;

test("move is clamped to the screen and kept short", () => {
  assert.deepEqual(msg.move(0.5, 1), { t: "move", x: 0.5, y: 1 });
  assert.deepEqual(msg.move(-3, 7), { t: "move", x: 0, y: 1 });
  assert.deepEqual(msg.move(NaN, 0.123456789), { t: "move", x: 0, y: 0.12346 });
});

test("buttons: only left, right and middle are ever sent", () => {
  assert.deepEqual([msg.click(), msg.click("right"), msg.down("middle"), msg.up("Right")], [
    { t: "click", b: "left" }, { t: "click", b: "right" }, { t: "down", b: "middle" }, { t: "up", b: "left" },
  ]);
});

test("wheel: at most 10 notches per message, same direction", () => {
  const cases = [[0, []], [3, [3]], [-10, [-10]], [11, [10, 1]], [-25, [-10, -10, -5]], [2.7, [2]]];
  for (const [n, want] of cases) assert.deepEqual(msg.wheel(n).map((m) => m.dy), want, String(n));
});

test("text splits at 2000 bytes without cutting a character, lines become Return", () => {
  const cases = [
    ["a".repeat(2000), [2000]],
    ["a".repeat(2001), [2000, 1]],
    ["a".repeat(1999) + "\u00e9", [1999, 2]],
    ["a".repeat(1998) + "\u{1F600}", [1998, 4]],
    ["\u20ac".repeat(700), [1998, 102]],
  ];
  for (const [text, want] of cases) {
    const out = msg.typed(text);
    assert.ok(out.every((m) => m.t === "text"));
    assert.equal(out.map((m) => m.s).join(""), text);
    assert.deepEqual(out.map((m) => bytes(m.s)), want);
    assert.ok(out.every((m) => bytes(m.s) <= msg.TEXT_LIMIT));
  }
  assert.deepEqual(msg.typed("a\r\nb\nc\r"), [
    { t: "text", s: "a" }, { t: "key", k: "RETURN" }, { t: "text", s: "b" }, { t: "key", k: "RETURN" }, { t: "text", s: "c" }, { t: "key", k: "RETURN" },
  ]);
  assert.deepEqual(msg.typed("x\ud800y\udc00"), [{ t: "text", s: "x\ufffdy\ufffd" }]);
  assert.deepEqual(msg.typed(""), []);
});

test("combo keeps at most five names; quality is hd or saver", () => {
  assert.deepEqual(msg.combo(["A", "B", "C", "D", "E", "F"]).keys, ["A", "B", "C", "D", "E"]);
  assert.deepEqual([msg.quality("hd"), msg.quality("HD"), msg.quality("saver")].map((m) => m.q), ["hd", "saver", "saver"]);
});

test("hub envelopes", () => {
  assert.deepEqual(msg.hub.status(Array.from({ length: 20 }, (_, i) => "p" + i)).pcs.length, 16);
  assert.deepEqual(msg.hub.to(msg.toPc.hello("k")), { t: "to", m: { t: "hello", keyId: "k" } });
  assert.deepEqual(msg.hub.openPair("ab"), { t: "open", pair: "ab" });
});
