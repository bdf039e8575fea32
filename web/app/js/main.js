// The app's screens: the paired PCs, pairing, and the remote view.
import { ClipboardView } from "./clipboard.js";
import { newKeyPair } from "./crypto.js";
import { GestureRecognizer } from "./gestures.js";
import { onlineOf } from "./hub.js";
import { MODIFIERS, SPECIAL_KEYS, StickyModifiers, editMessages, keydownMessage } from "./keys.js";
import * as msg from "./messages.js";
import { MonitorChoice } from "./monitors.js";
import { isCode, pair, pairLinkOf } from "./pair.js";
import { isIOS, isStandalone, missingFeatures, onCellular, phoneName } from "./platform.js";
import { Cursor, Zoom, contentRect, fromScreen, positionOf, toScreen } from "./pointer.js";
import { Session } from "./session.js";
import { StallWatch, framesOf, watchFrames } from "./stall.js";
import * as store from "./store.js";
import { SENTINEL, TextBridge } from "./textinput.js";
import * as T from "./texts.js";

const $ = (id) => document.getElementById(id);
const app = {
  keyPair: null,
  keyLost: false, // PCs are stored but this phone's key is gone: their pairings are void
  pcs: [],
  online: null, // Set of pc ids online at the last check, null before the first
  quality: null, // "hd" | "saver" | null (not chosen: by network type)
  relayOnly: false,
  screen: null,
};

// ---------------------------------------------------------------- screens and history

function show(screen, push = true) {
  for (const s of ["list", "pair", "remote"]) $("screen-" + s).hidden = s !== screen;
  document.body.classList.toggle("in-remote", screen === "remote");
  const was = app.screen;
  app.screen = screen;
  if (push && was && was !== screen) history.pushState({ screen }, "");
  else history.replaceState({ screen }, "");
  if (screen === "list") {
    renderList();
    pollOnline();
  }
}

window.addEventListener("popstate", (ev) => {
  const to = (ev.state && ev.state.screen) || "list";
  if (app.screen === "pair" && to !== "pair") cancelPair();
  if (app.screen === "remote" && to !== "remote") leaveRemote();
  if (to === "remote") show("list", false);
  else show(to, false);
});

let toastTimer = 0;
function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (t.hidden = true), 3500);
}

// ---------------------------------------------------------------- start

async function boot() {
  const missing = missingFeatures();
  if (missing.length) {
    $("features").textContent = "This browser can't run Tovi Remote here. Missing: " + missing.join("; ") + ".";
    $("features").hidden = false;
    $("go-pair").disabled = true;
    show("list", false);
    return;
  }
  const ios = isIOS(navigator.userAgent, navigator.maxTouchPoints) && !isStandalone();
  for (const id of ["ios-hint", "pair-ios"]) {
    $(id).textContent = T.iosHint;
    $(id).hidden = !ios;
  }
  try {
    app.keyPair = await store.getKeyPair();
    app.pcs = await store.listPcs();
    if (!app.keyPair) {
      app.keyLost = app.pcs.length > 0;
      app.keyPair = await newKeyPair();
      await store.putKeyPair(app.keyPair);
    }
    app.quality = (await store.getSetting("quality")) || null;
    app.relayOnly = (await store.getSetting("relayOnly")) === true;
  } catch (e) {
    $("features").textContent = "This browser won't let Tovi Remote keep its key (" + e.message + "). Leave private browsing and try again.";
    $("features").hidden = false;
    $("go-pair").disabled = true;
  }
  store.persist();
  renderSettings();
  // A pairing link opens the form filled in; nothing is sent before Pair is tapped.
  const link = pairLinkOf(location.hash);
  if (link) history.replaceState(null, "", location.pathname + location.search);
  show("list", false);
  if (link) openPair(link.code, link.secret);
}

// ---------------------------------------------------------------- the list of PCs

