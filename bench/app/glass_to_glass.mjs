// Glass-to-glass latency through Chromium as the phone (a benchmark, not a test): the screen
// of an Xvfb "PC" is filled with a new colour at a known time; the phone app's page notes,
// with requestVideoFrameCallback, when the first video frame showing that colour is
// presented. Median and p95 over N changes, everything on this machine.
//
// Run from the top of the checkout, inside a private network namespace, after building:
//   tests/tools/netns-run.sh node bench/app/glass_to_glass.mjs [N] [WxH]
import * as env from "../../tests/app/browser/env.mjs";

const N = Number(process.argv[2] || 100);
const SIZE = process.argv[3] || "1920x1080";
const PALETTE = ["E02020", "20C040", "2040E0", "E0E020", "20E0E0", "E020E0", "F0F0F0", "101010"];

function pct(values, p) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.max(0, Math.min(v.length - 1, Math.round((p / 100) * (v.length - 1))))];
}

async function main() {
  const x = await env.startX(SIZE + "x24");
  const paint = env.painter(x.display);
  await paint.fill(PALETTE[7]);
  const hub = await env.startHub();
  const agent = await env.startAgent({ hub, display: x.display });
  const { page } = await env.launchPhone();
  const code = await agent.code();
  await page.goto(hub.app + "#pair=" + code);
  await page.waitForSelector("#screen-list:not([hidden]) .pc", { timeout: 20000 });
  await page.tap(".pc");
  await page.waitForSelector("#overlay", { state: "hidden", timeout: 30000 });
  await env.until("video", () => page.evaluate(() => document.getElementById("video").videoWidth > 0), 20000);

  // Every presented frame: when (wall clock, ms) and which palette colour it shows.
  await page.evaluate((palette) => {
    const v = document.getElementById("video");
    const c = document.createElement("canvas");
    c.width = 16;
    c.height = 9;
    const g = c.getContext("2d", { willReadFrequently: true });
    const cols = palette.map((h) => [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)));
    window.__seen = [];
    let last = -1;
    const onFrame = (now, meta) => {
      g.drawImage(v, 0, 0, 16, 9);
      const d = g.getImageData(0, 0, 16, 9).data;
      const px = [0, 0, 0];
      for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) px[k] += d[i + k] / (d.length / 4);
      let best = -1;
      let bestD = 60 * 60 * 3;
      cols.forEach((col, i) => {
        const dist = col.reduce((s, c2, k) => s + (c2 - px[k]) ** 2, 0);
        if (dist < bestD) [best, bestD] = [i, dist];
      });
      if (best !== last && best >= 0) {
        window.__seen.push({ colour: best, presented: performance.timeOrigin + meta.presentationTime, expected: performance.timeOrigin + meta.expectedDisplayTime, callback: performance.timeOrigin + now });
        last = best;
      }
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  }, PALETTE);

  const changes = [];
  let prev = 7;
  for (let i = 0; i < N; i++) {
    let next;
    do next = Math.floor(Math.random() * PALETTE.length);
    while (next === prev);
    prev = next;
    const at = await paint.fill(PALETTE[next]);
    changes.push({ colour: next, at });
    await env.sleep(300 + Math.random() * 400);
  }
  await env.sleep(500);
  const seen = await page.evaluate(() => window.__seen);
  const lat = { presented: [], expected: [], callback: [] };
  let missed = 0;
  for (const ch of changes) {
    const f = seen.find((s) => s.colour === ch.colour && s.callback >= ch.at - 1);
    if (!f) {
      missed++;
      continue;
    }
    for (const k of Object.keys(lat)) lat[k].push(f[k] - ch.at);
  }
  const stats = await page.evaluate(() => document.getElementById("r-stats").textContent);
  console.log(`glass-to-glass through Chromium, ${SIZE}, ${changes.length} changes (${missed} not seen); badge: ${stats}`);
  for (const [k, v] of Object.entries(lat)) {
    if (!v.length) continue;
    console.log(`  frame ${k.padEnd(9)} median ${pct(v, 50).toFixed(1).padStart(6)} ms   p95 ${pct(v, 95).toFixed(1).padStart(6)} ms   min ${Math.min(...v).toFixed(1)}   max ${Math.max(...v).toFixed(1)}`);
  }
}

try {
  await main();
} finally {
  await env.cleanup();
}
