// Shared set-up of the panel browser tests: the real agent with a private data folder and
// a stand-in for xdg-open that records what the agent opens, and Debian's chromium.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
export const buildDir = process.env.TOVI_BUILD_DIR || path.join(root, "build");
export const agentBin = process.env.TOVI_AGENT || path.join(buildDir, "tovi-agent");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, fn, timeout = 10000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error("timed out waiting for " + what + " (last: " + last + ")");
    await sleep(50);
  }
}

// Starts the agent with -headless and the given flags; config is written to config.json
// first when given. Resolves once the agent opened its panel, with the address it opened.
export async function startAgent({ config, args = [] } = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "tovi-page-"));
  const data = path.join(base, "appdata", "ToviRemote");
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(base, "run"), { mode: 0o700 });
  fs.mkdirSync(path.join(base, "bin"));
  if (config) fs.writeFileSync(path.join(data, "config.json"), JSON.stringify(config));
  const opener = path.join(base, "bin", "xdg-open");
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${base}/opened.log'\n`, { mode: 0o755 });
  const env = { ...process.env, LOCALAPPDATA: path.join(base, "appdata"), XDG_RUNTIME_DIR: path.join(base, "run"),
    PATH: path.join(base, "bin") + ":" + process.env.PATH };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn(agentBin, ["-headless", ...args], { env, stdio: "ignore" });
  const opened = () => {
    try {
      return fs.readFileSync(path.join(base, "opened.log"), "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  };
  const url = await until("the panel opening", () => opened()[0]);
  return {
    url,
    opened,
    config: () => JSON.parse(fs.readFileSync(path.join(data, "config.json"), "utf8")),
    stop() {
      proc.kill("SIGKILL");
      fs.rmSync(base, { recursive: true, force: true });
    },
  };
}

// Headless chromium with a fresh profile; nothing of it reaches the network.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tovi-chromium-"));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 520, height: 860 },
  });
  const close = ctx.close.bind(ctx);
  ctx.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return ctx;
}