function renderList() {
  const ul = $("pcs");
  ul.replaceChildren();
  $("empty").hidden = app.pcs.length > 0;
  for (const rec of app.pcs) {
    const li = document.createElement("li");
    const b = document.createElement("button");
    b.className = "pc";
    b.dataset.pc = rec.pc;
    const on = app.online && app.online.has(rec.pc);
    const dot = document.createElement("span");
    dot.className = "dot" + (app.online ? (on ? " on" : " off") : "");
    const info = document.createElement("span");
    info.className = "pcinfo";
    const name = document.createElement("div");
    name.className = "pcname-l";
    name.textContent = rec.name;
    const st = document.createElement("div");
    st.className = "pcstate" + (on ? " on" : "");
    st.textContent = app.online ? (on ? "Online" : "Offline") : "Checking…";
    info.append(name, st);
    b.append(dot, info);
    b.setAttribute("aria-label", `${rec.name}, ${st.textContent}`);
    b.addEventListener("click", () => {
      enterFullscreen();
      openRemote(rec);
    });
    const more = document.createElement("button");
    more.className = "more";
    more.textContent = "⋯";
    more.setAttribute("aria-label", "Remove " + rec.name);
    more.addEventListener("click", () => confirmRemove(li, rec));
    li.append(b, more);
    ul.append(li);
  }
}

function confirmRemove(li, rec) {
  const row = document.createElement("div");
  row.className = "rmrow";
  const yes = document.createElement("button");
  yes.className = "danger small";
  yes.textContent = "Remove";
  const no = document.createElement("button");
  no.className = "plain small";
  no.textContent = "Keep";
  row.append(no, yes);
  li.querySelector(".more").replaceWith(row);
  no.addEventListener("click", renderList);
  yes.addEventListener("click", () => removePc(rec.pc));
}

async function removePc(pc) {
  await store.removePc(pc);
  app.pcs = await store.listPcs();
  renderList();
}

let pollTimer = 0;
let lastPoll = 0;
const POLL_MS = 15000; // the hub answers a few status requests a minute per address
async function pollOnline() {
  clearTimeout(pollTimer);
  if (app.screen !== "list" || document.visibilityState !== "visible") return;
  const wait = lastPoll + 10000 - Date.now();
  if (wait > 0) {
    pollTimer = setTimeout(pollOnline, wait);
    return;
  }
  if (app.pcs.length && !app.keyLost) {
    lastPoll = Date.now();
    try {
      app.online = new Set(await onlineOf(app.pcs.map((p) => p.pc)));
    } catch {
      app.online = null;
    }
    if (app.screen === "list") renderList();
  }
  pollTimer = setTimeout(pollOnline, POLL_MS);
}

function renderSettings() {
  const q = currentQuality();
  for (const id of ["q-saver", "q-hd"]) {
    const b = $(id);
    b.setAttribute("aria-checked", String(b.dataset.q === q));
  }
  $("quality-note").textContent = app.quality ? (q === "hd" ? "Sharpest picture, smoothest motion" : "Uses less data") : q === "saver" ? "Saver while on a mobile network" : "HD on Wi-Fi, Saver on mobile networks";
  $("relay").setAttribute("aria-checked", String(app.relayOnly));
  $("r-quality").textContent = q === "hd" ? "HD" : "Saver";
}

const currentQuality = () => app.quality || (onCellular() ? "saver" : "hd");

async function setQuality(q) {
  app.quality = q;
  renderSettings();
  await store.putSetting("quality", q);
  if (remote.session) remote.session.send(msg.quality(q));
}

for (const id of ["q-saver", "q-hd"]) $(id).addEventListener("click", (ev) => setQuality(ev.currentTarget.dataset.q));
$("relay").addEventListener("click", async () => {
  app.relayOnly = !app.relayOnly;
  renderSettings();
  await store.putSetting("relayOnly", app.relayOnly);
});
$("go-pair").addEventListener("click", () => openPair(""));

// ---------------------------------------------------------------- pairing

let defaultName = phoneName(navigator.userAgent);
if (navigator.userAgentData && navigator.userAgentData.getHighEntropyValues) {
  navigator.userAgentData
    .getHighEntropyValues(["model"])
    .then((v) => {
      const n = phoneName(navigator.userAgent, v.model);
      if ($("phone-name").value === defaultName) $("phone-name").value = n;
      defaultName = n;
    })
    .catch(() => {});
}

