// The stall watch over a hand-driven clock: when a picture that stopped is noticed, what a
// hidden page and a fresh connection change, and when the notice goes.
import assert from "node:assert/strict";
import { test } from "node:test";
import { FIRST_FRAME_MS, STALL_MS, StallWatch, framesOf, watchFrames } from "../../../web/app/js/stall.js";

// A clock whose timers run only when it is advanced.
class Clock {
  constructor() {
    this.t = 1000;
    this.timers = new Map();
    this.next = 1;
  }
  now = () => this.t;
  setTimer = (fn, ms) => {
    const id = this.next++;
    this.timers.set(id, { at: this.t + ms, fn });
    return id;
  };
  clearTimer = (id) => this.timers.delete(id);
  advance(ms) {
    const end = this.t + ms;
    for (;;) {
      let first = null;
      for (const [id, tm] of this.timers) if (tm.at <= end && (!first || tm.at < first[1].at)) first = [id, tm];
      if (!first) break;
      this.timers.delete(first[0]);
      this.t = first[1].at;
      first[1].fn();
    }
    this.t = end;
  }
}

function watch() {
  const clock = new Clock();
  const log = [];
  const w = new StallWatch({
    now: clock.now,
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
    onStall: (d) => log.push(["stall", clock.t, d.seen]),
    onResume: () => log.push(["resume", clock.t]),
  });
  // Frames every `every` ms for `ms`.
  const frames = (ms, every = 400) => {
    for (let done = 0; done + every <= ms; done += every) {
      clock.advance(every);
      w.frame();
    }
  };
  return { clock, log, w, frames };
}

test("a still screen's trickle keeps the watch quiet; the stall is noticed STALL_MS after the last frame", () => {
  const { clock, log, w, frames } = watch();
  w.start(true);
  frames(10000, 400);
  assert.deepEqual(log, []);
  const last = clock.t;
  clock.advance(STALL_MS - 1);
  assert.deepEqual(log, [], "not a millisecond early");
  clock.advance(1);
  assert.deepEqual(log, [["stall", last + STALL_MS, true]]);
  clock.advance(60000);
  assert.equal(log.length, 1, "told once per stall");
  assert.equal(w.stalled, true);
});

test("gaps just under the limit are no stall, whatever their number", () => {
  const { log, w, frames } = watch();
  w.start(true);
  frames(60000, STALL_MS - 10);
  assert.deepEqual(log, []);
});

test("the first frame of a connection may take longer than the gap between frames", () => {
  const cases = [
    // [ms to the first frame, stalled?]
    [STALL_MS + 500, false],
    [FIRST_FRAME_MS - 1, false],
    [FIRST_FRAME_MS, true],
  ];
  for (const [first, stalls] of cases) {
    const { clock, log, w } = watch();
    w.start(true);
    clock.advance(first - 1);
    if (!stalls) w.frame();
    clock.advance(1);
    assert.deepEqual(log.length === 1 && log[0][2] === false, stalls, `first frame after ${first} ms`);
  }
});

test("time while the page is hidden does not count", () => {
  const { clock, log, w, frames } = watch();
  w.start(true);
  frames(2000);
  w.setVisible(false);
  clock.advance(30000); // no frames are shown to a hidden page
  assert.deepEqual(log, []);
  w.setVisible(true);
  clock.advance(STALL_MS - 1);
  assert.deepEqual(log, [], "the wait starts afresh when the page is shown");
  clock.advance(1);
  assert.equal(log.length, 1);
  // Hidden just before the deadline, shown again: again a whole STALL_MS.
  const b = watch();
  b.w.start(true);
  b.frames(1200);
  b.clock.advance(STALL_MS - 100);
  b.w.setVisible(false);
  b.clock.advance(500);
  b.w.setVisible(true);
  b.clock.advance(STALL_MS - 1);
  assert.deepEqual(b.log, []);
  b.clock.advance(1);
  assert.equal(b.log.length, 1);
});

test("a stopped watch says nothing; the notice lasts across a reconnect until a frame comes", () => {
  const { clock, log, w, frames } = watch();
  w.start(true);
  frames(1000);
  w.stop(); // the connection dropped on its own
  clock.advance(20000);
  assert.deepEqual(log, []);

  w.start(true);
  frames(1000);
  clock.advance(STALL_MS);
  assert.equal(log.length, 1);
  w.stop(); // the app reconnects
  w.frame(); // shown as the old connection closes
  assert.equal(w.stalled, true, "a frame between connections ends nothing");
  clock.advance(3000);
  w.start(true); // connected again, no frame yet: still stalled, not told again
  assert.equal(w.stalled, true);
  clock.advance(1000);
  assert.equal(log.length, 1);
  w.frame();
  assert.deepEqual(log.at(-1), ["resume", clock.t]);
  assert.equal(w.stalled, false);
  // And watching again from that frame on.
  clock.advance(STALL_MS);
  assert.deepEqual(log.at(-1), ["stall", clock.t, true]);
});

test("a reconnected session that never shows a frame stalls again, as a connection without frames", () => {
  const { clock, log, w, frames } = watch();
  w.start(true);
  frames(800);
  clock.advance(STALL_MS);
  w.stop();
  const again = clock.t;
  w.start(true);
  clock.advance(FIRST_FRAME_MS - 1);
  assert.equal(log.length, 1);
  clock.advance(1);
  assert.deepEqual(log[1], ["stall", again + FIRST_FRAME_MS, false]);
  assert.equal(log[0][2], true, "the first connection had frames");
  clock.advance(FIRST_FRAME_MS * 3);
  assert.equal(log.length, 2, "told once per connection");
});

test("frames from the video element's callback, or counted in the statistics where it is missing", async () => {
  // requestVideoFrameCallback: every presented frame, until stopped.
  const video = {
    cbs: new Map(),
    n: 0,
    requestVideoFrameCallback(fn) {
      this.cbs.set(++this.n, fn);
      return this.n;
    },
    cancelVideoFrameCallback(id) {
      this.cbs.delete(id);
    },
    present() {
      const fns = [...this.cbs.values()];
      this.cbs.clear();
      for (const f of fns) f();
    },
  };
  let seen = 0;
  const stop = watchFrames(video, async () => 0, () => seen++);
  video.present();
  video.present();
  assert.equal(seen, 2);
  stop();
  video.present();
  assert.equal(seen, 2, "stopped");
  assert.equal(video.cbs.size, 0);

  // Statistics: a frame when the decoded count grew since the last poll (a new connection's
  // count starting again from zero is no frame).
  const counts = [null, 5, 5, 9, 2, 3];
  let i = 0;
  let polled = 0;
  const stopPoll = watchFrames({}, async () => counts[Math.min(i++, counts.length - 1)], () => polled++, 5);
  await new Promise((r) => setTimeout(r, 100));
  stopPoll();
  assert.equal(polled, 2, "5 -> 9 and 2 -> 3");

  const report = (extra) => [{ type: "transport" }, { type: "inbound-rtp", kind: "audio", framesDecoded: 99 }, { type: "inbound-rtp", kind: "video", ...extra }];
  assert.equal(framesOf(report({ framesDecoded: 12, framesReceived: 14 })), 12);
  assert.equal(framesOf(report({ framesReceived: 14 })), 14);
  assert.equal(framesOf(report({})), null);
  assert.equal(framesOf([{ type: "inbound-rtp", mediaType: "video", framesDecoded: 3 }]), 3);
  assert.equal(framesOf([]), null);
});
