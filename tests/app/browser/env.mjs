// The real parts of a phone-app test, each started by the test inside its private network
// namespace (tests/tools/netns-run.sh): Xvfb as the PC's screen, the hub binary serving the
// app, the agent binary, coturn when asked, and Debian's chromium as a phone (touch, phone
// viewport, mobile user agent). Nothing here reaches outside the machine.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "../../..");
export const buildDir = process.env.TOVI_BUILD_DIR || path.join(root, "build");
export const agentBin = process.env.TOVI_AGENT || path.join(buildDir, "tovi-agent");
export const hubBin = process.env.TOVI_HUB || path.join(buildDir, "tovi-hub");
export const artifacts = path.join(buildDir, "artifacts");
export const LAN = "198.18.0.1"; // the namespace's own address (netns-run.sh)

// playwright-core from the tests' node_modules (scripts/install-deps.sh installs it).
function loadPlaywright() {
  for (const dir of ["tests", "tests/browser"]) {
    try {
      return createRequire(path.join(root, dir, "package.json"))("playwright-core");
    } catch {
      // next place
    }
  }
  throw new Error("playwright-core is not installed: run scripts/install-deps.sh");
}
const pw = loadPlaywright();

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, fn, timeout = 10000, every = 50) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error("timed out waiting for " + what + " (last: " + JSON.stringify(last) + ")");
    await sleep(every);
  }
}

const cleanups = [];
// Everything started here is stopped by cleanup(), last started first.
export async function cleanup() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch {
      // keep stopping the rest
    }
  }
}
function onCleanup(fn) {
  cleanups.push(fn);
}

function tmpdir(prefix) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  onCleanup(() => fs.rmSync(d, { recursive: true, force: true }));
  return d;
}

function stopProc(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    proc.once("exit", resolve);
    proc.kill("SIGTERM");
    setTimeout(() => proc.kill("SIGKILL"), 3000).unref();
  });
}

