// Clipboard text between the phone and the PC. Text copied on the PC is offered with a Copy
// button: a browser writes its clipboard only in a tap. The phone's text is read in the tap on
// Paste; where the browser does not let the page read it, a box takes it typed or pasted.

import { splitUtf8, wellFormed } from "./messages.js";

export const CLIP_LIMIT = 256 * 1024; // bytes of UTF-8 either way
export const PIECE_LIMIT = 8 * 1024; // bytes of UTF-8 a "clip" message carries

export const utf8Length = (text) => new TextEncoder().encode(text).length;

// Joins the PC's "clip" pieces: add(m) gives {text} once the last piece of a text came,
// {tooLarge: size} for the PC's notice of a text too long to send, else null. A text over
// CLIP_LIMIT is dropped whole.
export class ClipPieces {
  constructor() {
    this.parts = [];
    this.bytes = 0;
    this.over = false;
  }

  add(m) {
    if (!m || m.t !== "clip") return null;
    if (m.tooLarge === true) return { tooLarge: Number.isFinite(m.size) && m.size > 0 ? m.size : 0 };
    if (typeof m.text !== "string") return null;
    const n = utf8Length(m.text);
    if (this.over || n > PIECE_LIMIT || this.bytes + n > CLIP_LIMIT) {
      this.over = true;
      this.parts = [];
    } else {
      this.parts.push(m.text);
      this.bytes += n;
    }
    if (m.more === true) return null;
    const whole = this.over ? null : { text: this.parts.join("") };
    this.parts = [];
    this.bytes = 0;
    this.over = false;
    return whole;
  }
}

// The messages that make text the PC's clipboard text (and press Ctrl+V after it when paste
// is true): pieces of at most PIECE_LIMIT bytes cut between characters, all but the last with
// "more". Null when the text is longer than the PC takes.
export function clipMessages(text, paste = false) {
  const clean = wellFormed(text);
  if (utf8Length(clean) > CLIP_LIMIT) return null;
  const pieces = splitUtf8(clean, PIECE_LIMIT);
  const out = pieces.length ? pieces : [""];
  return out.map((piece, i) => ({ t: "clip", text: piece, ...(i + 1 < out.length ? { more: true } : {}), paste: !!paste }));
}

// The phone's clipboard text read in a tap, or null where the browser refuses.
export async function readPhoneClipboard(clipboard = globalThis.navigator && navigator.clipboard) {
  try {
    if (!clipboard || !clipboard.readText) return null;
    const text = await clipboard.readText();
    return typeof text === "string" ? text : null;
  } catch {
    return null;
  }
}

export const texts = {
  copied: (pc) => `Copied on ${pc}`,
  tooLarge: (pc, size) => `Text copied on ${pc} is too long to send here (${Math.ceil(size / 1024)} KB)`,
  copyDone: "Copied to this phone",
  copyFailed: "This browser did not let the page copy. Select the text and copy it.",
  tooLong: "That text is too long for the PC (at most 256 KB).",
  pasteHere: "Paste or type the text for the PC",
};

// The clipboard parts of the remote view: the banner for the PC's text, the Paste buttons of
// the key bar, and the box for typed text. send(message) goes to the PC; pcName() names it.
export class ClipboardView {
  constructor(doc, { send, pcName, clipboard }) {
    this.doc = doc;
    this.send = send;
    this.pcName = pcName;
    this.clipboard = clipboard;
    this.offered = "";
    this.pieces = new ClipPieces();
    const $ = (id) => doc.getElementById(id);
    this.banner = $("clip");
    this.line = $("clip-text");
    this.copyButton = $("clip-copy");
    this.box = $("paste-box");
    this.area = $("paste-text");
    this.note = $("paste-note");
    this.copyButton.addEventListener("click", () => this.copy());
    $("clip-close").addEventListener("click", () => this.hide());
    $("paste-send").addEventListener("click", () => this.fromBox(false));
    $("paste-send-key").addEventListener("click", () => this.fromBox(true));
    $("paste-cancel").addEventListener("click", () => (this.box.hidden = true));
  }

  // A "clip" message from the PC.
  fromPc(m) {
    const c = this.pieces.add(m);
    if (!c) return;
    this.banner.hidden = false;
    if (c.text !== undefined) {
      this.offered = c.text;
      this.line.textContent = texts.copied(this.pcName());
      this.copyButton.hidden = false;
    } else {
      this.offered = "";
      this.line.textContent = texts.tooLarge(this.pcName(), c.tooLarge);
      this.copyButton.hidden = true;
    }
  }

  async copy() {
    try {
      await this.clipboard.writeText(this.offered);
      this.line.textContent = texts.copyDone;
      this.copyButton.hidden = true;
    } catch {
      this.line.textContent = texts.copyFailed;
    }
  }

  hide() {
    this.banner.hidden = true;
    this.offered = "";
  }

  // The key bar's Paste (and "Paste and send Ctrl+V"): the phone's clipboard, read in the tap.
  async paste(withShortcut) {
    const text = await readPhoneClipboard(this.clipboard);
    if (text === null) return this.openBox();
    this.sendText(text, withShortcut);
  }

  openBox() {
    this.note.textContent = texts.pasteHere;
    this.area.value = "";
    this.box.hidden = false;
    this.area.focus();
  }

  fromBox(withShortcut) {
    if (this.sendText(this.area.value, withShortcut)) this.box.hidden = true;
  }

  sendText(text, withShortcut) {
    const list = clipMessages(text, withShortcut);
    if (!list) {
      this.note.textContent = texts.tooLong;
      this.box.hidden = false;
      return false;
    }
    for (const m of list) this.send(m);
    return true;
  }
}