// The pairing in progress: the QR secret that came with the code in the form (it applies
// only while the form holds that code), and the way to cancel a running attempt.
const pairing = { secret: null, secretCode: "", running: null };
const pairSecret = () => (pairing.secret && $("code").value === pairing.secretCode ? pairing.secret : null);

// The form is filled in before it shows: what the user types into it is never overwritten
// by the saved name arriving late.
async function openPair(code, secret = null) {
  cancelPair();
  const saved = await store.getSetting("phoneName").catch(() => null);
  $("phone-name").value = saved || defaultName;
  $("code").value = code || "";
  pairing.secret = secret;
  pairing.secretCode = secret ? code : "";
  $("pair-msg").textContent = "";
  $("pair-msg").className = "msg";
  showCheck(null);
  codeChanged();
  show("pair");
  if (!code) $("code").focus();
}

function codeChanged() {
  const c = $("code");
  const digits = c.value.replace(/[^0-9]/g, "").slice(0, 6);
  if (digits !== c.value) c.value = digits;
  $("pair-go").disabled = !isCode(digits) || !!pairing.running;
  $("pair-how").textContent = pairSecret() ? T.byQr : T.byNumber;
}

// The check number with its request to the user, or (null) the form again.
function showCheck(number) {
  $("pair-check").hidden = number === null;
  $("pair-form").hidden = number !== null;
  $("check-number").textContent = number || "";
  $("check-hint").textContent = T.checkHint;
}

function cancelPair() {
  if (pairing.running) pairing.running.abort();
}

async function submitPair() {
  const code = $("code").value;
  if (!isCode(code) || pairing.running) return;
  const name = $("phone-name").value.trim().slice(0, 40) || defaultName;
  const secret = pairSecret();
  const running = new AbortController();
  pairing.running = running;
  codeChanged();
  const m = $("pair-msg");
  m.className = "msg ok";
  m.textContent = "Pairing…";
  try {
    const rec = await pair({
      code,
      secret,
      name,
      keyPair: app.keyPair,
      held: app.pcs,
      signal: running.signal,
      onCheck: (number, viaQr) => {
        if (!viaQr && !running.signal.aborted) showCheck(number);
      },
    });
    const old = app.pcs.find((p) => p.pc === rec.pc);
    if (old) rec.mode = old.mode || rec.mode;
    await store.putPc(rec);
    await store.putSetting("phoneName", name);
    if (app.keyLost) {
      // Pairings made with the lost key are void; the new one works.
      for (const p of app.pcs) if (p.pc !== rec.pc) await store.removePc(p.pc);
      app.keyLost = false;
    }
    app.pcs = await store.listPcs();
    $("code").value = "";
    pairing.secret = null;
    $("code").blur();
    pairing.running = null;
    showCheck(null);
    history.back(); // to the list, which shows the new PC
    toast("Paired with " + rec.name);
  } catch (e) {
    m.className = "msg";
    m.textContent = T.pairError(e.why);
    showCheck(null);
  } finally {
    if (pairing.running === running) pairing.running = null;
    codeChanged();
  }
}

$("code").addEventListener("input", codeChanged);
$("pair-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  submitPair();
});
$("pair-cancel").addEventListener("click", cancelPair);
$("pair-back").addEventListener("click", () => history.back());
window.addEventListener("hashchange", () => {
  const link = pairLinkOf(location.hash);
  if (!link) return;
  history.replaceState(history.state, "", location.pathname + location.search);
  if (app.screen === "remote") leaveRemote();
  openPair(link.code, link.secret);
});

// ---------------------------------------------------------------- the remote view