export function freePort(host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function portOpen(host, port) {
  return new Promise((resolve) => {
    const c = net.connect(port, host);
    c.once("connect", () => {
      c.destroy();
      resolve(true);
    });
    c.once("error", () => resolve(false));
  });
}

// ---------------------------------------------------------------- sound and clipboard

// A private PulseAudio server with a null output as the PC's sound (server: its address, for
// PULSE_SERVER); tone(hz, seconds) plays a sine into the output.
export async function startSound() {
  const dir = tmpdir("tovi-pulse-");
  const socket = path.join(dir, "native");
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir, PULSE_SERVER: "unix:" + socket };
  const proc = spawn("pulseaudio", ["--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
    "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket, "--load=module-null-sink sink_name=tovi_null"], { env, stdio: "ignore" });
  onCleanup(() => stopProc(proc));
  await until("the sound server", () => spawnSync("pactl", ["info"], { env }).status === 0, 10000, 50);
  return {
    server: env.PULSE_SERVER,
    tone: (hz, seconds) => {
      const rate = 48000;
      const pcm = Buffer.alloc(rate * seconds * 4);
      for (let i = 0; i < rate * seconds; i++) {
        const v = Math.round(0.4 * 32767 * Math.sin((2 * Math.PI * hz * i) / rate));
        pcm.writeInt16LE(v, i * 4);
        pcm.writeInt16LE(v, i * 4 + 2);
      }
      const file = path.join(dir, `tone-${hz}.raw`);
      fs.writeFileSync(file, pcm);
      const p = spawn("pacat", ["--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--device=tovi_null", file], { env, stdio: "ignore" });
      onCleanup(() => stopProc(p));
      return p;
    },
  };
}

// The X clipboard as another program sees it (xclip).
export const xclip = {
  copy: (display, text) =>
    spawnSync("xclip", ["-selection", "clipboard", "-i"], { input: text, env: { ...process.env, DISPLAY: display }, stdio: ["pipe", "ignore", "ignore"], timeout: 10000 }),
  paste: (display) => {
    const r = spawnSync("xclip", ["-selection", "clipboard", "-o", "-t", "UTF8_STRING"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8", timeout: 10000 });
    return r.status === 0 ? r.stdout : null;
  },
};

// ---------------------------------------------------------------- X server

export async function startX(size = "1280x720x24") {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  onCleanup(() => stopProc(proc));
  const num = await new Promise((resolve, reject) => {
    let buf = "";
    proc.stdio[3].on("data", (d) => {
      buf += d;
      if (buf.includes("\n")) resolve(buf.trim());
    });
    proc.once("exit", () => reject(new Error("Xvfb did not start")));
  });
  const display = ":" + num;
  const [w, h] = size.split("x").map(Number);
  return { display, width: w, height: h };
}

// Paints on the root window at known times (tests/tools/xfill.py); each paint resolves with
// the wall-clock time in ms at which the X server had it.
export function painter(display) {
  const proc = spawn("/usr/bin/python3", [path.join(root, "tests/tools/xfill.py")], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["pipe", "pipe", "inherit"],
  });
  onCleanup(() => stopProc(proc));
  const lines = readline.createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on("line", (l) => {
    const w = waiting.shift();
    if (w) w(l);
  });
  const cmd = (line) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      proc.stdin.write(line + "\n");
    });
  const stamp = (l) => {
    if (!l.startsWith("painted ")) throw new Error("xpaint: " + l);
    return Number(l.slice(8)) * 1000;
  };
  return {
    fill: async (rgb) => stamp(await cmd("fill " + rgb)),
    rect: async (x, y, w, h, rgb) => stamp(await cmd(`rect ${x} ${y} ${w} ${h} ${rgb}`)),
  };
}

export function xdotool(display, ...args) {
  return spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8", timeout: 10000 }).stdout;
}

export function pointer(display) {
  const m = /x:(\d+) y:(\d+)/.exec(xdotool(display, "getmouselocation"));
  return m ? { x: Number(m[1]), y: Number(m[2]) } : null;
}

// X events on the root window, as xev reports them: button, key and pointer motion.
export function xevents(display) {
  const proc = spawn("stdbuf", ["-oL", "xev", "-root", "-event", "button", "-event", "keyboard", "-event", "mouse"], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["ignore", "pipe", "ignore"],
  });
  onCleanup(() => stopProc(proc));
  const events = [];
  let cur = null;
  readline.createInterface({ input: proc.stdout }).on("line", (l) => {
    const head = /^(\w+) event, serial/.exec(l);
    if (head) {
      cur = { type: head[1] };
      events.push(cur);
      return;
    }
    if (!cur) return;
    let m;
    if ((m = /root:\((-?\d+),(-?\d+)\)/.exec(l))) [cur.x, cur.y] = [Number(m[1]), Number(m[2])];
    if ((m = /state 0x([0-9a-f]+)/.exec(l))) cur.state = parseInt(m[1], 16);
    if ((m = /button (\d+)/.exec(l))) cur.button = Number(m[1]);
    if ((m = /keysym 0x[0-9a-f]+, ([^)]+)\)/.exec(l))) cur.keysym = m[1];
  });
  // Wait until xev has selected its events: a motion shows up once it listens.
  return {
    events,
    since: (n) => events.slice(n),
    get count() {
      return events.length;
    },
    ready: async () => {
      for (let i = 0; i < 100 && events.length === 0; i++) {
        xdotool(display, "mousemove", String(1 + (i % 2)), "1");
        await sleep(50);
      }
      if (!events.length) throw new Error("xev reports nothing");
    },
  };
}

// ---------------------------------------------------------------- TURN (coturn)

export async function startTurn() {
  const dir = tmpdir("tovi-turn-");
  const secret = "turn-secret-" + Math.random().toString(36).slice(2);
  const secretFile = path.join(dir, "turn.secret");
  fs.writeFileSync(secretFile, secret + "\n", { mode: 0o600 });
  const port = 3478;
  const proc = spawn("turnserver", [
    "-n", "--listening-ip=" + LAN, "--listening-port=" + port, "--relay-ip=" + LAN, "--external-ip=" + LAN,
    "--use-auth-secret", "--static-auth-secret=" + secret, "--realm=tovi.test", "--fingerprint",
    "--no-cli", "--no-tls", "--no-dtls", "--min-port=49160", "--max-port=49260", "--no-multicast-peers",
    "--log-file=" + path.join(dir, "turn.log"), "--simple-log", "--pidfile=" + path.join(dir, "turn.pid"),
  ], { stdio: "ignore" });
  onCleanup(() => stopProc(proc));
  await until("coturn listening", () => udpBound(port), 10000);
  return { url: `turn:${LAN}:${port}?transport=udp`, secretFile, log: () => readOr(path.join(dir, "turn.log")) };
}

function udpBound(port) {
  const out = spawnSync("ss", ["-Hlun", "sport", "= :" + port], { encoding: "utf8" }).stdout || "";
  return out.trim().length > 0;
}

