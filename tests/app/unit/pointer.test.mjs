import assert from "node:assert/strict";
import { test } from "node:test";
import { Cursor, MAX_GAIN, MAX_ZOOM, Zoom, contentRect, fromScreen, gain, positionOf, toScreen } from "../../../web/app/js/pointer.js";

const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} != ${b}`);

test("contentRect: the picture inside its box, letterboxed or pillarboxed", () => {
  const cases = [
    // box, video size, picture
    [{ left: 0, top: 0, width: 390, height: 700 }, [1920, 1080], { left: 0, top: 240.3125, width: 390, height: 219.375 }],
    [{ left: 10, top: 50, width: 800, height: 300 }, [1920, 1080], { left: 143.33333333333334, top: 50, width: 533.3333333333334, height: 300 }],
    [{ left: 0, top: 0, width: 640, height: 480 }, [640, 480], { left: 0, top: 0, width: 640, height: 480 }],
    [{ left: 5, top: 6, width: 100, height: 100 }, [0, 0], { left: 5, top: 6, width: 100, height: 100 }],
  ];
  for (const [box, [w, h], want] of cases) {
    const r = contentRect(box, w, h);
    for (const k of ["left", "top", "width", "height"]) near(r[k], want[k], k);
  }
});

test("toScreen maps the picture to 0..1, clamps outside it, and fromScreen inverts it", () => {
  const r = contentRect({ left: 0, top: 0, width: 390, height: 700 }, 1920, 1080);
  assert.deepEqual(toScreen(r, 0, 240.3125), { x: 0, y: 0 });
  assert.deepEqual(toScreen(r, 390, 459.6875), { x: 1, y: 1 });
  const mid = toScreen(r, 195, 350);
  near(mid.x, 0.5, "x");
  near(mid.y, 0.5, "y");
  assert.deepEqual(toScreen(r, -50, 10), { x: 0, y: 0 }); // in the black bar above: top edge
  assert.deepEqual(toScreen(r, 500, 690), { x: 1, y: 1 });
  const p = fromScreen(r, { x: 0.25, y: 0.75 });
  const back = toScreen(r, p.x, p.y);
  near(back.x, 0.25, "x");
  near(back.y, 0.75, "y");
});

test("acceleration: slow moves are one to one, fast ones go further, up to a limit", () => {
  assert.equal(gain(0.05), 1);
  assert.ok(gain(0.5) > 1.5 && gain(0.5) < MAX_GAIN);
  assert.equal(gain(50), MAX_GAIN);
  const r = { left: 0, top: 0, width: 400, height: 225 };
  const slow = new Cursor(0.5, 0.5);
  for (let i = 1; i <= 10; i++) slow.moveBy(4, 0, r, i * 40); // 0.1 px/ms
  near(slow.x, 0.5 + 40 / 400, "slow travel equals finger travel");
  const fast = new Cursor(0.5, 0.5);
  for (let i = 1; i <= 2; i++) fast.moveBy(20, 0, r, i * 16); // 1.25 px/ms
  assert.ok(fast.x - 0.5 > 40 / 400 * 2, "fast travel is amplified");
  const edge = new Cursor(0.99, 0.01);
  edge.moveBy(300, -300, r, 16);
  assert.deepEqual([edge.x, edge.y], [1, 0]);
});

test("zoom: pinching keeps the picture point under the fingers and stays inside the stage", () => {
  const z = new Zoom();
  const W = 400;
  const H = 300;
  z.pinch(2, 100, 100, 0, 0, W, H);
  assert.equal(z.s, 2);
  // The point under the centroid before (100, 100 in the unzoomed picture) is still there.
  near((100 - z.tx) / z.s, 100, "x under fingers");
  near((100 - z.ty) / z.s, 100, "y under fingers");
  // Moving the fingers pans.
  z.pinch(1, 80, 100, -20, 0, W, H);
  near((80 - z.tx) / z.s, 100, "picture follows the fingers");
  // Never past the edges, never below 1 or above the maximum.
  z.pinch(1, 400, 300, 1000, 1000, W, H);
  assert.deepEqual([z.tx, z.ty], [0, 0]);
  z.pinch(100, 200, 150, 0, 0, W, H);
  assert.equal(z.s, MAX_ZOOM);
  assert.ok(z.tx <= 0 && z.tx >= W - W * z.s && z.ty <= 0 && z.ty >= H - H * z.s);
  z.pinch(0.001, 200, 150, 0, 0, W, H);
  assert.deepEqual([z.s, z.tx, z.ty], [1, 0, 0]);
  assert.equal(z.zoomed, false);
});

test("zoom follows the cursor toward the edge it approaches", () => {
  const z = new Zoom();
  assert.equal(z.follow(399, 10, 400, 300, 40), false); // unzoomed: nothing to do
  z.pinch(3, 0, 0, 0, 0, 400, 300);
  assert.equal(z.follow(390, 150, 400, 300, 40), true);
  near(z.tx, -30, "shifted left by the overshoot");
  assert.equal(z.follow(200, 150, 400, 300, 40), false);
  z.follow(-5000, -5000, 400, 300, 40);
  assert.deepEqual([z.tx, z.ty], [0, 0]);
  assert.match(z.transform, /^translate\(0px, 0px\) scale\(3\)$/);
});

test("positionOf: a 0..1 position from a stored record or the PC's message, or nothing", () => {
  const cases = [
    [{ x: 0.25, y: 0.75 }, { x: 0.25, y: 0.75 }],
    [{ t: "pointer", x: 0, y: 1 }, { x: 0, y: 1 }],
    [{ x: -2, y: 7 }, { x: 0, y: 1 }],
    [{ x: "0.5", y: 0.5 }, null],
    [{ x: 0.5 }, null],
    [{ x: NaN, y: 0.5 }, null],
    [{ x: 0.5, y: Infinity }, null],
    [null, null],
    [undefined, null],
    ["0.5,0.5", null],
  ];
  for (const [input, want] of cases) assert.deepEqual(positionOf(input), want, JSON.stringify(input));
});