const remote = {
  session: null,
  monitors: null, // the PC's monitors and the bar's button
  rec: null,
  gestures: new GestureRecognizer(),
  cursor: new Cursor(),
  zoom: new Zoom(),
  mods: null,
  bridge: new TextBridge(),
  pendingMove: false,
  raf: 0,
  tickTimer: 0,
  statsTimer: 0,
  wakeLock: null,
  keysOn: false,
  stall: new StallWatch(),
  stopFrames: null,
  cursorTimer: 0,
  soundBlocked: false, // the browser refused sound before a tap: it comes with the next one
};

const clipView = new ClipboardView(document, {
  send: (m) => sendNow(m),
  pcName: () => (remote.rec ? remote.rec.name : "PC"),
  clipboard: navigator.clipboard,
});

remote.mods = new StickyModifiers((m) => {
  for (const b of $("keys").querySelectorAll(".mod")) b.setAttribute("aria-pressed", String(m.has(b.dataset.key)));
});

function openRemote(rec) {
  if (app.keyLost) {
    show("remote");
    $("r-name").textContent = rec.name;
    remote.rec = rec;
    overlay("denied", {});
    return;
  }
  show("remote");
  remote.rec = rec;
  $("r-name").textContent = rec.name;
  $("r-stats").hidden = true;
  renderMode();
  renderSettings();
  $("r-sound").hidden = true; // until the session's stream shows a sound track
  remote.soundBlocked = false;
  renderSound();
  remote.zoom.reset();
  applyZoom();
  // Where the cursor was at the end of the last session, until the PC tells where its pointer is.
  remote.cursor.set(positionOf(rec.cursor) || { x: 0.5, y: 0.5 });
  watchStall(rec);
  remote.gestures.reset();
  remote.mods.take();
  setKeys(false);
  const monitors = new MonitorChoice({
    button: $("r-monitor"),
    remembered: rec.monitor,
    save: (name) => {
      rec.monitor = name;
      store.updatePc(rec.pc, { monitor: name }).catch(() => {});
    },
    send: (m) => s.send(m),
  });
  remote.monitors = monitors;
  const s = new Session({
    pc: rec,
    keyPair: app.keyPair,
    relayOnly: app.relayOnly,
    onState: (st, d) => {
      if (remote.session === s) overlay(st, d);
    },
    onTrack: (stream) => {
      const v = $("video");
      if (v.srcObject !== stream) v.srcObject = stream;
      $("r-sound").hidden = stream.getAudioTracks().length === 0;
      playWithSound(v);
    },
    onOpen: () => {
      s.send(msg.quality(currentQuality()));
      monitors.open();
    },
    onMessage: (m) => {
      if (remote.session !== s) return;
      fromPc(m);
      monitors.message(m);
    },
  });
  remote.session = s;
  s.setVisible(document.visibilityState === "visible");
  s.start();
}

function leaveRemote() {
  const s = remote.session;
  remote.session = null;
  if (s) s.stop();
  unwatchStall();
  saveCursor();
  clipView.hide();
  $("paste-box").hidden = true;
  setKeys(false);
  clearInterval(remote.statsTimer);
  clearTimeout(remote.tickTimer);
  releaseWake();
  const v = $("video");
  v.srcObject = null;
  $("cursor").hidden = true;
  if (document.fullscreenElement && document.exitFullscreen) document.exitFullscreen().catch(() => {});
}

$("r-back").addEventListener("click", () => history.back());