const readOr = (f) => {
  try {
    return fs.readFileSync(f, "utf8");
  } catch {
    return "";
  }
};

// ---------------------------------------------------------------- the hub

// The hub binary with the app built in. The agent dials a plain listener on loopback; phones
// load the app from the same listener (loopback is a secure context for the browser), or with
// tls from an HTTPS listener with a throw-away certificate. turn: from startTurn().
// lan: listen plain on the namespace's network address instead (not a secure context).
export async function startHub({ tls = false, turn = null, lan = false } = {}) {
  const dir = tmpdir("tovi-hub-");
  const host = lan ? LAN : "127.0.0.1";
  const port = await freePort(host);
  const tlsPort = tls ? await freePort(host) : 0;
  const origin = tls ? `https://${host}:${tlsPort}` : `http://${host}:${port}`;
  const cfg = {
    listen: [{ addr: `${host}:${port}`, tls: false }],
    publicURL: origin,
    dataDir: path.join(dir, "data"),
    stun: [],
    ...(lan ? { plainPublic: true } : {}),
  };
  fs.mkdirSync(cfg.dataDir, { mode: 0o700 });
  if (tls) {
    const r = spawnSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
      "-subj", "/CN=" + host, "-addext", "subjectAltName=IP:" + host, "-keyout", path.join(dir, "key.pem"), "-out", path.join(dir, "cert.pem")],
    { encoding: "utf8" });
    if (r.status !== 0) throw new Error("openssl: " + r.stderr);
    cfg.listen.push({ addr: `${host}:${tlsPort}`, tls: true });
    cfg.tlsCert = path.join(dir, "cert.pem");
    cfg.tlsKey = path.join(dir, "key.pem");
  }
  if (turn) {
    cfg.turn = [turn.url];
    cfg.turnSecretFile = turn.secretFile;
  }
  const cfgFile = path.join(dir, "hub.json");
  fs.writeFileSync(cfgFile, JSON.stringify(cfg, null, 1));
  const logFile = path.join(dir, "hub.log");
  const out = fs.openSync(logFile, "a");
  const proc = spawn(hubBin, ["-config", cfgFile], { stdio: ["ignore", out, out] });
  fs.closeSync(out);
  onCleanup(() => stopProc(proc));
  await until("the hub listening", async () => (await portOpen(host, port)) && (!tls || (await portOpen(host, tlsPort))), 10000);
  return {
    origin,
    app: origin + "/remote/app/",
    agentUrl: `ws://${host}:${port}`,
    log: () => readOr(logFile),
  };
}

// ---------------------------------------------------------------- the agent

// The agent binary, headless, on the given X display, pointed at the hub. Its panel's
// address comes from the stand-in for xdg-open.
export async function startAgent({ hub, display, config = {}, extraEnv = {} }) {
  const base = tmpdir("tovi-agent-");
  const data = path.join(base, "appdata", "ToviRemote");
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(base, "run"), { mode: 0o700 });
  fs.mkdirSync(path.join(base, "bin"));
  fs.writeFileSync(path.join(data, "config.json"), JSON.stringify({ hub: hub.agentUrl, encoder: "libx264", ...config }));
  const opener = path.join(base, "bin", "xdg-open");
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${base}/opened.log'\n`, { mode: 0o755 });
  const env = {
    ...process.env,
    LOCALAPPDATA: path.join(base, "appdata"),
    XDG_RUNTIME_DIR: path.join(base, "run"),
    PATH: path.join(base, "bin") + ":" + process.env.PATH,
    DISPLAY: display,
    ...extraEnv,
  };
  delete env.WAYLAND_DISPLAY;
  let proc = spawn(agentBin, ["-headless"], { env, stdio: "ignore" });
  onCleanup(() => stopProc(proc));
  const opened = () => readOr(path.join(base, "opened.log")).split("\n").filter(Boolean);
  const first = await until("the panel opening", () => opened()[0], 15000);
  const panel = first.replace(/#.*$/, "");
  const api = async (p, post = false, body = {}) => {
    const r = await fetch(panel + p, { method: post ? "POST" : "GET", headers: post ? { "content-type": "application/json" } : {}, body: post ? JSON.stringify(body) : undefined });
    return r.json();
  };
  // The pairing request the panel shows once a phone waits to be allowed.
  const request = () => until("a pairing request in the panel", async () => (await api("api/state")).request, 15000);
  return {
    panel,
    state: () => api("api/state"),
    newCode: () => api("api/newcode", true),
    request,
    allow: async () => api("api/allow", true, { id: (await request()).id }),
    refuse: async () => api("api/refuse", true, { id: (await request()).id }),
    // The code shown in the panel once the agent is online and has registered it.
    code: () => until("a pairing code in the panel", async () => {
      const s = await api("api/state");
      return s.online && s.code ? s.code : null;
    }, 15000),
    log: () => readOr(path.join(data, "agent.log")),
    config: () => JSON.parse(readOr(path.join(data, "config.json")) || "{}"),
    // The agent dies at once (SIGKILL: no goodbye to the hub or the phone); resolves once it
    // is gone.
    kill: () =>
      new Promise((resolve) => {
        if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
        proc.once("exit", resolve);
        proc.kill("SIGKILL");
      }),
    // Started again with the same data folder (its key, its phones).
    restart: () => {
      proc = spawn(agentBin, ["-headless"], { env, stdio: "ignore" });
      onCleanup(() => stopProc(proc));
    },
  };
}

