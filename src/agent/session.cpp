// WebRTC sessions on GStreamer webrtcbin: one pipeline per session
// (appsrc -> rtph264pay -> capsfilter -> webrtcbin, plus the "input" data channel).
//
// A new session is built beside the live one; the live one ends only once the new one is
// verified (its signed answer, then the peer's certificate), so an unsigned "hello" ends
// nothing (see session_table.h for the table's rules and bounds).
//
// Threads: starts run one at a time on the session starter (startSession only queues them);
// answerSession/closeSession run on the hub task. webrtcbin emits its signals on its own
// threads; those handlers never block and never touch a Session directly: they post to the
// session worker, a single thread that also runs the connection checks and checks the peer's
// certificate. Input is injected on the channel's thread only while the session is live; what
// comes between the channel's opening and the live transition is held (bounded) until then.
// At the live transition the worker tells the phone on the channel where the pointer is.
// Promises are waited on only from the agent's own threads.
#define GST_USE_UNSTABLE_API
#include "session.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "config.h"
#include "gather_wait.h"
#include "gst_promise.h"
#include "h264_track.h"
#include "held_buttons.h"
#include "input.h"
#include "json_depth.h"
#include "keys.h"
#include "link_stats.h"
#include "log.h"
#include "monitors.h"
#include "ratecontrol.h"
#include "remb.h"
#include "sdp.h"
#include "session_table.h"
#include "sound_track.h"
#include "worker.h"

namespace tovi {

namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kSub = "Windows \u00B7 Tovi Remote";
constexpr const char* kRtpCaps =
    "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000";
// With the send-time stamp on every packet (REMB is asked for in the offer's text): the
// phone's estimate of what the link carries comes as soon as it sees a queue building. And a
// playout delay of none: a phone's jitter buffer otherwise holds each picture back for as long
// as a key frame takes to arrive after the pictures before it (about 300 ms at 1 Mbit/s), to
// play a film smoothly; a remote screen wants each picture at once.
const std::string kCodecPrefs =
    std::string(
        "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
        "level-asymmetry-allowed=(string)1,extmap-") +
    std::to_string(kAbsSendTimeId) + "=(string)\"" + kAbsSendTimeUri + "\",extmap-" +
    std::to_string(kPlayoutDelayId) + "=(string)\"" + kPlayoutDelayUri + "\"";

std::atomic<bool> gstReady{false};

const char* stateName(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "new";
}

bool endsSession(GstWebRTCPeerConnectionState s) {
  return s == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED ||
         s == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
         s == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
}

// "turn:host:port" of a webrtcbin TURN url ("turn://USER:PASS@host:port?query"): the server
// without its credentials, for the log.
std::string turnServerName(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find('?'));
  return std::string(url.substr(0, scheme == std::string_view::npos ? 0 : scheme)) + ":" +
         std::string(rest);
}

// How long before the end of a pause the capture run that ends it starts: the latest run's
// start-up, within these bounds, so that its first picture, a key frame, comes as the pause
// ends.
constexpr std::chrono::milliseconds kRestartLeadMin{50};
constexpr std::chrono::milliseconds kRestartLeadMax{600};
// TURN servers remembered as logged silent.
constexpr size_t kSilentTurnLogged = 64;
// Input messages held between the channel's opening and the session going live.
constexpr size_t kEarlyMessages = 32;
// Bytes waiting in a data channel beyond which a message for the phone is left out (a phone
// that asks without reading the answers gets no more).
constexpr guint64 kMaxChannelBacklog = 65536;
constexpr size_t kEarlyBytes = 16 * 1024;

}  // namespace

// ---------------------------------------------------------------------------------------

namespace {

struct Session {
  std::string sid;
  std::string keyID;
  std::string nonce;
  std::string phoneName;
  uint64_t serial = 0;

  GstElement* pipeline = nullptr;           // owned
  GstElement* webrtc = nullptr;             // borrowed from the pipeline
  GstElement* appsrc = nullptr;             // borrowed from the pipeline
  GstWebRTCDataChannel* channel = nullptr;  // owned
  std::shared_ptr<H264Track> track;
  // The sound branch, borrowed from the pipeline (null without sound); held stopped until the
  // session is live. Worker only once the offer is out: whether it runs.
  GstElement* sound = nullptr;
  bool soundRunning = false;
  // Link control, used on the session worker only.
  std::unique_ptr<RateControl> rate;
  bool rtcpTuned = false;
  std::shared_ptr<Estimates> estimates = std::make_shared<Estimates>();
  bool capped = false;  // this session set a cap on the video's rate (under life)
  // The latest pause of the track (under life): when it ends, and whether the run that ends it
  // has been started; a lower rate decided in it waits for that run.
  SteadyClock::time_point pauseEnd{};
  uint64_t pauseSerial = 0;
  bool pauseRunStarted = false;
  bool capPending = false;
  int pendingCap = 0;

  // Held for the whole of close and of the live transition; closed is set by close.
  std::mutex life;
  bool closed = false;
  // The fingerprint value the phone signed in its answer ("AB:CD:..."), under life.
  std::string signedFp;
  // Worker thread only: the peer's certificate matched signedFp; the channel opened.
  bool certOk = false;
  bool channelOpen = false;

  // What the channel's handlers see; shared with them, never owning the pipeline.
  struct Gate {
    std::mutex mu;
    bool live = false;    // input is injected only while live
    bool closed = false;  // set once by close; live never comes back
    uint32_t held = 0;    // mouse buttons this session pressed and did not release
    // Messages that came after the channel opened but before the worker made the session
    // live (the phone sends its quality at once), in order and bounded; injected when it
    // goes live, dropped when it closes.
    std::vector<std::string> early;
    size_t earlyBytes = 0;
    ClipAssembler clip;  // the pieces of the phone's clipboard text so far
    // A list of monitors asked for is on its way to the worker (one at a time).
    std::atomic<bool> listPending{false};
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  // Gathering completion, signalled from webrtcbin's thread.
  struct Gather {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<GatherWait> wait;  // made as the offer is set, fed as candidates come
  };
  // The TURN servers of the session's ICE list ("turn:host:port", without credentials).
  std::vector<std::string> turnServers;
  std::shared_ptr<Gather> gather = std::make_shared<Gather>();

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (channel) g_object_unref(channel);
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }

