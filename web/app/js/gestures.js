// Touch gesture recogniser. It sees touch events (as recorded from TouchEvent: a type, a
// time in ms and the changed touches with their client positions) and turns them into
// pointer actions, with no knowledge of the page, the video or the PC:
//
//   {a:"move", dx, dy, x, y}      one finger sliding (dx, dy since the last action)
//   {a:"click", b, x, y}          tap = left, two-finger tap = right, three = middle,
//                                 long press = right (with long: true)
//   {a:"down", b:"left", x, y}    tap, then touch again and hold or slide: a drag starts
//   {a:"drag", dx, dy, x, y}      the dragging finger moved
//   {a:"up", b:"left", x, y}      the drag ended
//   {a:"wheel", dy, x, y}         two fingers sliding vertically: whole notches, positive
//                                 when the fingers move down (the content follows them)
//   {a:"pinch", scale, x, y, dx, dy}  two fingers spreading or closing: scale since the
//                                 last pinch action, centroid and its movement
//
// A tap's click waits DOUBLE_MS for a second touch that would turn it into a drag; the
// caller asks nextDeadline() and calls tick(now) then (times come from the events, so a
// recorded sequence replays exactly).

export const SLOP = 10; // px a finger may wander and still tap
export const DOUBLE_MS = 220; // a touch this soon after a tap may start a drag
export const DOUBLE_RADIUS = 80; // ... if it lands this close to the tap
export const HOLD_MS = 240; // held this long after a tap: the drag starts without moving
export const LONG_MS = 550; // one finger held still this long: right click
export const MULTI_TAP_MS = 400; // two or three fingers down and up within this: a tap
export const NOTCH_PX = 40; // finger travel per wheel notch
export const PINCH_PX = 14; // change of finger distance that makes two fingers a pinch

const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);

export class GestureRecognizer {
  constructor() {
    this.touches = new Map(); // id -> {x, y, sx, sy}
    this.state = "idle";
    this.pendingTap = null; // {t, x, y}: a tap whose click waits for DOUBLE_MS
    this.deadline = null; // {t, kind} for the single timed transition of the state
  }

  nextDeadline() {
    const ts = [];
    if (this.pendingTap) ts.push(this.pendingTap.t + DOUBLE_MS);
    if (this.deadline) ts.push(this.deadline.t);
    return ts.length ? Math.min(...ts) : null;
  }

  // Fires every deadline that is due at `now`.
  tick(now) {
    const out = [];
    this._due(now, out);
    return out;
  }

  reset() {
    this.touches.clear();
    this.state = "idle";
    this.pendingTap = null;
    this.deadline = null;
  }

  // ev: {type: "start"|"move"|"end"|"cancel", t, changed: [{id, x, y}]}. Returns actions.
  feed(ev) {
    const out = [];
    this._due(ev.t, out);
    switch (ev.type) {
      case "start":
        for (const c of ev.changed) this._start(ev.t, c, out);
        break;
      case "move":
        this._move(ev.t, ev.changed, out);
        break;
      case "end":
        for (const c of ev.changed) this._end(ev.t, c, out);
        break;
      default:
        this._cancel(out);
    }
    return out;
  }

  _due(now, out) {
    if (this.pendingTap && now >= this.pendingTap.t + DOUBLE_MS && this.state !== "maybeDrag") {
      out.push(this._tapClick());
    }
    if (!this.deadline || now < this.deadline.t) return;
    const kind = this.deadline.kind;
    this.deadline = null;
    if (kind === "long" && this.state === "one") {
      const f = this._only();
      out.push({ a: "click", b: "right", x: f.sx, y: f.sy, long: true });
      this.state = "spent";
    } else if (kind === "hold" && this.state === "maybeDrag") {
      const f = this._only();
      this.pendingTap = null;
      out.push({ a: "down", b: "left", x: f.x, y: f.y });
      this.state = "dragging";
    }
  }

  _tapClick() {
    const p = this.pendingTap;
    this.pendingTap = null;
    return { a: "click", b: "left", x: p.x, y: p.y };
  }

  _only() {
    return this.touches.values().next().value;
  }

  _centroid(which = "") {
    let x = 0;
    let y = 0;
    for (const f of this.touches.values()) {
      x += which === "s" ? f.sx : f.x;
      y += which === "s" ? f.sy : f.y;
    }
    const n = this.touches.size || 1;
    return { x: x / n, y: y / n };
  }

  _spread() {
    const [a, b] = [...this.touches.values()];
    return a && b ? dist(a, b) : 0;
  }

  _start(t, c, out) {
    if (this.touches.has(c.id)) return;
    this.touches.set(c.id, { x: c.x, y: c.y, sx: c.x, sy: c.y });
    if (this.touches.size === 1) {
      this.t0 = t;
      this.maxFingers = 1;
      this.lifted = false;
      this.primary = c.id;
      const tap = this.pendingTap;
      if (tap && t - tap.t < DOUBLE_MS && Math.hypot(c.x - tap.x, c.y - tap.y) <= DOUBLE_RADIUS) {
        this.state = "maybeDrag";
        this.deadline = { t: t + HOLD_MS, kind: "hold" };
      } else {
        if (tap) out.push(this._tapClick());
        this.state = "one";
        this.deadline = { t: t + LONG_MS, kind: "long" };
      }
      return;
    }
    this.maxFingers = Math.max(this.maxFingers, this.touches.size);
    switch (this.state) {
      case "maybeDrag":
        out.push(this._tapClick());
      // falls through: a second finger before the first did anything is a multi-finger
      // gesture, measured from where every finger is now
      case "one":
      case "pointing":
        this.state = "multi";
        this.deadline = null;
        for (const f of this.touches.values()) {
          f.sx = f.x;
          f.sy = f.y;
        }
        this.mc = this._centroid();
        this.spread0 = this._spread();
        break;
      case "multi": {
        // A third finger: the gesture can only be a three-finger tap now.
        this.mc = this._centroid();
        break;
      }
      case "scroll":
      case "pinch":
        this.state = "spent"; // a third finger joins a two-finger gesture: ignore the rest
        break;
      default:
        break; // dragging goes on with its own finger; spent stays spent
    }
  }