// Pairs the phone with the real agent through a #pair= link to `app`: Pair tapped, the
// check number compared with the one the agent's panel shows, and allowed there.
export async function pairByLink(page, app, agent) {
  const code = await agent.code();
  await page.goto(app + "#pair=" + code);
  await shows(page, "#screen-pair:not([hidden])");
  await page.tap("#pair-go");
  await page.waitForSelector("#pair-check:not([hidden])", { timeout: 15000 });
  const shown = (await page.textContent("#check-number")).trim();
  const { check } = await agent.request();
  if (check !== shown) throw new Error(`the phone shows ${shown}, the panel ${check}`);
  await agent.allow();
  await page.waitForSelector("#screen-list:not([hidden]) .pc", { timeout: 20000 });
}

// A scripted PC (tests/tools/pairagent.py) connected to the hub as an agent: it takes the
// PC's side of pairing itself. events: everything it reported ({ev: "from" | "bye" | "sent" |
// "check" | "refused" | ...}).
export async function startPairAgent(hub) {
  const proc = spawn("/usr/bin/python3", [path.join(root, "tests/tools/pairagent.py"), hub.agentUrl], { stdio: ["pipe", "pipe", "inherit"] });
  onCleanup(() => stopProc(proc));
  const events = [];
  readline.createInterface({ input: proc.stdout }).on("line", (l) => events.push(JSON.parse(l)));
  const online = await until("the scripted PC online", () => events.find((e) => e.ev === "online"), 10000);
  const cmd = (obj) => proc.stdin.write(JSON.stringify(obj) + "\n");
  const of = (ev) => events.filter((e) => e.ev === ev);
  return {
    pc: online.pc,
    agentPub: online.agentPub,
    events,
    of,
    // Messages phones sent it, the inner objects.
    received: () => of("from").map((e) => e.m),
    // Shows a code (and a QR secret): resolves once the hub has it.
    async showCode(code, secret = null) {
      const n = of("code").length;
      cmd({ cmd: "code", code, secret });
      await until("the code registered", () => of("code").length > n, 10000);
    },
    check: () => until("the scripted PC's check number", () => of("check").at(-1), 15000),
    allow: () => cmd({ cmd: "allow" }),
    deny: () => cmd({ cmd: "deny" }),
    hostile: (opts) => cmd({ cmd: "hostile", ...opts }),
  };
}

// A random code and QR secret (URL-safe base64 of 16 bytes, as the panel's QR code has it).
export function newCode() {
  const code = String(Math.floor(Math.random() * 1000000)).padStart(6, "0");
  const secret = crypto.getRandomValues(new Uint8Array(16));
  return { code, secret: Buffer.from(secret).toString("base64url") };
}

// The PCs the app stored in this page's IndexedDB, sorted by pc.
export function storedPcs(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const r = indexedDB.open("tovi-remote");
        // Not made by the app yet: leave it unmade, nothing is stored.
        r.onupgradeneeded = () => r.transaction.abort();
        r.onerror = () => (r.error && r.error.name === "AbortError" ? resolve([]) : reject(r.error));
        r.onsuccess = () => {
          const d = r.result;
          if (!d.objectStoreNames.contains("pcs")) return resolve([]);
          const g = d.transaction("pcs").objectStore("pcs").getAll();
          g.onsuccess = () => resolve(g.result.sort((a, b) => (a.pc < b.pc ? -1 : 1)));
          g.onerror = () => reject(g.error);
        };
      }),
  );
}

// ---------------------------------------------------------------- the phone

