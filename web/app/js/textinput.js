// Typing through the phone's own keyboard. The page keeps a hidden text area focused while
// the keyboard is up and watches its value rather than key events: Android keyboards often
// report no key codes, and composition (predictive text, accents, CJK input) only settles
// when it ends. Each settled value is compared with the previous one; characters removed
// at the end become Backspace presses, characters added become typed text.
//
// The area always starts with SENTINEL, so a Backspace with nothing typed still removes
// something the page can see. The bridge is pure: the page hands it values and events and
// writes back the value it returns.

export const SENTINEL = "\u200b\u200b";
const RESET_AT = 64; // characters kept before the area is emptied back to the sentinel

// {back, insert}: how many characters (code points) to delete at the end of `before` and
// what to type after that to turn it into `after`.
export function diff(before, after) {
  const a = Array.from(before);
  const b = Array.from(after);
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  return { back: a.length - i, insert: b.slice(i).join("") };
}

export class TextBridge {
  constructor() {
    this.value = SENTINEL;
    this.composing = false;
  }

  compositionStart() {
    this.composing = true;
  }

  // Composition ended with the area holding `value`: its committed text is sent now.
  compositionEnd(value) {
    this.composing = false;
    return this.input(value, false);
  }

  // The area changed to `value`. Returns {edit, reset}: edit is the {back, insert} to send
  // (null while composing or when nothing changed); reset, when not null, is the value the
  // page must put back into the area (the sentinel was touched or the area grew long).
  input(value, composing) {
    if (composing || this.composing) return { edit: null, reset: null };
    const d = diff(this.value, value);
    this.value = value;
    let reset = null;
    if (!value.startsWith(SENTINEL) || /[\r\n]/.test(value) || value.length > RESET_AT) {
      reset = SENTINEL;
      this.value = SENTINEL;
    }
    return { edit: d.back || d.insert ? d : null, reset };
  }
}