  GstWebRTCPeerConnectionState state() const {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    if (webrtc) g_object_get(webrtc, "connection-state", &s, nullptr);
    return s;
  }
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace

struct Sessions::Impl {
  ConfigStore& cfg;
  Hub& hub;
  Video& video;
  SessionOptions opts;

  std::mutex sessMu;  // guards sessions and videoOwner
  SessionTable<Session> sessions;
  std::map<std::string, uint64_t> videoOwner;  // sid -> serial of the session whose track is in
  // TURN servers already logged as silent (bounded).
  std::mutex turnLogMu;
  std::set<std::string> silentTurnLogged;
  // A picture-loss request is on its way to the worker.
  std::atomic<bool> keyRequestPending{false};
  std::atomic<uint64_t> serials{0};

  // Quality switches requested on input channels: only the newest one waits for the worker.
  std::mutex qualityMu;
  std::optional<std::string> qualityPending;
  std::optional<int64_t> monitorPending;  // also under qualityMu

  // The session starter: one start at a time; a newer request replaces a waiting one and
  // cancels a running one until its offer is sent.
  std::mutex startMu;
  std::condition_variable startCv;
  std::optional<std::pair<std::string, std::string>> startPending;  // sid, key id
  uint64_t startGen = 0;
  bool startStop = false;
  std::thread starter;

  // The desktop's clipboard (null: none); watched by the worker while a live session shares it.
  ClipboardFacility* clipboard;
  bool clipWatching = false;
  // Why the last session had no sound, logged once until the reason changes.
  std::mutex soundLogMu;
  std::string soundLogged;

  Worker worker;  // declared last among the workers' users: destroyed first

  Impl(ConfigStore& c, Hub& h, Video& v, SessionOptions o, ClipboardFacility* cb)
      : cfg(c), hub(h), video(v), opts(std::move(o)), clipboard(cb) {
    if (opts.monitors) opts.monitors->setListener([this] { worker.post([this] { sendList(); }); });
  }
  ~Impl() {
    if (opts.monitors) opts.monitors->setListener(nullptr);
  }

  // Data handed to webrtcbin signal handlers.
  struct Ctx {
    Impl* impl;
    std::weak_ptr<Session> s;
  };
  static gpointer newCtx(Impl* impl, const SessionPtr& s) { return new Ctx{impl, s}; }
  static void freeCtx(gpointer p, GClosure* = nullptr) { delete static_cast<Ctx*>(p); }

  void sendTo(const std::string& sid, json m) {
    json env = {{"t", "to"}, {"sid", sid}, {"m", std::move(m)}};
    (void)hub.send(env);
  }

  std::vector<SessionPtr> snapshot() {
    std::lock_guard l(sessMu);
    return sessions.all();
  }

  static bool isClosed(const SessionPtr& s) {
    std::lock_guard life(s->life);
    return s->closed;
  }

  // Ends a session; acts once, later callers wait until the first has finished. The change
  // is announced after every lock is released.
  void close(const SessionPtr& s) {
    {
      std::lock_guard life(s->life);
      if (s->closed) return;
      s->closed = true;
      bool dropTrack = false;
      {
        std::lock_guard l(sessMu);
        sessions.remove(s->serial);
        if (auto it = videoOwner.find(s->sid); it != videoOwner.end() && it->second == s->serial) {
          videoOwner.erase(it);
          dropTrack = true;
        }
      }
      if (dropTrack) video.Remove(s->sid);
      if (s->capped) video.SetRateCap(0);
      // No more input from this session, and no button it pressed stays down.
      uint32_t held = 0;
      {
        std::lock_guard g(s->gate->mu);
        s->gate->closed = true;
        s->gate->live = false;
        s->gate->early.clear();
        held = s->gate->held;
        s->gate->held = 0;
      }
      if (held) sendInputs(releaseButtons(held));
      if (s->pipeline) gst_element_set_state(s->pipeline, GST_STATE_NULL);
    }
    hub.changed();
    // The clipboard is no longer watched once no live session shares it.
    worker.post([this] { applySettings(); });
  }

