// Typing through the hidden text area: recorded value sequences as browsers report them,
// and the messages that reach the PC.
import assert from "node:assert/strict";
import { test } from "node:test";
import { StickyModifiers, editMessages } from "../../../web/app/js/keys.js";
import { SENTINEL, TextBridge, diff } from "../../../web/app/js/textinput.js";

test("diff: characters removed at the end, then characters added", () => {
  const cases = [
    ["", "a", 0, "a"],
    ["abc", "abcd", 0, "d"],
    ["abc", "ab", 1, ""],
    ["teh", "the ", 2, "he "], // autocorrect rewrites the word
    ["ab\u{1F600}", "ab", 1, ""], // one emoji is one Backspace, not two
    ["ab", "ab\u{1F600}\u00e9", 0, "\u{1F600}\u00e9"],
    ["hello", "hello", 0, ""],
    ["abc", "xbc", 3, "xbc"], // an edit before the end: retyped from there
  ];
  for (const [a, b, back, insert] of cases) assert.deepEqual(diff(a, b), { back, insert }, `${a} -> ${b}`);
});

// Replays [kind, value] events: "in" (input, not composing), "cin" (input while composing),
// "cs" (composition start), "ce" (composition end with that value). The area's value is
// written back when the bridge asks. Returns the messages and the final area value.
function replay(events, mods) {
  const bridge = new TextBridge();
  let area = SENTINEL;
  const sent = [];
  for (const [kind, v] of events) {
    let r = null;
    const value = v === undefined ? area : SENTINEL + v;
    if (kind === "cs") bridge.compositionStart();
    else if (kind === "ce") r = bridge.compositionEnd(value);
    else r = bridge.input(value, kind === "cin");
    if (kind !== "cs") area = value;
    if (r && r.edit) sent.push(...editMessages(r.edit, mods));
    if (r && r.reset !== null) area = r.reset;
  }
  return { sent, area };
}

test("plain typing, Backspace and Enter", () => {
  const { sent } = replay([["in", "h"], ["in", "hi"], ["in", "h"], ["in", "he"], ["in", "he\n"]]);
  assert.deepEqual(sent, [
    { t: "text", s: "h" }, { t: "text", s: "i" }, { t: "key", k: "BACK" }, { t: "text", s: "e" }, { t: "key", k: "RETURN" },
  ]);
});

test("Backspace with nothing typed still reaches the PC, and the area is refilled", () => {
  const bridge = new TextBridge();
  const r = bridge.input(SENTINEL.slice(1), false); // the keyboard removed one sentinel character
  assert.deepEqual(editMessages(r.edit), [{ t: "key", k: "BACK" }]);
  assert.equal(r.reset, SENTINEL);
  const again = bridge.input(SENTINEL.slice(1), false);
  assert.deepEqual(editMessages(again.edit), [{ t: "key", k: "BACK" }]);
});

test("composition: nothing is sent until it ends, then only the committed text", () => {
  // Android keyboards compose each word; "héllo" typed with a correction inside the word.
  const { sent } = replay([
    ["cs"], ["cin", "h"], ["cin", "hx"], ["cin", "h"], ["cin", "h\u00e9"], ["cin", "h\u00e9llo"], ["ce", "h\u00e9llo"],
    ["in", "h\u00e9llo "],
  ]);
  assert.deepEqual(sent, [{ t: "text", s: "h\u00e9llo" }, { t: "text", s: " " }]);
});

test("composition that rewrites already sent text sends the difference at its end", () => {
  // "helo " was sent; the keyboard re-opens the word and the user fixes it to "hello ".
  const { sent } = replay([["in", "helo "], ["cs"], ["cin", "helo"], ["cin", "hello"], ["ce", "hello"], ["in", "hello "]]);
  assert.deepEqual(sent, [
    { t: "text", s: "helo " },
    { t: "key", k: "BACK" }, { t: "key", k: "BACK" }, { t: "text", s: "lo" },
    { t: "text", s: " " },
  ]);
});

test("an input event that arrives after composition ended adds nothing twice", () => {
  // Some browsers fire input after compositionend with the same value.
  const { sent } = replay([["cs"], ["cin", "ab"], ["ce", "ab"], ["in", "ab"]]);
  assert.deepEqual(sent, [{ t: "text", s: "ab" }]);
});

test("the area is emptied after a line break and when it grows long", () => {
  const long = replay([["in", "x".repeat(70)]]);
  assert.equal(long.area, SENTINEL);
  const line = replay([["in", "ab\n"]]);
  assert.equal(line.area, SENTINEL);
  const short = replay([["in", "ab"]]);
  assert.equal(short.area, SENTINEL + "ab");
  // After a reset, typing goes on from the empty area.
  assert.deepEqual(replay([["in", "ab\n"], ["in", "c"]]).sent.at(-1), { t: "text", s: "c" });
});

test("a sticky modifier turns the next typed letter into a combo, once", () => {
  const mods = new StickyModifiers();
  mods.toggle("CONTROL");
  const { sent } = replay([["in", "c"], ["in", "cv"]], mods);
  assert.deepEqual(sent, [{ t: "combo", keys: ["CONTROL", "C"] }, { t: "text", s: "v" }]);
  assert.equal(mods.any, false);
});

test("a pasted text longer than one message is split at 2000 bytes", () => {
  const text = "\u00e9".repeat(1500); // 3000 bytes
  const { sent } = replay([["in", text]]);
  assert.deepEqual(sent.map((m) => [m.t, new TextEncoder().encode(m.s).length]), [["text", 2000], ["text", 1000]]);
});
