// Glass-to-glass latency through Chromium as the phone (a benchmark, not a test): the screen
// of an Xvfb "PC" is filled with a new colour at a known time; the phone app's page notes,
// with requestVideoFrameCallback, when the first video frame showing that colour is
// presented. Median and p95 over N changes, everything on this machine.
//
// Run from the top of the checkout, inside a private network namespace, after building:
//   tests/tools/netns-run.sh node bench/app/glass_to_glass.mjs [N] [WxH]
//       [--shape RATE[,RATE...] [--seconds 60] [--lifted 30]]
// --shape limits the link to each RATE in turn (tests/tools/linkshape.py: 4mbit, 1mbit..., a
// deep queue, the phone's RTCP unshaped) for --seconds, then lifts it for --lifted, with a
// strip of noise at the bottom of the screen that keeps the encoder at its full rate; prints
// each limit's median and p95, those of its first and last 10 s (and of each minute, for a
// limit of two minutes or more: --seconds 600 shows the drift over 10), the changes over
// 250 ms, and the agent's rate changes.
import { spawn, spawnSync } from "node:child_process";
import path from "node:path";

const USAGE = `usage: node bench/app/glass_to_glass.mjs [N] [WxH] [--shape RATE[,RATE...]]
       [--seconds 60] [--lifted 30]
  N          colour changes to measure (100)
  WxH        the PC's screen size (1920x1080)
  --shape    limits the link to each RATE in turn (4mbit, 1mbit...) for --seconds, then lifts
             the limit for --lifted seconds
Run inside a private network namespace: tests/tools/netns-run.sh node bench/app/glass_to_glass.mjs
`;
// Ends at once with the usage: status 0 when asked for it, 2 for arguments it cannot take.
function usage(status, why) {
  if (why) process.stderr.write(`glass_to_glass.mjs: ${why}\n`);
  (status === 0 ? process.stdout : process.stderr).write(USAGE);
  process.exit(status);
}
const argv = process.argv.slice(2);
if (argv.includes("--help") || argv.includes("-h")) usage(0);
const flag = (name, dflt) => {
  const i = argv.indexOf(name);
  if (i < 0) return dflt;
  if (i + 1 >= argv.length) usage(2, `${name} needs a value`);
  const v = argv[i + 1];
  argv.splice(i, 2);
  return v;
};
const SHAPE = flag("--shape", "").split(",").filter(Boolean);
const SECONDS = Number(flag("--seconds", 60));
const LIFTED = Number(flag("--lifted", 30));
const unknown = argv.find((a) => a.startsWith("-"));
if (unknown) usage(2, `unknown flag ${unknown}`);
if (argv.length > 2) usage(2, `too many arguments: ${argv.slice(2).join(" ")}`);
const N = Number(argv[0] || 100);
const SIZE = argv[1] || "1920x1080";
if (!Number.isInteger(N) || N < 0) usage(2, `N must be a whole number of changes: ${argv[0]}`);
if (!/^\d+x\d+$/.test(SIZE)) usage(2, `the screen size must be WxH: ${SIZE}`);
if (!(SECONDS > 0) || !(LIFTED >= 0)) usage(2, "--seconds and --lifted take a number of seconds");
// After the arguments: the usage needs none of the test parts.
const env = await import("../../tests/app/browser/env.mjs");
const TOOLS = path.join(env.root, "tests/tools");