  // The peer's DTLS certificate as PEM ("" when it cannot be read).
  static std::string remoteCertificate(Session& s) {
    GObject* dtls = nullptr;
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_signal_emit_by_name(s.webrtc, "get-transceiver", 0, &tr);
    if (tr) {
      GObject* sender = nullptr;
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(tr), "sender"))
        g_object_get(tr, "sender", &sender, nullptr);
      if (sender && g_object_class_find_property(G_OBJECT_GET_CLASS(sender), "transport"))
        g_object_get(sender, "transport", &dtls, nullptr);
      if (sender) g_object_unref(sender);
      gst_object_unref(tr);
    }
    if (!dtls && g_object_class_find_property(G_OBJECT_GET_CLASS(s.webrtc), "sctp-transport")) {
      GObject* sctp = nullptr;
      g_object_get(s.webrtc, "sctp-transport", &sctp, nullptr);
      if (sctp && g_object_class_find_property(G_OBJECT_GET_CLASS(sctp), "transport"))
        g_object_get(sctp, "transport", &dtls, nullptr);
      if (sctp) g_object_unref(sctp);
    }
    if (!dtls) return "";
    gchar* pem = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(dtls), "remote-certificate"))
      g_object_get(dtls, "remote-certificate", &pem, nullptr);
    g_object_unref(dtls);
    std::string out = pem ? pem : "";
    g_free(pem);
    return out;
  }

  // Worker only, once DTLS is up: the certificate the peer presented must be the one whose
  // fingerprint the phone signed. Anything else (a relay that put itself in the middle with
  // its own ICE credentials and certificate) never goes live. A match verifies the session:
  // the sessions started before it end now, not at its hello.
  bool checkPeer(const SessionPtr& s) {
    if (s->certOk) return true;
    std::string want;
    {
      std::lock_guard life(s->life);
      if (s->closed) return false;
      want = s->signedFp;
    }
    const std::string got = certFingerprint(remoteCertificate(*s));
    if (want.empty() || got.empty() || got != want) {
      logf("session: certificate does not match the signed fingerprint");
      close(s);
      return false;
    }
    std::optional<std::vector<SessionPtr>> older;
    {
      std::lock_guard l(sessMu);
      older = sessions.verify(s->serial);
    }
    // Replaced by a newer start or closed meanwhile: it is being closed, and ends nothing.
    if (!older) return false;
    for (const SessionPtr& o : *older) close(o);
    s->certOk = true;
    return true;
  }

  // Worker only: live once the certificate is checked and the channel is open.
  void maybeLive(const SessionPtr& s) {
    if (!s->certOk || !s->channelOpen) return;
    bool added = false;
    std::string name;
    {
      std::lock_guard life(s->life);
      if (s->closed) return;
      name = s->phoneName;
      {
        std::lock_guard l(sessMu);
        if (sessions.contains(s->serial)) {
          videoOwner[s->sid] = s->serial;
          added = true;
        }
      }
      if (added) video.Add(s->sid, s->track);
    }
    if (!added) return;
    Asked asked;
    const PointerArea area = pointerArea();
    {
      std::lock_guard g(s->gate->mu);
      if (s->gate->closed) return;
      s->gate->live = true;
      for (const std::string& m : s->gate->early) injectLocked(*s->gate, m, area, asked);
      s->gate->early.clear();
      s->gate->earlyBytes = 0;
    }
    act(s, *s->gate, asked);
    sendPointer(s);
    logf("session live: %s", peerText(name).c_str());
    cfg.touchPhone(s->keyID);
    hub.changed();
    applySettings();
    if (added) watchLink(s);
  }

  // The part of the desktop the picture shows: the captured monitor, else the whole screen.
  PixelRect pictureRect() {
    const ScreenArea a = opts.monitors ? opts.monitors->captureArea() : ScreenArea{};
    if (a.w > 0 && a.h > 0) return {a.x, a.y, a.w, a.h};
    const auto [w, h] = screenSize();
    return {0, 0, w, h};
  }

  // The phone's cursor starts where the desktop's pointer is, on the picture.
  void sendPointer(const SessionPtr& s) {
    const auto at = pointerPosition();
    const std::string m = at ? pointerMessage(pictureRect(), *at) : "";
    if (!m.empty() && s->channel) g_signal_emit_by_name(s->channel, "send-string", m.c_str());
  }

  // Ten times a second: the phone's reports decide the video's rate for this link (a report
  // is dated by the look that first sees it).
  void watchLink(const SessionPtr& s) {
    worker.postAt(SteadyClock::now() + std::chrono::milliseconds(100),
                  [this, w = std::weak_ptr<Session>(s)] {
                    if (auto sp = w.lock()) pollLink(sp);
                  });
  }

  void pollLink(const SessionPtr& s) {
    if (isClosed(s)) return;
    LinkSample sample;
    const int full = video.fullRate();
    if (full > 0 && readLink(s->webrtc, s->rtcpTuned, s->estimates, sample)) {
      // The phone's estimate is for the whole link, the sound's share included.
      if (s->soundRunning && sample.estimateKbps > 0)
        sample.estimateKbps = std::max(0.0, sample.estimateKbps - kSoundKbps);
      std::lock_guard life(s->life);
      if (s->closed) return;
      if (!s->rate || s->rate->fullKbps() != full) {
        // A new quality: its own rate, judged afresh (a rate waiting for a pause's end was
        // for the old one).
        s->capPending = false;
        if (s->capped) {
          s->capped = false;
          logf("video rate: %d kbit/s", full);
          video.SetRateCap(0);
        }
        s->rate = std::make_unique<RateControl>(full);
      }
      const RateDecision d = s->rate->update(sample);
      const auto now = SteadyClock::now();
      if (d.pause.count() > 0 && s->track) {
        logf("video paused for %d ms: the link is queueing", static_cast<int>(d.pause.count()));
        s->track->pauseFor(d.pause);
        s->pauseEnd = now + d.pause;
        s->pauseRunStarted = false;
        const uint64_t serial = ++s->pauseSerial;
        // A run started about its start-up before the pause ends sends the key frame that
        // ends it (at the rate decided meanwhile, if one was); a key frame dropped for coming
        // into the pause would leave the phone waiting a second for the next.
        const auto lead = std::clamp(video.startCost(), kRestartLeadMin, kRestartLeadMax);
        worker.postAt(std::max(now, s->pauseEnd - lead),
                      [this, w = std::weak_ptr<Session>(s), serial] { endPause(w, serial); });
        // Should that run not have sent one by the end: the next regular one, or a restart's.
        worker.postAt(s->pauseEnd, [this, w = std::weak_ptr<Session>(s)] {
          auto sp = w.lock();
          if (!sp || isClosed(sp) || !sp->track || !sp->track->waitingForKey()) return;
          if (ownsVideo(*sp)) video.RequestKeyFrame(true);
        });
      }
      if (d.changed) {
        logf("video rate: %d kbit/s", d.capKbps != 0 ? d.capKbps : full);
        s->capped = d.capKbps != 0;
        if (s->track && now < s->pauseEnd && !s->pauseRunStarted) {
          // In a pause: the run that ends it takes the rate, so that its first picture comes
          // as the pause ends, not into it.
          s->capPending = true;
          s->pendingCap = d.capKbps;
        } else {
          video.SetRateCap(d.capKbps, d.seamless);
        }
      }
    }
    watchLink(s);
  }

  // Starts the run whose first picture ends the track's pause `serial` (if it is still the
  // latest): at the rate decided since, else at the same rate, unless the run's next regular
  // key frame comes sooner.
  void endPause(const std::weak_ptr<Session>& w, uint64_t serial) {
    auto sp = w.lock();
    if (!sp) return;
    const bool owns = ownsVideo(*sp);
    std::lock_guard held(sp->life);
    if (sp->closed || sp->pauseSerial != serial || !sp->track) return;
    sp->pauseRunStarted = true;
    sp->track->keyEndsPause();
    if (sp->capPending) {
      sp->capPending = false;
      video.SetRateCap(sp->pendingCap);
    } else if (owns && sp->track->waitingForKey()) {
      video.RequestKeyFrame(true);
    }
  }

  // Whether the video's track is still this session's (not a newer one's for the same sid).
  bool ownsVideo(const Session& s) {
    std::lock_guard l(sessMu);
    auto it = videoOwner.find(s.sid);
    return it != videoOwner.end() && it->second == s.serial;
  }

  // The data channel opened.
  void onOpen(const SessionPtr& s) {
    s->channelOpen = true;
    if (checkPeer(s)) maybeLive(s);
  }

  void onState(const SessionPtr& s, GstWebRTCPeerConnectionState st) {
    logf("peer state: %s", stateName(st));
    if (endsSession(st)) return close(s);
    if (st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && checkPeer(s)) maybeLive(s);
  }

  // A text message to the phone on the input channel, unless too much waits there already.
  static void sendText(const SessionPtr& s, const std::string& text) {
    if (!s->channel || isClosed(s)) return;
    guint64 waiting = 0;
    g_object_get(s->channel, "buffered-amount", &waiting, nullptr);
    if (waiting > kMaxChannelBacklog) return;
    g_signal_emit_by_name(s->channel, "send-string", text.c_str());
  }

  // Worker only: the list of monitors to one live session, or to all when s is null.
  void sendList(const SessionPtr& s = nullptr) {
    if (!opts.monitors) return;
    const std::string text = opts.monitors->listMessage();
    for (const SessionPtr& t : s ? std::vector<SessionPtr>{s} : snapshot()) {
      bool live = false;
      {
        std::lock_guard g(t->gate->mu);
        live = t->gate->live && !t->gate->closed;
      }
      if (live) sendText(t, text);
    }
  }

  // What the input channel's messages asked beyond input records, acted on after the gate.
  struct Asked {
    std::optional<std::string> quality;
    std::optional<int64_t> monitor;
    bool list = false;
    std::optional<std::pair<std::string, bool>> clip;  // the phone's whole text, paste
  };
  void act(const std::weak_ptr<Session>& w, Session::Gate& gate, Asked& asked) {
    if (asked.quality) requestQuality(*asked.quality);
    if (asked.clip) {
      if (auto sp = w.lock())
        requestClip(sp->gate, std::move(asked.clip->first), asked.clip->second);
    }
    if (!opts.monitors) return;
    if (asked.monitor) requestMonitor(*asked.monitor);
    if (asked.list && !gate.listPending.exchange(true)) {
      worker.post([this, w] {
        auto sp = w.lock();
        if (!sp) return;
        sp->gate->listPending = false;
        // The layout is read again first: the answer is never older than the question.
        if (opts.monitors->refresh())
          sendList();
        else
          sendList(sp);
      });
    }
  }

  // Only the newest requested monitor waits; one job on the worker switches to it and tells
  // every live phone.
  void requestMonitor(int64_t i) {
    bool post = false;
    {
      std::lock_guard l(qualityMu);
      post = !monitorPending;
      monitorPending = i;
    }
    if (!post) return;
    worker.post([this] {
      std::optional<int64_t> want;
      {
        std::lock_guard l(qualityMu);
        want = monitorPending;
        monitorPending.reset();
      }
      if (want && opts.monitors->choose(*want)) sendList();
    });
  }

  PointerArea pointerArea() { return opts.monitors ? opts.monitors->pointerArea() : PointerArea{}; }

  // Only the newest requested quality waits; one job on the worker applies it.
  void requestQuality(const std::string& q) {
    bool post = false;
    {
      std::lock_guard l(qualityMu);
      post = !qualityPending;
      qualityPending = q;
    }
    if (!post) return;
    worker.post([this] {
      std::string want;
      {
        std::lock_guard l(qualityMu);
        if (!qualityPending) return;
        want = std::move(*qualityPending);
        qualityPending.reset();
      }
      video.SetQuality(want);
    });
  }

  // One input-channel message: injected while the session is live, held for a moment before.
  static void onInput(Impl* impl, const std::weak_ptr<Session>& w, Session::Gate& gate,
                      std::string_view data) {
    if (!jsonDepthWithin(data)) return;
    Asked asked;
    const PointerArea area = impl->pointerArea();
    {
      std::lock_guard g(gate.mu);
      if (gate.closed) return;
      if (!gate.live) {
        if (gate.early.size() < kEarlyMessages && gate.earlyBytes + data.size() <= kEarlyBytes) {
          gate.early.emplace_back(data);
          gate.earlyBytes += data.size();
        }
        return;
      }
      injectLocked(gate, data, area, asked);
    }
    impl->act(w, gate, asked);
  }

  // Under gate.mu: the message's input records go to the desktop; a quality it asks for is
  // left in quality for the caller.
  static void injectLocked(Session::Gate& gate, std::string_view data, const PointerArea& area,
                           Asked& asked) {
    InputContext ctx;
    ctx.setQuality = [&](const std::string& q) { asked.quality = q; };
    ctx.listMonitors = [&] { asked.list = true; };
    ctx.chooseMonitor = [&](int64_t i) { asked.monitor = i; };
    ctx.area = area;
    ctx.send = [&](const std::vector<rawInput>& recs) {
      gate.held = heldButtons(gate.held, recs);
      sendInputs(recs);
    };
    ctx.setClip = [&](const std::string& piece, bool more, bool paste) {
      auto whole = gate.clip.add(piece, more);
      if (whole) asked.clip = std::make_pair(std::move(*whole), paste);
    };
    handleInput(data, ctx);
  }

  // Makes the pipeline with webrtcbin configured for the ICE servers. Null and err on failure.
  GstElement* makePeer(const IceSettings& ice, GstElement*& webrtc, std::string& err) {
    if (!gstReady) {
      err = "webrtc stack unavailable";
      return nullptr;
    }
    GstElement* pipe = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipe || !webrtc) {
      if (pipe) gst_object_unref(pipe);
      if (webrtc) gst_object_unref(webrtc);
      err = "cannot make webrtcbin";
      return nullptr;
    }
    gst_bin_add(GST_BIN(pipe), webrtc);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // Sender reports, and with them the round trip of the phone's reports, are reckoned on the
    // pipeline's clock, which only goes forward, and not on the wall clock: a wall clock set
    // while a session runs (a time sync after the PC wakes) would give a report a round trip
    // of the step, and the video rate would drop for nothing.
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(rtpbin), "ntp-time-source"))
        gst_util_set_object_arg(G_OBJECT(rtpbin), "ntp-time-source", "clock-time");
      gst_object_unref(rtpbin);
    }
    if (!ice.stun.empty()) g_object_set(webrtc, "stun-server", ice.stun.c_str(), nullptr);
    for (const auto& t : ice.turn) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", t.c_str(), &ok);
    }
    // No UPnP port mapping; keep-alive checks so a vanished peer ends in "failed".
    GObject* iceAgent = nullptr;
    g_object_get(webrtc, "ice-agent", &iceAgent, nullptr);
    if (iceAgent) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceAgent), "agent")) {
        GObject* nice = nullptr;
        g_object_get(iceAgent, "agent", &nice, nullptr);
        if (nice) {
          if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "upnp"))
            g_object_set(nice, "upnp", FALSE, nullptr);
          if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "keepalive-conncheck"))
            g_object_set(nice, "keepalive-conncheck", TRUE, nullptr);
          g_object_unref(nice);
        }
      }
      g_object_unref(iceAgent);
    }
    return pipe;
  }

  // The PC's sound as a second track when the panel's switch is on and the PC has sound; it
  // stays stopped until the session is live.
  void addSound(Session& s) {
    if (!cfg.locked([](Config& c) { return c.SendSound; })) return;
    const SoundCapture capture = soundCapture();
    std::string why = soundAvailable(capture);
    if (why.empty()) why = addSoundTrack(s.pipeline, s.webrtc, capture, kStreamId);
    if (!why.empty()) return logSound(why);
    s.sound = gst_bin_get_by_name(GST_BIN(s.pipeline), kSoundBinName);
    if (s.sound) {
      gst_object_unref(s.sound);  // the pipeline keeps it
      gst_element_set_locked_state(s.sound, TRUE);
    }
    logSound("");
  }

  // Logs why there is no sound once, until the reason changes ("" clears it).
  void logSound(const std::string& why) {
    {
      std::lock_guard l(soundLogMu);
      if (why == soundLogged) return;
      soundLogged = why;
    }
    if (!why.empty()) logf("sound: %s", peerText(why).c_str());
  }

  // Worker only: the sound runs while the session is live and the switch is on.
  void startSound(Session& s) {
    if (!s.sound || s.soundRunning) return;
    s.soundRunning = true;
    gst_element_set_locked_state(s.sound, FALSE);
    gst_element_sync_state_with_parent(s.sound);
  }
  void stopSound(Session& s) {
    if (!s.sound || !s.soundRunning) return;
    s.soundRunning = false;
    gst_element_set_locked_state(s.sound, TRUE);
    gst_element_set_state(s.sound, GST_STATE_NULL);
  }

  static bool isLive(const SessionPtr& s) {
    std::lock_guard g(s->gate->mu);
    return s->gate->live;
  }

  // Worker only: the sound and the clipboard follow the panel's switches and the live
  // sessions.
  void applySettings() {
    bool sound = true, share = true;
    cfg.locked([&](Config& c) {
      sound = c.SendSound;
      share = c.ShareClipboard;
    });
    bool anyLive = false;
    for (const SessionPtr& s : snapshot()) {
      const bool live = !isClosed(s) && isLive(s);
      anyLive = anyLive || live;
      if (live && sound)
        startSound(*s);
      else
        stopSound(*s);
    }
    if (!clipboard) return;
    const bool watch = share && anyLive;
    if (watch && !clipWatching) {
      clipWatching = clipboard->watch(kMaxClipBytes, [this](std::string text, size_t size) {
        worker.post([this, t = std::move(text), size] { sendClip(t, size); });
      });
    } else if (!watch && clipWatching) {
      clipboard->unwatch();
      clipWatching = false;
    }
  }

  // Worker only: text copied on the PC goes to every live session in pieces of at most
  // kClipPieceBytes, the last without "more"; a text over the limit is announced by its size.
  void sendClip(const std::string& text, size_t size) {
    if (!clipWatching) return;
    std::vector<std::string> out;
    auto message = [&](json m) {
      out.push_back(m.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    if (size > kMaxClipBytes) {
      message({{"t", "clip"}, {"tooLarge", true}, {"size", size}});
    } else {
      const std::vector<std::string> pieces = clipPieces(text);
      for (size_t i = 0; i < pieces.size(); ++i) {
        json m = {{"t", "clip"}, {"text", pieces[i]}};
        if (i + 1 < pieces.size()) m["more"] = true;
        message(std::move(m));
      }
    }
    for (const SessionPtr& s : snapshot())
      if (s->channel && !isClosed(s) && isLive(s))
        for (const std::string& m : out)
          g_signal_emit_by_name(s->channel, "send-string", m.c_str());
  }

  // Text from the phone becomes the PC's clipboard text (and the paste shortcut follows it if
  // asked), on the worker, while the session is live and the clipboard is shared.
  void requestClip(const std::shared_ptr<Session::Gate>& gate, std::string text, bool paste) {
    worker.post([this, gate, t = std::move(text), paste] {
      if (!clipboard || !cfg.locked([](Config& c) { return c.ShareClipboard; })) return;
      {
        std::lock_guard g(gate->mu);
        if (!gate->live) return;
      }
      if (!clipboard->setText(t) || !paste) return;
      std::lock_guard g(gate->mu);
      if (gate->live) sendInputs(pasteShortcut());
    });
  }

  // appsrc -> rtph264pay -> capsfilter -> webrtcbin sink pad, send-only with H.264 preferences.
  bool addTrack(Session& s) {
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    GstElement* filt = gst_element_factory_make("capsfilter", nullptr);
    if (!src || !pay || !filt) {
      for (GstElement* e : {src, pay, filt})
        if (e) gst_object_unref(e);
      return false;
    }
    GstCaps* srcCaps = gst_caps_from_string(
        "video/"
        "x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)"
        "3.1");
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", srcCaps, "max-bytes",
                 guint64{8} << 20, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    gst_caps_unref(srcCaps);
    g_object_set(pay, "config-interval", -1, "aggregate-mode", 1 /* zero-latency */, "pt", 96,
                 nullptr);
    GstCaps* rtpCaps = gst_caps_from_string(kRtpCaps);
    g_object_set(filt, "caps", rtpCaps, nullptr);
    gst_caps_unref(rtpCaps);
    gst_bin_add_many(GST_BIN(s.pipeline), src, pay, filt, nullptr);
    if (!gst_element_link_many(src, pay, filt, nullptr)) return false;
    GstPad* payOut = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(payOut,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onPayloaded, nullptr, nullptr);
    gst_object_unref(payOut);
    GstPad* sink = gst_element_request_pad_simple(s.webrtc, "sink_%u");
    if (!sink) return false;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
      g_object_set(sink, "msid", kStreamId, nullptr);
    GstPad* out = gst_element_get_static_pad(filt, "src");
    const bool linked = gst_pad_link(out, sink) == GST_PAD_LINK_OK;
    gst_object_unref(out);
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_object_get(sink, "transceiver", &tr, nullptr);
    gst_object_unref(sink);
    if (!linked || !tr) {
      if (tr) gst_object_unref(tr);
      return false;
    }
    GstCaps* prefs = gst_caps_from_string(kCodecPrefs.c_str());
    g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", prefs, nullptr);
    gst_caps_unref(prefs);
    gst_object_unref(tr);
    s.appsrc = src;
    s.track = std::make_shared<H264Track>(src);
    return true;
  }

  void watch(const SessionPtr& s) {
    // Pipeline errors: the SCTP association failing is how a clean remote close shows.
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(s->pipeline));
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* msg, gpointer d) -> GstBusSyncReply {
          if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_LATENCY) {
            // Nobody watches the bus: the pipeline's latency is redistributed here.
            auto* c = static_cast<Ctx*>(d);
            c->impl->worker.post([w = c->s] {
              if (auto sp = w.lock()) gst_bin_recalculate_latency(GST_BIN(sp->pipeline));
            });
          } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR &&
                     inSoundBranch(GST_MESSAGE_SRC(msg))) {
            // The sound server went away or the device failed: the session goes on without.
            auto* c = static_cast<Ctx*>(d);
            GError* e = nullptr;
            gst_message_parse_error(msg, &e, nullptr);
            std::string why = e ? e->message : "error";
            if (e) g_error_free(e);
            Impl* impl = c->impl;
            impl->worker.post([impl, w = c->s, why] {
              if (auto sp = w.lock()) {
                impl->stopSound(*sp);
                impl->logSound("stopped: " + why);
              }
            });
          } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            auto* c = static_cast<Ctx*>(d);
            GError* e = nullptr;
            gst_message_parse_error(msg, &e, nullptr);
            const gchar* src =
                GST_MESSAGE_SRC(msg) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) : nullptr;
            const bool sctp = (e && std::string(e->message).find("SCTP") != std::string::npos) ||
                              (src && std::string(src).find("sctp") == 0);
            if (e) g_error_free(e);
            const auto st = sctp ? GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED
                                 : GST_WEBRTC_PEER_CONNECTION_STATE_FAILED;
            Impl* impl = c->impl;
            impl->worker.post([impl, w = c->s, st] {
              auto sp = w.lock();
              if (!sp) return;
              {
                std::lock_guard life(sp->life);
                if (sp->closed) return;
              }
              impl->onState(sp, st);
            });
          }
          // Dropped messages are ours to release: nothing queues up on the bus.
          gst_message_unref(msg);
          return GST_BUS_DROP;
        },
        newCtx(this, s), [](gpointer p) { freeCtx(p); });
    gst_object_unref(bus);

    // A phone's picture-loss request (RTCP PLI or FIR) comes up from the RTP session as a
    // force-key-unit event; the capture decides whether a key frame is worth a restart.
    if (s->appsrc) {
      GstPad* srcPad = gst_element_get_static_pad(s->appsrc, "src");
      gst_pad_add_probe(
          srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
          [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
            GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
            if (ev && gst_event_has_name(ev, "GstForceKeyUnit")) {
              auto* c = static_cast<Ctx*>(d);
              Impl* impl = c->impl;
              // A flood of requests makes one job at a time.
              if (impl->keyRequestPending.exchange(true)) return GST_PAD_PROBE_OK;
              impl->worker.post([impl, w = c->s] {
                impl->keyRequestPending = false;
                auto sp = w.lock();
                if (!sp || impl->isClosed(sp)) return;
                if (impl->ownsVideo(*sp)) impl->video.RequestKeyFrame();
              });
            }
            return GST_PAD_PROBE_OK;
          },
          newCtx(this, s), [](gpointer p) { freeCtx(p); });
      gst_object_unref(srcPad);
    }

    g_signal_connect_data(s->webrtc, "notify::connection-state",
                          G_CALLBACK(+[](GstElement* wb, GParamSpec*, gpointer d) {
                            auto* c = static_cast<Ctx*>(d);
                            GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
                            g_object_get(wb, "connection-state", &st, nullptr);
                            Impl* impl = c->impl;
                            impl->worker.post([impl, w = c->s, st] {
                              if (auto sp = w.lock()) impl->onState(sp, st);
                            });
                          }),
                          newCtx(this, s), freeCtx, GConnectFlags(0));

    g_signal_connect_data(
        s->webrtc, "notify::ice-gathering-state",
        G_CALLBACK(+[](GstElement* wb, GParamSpec*, gpointer d) {
          GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
          g_object_get(wb, "ice-gathering-state", &st, nullptr);
          if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
          auto& g = **static_cast<std::shared_ptr<Session::Gather>*>(d);
          {
            std::lock_guard l(g.mu);
            g.done = true;
            if (g.wait) g.wait->complete();
          }
          g.cv.notify_all();
        }),
        new std::shared_ptr<Session::Gather>(s->gather),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Session::Gather>*>(p); },
        GConnectFlags(0));
    g_signal_connect_data(
        s->webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint, gchar* cand, gpointer d) {
          if (!cand) return;
          auto& g = **static_cast<std::shared_ptr<Session::Gather>*>(d);
          {
            std::lock_guard l(g.mu);
            if (g.wait) g.wait->candidate(cand, SteadyClock::now());
          }
          g.cv.notify_all();
        }),
        new std::shared_ptr<Session::Gather>(s->gather),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Session::Gather>*>(p); },
        GConnectFlags(0));
  }

  // Logs a TURN server that gave no relay candidate in time, once per server.
  void noteSilentTurn(const std::vector<std::string>& servers) {
    for (const std::string& t : servers) {
      {
        std::lock_guard l(turnLogMu);
        if (silentTurnLogged.size() >= kSilentTurnLogged || !silentTurnLogged.insert(t).second)
          continue;
      }
      logf("ice: no answer from TURN server %s", peerText(t).c_str());
    }
  }

  bool addChannel(const SessionPtr& s) {
    GstStructure* chOpts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(s->webrtc, "create-data-channel", "input", chOpts, &ch);
    gst_structure_free(chOpts);
    if (!ch) return false;
    s->channel = ch;
    // Messages are handled here, in order, on the channel's thread, and only while the
    // session is live; a quality switch (which restarts the capture) goes to the worker.
    struct InCtx {
      Impl* impl;
      std::weak_ptr<Session> s;
      std::shared_ptr<Session::Gate> gate;
    };
    auto inCtx = [&] { return static_cast<gpointer>(new InCtx{this, s, s->gate}); };
    auto freeIn = +[](gpointer p, GClosure*) { delete static_cast<InCtx*>(p); };
    g_signal_connect_data(ch, "on-message-string",
                          G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* str, gpointer d) {
                            if (!str) return;
                            auto* c = static_cast<InCtx*>(d);
                            onInput(c->impl, c->s, *c->gate, std::string_view(str));
                          }),
                          inCtx(), freeIn, GConnectFlags(0));
    g_signal_connect_data(
        ch, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
          if (!bytes) return;
          gsize n = 0;
          const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
          auto* c = static_cast<InCtx*>(d);
          onInput(c->impl, c->s, *c->gate, std::string_view(p ? p : "", p ? n : 0));
        }),
        inCtx(), freeIn, GConnectFlags(0));
    g_signal_connect_data(ch, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                            auto* c = static_cast<Ctx*>(d);
                            Impl* impl = c->impl;
                            impl->worker.post([impl, w = c->s] {
                              if (auto sp = w.lock()) impl->onOpen(sp);
                            });
                          }),
                          newCtx(this, s), freeCtx, GConnectFlags(0));
    return true;
  }

  // The offer made, set as local description and gathered (bounded); "" on failure.
  std::string makeOffer(const SessionPtr& s, uint64_t gen) {
    std::string err;
    GstWebRTCSessionDescription* offer = nullptr;
    {
      PromiseWait p;
      g_signal_emit_by_name(s->webrtc, "create-offer", nullptr, p.get());
      if (!p.wait(opts.promiseLimit, err) || !p.reply()) return "";
      const GstStructure* r = p.reply();
      gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
      if (!offer) return "";
    }
    {
      std::lock_guard l(s->gather->mu);
      s->gather->wait.emplace(SteadyClock::now(), opts.gatherLimit, opts.relayWait,
                              !s->turnServers.empty());
    }
    {
      PromiseWait p;
      g_signal_emit_by_name(s->webrtc, "set-local-description", offer, p.get());
      gst_webrtc_session_description_free(offer);
      if (!p.wait(opts.promiseLimit, err)) return "";
    }
    bool relayMissing = false;
    {
      // Gathering, bounded (a silent TURN server more tightly); a newer start ends the wait.
      auto& g = *s->gather;
      std::unique_lock l(g.mu);
      for (;;) {
        const auto end = g.wait->deadline(), now = SteadyClock::now();
        if (g.done || now >= end) break;
        g.cv.wait_until(l, std::min(end, now + std::chrono::milliseconds(20)));
        l.unlock();
        const bool stale = superseded(gen);
        l.lock();
        if (stale) return "";
      }
      relayMissing = !g.done && g.wait->relayMissing();
    }
    if (relayMissing) noteSilentTurn(s->turnServers);
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(s->webrtc, "local-description", &local, nullptr);
    if (!local) return "";
    gchar* text = local->sdp ? gst_sdp_message_as_text(local->sdp) : nullptr;
    gst_webrtc_session_description_free(local);
    std::string sdp = text ? text : "";
    g_free(text);
    return sdp;
  }

  // True when a newer start was asked for (or the starter is stopping).
  bool superseded(uint64_t gen) {
    std::lock_guard l(startMu);
    return startStop || startGen != gen;
  }

  // Queues a start; the starter thread is made on first use, and a failure to make it drops
  // this request only.
  void requestStart(const std::string& sid, const std::string& keyId) {
    std::lock_guard l(startMu);
    if (startStop) return;
    if (!starter.joinable()) {
      try {
        starter = std::thread([this] { runStarter(); });
      } catch (const std::system_error& e) {
        logf("session start: %s", e.what());
        return;
      }
    }
    startPending.emplace(sid, keyId);
    ++startGen;
    startCv.notify_all();
  }

  void runStarter() {
    std::unique_lock l(startMu);
    for (;;) {
      startCv.wait(l, [&] { return startStop || startPending; });
      if (startStop) return;
      auto [sid, keyId] = std::move(*startPending);
      startPending.reset();
      const uint64_t gen = startGen;
      l.unlock();
      start(sid, keyId, gen);
      l.lock();
    }
  }

  void stopStarter() {
    {
      std::lock_guard l(startMu);
      startStop = true;
    }
    startCv.notify_all();
    if (starter.joinable()) starter.join();
  }

  void start(const std::string& sid, const std::string& keyId, uint64_t gen) {
    auto phone = cfg.findPhone(keyId);
    if (!phone) {
      sendTo(sid, {{"t", "denied"}});
      return;
    }
    const IceSettings ice = iceSettings(hub.ICE());
    if (superseded(gen)) return;
    GstElement* webrtc = nullptr;
    std::string err;
    GstElement* pipe = makePeer(ice, webrtc, err);
    if (!pipe) {
      logf("peer: %s", err.c_str());
      return;
    }

    auto s = std::make_shared<Session>();
    s->sid = sid;
    s->keyID = keyId;
    s->nonce = randB64(18);
    s->phoneName = phone->Name;
    s->serial = ++serials;
    s->pipeline = pipe;
    s->webrtc = webrtc;
    for (const std::string& t : ice.turn) s->turnServers.push_back(turnServerName(t));
    // Recorded beside the live session, which it ends only once verified; the session before
    // it that is not verified yet ends now.
    std::vector<SessionPtr> displaced;
    {
      std::lock_guard l(sessMu);
      displaced = sessions.add(s);
    }
    for (const SessionPtr& d : displaced) close(d);
    hub.changed();

    // A session closed meanwhile (by its phone's removal) stops at the next step: its
    // webrtcbin is closed and would refuse every further call.
    if (isClosed(s) || superseded(gen) || !addTrack(*s)) return close(s);
    addSound(*s);
    watch(s);
    if (gst_element_set_state(s->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return close(s);
    if (isClosed(s) || superseded(gen) || !addChannel(s)) return close(s);
    if (isClosed(s)) return;

    const std::string raw = makeOffer(s, gen);
    if (raw.empty() || superseded(gen)) return close(s);
    {
      std::lock_guard life(s->life);
      if (s->closed) return;
    }
    const std::string sdp = offerForPeers(raw);

    json iceList = json::parse(hub.ICE(), nullptr, false);
    if (iceList.is_discarded()) iceList = nullptr;
    if (superseded(gen)) return close(s);
    json m = {{"t", "offer"},
              {"sdp", sdp},
              {"nonce", s->nonce},
              {"sig", cfg.signRaw(s->nonce + "|" + fingerprint(sdp))},
              {"ice", std::move(iceList)},
              {"name", hostName()},
              {"sub", kSub}};
    sendTo(sid, std::move(m));

    worker.postAt(SteadyClock::now() + opts.connectCheck, [this, w = std::weak_ptr<Session>(s)] {
      auto sp = w.lock();
      if (sp && sp->state() != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) close(sp);
    });
  }

  void answer(const std::string& sid, const std::string& sdpText, const std::string& sig) {
    // Only a session still waiting for its answer takes one: a stray answer on the link of a
    // live session (whose newer start was replaced) finds nothing to close.
    SessionPtr s;
    {
      std::lock_guard l(sessMu);
      s = sessions.claimAnswer(sid);
    }
    if (!s) return;
    auto phone = cfg.findPhone(s->keyID);
    if (!phone) return close(s);
    // One sha-256 fingerprint, read from whole lines of a text of sane size: the value the
    // peer's certificate must match once DTLS is up.
    const std::string fp = answerFingerprint(sdpText);
    PubResult pub = parsePub(phone->Pub);
    if (fp.empty() || !pub.error.empty() || !verifyRaw(pub.key, s->nonce + "|" + fp, sig)) {
      logf("answer signature rejected");
      return close(s);
    }
    {
      std::lock_guard life(s->life);
      if (s->closed) return;
      s->signedFp = fp.substr(fp.find(' ') + 1);
    }
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdpText.c_str(), &msg) != GST_SDP_OK || !msg) {
      if (msg) gst_sdp_message_free(msg);
      logf("answer: %s", "malformed SDP");
      return close(s);
    }
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    std::string err;
    PromiseWait p;
    g_signal_emit_by_name(s->webrtc, "set-remote-description", desc, p.get());
    gst_webrtc_session_description_free(desc);
    if (!p.wait(opts.promiseLimit, err)) {
      logf("answer: %s", peerText(err).c_str());
      close(s);
    }
  }
};

