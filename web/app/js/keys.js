// Keys the phone can send besides typed text: the special-keys bar, sticky modifiers, and
// keys of a hardware keyboard that type nothing.
import * as msg from "./messages.js";

// The special-keys bar, in order: label, and the key name or the key names of a combo.
export const SPECIAL_KEYS = [
  { label: "Esc", key: "ESCAPE" },
  { label: "Tab", key: "TAB" },
  { label: "\u2190", key: "LEFT", title: "Left" },
  { label: "\u2191", key: "UP", title: "Up" },
  { label: "\u2193", key: "DOWN", title: "Down" },
  { label: "\u2192", key: "RIGHT", title: "Right" },
  { label: "Home", key: "HOME" },
  { label: "End", key: "END" },
  { label: "PgUp", key: "PRIOR" },
  { label: "PgDn", key: "NEXT" },
  { label: "Del", key: "DELETE" },
  { label: "F5", key: "F5" },
  { label: "Alt+F4", combo: ["ALT", "F4"] },
];

// Sticky modifiers in the order they are pressed.
export const MODIFIERS = [
  { label: "Ctrl", key: "CONTROL" },
  { label: "Alt", key: "ALT" },
  { label: "Shift", key: "SHIFT" },
  { label: "Win", key: "LWIN" },
];
const ORDER = MODIFIERS.map((m) => m.key);

// Armed modifiers apply to the next key or typed character, then release themselves.
export class StickyModifiers {
  constructor(onChange = () => {}) {
    this.armed = new Set();
    this.onChange = onChange;
  }

  has(k) {
    return this.armed.has(k);
  }

  get any() {
    return this.armed.size > 0;
  }

  // Tapping an armed modifier disarms it. Win tapped twice with nothing between sends Win
  // alone (the Start menu): returned as the message to send, else null.
  toggle(k) {
    let out = null;
    if (this.armed.has(k)) {
      this.armed.delete(k);
      if (k === "LWIN") out = msg.key("LWIN");
    } else {
      this.armed.add(k);
    }
    this.onChange(this);
    return out;
  }

  take() {
    const keys = ORDER.filter((k) => this.armed.has(k));
    if (keys.length) {
      this.armed.clear();
      this.onChange(this);
    }
    return keys;
  }

  // The message for one named key (or a combo of names) with the armed modifiers.
  press(keyDef) {
    const names = keyDef.combo ? keyDef.combo : [keyDef.key];
    const mods = this.take().filter((m) => !names.includes(m));
    if (!mods.length && names.length === 1) return msg.key(names[0]);
    return msg.combo([...mods, ...names]);
  }
}

// The key name that types `ch` as a key of its own, for combos: letters, digits, space,
// tab and line breaks. Anything else has no key name.
export function keyNameOf(ch) {
  if (/^[A-Za-z0-9]$/.test(ch)) return ch.toUpperCase();
  if (ch === " ") return "SPACE";
  if (ch === "\t") return "TAB";
  if (ch === "\n" || ch === "\r") return "RETURN";
  return null;
}

// Messages for one edit of the text area ({back, insert}), with sticky modifiers applied to
// the first typed character when it has a key name (Ctrl then "c" sends Ctrl+C).
export function editMessages(edit, mods) {
  const out = [];
  for (let i = 0; i < edit.back; i++) out.push(msg.key("BACK"));
  let text = edit.insert;
  if (text && mods && mods.any) {
    const first = Array.from(text)[0];
    const name = keyNameOf(first);
    const held = mods.take();
    if (name) {
      out.push(msg.combo([...held, name]));
      text = text.slice(first.length);
    }
  }
  if (text) out.push(...msg.typed(text));
  return out;
}

// Keys of a hardware keyboard that never reach the text area as text.
const HARD_KEYS = {
  Escape: "ESCAPE",
  Tab: "TAB",
  ArrowLeft: "LEFT",
  ArrowUp: "UP",
  ArrowRight: "RIGHT",
  ArrowDown: "DOWN",
  Home: "HOME",
  End: "END",
  PageUp: "PRIOR",
  PageDown: "NEXT",
  Delete: "DELETE",
  F4: "F4",
  F5: "F5",
};

// The message for a keydown, or null when the text area should handle it (typing, Enter,
// Backspace, composition). ev: {key, ctrlKey, altKey, metaKey, shiftKey, isComposing}.
export function keydownMessage(ev, mods) {
  if (ev.isComposing) return null;
  const named = HARD_KEYS[ev.key];
  const held = [];
  if (ev.ctrlKey) held.push("CONTROL");
  if (ev.altKey) held.push("ALT");
  if (ev.shiftKey && (named || held.length)) held.push("SHIFT");
  if (ev.metaKey) held.push("LWIN");
  if (named) {
    const sticky = mods ? mods.take() : [];
    const all = ORDER.filter((k) => held.includes(k) || sticky.includes(k));
    return all.length ? msg.combo([...all, named]) : msg.key(named);
  }
  if (held.some((k) => k !== "SHIFT")) {
    const name = ev.key && ev.key.length === 1 ? keyNameOf(ev.key) : null;
    if (name) return msg.combo([...ORDER.filter((k) => held.includes(k)), name]);
  }
  return null;
}