let retryTick = 0;
function overlay(state, detail = {}) {
  const name = remote.rec ? remote.rec.name : "PC";
  clearInterval(retryTick);
  if (state === "connected") remote.stall.start(document.visibilityState === "visible");
  else remote.stall.stop();
  if (["failed", "security", "denied", "closed"].includes(state)) $("r-stall").hidden = true; // no longer reconnecting
  if (state === "connected") {
    $("overlay").hidden = true;
    $("r-stats").hidden = false;
    $("r-stats").textContent = "";
    renderCursor();
    acquireWake();
    clearInterval(remote.statsTimer);
    remote.statsTimer = setInterval(updateStats, 1000);
    return;
  }
  clearInterval(remote.statsTimer);
  $("r-stats").hidden = true;
  $("cursor").hidden = true;
  if (state === "closed") return;
  releaseWake();
  $("overlay").hidden = false;
  const bad = state === "security" || state === "denied";
  $("overlay").firstElementChild.classList.toggle("bad", bad);
  $("o-spin").hidden = !["hub", "waiting", "connecting", "reconnecting"].includes(state);
  $("o-text").textContent = T.stateLine(state, name, detail);
  $("o-more").textContent = state === "security" ? T.securityMore : "";
  $("o-retry").hidden = !["offline", "hubdown", "failed", "security"].includes(state);
  $("o-retry").textContent = state === "offline" || state === "hubdown" ? "Retry now" : "Try again";
  $("o-remove").hidden = state !== "denied";
  $("o-remove").textContent = "Remove " + name;
  $("o-back").hidden = !["offline", "hubdown", "failed", "security", "denied"].includes(state);
  if (detail.retryAt) {
    const line = () => {
      const s = Math.max(0, Math.ceil((detail.retryAt - Date.now()) / 1000));
      $("o-more").textContent = document.visibilityState === "visible" ? `Trying again in ${s} s` : "";
    };
    line();
    retryTick = setInterval(line, 500);
  }
}

$("o-retry").addEventListener("click", () => {
  const s = remote.session;
  if (s && !s.stopped && (s.state === "offline" || s.state === "hubdown")) {
    s.retryNow();
    return;
  }
  const rec = remote.rec;
  leaveRemote();
  history.replaceState({ screen: "list" }, "");
  app.screen = "list";
  openRemote(rec);
});
$("o-back").addEventListener("click", () => history.back());
$("o-remove").addEventListener("click", async () => {
  const pc = remote.rec.pc;
  await removePc(pc);
  history.back();
});

async function updateStats() {
  const s = remote.session;
  if (!s || s.state !== "connected") return;
  const st = await s.stats().catch(() => null);
  if (!st) return;
  const parts = [];
  if (st.rttMs !== null) parts.push(st.rttMs + " ms");
  if (st.fps !== null) parts.push(st.fps + " fps");
  if (st.path) parts.push(st.path);
  $("r-stats").textContent = parts.join(" · ");
  $("r-stats").classList.toggle("relay", st.path === "Relayed");
}

// Wake lock and full screen, where the browser offers them.
async function acquireWake() {
  if (remote.wakeLock || !navigator.wakeLock || document.visibilityState !== "visible") return;
  try {
    remote.wakeLock = await navigator.wakeLock.request("screen");
    remote.wakeLock.addEventListener("release", () => (remote.wakeLock = null));
  } catch {
    remote.wakeLock = null;
  }
}
function releaseWake() {
  if (remote.wakeLock) remote.wakeLock.release().catch(() => {});
  remote.wakeLock = null;
}

function enterFullscreen() {
  const el = document.documentElement;
  if (document.fullscreenElement || !el.requestFullscreen) return;
  el.requestFullscreen({ navigationUI: "hide" })
    .then(() => screen.orientation && screen.orientation.lock && screen.orientation.lock("landscape"))
    .catch(() => {});
}
$("r-full").addEventListener("click", () => {
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  else enterFullscreen();
});
document.addEventListener("fullscreenchange", () => requestAnimationFrame(renderCursor));

document.addEventListener("visibilitychange", () => {
  const visible = document.visibilityState === "visible";
  if (remote.session) remote.session.setVisible(visible);
  remote.stall.setVisible(visible);
  if (visible && remote.session && remote.session.state === "connected") acquireWake();
  if (visible && app.screen === "list") pollOnline();
});

// Quality, monitor and mode.
$("r-monitor").addEventListener("click", () => remote.monitors && remote.monitors.next());
$("r-quality").addEventListener("click", () => setQuality(currentQuality() === "hd" ? "saver" : "hd"));

function renderMode() {
  const touch = remote.rec && remote.rec.mode === "touch";
  const b = $("r-mode");
  b.setAttribute("aria-label", touch ? "Touch mode (tap for trackpad)" : "Trackpad mode (tap for touch)");
  b.dataset.mode = touch ? "touch" : "trackpad";
  b.replaceChildren(modeIcon(touch));
  renderCursor();
}