// ---------------------------------------------------------------------------------------

Sessions::Sessions(ConfigStore& cfg, Hub& hub, Video& video, SessionOptions opts,
                   ClipboardFacility* clipboard)
    : impl_(std::make_unique<Impl>(cfg, hub, video, std::move(opts), clipboard)) {}

void Sessions::settingsChanged() {
  impl_->worker.post([impl = impl_.get()] { impl->applySettings(); });
}

Sessions::~Sessions() {
  impl_->stopStarter();
  for (auto& s : impl_->snapshot()) impl_->close(s);
}

bool Sessions::initWebRTC() {
  static std::once_flag once;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      logf("webrtc: %s", err ? err->message : "GStreamer init failed");
      if (err) g_error_free(err);
      return;
    }
    bool ok = true;
    for (const char* name :
         {"webrtcbin", "appsrc", "rtph264pay", "capsfilter", "nicesrc", "nicesink", "dtlsdec",
          "dtlsenc", "srtpenc", "sctpenc", "sctpdec", "rtpbin"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (!f) {
        logf("webrtc: GStreamer element %s is missing", name);
        ok = false;
      } else {
        gst_object_unref(f);
      }
    }
    if (!ok) return;
    // The DTLS certificate is made once per process, by the first DTLS element: do it now
    // so the first offer is not slower than the others.
    if (GstElement* warm = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(warm);
    gstReady = true;
  });
  return gstReady;
}

