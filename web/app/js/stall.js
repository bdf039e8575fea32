// Noticing a picture that stopped: the PC sends a few frames a second even while its screen is
// still, so a gap of STALL_MS with the page shown means the PC or the link is gone, long before
// the connection itself gives up.

export const STALL_MS = 1500;
// The first frame of a connection comes after the PC has started its capture: a longer wait.
export const FIRST_FRAME_MS = 5000;

// Time runs only while the page is shown (a hidden page gets no frames) and the watch is
// started; onStall is called once per connection that stalls, onResume when a frame comes
// after a stall. The stall lasts across stop() and start(): only a frame of a started watch
// ends it.
export class StallWatch {
  constructor({ onStall = () => {}, onResume = () => {}, now = () => performance.now(), setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id), limit = STALL_MS, firstLimit = FIRST_FRAME_MS } = {}) {
    Object.assign(this, { onStall, onResume, now, setTimer, clearTimer, limit, firstLimit });
    this.running = false;
    this.visible = true;
    this.stalled = false;
    this.told = false; // onStall was called since start()
    this.seen = false; // a frame came since start()
    this.lastAt = 0;
    this.timer = null;
  }

  // A connection carries the picture from now on.
  start(visible = this.visible) {
    this.running = true;
    this.visible = visible;
    this.told = false;
    this.seen = false;
    this.lastAt = this.now();
    this._arm();
  }

  stop() {
    this.running = false;
    this._disarm();
  }

  // A frame shown. Only frames of a started watch count: the video element may show one more
  // as the connection it came on closes.
  frame() {
    if (!this.running) return;
    // The first frame shortens the wait; later ones only move a deadline the timer re-reads.
    const first = !this.seen;
    this.lastAt = this.now();
    this.seen = true;
    this.told = false;
    if (this.stalled) {
      this.stalled = false;
      this.onResume();
    }
    if (first || this.timer === null) this._arm();
  }

  setVisible(v) {
    this.visible = v;
    if (!v) return this._disarm();
    this.lastAt = this.now(); // the time hidden does not count
    this._arm();
  }

  get deadline() {
    return this.lastAt + (this.seen ? this.limit : this.firstLimit);
  }

  _arm() {
    this._disarm();
    if (!this.running || !this.visible || this.told) return;
    this.timer = this.setTimer(() => this._check(), Math.max(0, this.deadline - this.now()));
  }

  _disarm() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }

  _check() {
    this.timer = null;
    if (!this.running || !this.visible || this.told) return;
    if (this.now() < this.deadline) return this._arm(); // frames came meanwhile
    this.stalled = true;
    this.told = true;
    this.onStall({ seen: this.seen });
  }
}

// Calls onFrame for every frame the video element shows (requestVideoFrameCallback), or
// where that is missing for every frame the connection decodes (its statistics, polled).
// Returns the function that stops it.
export function watchFrames(video, stats, onFrame, pollMs = 250) {
  if (typeof video.requestVideoFrameCallback === "function") {
    let on = true;
    let id = 0;
    const step = () => {
      if (!on) return;
      onFrame();
      id = video.requestVideoFrameCallback(step);
    };
    id = video.requestVideoFrameCallback(step);
    return () => {
      on = false;
      video.cancelVideoFrameCallback(id);
    };
  }
  let last = null;
  const poll = async () => {
    const n = await stats().catch(() => null);
    if (typeof n !== "number") return;
    if (last !== null && n > last) onFrame();
    last = n;
  };
  const t = setInterval(poll, pollMs);
  return () => clearInterval(t);
}

// Frames the connection decoded so far, from one getStats() report (its values); null when
// it has no video.
export function framesOf(stats) {
  for (const s of stats) {
    if (s.type === "inbound-rtp" && (s.kind === "video" || s.mediaType === "video")) {
      const n = typeof s.framesDecoded === "number" ? s.framesDecoded : s.framesReceived;
      return typeof n === "number" ? n : null;
    }
  }
  return null;
}