  _move(t, changed, out) {
    const prevCentroid = this._centroid();
    const prevSpread = this._spread();
    let moved = null;
    for (const c of changed) {
      const f = this.touches.get(c.id);
      if (!f) continue;
      // Single-finger states follow their own finger only.
      if (c.id === this.primary || this.touches.size > 1) {
        if (!moved || c.id === this.primary) moved = { dx: c.x - f.x, dy: c.y - f.y, f };
      }
      f.x = c.x;
      f.y = c.y;
    }
    if (!moved) return;
    const f = moved.f;
    const single = this.state === "one" || this.state === "pointing" || this.state === "maybeDrag" || this.state === "dragging";
    if (single && f !== this.touches.get(this.primary)) return;
    switch (this.state) {
      case "one":
        if (dist(f, { x: f.sx, y: f.sy }) > SLOP) {
          this.state = "pointing";
          this.deadline = null;
          out.push({ a: "move", dx: f.x - f.sx, dy: f.y - f.sy, x: f.x, y: f.y });
        }
        break;
      case "pointing":
        out.push({ a: "move", dx: moved.dx, dy: moved.dy, x: f.x, y: f.y });
        break;
      case "maybeDrag":
        if (dist(f, { x: f.sx, y: f.sy }) > SLOP) {
          this.pendingTap = null;
          this.deadline = null;
          this.state = "dragging";
          out.push({ a: "down", b: "left", x: f.sx, y: f.sy });
          out.push({ a: "drag", dx: f.x - f.sx, dy: f.y - f.sy, x: f.x, y: f.y });
        }
        break;
      case "dragging":
        out.push({ a: "drag", dx: moved.dx, dy: moved.dy, x: f.x, y: f.y });
        break;
      case "multi": {
        if (this.touches.size !== 2 || this.lifted) {
          // Three fingers that slide are no tap and no gesture of ours.
          const far = [...this.touches.values()].some((g) => dist(g, { x: g.sx, y: g.sy }) > SLOP);
          if (far) this.state = "spent";
          break;
        }
        const c = this._centroid();
        const spreadChange = Math.abs(this._spread() - this.spread0);
        const slide = Math.abs(c.y - this.mc.y);
        if (spreadChange > PINCH_PX && spreadChange > slide) {
          this.state = "pinch";
          this._pinch(prevCentroid, prevSpread, out);
        } else if (slide > SLOP || Math.abs(c.x - this.mc.x) > SLOP) {
          this.state = "scroll";
          this.wheelAcc = c.y - this.mc.y;
          this._wheel(c, out);
        }
        break;
      }
      case "scroll": {
        const c = this._centroid();
        this.wheelAcc += c.y - prevCentroid.y;
        this._wheel(c, out);
        break;
      }
      case "pinch":
        this._pinch(prevCentroid, prevSpread, out);
        break;
      default:
        break;
    }
  }

  _wheel(c, out) {
    const notches = Math.trunc(this.wheelAcc / NOTCH_PX);
    if (notches === 0) return;
    this.wheelAcc -= notches * NOTCH_PX;
    out.push({ a: "wheel", dy: notches, x: c.x, y: c.y });
  }

  _pinch(prevCentroid, prevSpread, out) {
    const c = this._centroid();
    const s = this._spread();
    out.push({
      a: "pinch",
      scale: prevSpread > 0 && s > 0 ? s / prevSpread : 1,
      x: c.x,
      y: c.y,
      dx: c.x - prevCentroid.x,
      dy: c.y - prevCentroid.y,
    });
  }

  _end(t, c, out) {
    const f = this.touches.get(c.id);
    if (!f) return;
    f.x = c.x;
    f.y = c.y;
    if (this.touches.size === 1) {
      switch (this.state) {
        case "one":
          this.pendingTap = { t, x: f.sx, y: f.sy };
          break;
        case "maybeDrag":
          // A second quick tap: a double click, at once.
          out.push(this._tapClick());
          out.push({ a: "click", b: "left", x: f.sx, y: f.sy });
          break;
        case "dragging":
          if (c.id === this.primary) out.push({ a: "up", b: "left", x: f.x, y: f.y });
          break;
        case "multi":
          if (t - this.t0 <= MULTI_TAP_MS && this.maxFingers <= 3) {
            const b = this.maxFingers === 2 ? "right" : "middle";
            out.push({ a: "click", b, x: this.mc.x, y: this.mc.y });
          }
          break;
        default:
          break;
      }
      this.touches.delete(c.id);
      this.state = "idle";
      this.deadline = null;
      return;
    }
    this.touches.delete(c.id);
    switch (this.state) {
      case "multi":
        this.lifted = true; // the rest lifting soon still makes a tap
        break;
      case "dragging":
        if (c.id === this.primary) {
          out.push({ a: "up", b: "left", x: f.x, y: f.y });
          this.state = "spent";
        }
        break;
      case "scroll":
      case "pinch":
        this.state = "spent";
        break;
      default:
        break;
    }
  }

  _cancel(out) {
    if (this.state === "dragging") {
      const f = this.touches.get(this.primary);
      out.push({ a: "up", b: "left", x: f ? f.x : 0, y: f ? f.y : 0 });
    }
    this.touches.clear();
    this.state = "idle";
    this.deadline = null;
  }
}