export const PHONE = {
  viewport: { width: 412, height: 915 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
  userAgent: "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36",
};

// Headless chromium as a phone: fresh profile, host candidates shown as addresses (no mDNS
// names, which cannot resolve here), no network beyond the namespace.
export async function launchPhone({ tls = false, userAgent = PHONE.userAgent } = {}) {
  const browser = await pw.chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-features=WebRtcHideLocalIpsWithMdns", "--autoplay-policy=no-user-gesture-required",
      ...(tls ? ["--ignore-certificate-errors"] : [])],
  });
  onCleanup(() => browser.close());
  const ctx = await browser.newContext({ ...PHONE, userAgent, ignoreHTTPSErrors: tls });
  const page = await ctx.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push("pageerror: " + e.message));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push("console: " + m.text());
  });
  const cdp = await ctx.newCDPSession(page);
  // Not counted as problems (tests assert there are none), but told when a screen never shows.
  const trouble = [];
  page.on("requestfailed", (r) => trouble.push("request failed: " + r.url() + " " + (r.failure() || {}).errorText));
  page.on("crash", () => trouble.push("the page crashed"));
  told.set(page, () => [...problems, ...trouble]);
  return { browser, ctx, page, cdp, problems, shows: (selector, timeout) => shows(page, selector, timeout) };
}

const told = new WeakMap(); // page -> what went wrong in it

// Waits for one of the app's screens (or any selector) to show; on timeout the error says
// what the page showed instead and what went wrong in it.
export async function shows(page, selector, timeout = 20000) {
  try {
    await page.waitForSelector(selector, { timeout });
  } catch (e) {
    const seen = await page.evaluate(() => document.body.innerText.slice(0, 600)).catch((x) => "(unreadable: " + x.message + ")");
    const wrong = told.has(page) ? told.get(page)() : [];
    throw new Error(`${selector} never showed: ${e.message.split("\n")[0]}\nthe page shows: ${seen}\nproblems: ${JSON.stringify(wrong)}\nat ${page.url()}`);
  }
}

// Touches through the browser's own input pipeline (as a phone's touch screen delivers
// them): points are [x, y] in CSS pixels of the page, one entry per finger.
export function touch(cdp) {
  const pts = (list) => list.map(([x, y], i) => ({ x, y, id: i, radiusX: 4, radiusY: 4, force: 1 }));
  const send = (type, list) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: list ? pts(list) : [] });
  return {
    start: (list) => send("touchStart", list),
    move: (list) => send("touchMove", list),
    end: () => send("touchEnd", null),
    async tap(list, holdMs = 40) {
      await send("touchStart", list);
      await sleep(holdMs);
      await send("touchEnd", null);
    },
    // Fingers slide from `from` to `to` in `steps` moves over `ms`.
    async slide(from, to, steps = 8, ms = 160) {
      for (let i = 1; i <= steps; i++) {
        await send("touchMove", from.map(([x, y], k) => [x + ((to[k][0] - x) * i) / steps, y + ((to[k][1] - y) * i) / steps]));
        await sleep(ms / steps);
      }
    },
  };
}

export function saveShot(page, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  return page.screenshot({ path: path.join(artifacts, name + ".png") });
}

// A hostile hub in front of the real one (tests/tools/tamperhub.py): serves the same app,
// relays the phone's messages, and alters the PC's offers while its mode is "fingerprint".
export async function startTamperHub(hub) {
  const dir = tmpdir("tovi-tamper-");
  const port = await freePort();
  const log = path.join(dir, "phone.log");
  const modeFile = path.join(dir, "mode");
  fs.writeFileSync(modeFile, "none");
  const proc = spawn("/usr/bin/python3", [path.join(root, "tests/tools/tamperhub.py"), hub.origin, String(port), log, modeFile], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  onCleanup(() => stopProc(proc));
  await new Promise((resolve, reject) => {
    proc.stdout.once("data", resolve);
    proc.once("exit", () => reject(new Error("tamperhub did not start")));
  });
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    app: origin + "/remote/app/",
    setMode: (m) => fs.writeFileSync(modeFile, m),
    // Every message the phone sent through this hub.
    sent: () => readOr(log).split("\n").filter(Boolean).map((l) => JSON.parse(l)),
  };
}

// The text of a QR code in a PNG file (zbarimg from zbar-tools), or "".
export function readQr(file) {
  const r = spawnSync("zbarimg", ["--raw", "-q", file], { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : "";
}

export function tmpFile(name) {
  return path.join(tmpdir("tovi-file-"), name);
}