function modeIcon(touch) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  const p = document.createElementNS(ns, "path");
  // A finger for touch mode, a trackpad for trackpad mode.
  p.setAttribute("d", touch ? "M9 11V5a2 2 0 0 1 4 0v5m0-1a2 2 0 0 1 4 0v2m0 0a2 2 0 0 1 3 1.7V15a6 6 0 0 1-6 6h-1a6 6 0 0 1-5-2.7L5 14.5a1.8 1.8 0 0 1 2.9-2.1L9 14" : "M4 5h16v11H4zM4 16v2a1 1 0 0 0 1 1h6v-3M20 16v2a1 1 0 0 1-1 1h-6v-3");
  svg.append(p);
  return svg;
}

$("r-mode").addEventListener("click", async () => {
  const rec = remote.rec;
  if (!rec) return;
  rec.mode = rec.mode === "touch" ? "trackpad" : "touch";
  renderMode();
  toast(rec.mode === "touch" ? "Touch: tap where you want to click" : "Trackpad: slide to move the pointer, tap to click");
  await store.updatePc(rec.pc, { mode: rec.mode });
  app.pcs = await store.listPcs();
});

// ---------------------------------------------------------------- touches to input

const stage = $("stage");
const video = $("video");

function pictureRect() {
  return contentRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
}

function sendNow(m) {
  if (remote.session) remote.session.send(m);
}

function scheduleMove() {
  remote.pendingMove = true;
  if (!remote.raf) remote.raf = requestAnimationFrame(frame);
}

function flushMove() {
  if (!remote.pendingMove) return;
  remote.pendingMove = false;
  sendNow(msg.move(remote.cursor.x, remote.cursor.y));
  saveCursorSoon();
}

// ---------------------------------------------------------------- a stalled picture, the PC's pointer

// A live session whose picture stops is given up at once and reconnected, with a notice that
// stays until frames come again.
function watchStall(rec) {
  unwatchStall();
  const notice = $("r-stall");
  notice.hidden = true;
  remote.stall = new StallWatch({
    onStall: ({ seen }) => {
      notice.textContent = T.stalled(rec.name);
      notice.hidden = false;
      // A connection that never showed a frame counts as one failed retry.
      if (remote.session) remote.session.reconnect("stalled", seen);
    },
    onResume: () => (notice.hidden = true),
  });
  remote.stall.setVisible(document.visibilityState === "visible");
  const decoded = async () => {
    const p = remote.session && remote.session.peer;
    return p ? framesOf([...(await p.getStats()).values()]) : null;
  };
  remote.stopFrames = watchFrames(video, decoded, () => remote.stall.frame());
}

function unwatchStall() {
  remote.stall.stop();
  if (remote.stopFrames) remote.stopFrames();
  remote.stopFrames = null;
  $("r-stall").hidden = true;
}

// ---------------------------------------------------------------- sound

// The PC's sound plays unless muted for this PC. A browser plays sound only after a tap on
// the page: refused, the video plays muted and the sound comes with the next tap.
function playWithSound(v) {
  const muted = !!(remote.rec && remote.rec.muted);
  v.muted = muted;
  renderSound();
  v.play().catch(() => {
    if (muted) return;
    v.muted = true;
    remote.soundBlocked = true;
    v.play().catch(() => {});
  });
}

function renderSound() {
  const on = !(remote.rec && remote.rec.muted);
  $("r-sound").setAttribute("aria-pressed", String(on));
  $("r-sound").setAttribute("aria-label", on ? "Sound on" : "Sound off");
  $("r-sound-waves").toggleAttribute("hidden", !on);
  $("r-sound-off").toggleAttribute("hidden", on);
}

function soundAfterTap() {
  if (!remote.soundBlocked || (remote.rec && remote.rec.muted)) return;
  remote.soundBlocked = false;
  $("video").muted = false;
}

