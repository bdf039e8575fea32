// The gesture recogniser on recorded touch sequences. Each sequence lists touch events as
// [time ms, type, [[id, x, y], ...changed]]; the run ends with a tick well after the last
// event so deferred clicks come out.
import assert from "node:assert/strict";
import { test } from "node:test";
import { DOUBLE_MS, GestureRecognizer, LONG_MS, NOTCH_PX } from "../../../web/app/js/gestures.js";

function run(seq, until = 5000) {
  const g = new GestureRecognizer();
  const out = [];
  for (const [t, type, changed] of seq) {
    out.push(...g.feed({ type, t, changed: changed.map(([id, x, y]) => ({ id, x, y })) }));
  }
  out.push(...g.tick(until));
  return out;
}
const kinds = (acts) => acts.map((a) => (a.a === "click" || a.a === "down" || a.a === "up" ? a.a + ":" + a.b : a.a));

// A finger sliding from (x0, y0) by (dx, dy) in `steps` moves over `ms`.
function slide(id, t0, x0, y0, dx, dy, steps = 5, ms = 100) {
  const out = [];
  for (let i = 1; i <= steps; i++) out.push([t0 + (ms * i) / steps, "move", [[id, x0 + (dx * i) / steps, y0 + (dy * i) / steps]]]);
  return out;
}

