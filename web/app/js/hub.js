// The phone's WebSocket to the hub that served this page: one JSON object per message,
// "t" naming its type. A HubLink queues what arrives so callers can await the next message
// of the kinds they expect; a close (with the hub's "err" reason when it gave one) ends
// every wait.
import * as msg from "./messages.js";

export function hubAddress(loc = globalThis.location) {
  return (loc.protocol === "https:" ? "wss://" : "ws://") + loc.host + "/ws/phone";
}

export class HubError extends Error {
  constructor(why, code = 0) {
    super("hub: " + why);
    this.why = why; // "offline", "nocode", "conflict", "rate", "bad", "gone", "busy", "closed", "unreachable", "timeout"
    this.code = code;
  }
}

const PING_MS = 25000;

export class HubLink {
  constructor(url = hubAddress(), WS = globalThis.WebSocket) {
    this.queue = [];
    this.waiters = [];
    this.closed = null; // HubError once the socket is gone
    this.lastErr = null;
    this.onclose = null;
    this.onmessage = null;
    this.ws = new WS(url);
    this.opened = new Promise((resolve, reject) => {
      this.ws.onopen = () => {
        this.timer = setInterval(() => this.send(msg.hub.ping()), PING_MS);
        resolve();
      };
      this.ws.onclose = (ev) => {
        clearInterval(this.timer);
        const why = this.lastErr || (this.everOpen ? "closed" : "unreachable");
        this.closed = new HubError(why, ev.code);
        reject(this.closed);
        for (const w of this.waiters.splice(0)) w.reject(this.closed);
        if (this.onclose) this.onclose(this.closed);
      };
    });
    this.opened.then(() => (this.everOpen = true), () => {});
    this.ws.onmessage = (ev) => {
      let m;
      try {
        m = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (!m || typeof m !== "object" || typeof m.t !== "string") return;
      if (m.t === "pong") return;
      if (m.t === "err") this.lastErr = typeof m.why === "string" ? m.why : "bad";
      if (this.onmessage && this.onmessage(m)) return;
      const i = this.waiters.findIndex((w) => w.pred(m));
      if (i >= 0) this.waiters.splice(i, 1)[0].resolve(m);
      else this.queue.push(m);
      if (this.queue.length > 64) this.queue.shift();
    };
  }

  send(obj) {
    if (this.ws.readyState === 1) this.ws.send(JSON.stringify(obj));
  }

  // The next message for which pred is true (queued ones first). An "err" rejects with its
  // reason; so does a close, and the timeout with "timeout".
  next(pred, timeoutMs = 10000) {
    const want = (m) => m.t === "err" || pred(m);
    const i = this.queue.findIndex(want);
    if (i >= 0) return settle(this.queue.splice(i, 1)[0]);
    if (this.closed) return Promise.reject(this.closed);
    return new Promise((resolve, reject) => {
      const w = { pred: want, resolve, reject };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new HubError("timeout"));
      }, timeoutMs);
      w.resolve = (m) => {
        clearTimeout(timer);
        settle(m).then(resolve, reject);
      };
      w.reject = (e) => {
        clearTimeout(timer);
        reject(e);
      };
      this.waiters.push(w);
    });
  }

  // The next message from the PC ("from"), its inner object.
  async fromPc(timeoutMs) {
    const m = await this.next((x) => x.t === "from" && x.m && typeof x.m === "object", timeoutMs);
    return m.m;
  }

  close() {
    clearInterval(this.timer);
    try {
      this.ws.close();
    } catch {
      // already closed
    }
  }
}

function settle(m) {
  return m.t === "err" ? Promise.reject(new HubError(m.why || "bad")) : Promise.resolve(m);
}

// Opens a link and binds it: to a paired PC ({pc}) or to a pairing code's hash ({pair}).
export async function openLink(open, timeoutMs = 10000, url = hubAddress()) {
  const link = new HubLink(url);
  try {
    await withTimeout(link.opened, timeoutMs);
    link.send(open);
    await link.next((m) => m.t === "ready", timeoutMs);
    return link;
  } catch (e) {
    link.close();
    throw e instanceof HubError ? e : new HubError("unreachable");
  }
}

// Which of the given PCs are online now.
export async function onlineOf(pcs, url = hubAddress()) {
  if (!pcs.length) return [];
  const link = new HubLink(url);
  try {
    await withTimeout(link.opened, 8000);
    link.send(msg.hub.status(pcs));
    const m = await link.next((x) => x.t === "status", 8000);
    return Array.isArray(m.online) ? m.online.filter((p) => typeof p === "string") : [];
  } finally {
    link.close();
  }
}

function withTimeout(p, ms) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new HubError("timeout")), ms);
    p.then(
      (v) => {
        clearTimeout(t);
        resolve(v);
      },
      (e) => {
        clearTimeout(t);
        reject(e);
      },
    );
  });
}
