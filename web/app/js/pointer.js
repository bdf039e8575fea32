// Where touches land on the PC's screen: the video's content rectangle inside its box,
// the trackpad cursor with acceleration, and the local zoom of the view.

// The rectangle the video's picture fills inside `box` ({left, top, width, height}) when
// scaled to fit without cropping (letterboxed or pillarboxed).
export function contentRect(box, videoW, videoH) {
  if (!videoW || !videoH || !box.width || !box.height) return { ...box };
  const s = Math.min(box.width / videoW, box.height / videoH);
  const width = videoW * s;
  const height = videoH * s;
  return {
    left: box.left + (box.width - width) / 2,
    top: box.top + (box.height - height) / 2,
    width,
    height,
  };
}

const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);

// A point in page coordinates as 0..1 on the PC's screen (clamped to its edges).
export function toScreen(rect, x, y) {
  return {
    x: clamp((x - rect.left) / rect.width, 0, 1),
    y: clamp((y - rect.top) / rect.height, 0, 1),
  };
}

// A 0..1 screen position from outside input (a stored record, a message from the PC): both
// coordinates finite numbers, clamped to the edges; null otherwise.
export function positionOf(p) {
  if (!p || typeof p !== "object") return null;
  const { x, y } = p;
  if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
  return { x: clamp(x, 0, 1), y: clamp(y, 0, 1) };
}

// And back: a 0..1 screen position in page coordinates.
export function fromScreen(rect, p) {
  return { x: rect.left + p.x * rect.width, y: rect.top + p.y * rect.height };
}

// Pointer acceleration: slow finger movements move the cursor as far as the finger moved
// on the picture (precise), fast ones up to MAX_GAIN times further.
export const MAX_GAIN = 4;
export function gain(pxPerMs) {
  return clamp(1 + (pxPerMs - 0.15) * 2.5, 1, MAX_GAIN);
}

// The trackpad cursor: a position on the PC's screen moved by finger deltas.
export class Cursor {
  constructor(x = 0.5, y = 0.5) {
    this.x = x;
    this.y = y;
    this.lastT = null;
  }

  // dx, dy in page pixels over `rect` (the picture as shown), at time t (ms).
  // The first move after a pause has no speed to go by: it moves one to one.
  moveBy(dx, dy, rect, t) {
    const dt = this.lastT === null ? Infinity : Math.max(1, Math.min(100, t - this.lastT));
    this.lastT = t;
    const g = gain(Math.hypot(dx, dy) / dt);
    this.x = clamp(this.x + (dx * g) / rect.width, 0, 1);
    this.y = clamp(this.y + (dy * g) / rect.height, 0, 1);
    return { x: this.x, y: this.y };
  }

  set(p) {
    this.x = clamp(p.x, 0, 1);
    this.y = clamp(p.y, 0, 1);
    this.lastT = null;
  }
}

// The local zoom of the view: the picture is drawn scaled by `s` (1..MAX_ZOOM) and shifted
// by (tx, ty) inside a stage of w x h, never leaving part of the stage uncovered that the
// unzoomed picture covered.
export const MAX_ZOOM = 5;

export class Zoom {
  constructor() {
    this.s = 1;
    this.tx = 0;
    this.ty = 0;
  }

  get zoomed() {
    return this.s > 1.001;
  }

  // Two fingers: scale by `ratio` about the centroid (cx, cy), which moved by (dx, dy)
  // (stage coordinates).
  pinch(ratio, cx, cy, dx, dy, w, h) {
    const s = clamp(this.s * ratio, 1, MAX_ZOOM);
    const px = (cx - dx - this.tx) / this.s; // the picture point under the old centroid
    const py = (cy - dy - this.ty) / this.s;
    this.s = s;
    this.tx = cx - px * s;
    this.ty = cy - py * s;
    this._clamp(w, h);
  }

  // Shift so that the stage point (x, y) lies at least `margin` inside the stage.
  follow(x, y, w, h, margin) {
    if (!this.zoomed) return false;
    const tx0 = this.tx;
    const ty0 = this.ty;
    if (x < margin) this.tx += margin - x;
    else if (x > w - margin) this.tx -= x - (w - margin);
    if (y < margin) this.ty += margin - y;
    else if (y > h - margin) this.ty -= y - (h - margin);
    this._clamp(w, h);
    return this.tx !== tx0 || this.ty !== ty0;
  }

  reset() {
    this.s = 1;
    this.tx = 0;
    this.ty = 0;
  }

  _clamp(w, h) {
    this.tx = clamp(this.tx, w - w * this.s, 0);
    this.ty = clamp(this.ty, h - h * this.s, 0);
  }

  get transform() {
    return `translate(${this.tx}px, ${this.ty}px) scale(${this.s})`;
  }
}