void Sessions::startSession(const std::string& sid, const std::string& keyId) {
  // An unknown key id is refused at once and cancels nothing.
  if (!impl_->cfg.findPhone(keyId)) {
    impl_->sendTo(sid, {{"t", "denied"}});
    return;
  }
  impl_->requestStart(sid, keyId);
}

void Sessions::answerSession(const std::string& sid, const std::string& sdp,
                             const std::string& sig) {
  impl_->answer(sid, sdp, sig);
}

void Sessions::closeSession(const std::string& sid) {
  std::vector<SessionPtr> of;
  {
    std::lock_guard l(impl_->sessMu);
    of = impl_->sessions.withSid(sid);
  }
  // An established session outlives the phone's signalling connection.
  for (const SessionPtr& s : of)
    if (s->state() != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) impl_->close(s);
}

void Sessions::dropPhoneSessions(const std::string& keyId) {
  std::vector<SessionPtr> mine;
  {
    std::lock_guard l(impl_->sessMu);
    mine = impl_->sessions.withKey(keyId);
  }
  for (auto& s : mine) impl_->close(s);
}

int Sessions::activeCount() {
  std::lock_guard l(impl_->sessMu);
  return static_cast<int>(impl_->sessions.size());
}

std::set<std::string> Sessions::keyIDs() {
  std::lock_guard l(impl_->sessMu);
  return impl_->sessions.keyIDs();
}

}  // namespace tovi