$("r-sound").addEventListener("click", async () => {
  const rec = remote.rec;
  if (!rec) return;
  rec.muted = !rec.muted;
  remote.soundBlocked = false;
  $("video").muted = rec.muted;
  renderSound();
  await store.updatePc(rec.pc, { muted: rec.muted });
});

// Messages from the PC on the input channel.
function fromPc(m) {
  if (m.t === "clip") return clipView.fromPc(m);
  if (m.t === "pointer") {
    const p = positionOf(m);
    if (!p) return;
    remote.cursor.set(p);
    renderCursor();
    saveCursorSoon();
  }
}

// The cursor's position is kept per PC for the next session.
function saveCursorSoon() {
  if (!remote.cursorTimer) remote.cursorTimer = setTimeout(saveCursor, 1000);
}

function saveCursor() {
  clearTimeout(remote.cursorTimer);
  remote.cursorTimer = 0;
  const rec = remote.rec;
  if (!rec) return;
  const cursor = { x: remote.cursor.x, y: remote.cursor.y };
  const old = positionOf(rec.cursor);
  if (old && old.x === cursor.x && old.y === cursor.y) return;
  rec.cursor = cursor;
  const kept = app.pcs.find((p) => p.pc === rec.pc);
  if (kept) kept.cursor = cursor;
  store.updatePc(rec.pc, { cursor }).catch(() => {});
}
window.addEventListener("pagehide", saveCursor);

function frame() {
  remote.raf = 0;
  flushMove();
  renderCursor();
}

function renderCursor() {
  const c = $("cursor");
  const live = remote.session && remote.session.state === "connected";
  if (!live || !remote.rec || remote.rec.mode === "touch" || !video.videoWidth) {
    c.hidden = true;
    return;
  }
  const st = stage.getBoundingClientRect();
  let p = fromScreen(pictureRect(), remote.cursor);
  if (remote.zoom.zoomed && remote.zoom.follow(p.x - st.left, p.y - st.top, st.width, st.height, 48)) {
    applyZoom();
    p = fromScreen(pictureRect(), remote.cursor);
  }
  c.hidden = false;
  c.style.transform = `translate(${p.x - st.left - 2}px, ${p.y - st.top - 1}px)`;
}

function applyZoom() {
  $("view").style.transform = remote.zoom.transform;
}

function act(a, t) {
  const touch = remote.rec && remote.rec.mode === "touch";
  const r = pictureRect();
  const at = () => remote.cursor.set(toScreen(r, a.x, a.y));
  switch (a.a) {
    case "move":
    case "drag":
      if (touch) at();
      else remote.cursor.moveBy(a.dx, a.dy, r, t);
      scheduleMove();
      break;
    case "click":
    case "down":
      if (touch) {
        at();
        remote.pendingMove = true;
      }
      flushMove();
      if (a.long && navigator.vibrate) navigator.vibrate(15);
      sendNow(a.a === "click" ? msg.click(a.b) : msg.down(a.b));
      break;
    case "up":
      flushMove();
      sendNow(msg.up(a.b));
      break;
    case "wheel":
      if (touch) {
        at();
        remote.pendingMove = true;
      }
      flushMove();
      for (const m of msg.wheel(a.dy)) sendNow(m);
      break;
    case "pinch": {
      const st = stage.getBoundingClientRect();
      remote.zoom.pinch(a.scale, a.x - st.left, a.y - st.top, a.dx, a.dy, st.width, st.height);
      applyZoom();
      renderCursor();
      break;
    }
    default:
      break;
  }
}

function runActions(actions, t) {
  for (const a of actions) act(a, t);
  clearTimeout(remote.tickTimer);
  const due = remote.gestures.nextDeadline();
  if (due !== null) {
    remote.tickTimer = setTimeout(() => {
      const now = performance.now();
      runActions(remote.gestures.tick(now), now);
    }, Math.max(0, due - performance.now()));
  }
}

