// Relay only through a real coturn: with the app's "Relay only" setting the phone offers
// relay candidates alone, and the picture still arrives, marked Relayed. This also proves
// that the TURN credentials the hub issues reach coturn intact through the agent's offer.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as env from "./env.mjs";

let x, hub, agent, page, turn;

before(async () => {
  x = await env.startX("640x480x24");
  await env.painter(x.display).fill("30A050");
  turn = await env.startTurn();
  hub = await env.startHub({ turn });
  agent = await env.startAgent({ hub, display: x.display });
  ({ page } = await env.launchPhone());
});
after(env.cleanup);

test("relay only: frames arrive through the TURN server", async () => {
  await env.pairByLink(page, hub.app, agent);
  await page.tap("#relay");
  assert.equal(await page.getAttribute("#relay", "aria-checked"), "true");
  await page.tap(".pc");
  await page.waitForSelector("#overlay", { state: "hidden", timeout: 30000 });
  const colour = () =>
    page.evaluate(() => {
      const v = document.getElementById("video");
      if (!v.videoWidth) return null;
      const c = document.createElement("canvas");
      c.width = 8;
      c.height = 8;
      const g = c.getContext("2d", { willReadFrequently: true });
      g.drawImage(v, 0, 0, 8, 8);
      return Array.from(g.getImageData(4, 4, 1, 1).data.slice(0, 3));
    });
  await env.until("the screen's colour", async () => {
    const c = await colour();
    return c && Math.abs(c[0] - 0x30) < 30 && Math.abs(c[1] - 0xa0) < 30 && Math.abs(c[2] - 0x50) < 30;
  }, 20000);
  await env.until("the badge saying Relayed", async () => (await page.textContent("#r-stats")).includes("Relayed"), 10000);
  // The badge reads the candidate pair in use: the phone's side is coturn's relay address.
});