function linkshape(call) {
  const r = spawnSync("/usr/bin/python3", ["-c", `import sys; sys.path.insert(0, ${JSON.stringify(TOOLS)}); import linkshape; linkshape.${call}`], { stdio: "inherit" });
  if (r.status !== 0) throw new Error("linkshape." + call + " failed");
}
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
      g.drawImage(v, 0, 0, v.videoWidth, v.videoHeight * 0.8, 0, 0, 16, 9);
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

  // Paints changes for ms (or n of them) and returns them; each change's latency is measured
  // once the phone has had time to show it.
  let prev = 7;
  const paintFor = async ({ n = Infinity, ms = Infinity, phase = "" }) => {
    const changes = [];
    const end = Date.now() + ms;
    while (changes.length < n && Date.now() < end) {
      let next;
      do next = Math.floor(Math.random() * PALETTE.length);
      while (next === prev);
      prev = next;
      const at = await paint.fill(PALETTE[next]);
      changes.push({ colour: next, at, phase });
      await env.sleep(300 + Math.random() * 400);
    }
    return changes;
  };
  const report = async (name, changes, key = "presented") => {
    const seen = await page.evaluate(() => window.__seen);
    const lat = { presented: [], expected: [], callback: [] };
    const late = [];
    let missed = 0;
    const start = changes.length ? changes[0].at : 0;
    const win = { first: [], last: [] };
    const minutes = [];  // over a long limit, each minute on its own (drift)
    const span = changes.length ? changes[changes.length - 1].at - start : 0;
    // A change is on the phone once the phone shows it or a later one: a change overtaken by
    // the next before any picture of it was shown is seen when the next is.
    const shown = changes.map((ch) => seen.find((s) => s.colour === ch.colour && s.callback >= ch.at - 1));
    for (let i = shown.length - 2; i >= 0; i--) {
      const later = shown[i + 1];
      if (later && (!shown[i] || later.callback < shown[i].callback)) shown[i] = later;
    }
    for (const [i, ch] of changes.entries()) {
      const f = shown[i];
      if (!f) {
        missed++;
        late.push(`+${((ch.at - start) / 1000).toFixed(1)}s missed`);
        continue;
      }
      for (const k of Object.keys(lat)) lat[k].push(f[k] - ch.at);
      const l = f[key] - ch.at;
      if (l > 250) late.push(`+${((ch.at - start) / 1000).toFixed(1)}s ${l.toFixed(0)} ms`);
      if (ch.at - start < 10000) win.first.push(l);
      if (span >= 20000 && ch.at - start > span - 10000) win.last.push(l);
      if (span >= 120000) (minutes[Math.floor((ch.at - start) / 60000)] ??= []).push(l);
    }
    console.log(`${name}: ${changes.length} changes (${missed} not seen)`);
    for (const [k, v] of Object.entries(lat)) {
      if (!v.length) continue;
      console.log(`  frame ${k.padEnd(9)} median ${pct(v, 50).toFixed(1).padStart(6)} ms   p95 ${pct(v, 95).toFixed(1).padStart(6)} ms   min ${Math.min(...v).toFixed(1)}   max ${Math.max(...v).toFixed(1)}`);
    }
    for (const [k, v] of Object.entries(win)) {
      if (v.length) console.log(`  ${k} 10 s (${key}) median ${pct(v, 50).toFixed(1)} ms  p95 ${pct(v, 95).toFixed(1)} ms`);
    }
    for (const [m, v] of minutes.entries()) {
      if (v && v.length) console.log(`  minute ${m + 1} (${key}) median ${pct(v, 50).toFixed(1)} ms  p95 ${pct(v, 95).toFixed(1)} ms  (${v.length} changes)`);
    }
    if (SHAPE.length && late.length) console.log("  over 250 ms at: " + late.join(", "));
  };

  if (!SHAPE.length) {
    const changes = await paintFor({ n: N });
    await env.sleep(500);
    const stats = await page.evaluate(() => document.getElementById("r-stats").textContent);
    await report(`glass-to-glass through Chromium, ${SIZE}; badge: ${stats}`, changes);
    return;
  }
  const noise = spawn("/usr/bin/python3", [path.join(TOOLS, "xpaint.py"), x.display, "0", String(Math.round(x.height * 0.9)), String(x.width), String(x.height - Math.round(x.height * 0.9)), "30"], { stdio: "ignore" });
  try {
    await env.sleep(3000);
    for (const rate of [...SHAPE, null]) {
      linkshape(rate ? `shape(${JSON.stringify(rate)})` : "lift()");
      console.log(`${new Date().toISOString().slice(11, 19)} link ${rate || "lifted"}`);
      const changes = await paintFor({ ms: (rate ? SECONDS : LIFTED) * 1000, phase: rate || "lifted" });
      await env.sleep(3000);
      await report(`glass-to-glass through Chromium, ${SIZE}, link ${rate || "lifted"}`, changes);
    }
  } finally {
    noise.kill();
    linkshape("lift()");
  }
  for (const line of agent.log().split("\n")) {
    if (line.includes("video rate") || line.includes("video paused")) console.log("log: " + line);
  }
}

try {
  await main();
} finally {
  await env.cleanup();
}
