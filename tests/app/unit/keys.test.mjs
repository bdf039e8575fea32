import assert from "node:assert/strict";
import { test } from "node:test";
import { SPECIAL_KEYS, StickyModifiers, editMessages, keyNameOf, keydownMessage } from "../../../web/app/js/keys.js";

// The names the PC knows (and nothing else may be sent as a key name).
const PC_NAMES = new Set(["RETURN", "BACK", "TAB", "ESCAPE", "SPACE", "LEFT", "UP", "RIGHT", "DOWN", "DELETE", "HOME", "END",
  "PRIOR", "NEXT", "CONTROL", "SHIFT", "MENU", "ALT", "LWIN", "F4", "F5"]);
const known = (k) => PC_NAMES.has(k) || /^[A-Z0-9]$/.test(k);

test("every special key and combo uses names the PC knows", () => {
  for (const k of SPECIAL_KEYS) for (const name of k.combo || [k.key]) assert.ok(known(name), name);
  const labels = SPECIAL_KEYS.map((k) => k.label);
  for (const l of ["Esc", "Tab", "Home", "End", "PgUp", "PgDn", "Del", "F5", "Alt+F4"]) assert.ok(labels.includes(l), l);
});

test("sticky modifiers: armed ones join the next key in a fixed order, then release", () => {
  const changes = [];
  const m = new StickyModifiers((s) => changes.push([...s.armed]));
  const esc = SPECIAL_KEYS.find((k) => k.key === "ESCAPE");
  const altF4 = SPECIAL_KEYS.find((k) => k.label === "Alt+F4");
  assert.deepEqual(m.press(esc), { t: "key", k: "ESCAPE" });
  m.toggle("SHIFT");
  m.toggle("CONTROL");
  assert.deepEqual(m.press(esc), { t: "combo", keys: ["CONTROL", "SHIFT", "ESCAPE"] });
  assert.equal(m.any, false);
  assert.deepEqual(m.press(esc), { t: "key", k: "ESCAPE" });
  // Alt armed and Alt+F4 pressed: Alt is not sent twice.
  m.toggle("ALT");
  assert.deepEqual(m.press(altF4), { t: "combo", keys: ["ALT", "F4"] });
  // Tapping an armed modifier disarms it without sending anything...
  m.toggle("CONTROL");
  assert.equal(m.toggle("CONTROL"), null);
  assert.equal(m.any, false);
  // ... except Win, which alone opens the Start menu.
  m.toggle("LWIN");
  assert.deepEqual(m.toggle("LWIN"), { t: "key", k: "LWIN" });
  assert.ok(changes.length >= 6);
});

test("typed characters with modifiers: key names where they exist, text otherwise", () => {
  const cases = [
    [["CONTROL"], "a", [{ t: "combo", keys: ["CONTROL", "A"] }]],
    [["CONTROL", "SHIFT"], "T", [{ t: "combo", keys: ["CONTROL", "SHIFT", "T"] }]],
    [["LWIN"], "1", [{ t: "combo", keys: ["LWIN", "1"] }]],
    [["ALT"], " ", [{ t: "combo", keys: ["ALT", "SPACE"] }]],
    [["CONTROL"], "\n", [{ t: "combo", keys: ["CONTROL", "RETURN"] }]],
    [["CONTROL"], "\u00e9x", [{ t: "text", s: "\u00e9x" }]], // no key name: typed as text, modifier used up
    [[], "ab", [{ t: "text", s: "ab" }]],
  ];
  for (const [armed, text, want] of cases) {
    const m = new StickyModifiers();
    for (const k of armed) m.toggle(k);
    assert.deepEqual(editMessages({ back: 0, insert: text }, m), want, armed + " " + text);
    assert.equal(m.any, false);
  }
  assert.deepEqual(editMessages({ back: 2, insert: "" }), [{ t: "key", k: "BACK" }, { t: "key", k: "BACK" }]);
});

test("keyNameOf", () => {
  assert.deepEqual(["a", "Z", "0", " ", "\t", "\r", "\u00e9", "-", "ab"].map(keyNameOf), ["A", "Z", "0", "SPACE", "TAB", "RETURN", null, null, null]);
});

test("hardware keys: keys that type nothing are sent, typing is left to the text area", () => {
  const k = (key, extra = {}) => keydownMessage({ key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, isComposing: false, ...extra });
  assert.deepEqual(k("ArrowLeft"), { t: "key", k: "LEFT" });
  assert.deepEqual(k("PageDown"), { t: "key", k: "NEXT" });
  assert.deepEqual(k("Escape"), { t: "key", k: "ESCAPE" });
  assert.deepEqual(k("ArrowRight", { shiftKey: true }), { t: "combo", keys: ["SHIFT", "RIGHT"] });
  assert.deepEqual(k("c", { ctrlKey: true }), { t: "combo", keys: ["CONTROL", "C"] });
  assert.deepEqual(k("Tab", { altKey: true }), { t: "combo", keys: ["ALT", "TAB"] });
  for (const key of ["a", "A", "Enter", "Backspace", "Unidentified", "Process"]) assert.equal(k(key), null, key);
  assert.equal(k("a", { shiftKey: true }), null);
  assert.equal(k("ArrowLeft", { isComposing: true }), null);
  const m = new StickyModifiers();
  m.toggle("CONTROL");
  assert.deepEqual(keydownMessage({ key: "End", isComposing: false }, m), { t: "combo", keys: ["CONTROL", "END"] });
  assert.equal(m.any, false);
});