test("gesture table: each recorded sequence gives its pointer actions", () => {
  const cases = [
    ["tap", [[0, "start", [[1, 100, 100]]], [80, "end", [[1, 102, 101]]]], ["click:left"]],
    ["tap with a little wander", [[0, "start", [[1, 100, 100]]], [40, "move", [[1, 106, 104]]], [90, "end", [[1, 106, 104]]]], ["click:left"]],
    ["two-finger tap", [[0, "start", [[1, 100, 100], [2, 160, 100]]], [120, "end", [[1, 100, 100], [2, 160, 100]]]], ["click:right"]],
    ["two-finger tap, fingers land and lift apart", [[0, "start", [[1, 100, 100]]], [30, "start", [[2, 160, 100]]], [150, "end", [[1, 100, 100]]], [190, "end", [[2, 161, 100]]]], ["click:right"]],
    ["three-finger tap", [[0, "start", [[1, 100, 100], [2, 150, 100]]], [20, "start", [[3, 200, 100]]], [160, "end", [[1, 100, 100], [2, 150, 100], [3, 200, 100]]]], ["click:middle"]],
    ["long press", [[0, "start", [[1, 100, 100]]], [800, "end", [[1, 101, 100]]]], ["click:right"]],
    ["long press reported by tick", [[0, "start", [[1, 100, 100]]], [LONG_MS + 10, "move", [[1, 103, 100]]], [LONG_MS + 300, "move", [[1, 200, 100]]], [LONG_MS + 400, "end", [[1, 200, 100]]]], ["click:right"]],
    ["slide moves", [[0, "start", [[1, 100, 100]]], ...slide(1, 0, 100, 100, 60, 0), [150, "end", [[1, 160, 100]]]], ["move", "move", "move", "move", "move"]],
    ["double tap: two clicks", [[0, "start", [[1, 100, 100]]], [60, "end", [[1, 100, 100]]], [150, "start", [[1, 104, 102]]], [210, "end", [[1, 104, 102]]]], ["click:left", "click:left"]],
    ["tap, then touch and slide: a drag", [[0, "start", [[1, 100, 100]]], [60, "end", [[1, 100, 100]]], [150, "start", [[1, 100, 100]]], ...slide(1, 150, 100, 100, 0, 80), [300, "end", [[1, 100, 180]]]],
      ["down:left", "drag", "drag", "drag", "drag", "drag", "up:left"]],
    ["tap, then touch and hold: the drag starts without moving", [[0, "start", [[1, 100, 100]]], [60, "end", [[1, 100, 100]]], [150, "start", [[1, 100, 100]]], [600, "end", [[1, 100, 100]]]], ["down:left", "up:left"]],
    ["tap, then a touch far away: the tap's click, then the new touch's own", [[0, "start", [[1, 100, 100]]], [60, "end", [[1, 100, 100]]], [120, "start", [[1, 300, 400]]], [180, "end", [[1, 300, 400]]]], ["click:left", "click:left"]],
    ["tap, then a touch after the double-tap time: two separate clicks", [[0, "start", [[1, 100, 100]]], [60, "end", [[1, 100, 100]]], [60 + DOUBLE_MS + 5, "start", [[1, 100, 100]]], [60 + DOUBLE_MS + 60, "end", [[1, 100, 100]]]], ["click:left", "click:left"]],
    ["two fingers slide down: wheel up (the content follows)", [[0, "start", [[1, 100, 100], [2, 160, 100]]], ...[1, 2, 3, 4].map((i) => [i * 30, "move", [[1, 100, 100 + i * 25], [2, 160, 100 + i * 25]]]), [200, "end", [[1, 100, 200], [2, 160, 200]]]],
      ["wheel", "wheel"]],
    ["two fingers spread: pinch", [[0, "start", [[1, 100, 100], [2, 160, 100]]], ...[1, 2, 3].map((i) => [i * 30, "move", [[1, 100 - i * 15, 100], [2, 160 + i * 15, 100]]]), [150, "end", [[1, 55, 100], [2, 205, 100]]]],
      ["pinch", "pinch", "pinch"]],
    ["cancel in the middle of a drag still releases the button", [[0, "start", [[1, 100, 100]]], [60, "end", [[1, 100, 100]]], [150, "start", [[1, 100, 100]]], ...slide(1, 150, 100, 100, 50, 0, 2), [300, "cancel", [[1, 150, 100]]]],
      ["down:left", "drag", "drag", "up:left"]],
    ["two fingers held long: nothing", [[0, "start", [[1, 100, 100], [2, 160, 100]]], [900, "end", [[1, 100, 100], [2, 160, 100]]]], []],
    ["four-finger tap: nothing", [[0, "start", [[1, 10, 10], [2, 20, 10], [3, 30, 10], [4, 40, 10]]], [100, "end", [[1, 10, 10], [2, 20, 10], [3, 30, 10], [4, 40, 10]]]], []],
    ["a second finger joining a slide turns it into a scroll", [[0, "start", [[1, 100, 100]]], ...slide(1, 0, 100, 100, 30, 0, 3), [200, "start", [[2, 200, 100]]], ...[1, 2, 3].map((i) => [200 + i * 20, "move", [[1, 130, 100 - i * 30], [2, 200, 100 - i * 30]]]), [300, "end", [[1, 130, 10], [2, 200, 10]]]],
      ["move", "move", "wheel", "wheel"]],
  ];
  for (const [name, seq, want] of cases) assert.deepEqual(kinds(run(seq)), want, name);
});

test("a tap's click waits for the double-tap time, then comes at the tap's place", () => {
  const g = new GestureRecognizer();
  g.feed({ type: "start", t: 0, changed: [{ id: 1, x: 50, y: 70 }] });
  assert.deepEqual(g.feed({ type: "end", t: 70, changed: [{ id: 1, x: 52, y: 71 }] }), []);
  assert.equal(g.nextDeadline(), 70 + DOUBLE_MS);
  assert.deepEqual(g.tick(70 + DOUBLE_MS - 1), []);
  assert.deepEqual(g.tick(70 + DOUBLE_MS), [{ a: "click", b: "left", x: 50, y: 70 }]);
  assert.equal(g.nextDeadline(), null);
});

