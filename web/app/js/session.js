// One remote session with a paired PC: through the hub, "hello"; the PC's signed offer is
// checked against the key stored at pairing before anything is answered; the answer is
// signed with this phone's key; the session is live when the PC's "input" channel opens.
// A dropped connection is tried again with a new "hello", up to RECONNECTS times; so is one
// the app gives up on (reconnect()). The PC's messages on "input" go to onMessage.
import { signAnswer, verifyOffer } from "./crypto.js";
import { HubError, openLink } from "./hub.js";
import * as msg from "./messages.js";

export const RECONNECTS = 3;
export const TIMING = {
  gather: 4000, // the answer waits at most this long for its candidates
  offer: 20000, // a PC that does not offer within this is treated as gone
  connect: 20000, // answered but not live within this: try again
  helloGap: 2100, // the hub takes at most one "hello" per 2 s from a socket
  backoff: [2000, 4000, 8000, 15000, 30000], // waits between tries while the PC is offline
};

// The states a session shows, in the order a good session passes them.
export const STATES = ["hub", "hubdown", "offline", "waiting", "connecting", "connected", "reconnecting", "security", "denied", "failed", "closed"];

// The ICE servers of an offer in a form RTCPeerConnection accepts: only objects with stun:,
// turn: or turns: URLs and string credentials; anything else is left out.
export function iceServersOf(ice) {
  if (!Array.isArray(ice)) return [];
  const out = [];
  for (const s of ice.slice(0, 8)) {
    if (!s || typeof s !== "object") continue;
    const urls = (Array.isArray(s.urls) ? s.urls : [s.urls]).filter(
      (u) => typeof u === "string" && /^(stun|turns?):[^\s]+$/i.test(u),
    );
    if (!urls.length) continue;
    const e = { urls };
    if (typeof s.username === "string") e.username = s.username;
    if (typeof s.credential === "string") e.credential = s.credential;
    out.push(e);
  }
  return out;
}

