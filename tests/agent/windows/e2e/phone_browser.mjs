// The phone app, served by the hub, in Debian's chromium as a phone, driven for a Python test
// against the Windows agent under Wine. Steps are JSON lines: the test writes one command a
// line on standard input, the phone answers one line on standard output.
//
//   node phone_browser.mjs APP_URL W H
//   {"pair": "123456"}        -> {"check": "012 345"}   the code typed, Pair tapped, its number
//   {"paired": true}          -> {"listed": "PC-ID"}    once allowed on the PC, the PC in the list
//   {"open": "RRGGBB"}        -> {"frames": N, "size": [W, H], "rgb": [R, G, B]}
//                                the PC tapped, the video playing: frames decoded
//                                (requestVideoFrameCallback) of the painted colour at W x H
//   {"tap": [X, Y]}           -> {"tapped": [X, Y]}     touch mode, a tap on the picture where
//                                the PC's screen point X, Y is shown
//
// Exits with status 1 and {"error": "..."} on any failure.
import readline from "node:readline";
import * as env from "../../../app/browser/env.mjs";

const say = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

async function main() {
  const [app, w, h] = process.argv.slice(2);
  const W = Number(w);
  const H = Number(h);
  const { page, cdp, shows } = await env.launchPhone();
  const fingers = env.touch(cdp);
  const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
  for (;;) {
    const next = await lines.next();
    if (next.done) break;
    const cmd = JSON.parse(next.value);
    if (cmd.pair) {
      await page.goto(app + "#pair=" + cmd.pair);
      await shows("#screen-pair:not([hidden])");
      await page.tap("#pair-go");
      await shows("#pair-check:not([hidden])", 30000);
      say({ check: (await page.textContent("#check-number")).trim() });
    } else if (cmd.paired) {
      await shows("#screen-list:not([hidden]) .pc", 30000);
      await env.until("the PC shown online", () => page.isVisible(".pc .dot.on"), 30000);
      say({ listed: (await page.textContent(".pc .pcname-l")).trim() });
    } else if (cmd.open) {
      await page.tap(".pc");
      await shows("#screen-remote:not([hidden])");
      await page.waitForSelector("#overlay", { state: "hidden", timeout: 60000 });
      // Frames the browser decoded and presented, counted as they come.
      const frames = await page.evaluate(
        ([want]) =>
          new Promise((resolve, reject) => {
            const v = document.getElementById("video");
            let n = 0;
            const each = () => {
              if (++n >= want) return resolve(n);
              v.requestVideoFrameCallback(each);
            };
            v.requestVideoFrameCallback(each);
            setTimeout(() => reject(new Error("only " + n + " frames decoded")), 60000);
          }),
        [10],
      );
      const rgb = await env.until("the painted colour in the picture", async () => {
        const got = await page.evaluate(() => {
          const v = document.getElementById("video");
          const c = document.createElement("canvas");
          c.width = v.videoWidth;
          c.height = v.videoHeight;
          const g = c.getContext("2d", { willReadFrequently: true });
          g.drawImage(v, 0, 0);
          return { size: [v.videoWidth, v.videoHeight], rgb: Array.from(g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data.slice(0, 3)) };
        });
        const want = [0, 2, 4].map((i) => parseInt(cmd.open.slice(i, i + 2), 16));
        return got.size[0] === W && got.rgb.every((x, i) => Math.abs(x - want[i]) <= 24) ? got : null;
      }, 30000);
      say({ frames, size: rgb.size, rgb: rgb.rgb });
    } else if (cmd.tap) {
      if ((await page.getAttribute("#r-mode", "data-mode")) !== "touch") await page.tap("#r-mode");
      const [sx, sy] = cmd.tap;
      const r = await page.evaluate(() => {
        const v = document.getElementById("video");
        const b = v.getBoundingClientRect();
        const s = Math.min(b.width / v.videoWidth, b.height / v.videoHeight);
        return { left: b.left + (b.width - v.videoWidth * s) / 2, top: b.top + (b.height - v.videoHeight * s) / 2,
          width: v.videoWidth * s, height: v.videoHeight * s };
      });
      await fingers.tap([[r.left + (sx / W) * r.width, r.top + (sy / H) * r.height]]);
      say({ tapped: [sx, sy] });
    }
  }
}

main().then(async () => {
  await env.cleanup();
  process.exit(0);
}, async (e) => {
  say({ error: String(e && e.message ? e.message : e) });
  await env.cleanup();
  process.exit(1);
});