function onTouch(ev) {
  // The state card's and the clipboard's buttons are ordinary buttons: touches on them are no
  // gestures.
  if (ev.target instanceof Element && ev.target.closest("#overlay, #clip, #paste-box")) return;
  soundAfterTap();
  ev.preventDefault();
  if (!remote.session || remote.session.state !== "connected") return;
  const type = { touchstart: "start", touchmove: "move", touchend: "end", touchcancel: "cancel" }[ev.type];
  const changed = Array.from(ev.changedTouches, (t) => ({ id: t.identifier, x: t.clientX, y: t.clientY }));
  const t = ev.timeStamp || performance.now();
  runActions(remote.gestures.feed({ type, t, changed }), t);
}
for (const type of ["touchstart", "touchmove", "touchend", "touchcancel"]) {
  stage.addEventListener(type, onTouch, { passive: false });
}
stage.addEventListener("contextmenu", (ev) => ev.preventDefault());
video.addEventListener("resize", renderCursor);
window.addEventListener("resize", () => requestAnimationFrame(renderCursor));

// ---------------------------------------------------------------- keyboard

const kbd = $("kbd");

function buildKeys() {
  const bar = $("keys");
  for (const m of MODIFIERS) {
    const b = keyButton(m.label, m.key);
    b.classList.add("mod");
    b.setAttribute("aria-pressed", "false");
    b.addEventListener("click", () => {
      const out = remote.mods.toggle(m.key);
      if (out) sendNow(out);
    });
    bar.append(b);
  }
  const sep = document.createElement("span");
  sep.className = "sep";
  bar.append(sep);
  for (const k of SPECIAL_KEYS) {
    const b = keyButton(k.label, k.key || k.combo.join("+"));
    if (k.title) b.setAttribute("aria-label", k.title);
    b.addEventListener("click", () => sendNow(remote.mods.press(k)));
    bar.append(b);
  }
  const sep2 = document.createElement("span");
  sep2.className = "sep";
  bar.append(sep2);
  // The phone's clipboard becomes the PC's (read in this tap); the second also pastes it.
  for (const [label, withShortcut] of [["Paste", false], ["Paste and send Ctrl+V", true]]) {
    const b = keyButton(label, withShortcut ? "paste+ctrl-v" : "paste");
    b.addEventListener("click", () => clipView.paste(withShortcut));
    bar.append(b);
  }
}

function keyButton(label, key) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  b.dataset.key = key;
  // Keep the text area focused (and the phone's keyboard up) while keys are tapped.
  b.addEventListener("pointerdown", (ev) => ev.preventDefault());
  b.addEventListener("mousedown", (ev) => ev.preventDefault());
  return b;
}
buildKeys();

function setKeys(on) {
  remote.keysOn = on;
  $("keys").hidden = !on;
  $("r-kbd").setAttribute("aria-pressed", String(on));
  if (on) {
    kbd.value = SENTINEL;
    remote.bridge = new TextBridge();
    kbd.focus({ preventScroll: true });
    kbd.setSelectionRange(kbd.value.length, kbd.value.length);
  } else {
    kbd.blur();
  }
  requestAnimationFrame(renderCursor);
}

$("r-kbd").addEventListener("pointerdown", (ev) => ev.preventDefault());
$("r-kbd").addEventListener("click", () => {
  if (remote.keysOn && document.activeElement !== kbd) {
    kbd.focus({ preventScroll: true }); // the keyboard was closed by the phone: open it again
    return;
  }
  setKeys(!remote.keysOn);
});

function applyEdit({ edit, reset }) {
  if (edit) for (const m of editMessages(edit, remote.mods)) sendNow(m);
  if (reset !== null) {
    kbd.value = reset;
    kbd.setSelectionRange(reset.length, reset.length);
  }
}

kbd.addEventListener("compositionstart", () => remote.bridge.compositionStart());
kbd.addEventListener("compositionend", () => applyEdit(remote.bridge.compositionEnd(kbd.value)));
kbd.addEventListener("input", (ev) => applyEdit(remote.bridge.input(kbd.value, ev.isComposing)));
kbd.addEventListener("keydown", (ev) => {
  const m = keydownMessage(ev, remote.mods);
  if (m) {
    ev.preventDefault();
    sendNow(m);
  }
});

boot();