// Round trip, frames per second and the path from one getStats() report (its values).
export function summarizeStats(stats) {
  const byId = new Map();
  for (const s of stats) byId.set(s.id, s);
  let pair = null;
  for (const s of stats) {
    if (s.type === "transport" && s.selectedCandidatePairId) pair = byId.get(s.selectedCandidatePairId) || pair;
  }
  if (!pair) pair = stats.find((s) => s.type === "candidate-pair" && s.nominated && s.state === "succeeded") || null;
  const video = stats.find((s) => s.type === "inbound-rtp" && (s.kind === "video" || s.mediaType === "video"));
  const local = pair && byId.get(pair.localCandidateId);
  const remote = pair && byId.get(pair.remoteCandidateId);
  const relayed = !!((local && local.candidateType === "relay") || (remote && remote.candidateType === "relay"));
  return {
    rttMs: pair && typeof pair.currentRoundTripTime === "number" ? Math.round(pair.currentRoundTripTime * 1000) : null,
    fps: video && typeof video.framesPerSecond === "number" ? Math.round(video.framesPerSecond) : null,
    path: pair ? (relayed ? "Relayed" : "Direct") : null,
    width: video && video.frameWidth,
    height: video && video.frameHeight,
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Session {
  // pc: the stored PC record; keyPair: the phone's keys; handlers: onState(state, detail),
  // onTrack(stream, receiver), onOpen(channel), onMessage(object) for each JSON object with a
  // string "t" that the PC sends on "input".
  constructor({ pc, keyPair, relayOnly = false, onState = () => {}, onTrack = () => {}, onOpen = () => {}, onMessage = () => {}, timing = {} }) {
    this.timing = { ...TIMING, ...timing };
    this.rec = pc;
    this.keyPair = keyPair;
    this.relayOnly = relayOnly;
    this.onState = onState;
    this.onTrack = onTrack;
    this.onOpen = onOpen;
    this.onMessage = onMessage;
    this.state = null;
    this.stopped = false;
    this.visible = true;
    this.link = null;
    this.peer = null;
    this.channel = null;
    this.wake = null; // resolves a pending retry wait early
    this.lastHello = 0;
  }

  _set(state, detail = {}) {
    this.state = state;
    if (!this.stopped || state === "closed") this.onState(state, detail);
  }

  // Runs until stop(), the PC refuses this phone, or the security check fails.
  async start() {
    let offline = 0;
    let drops = 0;
    while (!this.stopped) {
      let outcome;
      try {
        outcome = await this._attempt(drops);
      } catch (e) {
        outcome = { kind: "error", error: e };
      }
      if (this.stopped) break;
      this._closePeer();
      if (outcome.kind === "security" || outcome.kind === "denied") {
        this._closeLink();
        return outcome.kind;
      }
      if (outcome.kind === "dropped") {
        // The connection went away: try again at once, a few times after each live spell.
        if (outcome.wasLive) {
          drops = 0;
          offline = 0;
        }
        if (++drops > RECONNECTS) {
          this._closeLink();
          this._set("failed", { why: "dropped" });
          return "failed";
        }
        this._set("reconnecting", { attempt: drops, of: RECONNECTS, ...(outcome.why ? { why: outcome.why } : {}) });
        continue;
      }
      // Could not reach the PC: wait, backing off, and only while the page is shown.
      const why = outcome.error instanceof HubError ? outcome.error.why : "unreachable";
      this._closeLink();
      const steps = this.timing.backoff;
      const wait = steps[Math.min(offline++, steps.length - 1)];
      this._set(why === "offline" || why === "gone" || why === "timeout" ? "offline" : "hubdown", {
        why,
        retryAt: Date.now() + wait,
      });
      await this._pause(wait);
    }
    this._set("closed");
    return "closed";
  }

  // Gives up the live connection and reconnects at once, as when it drops. wasLive: it carried
  // what it should have (the retries start afresh), else it counts as one failed retry.
  reconnect(why, wasLive = true) {
    if (this.stopped || this.state !== "connected" || !this.dropPeer) return false;
    this.dropPeer(why, wasLive);
    return true;
  }

  retryNow() {
    if (this.wake) this.wake();
  }

  setVisible(v) {
    this.visible = v;
    if (v) this.retryNow();
  }

  async _pause(ms) {
    const until = Date.now() + ms;
    let woken = false;
    while (!this.stopped && !woken && (Date.now() < until || !this.visible)) {
      await new Promise((resolve) => {
        const t = setTimeout(resolve, Math.max(50, Math.min(1000, until - Date.now())));
        this.wake = () => {
          woken = true;
          clearTimeout(t);
          resolve();
        };
      });
      this.wake = null;
    }
  }

  async _link() {
    if (this.link && !this.link.closed) return this.link;
    if (this.state !== "reconnecting") this._set("hub");
    this.link = await openLink(msg.hub.openPc(this.rec.pc));
    this.link.onclose = () => {};
    return this.link;
  }

  async _attempt(drops) {
    const link = await this._link();
    if (drops === 0) this._set("waiting");
    const gap = this.lastHello + this.timing.helloGap - Date.now();
    if (gap > 0) await sleep(gap);
    this.lastHello = Date.now();
    link.send(msg.hub.to(msg.toPc.hello(this.rec.keyId)));
    let m;
    try {
      m = await link.next((x) => x.t === "from" && x.m && (x.m.t === "offer" || x.m.t === "denied"), this.timing.offer);
    } catch (e) {
      if (e instanceof HubError && e.why === "timeout") return { kind: "error", error: new HubError("timeout") };
      throw e;
    }
    const reply = m.m;
    if (reply.t === "denied") {
      this._set("denied");
      return { kind: "denied" };
    }
    if (!(await verifyOffer(this.rec.agentPub, reply))) {
      // Not signed by the PC this phone paired with: never answer it.
      this._set("security");
      return { kind: "security" };
    }
    if (this.stopped) return { kind: "stopped" };
    if (drops === 0) this._set("connecting");
    return await this._connect(link, reply);
  }

  async _connect(link, offer) {
    const peer = new RTCPeerConnection({
      iceServers: iceServersOf(offer.ice),
      iceTransportPolicy: this.relayOnly ? "relay" : "all",
      bundlePolicy: "max-bundle",
    });
    this.peer = peer;
    let settle;
    const done = new Promise((resolve) => (settle = resolve));
    peer.ontrack = (ev) => {
      lowLatency(ev.receiver);
      this.onTrack(ev.streams[0] || new MediaStream([ev.track]), ev.receiver);
    };
    peer.ondatachannel = (ev) => {
      if (ev.channel.label !== "input") return;
      const ch = ev.channel;
      const opened = () => {
        this.channel = ch;
        // The offer's "name" and "sub" are not signed: what is shown comes from pairing.
        this._set("connected");
        this.onOpen(ch);
      };
      if (ch.readyState === "open") opened();
      else ch.onopen = opened;
      ch.onclose = () => settle({ kind: "dropped", wasLive: this.channel === ch });
      ch.onmessage = (ev) => {
        const m = messageOf(ev.data);
        if (m && this.channel === ch) this.onMessage(m);
      };
    };
    peer.onconnectionstatechange = () => {
      const s = peer.connectionState;
      if (s === "failed" || s === "disconnected" || s === "closed") settle({ kind: "dropped", wasLive: !!this.channel });
    };
    await peer.setRemoteDescription({ type: "offer", sdp: offer.sdp });
    for (const r of peer.getReceivers()) lowLatency(r);
    await peer.setLocalDescription(await peer.createAnswer());
    await gathered(peer, this.timing.gather);
    if (this.stopped || this.peer !== peer) return { kind: "stopped" };
    const sdp = peer.localDescription.sdp;
    const sig = await signAnswer(this.keyPair.privateKey, offer.nonce, sdp);
    link.send(msg.hub.to(msg.toPc.answer(sdp, sig)));
    const timer = setTimeout(() => {
      if (!this.channel) settle({ kind: "dropped" });
    }, this.timing.connect);
    this.stopPeer = () => settle({ kind: "stopped" });
    this.dropPeer = (why, wasLive) => settle({ kind: "dropped", wasLive, why });
    const outcome = await done;
    clearTimeout(timer);
    this.channel = null;
    return outcome;
  }

  send(m) {
    const ch = this.channel;
    if (!ch || ch.readyState !== "open") return false;
    ch.send(JSON.stringify(m));
    return true;
  }

  get bufferedAmount() {
    return this.channel ? this.channel.bufferedAmount : 0;
  }

  async stats() {
    if (!this.peer) return null;
    const report = await this.peer.getStats();
    return summarizeStats([...report.values()]);
  }

  _closePeer() {
    if (this.peer) {
      try {
        this.peer.close();
      } catch {
        // already closed
      }
    }
    this.peer = null;
    this.channel = null;
  }

  _closeLink() {
    if (this.link) this.link.close();
    this.link = null;
  }

  stop() {
    if (this.stopped) return;
    this.stopped = true;
    if (this.stopPeer) this.stopPeer();
    this._closePeer();
    this._closeLink();
    this.retryNow();
    this._set("closed");
  }
}

// The PC's text messages longer than this are not read.
export const MESSAGE_LIMIT = 16384;

// One message from the PC on "input": a JSON object with a string "t", else null.
export function messageOf(data) {
  if (typeof data !== "string" || data.length > MESSAGE_LIMIT) return null;
  let m;
  try {
    m = JSON.parse(data);
  } catch {
    return null;
  }
  return m && typeof m === "object" && !Array.isArray(m) && typeof m.t === "string" ? m : null;
}

// Ask the browser to play each frame as soon as it is decoded.
export function lowLatency(receiver) {
  if (!receiver || !receiver.track || receiver.track.kind !== "video") return;
  try {
    if ("jitterBufferTarget" in receiver) receiver.jitterBufferTarget = 0;
  } catch {
    // not settable here
  }
  try {
    if ("playoutDelayHint" in receiver) receiver.playoutDelayHint = 0;
  } catch {
    // not settable here
  }
}

function gathered(peer, ms) {
  if (peer.iceGatheringState === "complete") return Promise.resolve();
  return new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    peer.addEventListener("icegatheringstatechange", () => {
      if (peer.iceGatheringState === "complete") {
        clearTimeout(t);
        resolve();
      }
    });
  });
}
