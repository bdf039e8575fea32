// Clipboard text between phone and PC: the pieces the phone sends and how the PC's are joined.
import assert from "node:assert/strict";
import { test } from "node:test";
import { CLIP_LIMIT, ClipPieces, PIECE_LIMIT, clipMessages, readPhoneClipboard, utf8Length } from "../../../web/app/js/clipboard.js";

const cjk = (n) => Array.from({ length: n }, (_, i) => String.fromCodePoint(0x4e00 + (i % 20000))).join("");

test("the phone's text goes in pieces of at most 8 KiB that join to the text", () => {
  const cases = [
    ["empty", ""],
    ["short", "hello"],
    ["exactly one piece", "a".repeat(PIECE_LIMIT)],
    ["one byte more", "a".repeat(PIECE_LIMIT + 1)],
    ["CJK across pieces", cjk(9000)],
    ["a surrogate pair at a boundary", "a".repeat(PIECE_LIMIT - 2) + "\u{1F600}b"],
    ["the longest", "z".repeat(CLIP_LIMIT)],
  ];
  for (const [name, text] of cases) {
    const list = clipMessages(text, true);
    assert.ok(list && list.length >= 1, name);
    assert.equal(list.map((m) => m.text).join(""), text, name);
    list.forEach((m, i) => {
      assert.equal(m.t, "clip", name);
      assert.ok(utf8Length(m.text) <= PIECE_LIMIT, name);
      assert.equal(m.more === true, i + 1 < list.length, name);
      assert.equal(m.paste, true, name);
    });
    // The PC's side of the same pieces.
    const join = new ClipPieces();
    const got = list.map((m) => join.add(m));
    assert.deepEqual(got.at(-1), { text }, name);
    assert.ok(got.slice(0, -1).every((g) => g === null), name);
  }
  assert.equal(clipMessages("z".repeat(CLIP_LIMIT + 1)), null);
  assert.equal(clipMessages("\ud800x")[0].text, "\ufffdx"); // a lone surrogate
});

test("the PC's pieces: a notice, a broken piece, a text over the limit dropped whole", () => {
  const join = new ClipPieces();
  assert.deepEqual(join.add({ t: "clip", tooLarge: true, size: 300000 }), { tooLarge: 300000 });
  assert.equal(join.add({ t: "clip", text: 5 }), null);
  assert.equal(join.add({ t: "pointer", x: 1, y: 1 }), null);
  assert.equal(join.add({ t: "clip", text: "a".repeat(PIECE_LIMIT + 1) }), null); // no piece is that long
  assert.deepEqual(join.add({ t: "clip", text: "next" }), { text: "next" });
  const piece = "p".repeat(PIECE_LIMIT);
  for (let i = 0; i < CLIP_LIMIT / PIECE_LIMIT; i++) assert.equal(join.add({ t: "clip", text: piece, more: true }), null);
  assert.equal(join.add({ t: "clip", text: "x" }), null); // one byte over: nothing of it
  assert.deepEqual(join.add({ t: "clip", text: "after" }), { text: "after" });
});

test("the phone's clipboard: its text, or null where the browser refuses", async () => {
  assert.equal(await readPhoneClipboard({ readText: async () => "copied" }), "copied");
  assert.equal(await readPhoneClipboard({ readText: async () => { throw new Error("NotAllowedError"); } }), null);
  assert.equal(await readPhoneClipboard(undefined), null);
});