test("a long press fires while the finger is still down, once", () => {
  const g = new GestureRecognizer();
  g.feed({ type: "start", t: 0, changed: [{ id: 1, x: 50, y: 70 }] });
  assert.equal(g.nextDeadline(), LONG_MS);
  assert.deepEqual(g.tick(LONG_MS), [{ a: "click", b: "right", x: 50, y: 70, long: true }]);
  assert.deepEqual(g.feed({ type: "end", t: LONG_MS + 500, changed: [{ id: 1, x: 50, y: 70 }] }), []);
  assert.deepEqual(g.tick(10000), []);
});

test("a slide reports its whole travel, from the touch's start", () => {
  const acts = run([[0, "start", [[1, 100, 100]]], [10, "move", [[1, 104, 100]]], [20, "move", [[1, 115, 103]]], [30, "move", [[1, 120, 110]]], [40, "end", [[1, 120, 110]]]]);
  const moves = acts.filter((a) => a.a === "move");
  assert.equal(moves.reduce((s, a) => s + a.dx, 0), 20);
  assert.equal(moves.reduce((s, a) => s + a.dy, 0), 10);
  assert.deepEqual([moves.at(-1).x, moves.at(-1).y], [120, 110]);
});

test("wheel notches: one per NOTCH_PX of finger travel, remainder kept, direction follows the fingers", () => {
  const g = new GestureRecognizer();
  g.feed({ type: "start", t: 0, changed: [{ id: 1, x: 100, y: 300 }, { id: 2, x: 160, y: 300 }] });
  let total = 0;
  const steps = 20;
  for (let i = 1; i <= steps; i++) {
    const y = 300 - i * 13; // fingers move up 260 px in all
    for (const a of g.feed({ type: "move", t: i * 16, changed: [{ id: 1, x: 100, y }, { id: 2, x: 160, y }] })) {
      assert.equal(a.a, "wheel");
      assert.ok(a.dy < 0, "fingers up: scroll down");
      total += a.dy;
    }
  }
  assert.equal(total, -Math.trunc(260 / NOTCH_PX));
  // One big jump makes many notches in one action; the caller splits them into messages.
  const h = new GestureRecognizer();
  h.feed({ type: "start", t: 0, changed: [{ id: 1, x: 100, y: 100 }, { id: 2, x: 160, y: 100 }] });
  h.feed({ type: "move", t: 10, changed: [{ id: 1, x: 100, y: 115 }, { id: 2, x: 160, y: 115 }] });
  const big = h.feed({ type: "move", t: 20, changed: [{ id: 1, x: 100, y: 600 }, { id: 2, x: 160, y: 600 }] });
  assert.deepEqual(big.map((a) => a.dy), [12]);
});

test("pinch: scale is the change of finger distance, centroid and its travel given", () => {
  const g = new GestureRecognizer();
  g.feed({ type: "start", t: 0, changed: [{ id: 1, x: 100, y: 100 }, { id: 2, x: 200, y: 100 }] });
  const a = g.feed({ type: "move", t: 16, changed: [{ id: 1, x: 70, y: 110 }, { id: 2, x: 270, y: 110 }] });
  assert.equal(a.length, 1);
  assert.equal(a[0].a, "pinch");
  assert.ok(Math.abs(a[0].scale - 2) < 1e-9);
  assert.deepEqual([a[0].x, a[0].y, a[0].dx, a[0].dy], [170, 110, 20, 10]);
});

test("a drag follows its own finger: a second finger touching meanwhile moves nothing", () => {
  const acts = run([
    [0, "start", [[1, 100, 100]]], [60, "end", [[1, 100, 100]]],
    [150, "start", [[1, 100, 100]]], [170, "move", [[1, 130, 100]]],
    [180, "start", [[2, 300, 300]]], [190, "move", [[2, 350, 350]]], [200, "move", [[1, 140, 100]]],
    [210, "end", [[2, 350, 350]]], [220, "end", [[1, 140, 100]]],
  ]);
  assert.deepEqual(kinds(acts), ["down:left", "drag", "drag", "up:left"]);
  assert.deepEqual(acts.filter((a) => a.a === "drag").map((a) => a.dx), [30, 10]);
});
