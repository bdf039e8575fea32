#include "sound_track.h"

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace tovi {

namespace {

constexpr const char* kRtpCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000";
constexpr const char* kCodecPrefs =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
    "encoding-params=(string)2,minptime=(string)20,useinbandfec=(string)1,stereo=(string)1,"
    "sprop-stereo=(string)1";

GstElement* makeSource(const SoundCapture& capture, std::string& why) {
  GstElement* src = gst_element_factory_make(capture.factory.c_str(), nullptr);
  if (!src) {
    why = "no " + capture.factory + " element";
    return nullptr;
  }
  for (const auto& [name, value] : capture.properties)
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), name.c_str()))
      gst_util_set_object_arg(G_OBJECT(src), name.c_str(), value.c_str());
  return src;
}

}  // namespace

std::string soundAvailable(const SoundCapture& capture) {
  if (!capture.unavailable.empty()) return capture.unavailable;
  std::string why;
  GstElement* src = makeSource(capture, why);
  if (!src) return why;
  gst_object_ref_sink(src);
  const GstStateChangeReturn r = gst_element_set_state(src, GST_STATE_READY);
  gst_element_set_state(src, GST_STATE_NULL);
  gst_object_unref(src);
  if (r == GST_STATE_CHANGE_FAILURE) return capture.factory + " cannot open the PC's sound";
  return "";
}

GstElement* makeSoundBranch(const SoundCapture& capture, std::string& why) {
  GstElement* src = makeSource(capture, why);
  if (!src) return nullptr;
  GstElement* conv = gst_element_factory_make("audioconvert", nullptr);
  GstElement* resample = gst_element_factory_make("audioresample", nullptr);
  GstElement* raw = gst_element_factory_make("capsfilter", nullptr);
  GstElement* enc = gst_element_factory_make("opusenc", nullptr);
  GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
  GstElement* rtp = gst_element_factory_make("capsfilter", nullptr);
  GstElement* all[] = {src, conv, resample, raw, enc, pay, rtp};
  for (GstElement* e : all) {
    if (e) continue;
    why = "an audio element is missing (audioconvert, audioresample, opusenc, rtpopuspay)";
    for (GstElement* f : all)
      if (f) gst_object_unref(f);
    return nullptr;
  }
  GstCaps* rawCaps = gst_caps_from_string("audio/x-raw,rate=48000,channels=2");
  g_object_set(raw, "caps", rawCaps, nullptr);
  gst_caps_unref(rawCaps);
  // Opus for a mix of speech and music, 20 ms frames (what every receiver decodes),
  // redundancy for a lost packet.
  g_object_set(enc, "bitrate", (kSoundKbps - 8) * 1000, "inband-fec", TRUE,
               "packet-loss-percentage", 10, nullptr);
  gst_util_set_object_arg(G_OBJECT(enc), "audio-type", "generic");
  gst_util_set_object_arg(G_OBJECT(enc), "frame-size", "20");
  g_object_set(pay, "pt", kSoundPayloadType, nullptr);
  GstCaps* rtpCaps = gst_caps_from_string(kRtpCaps);
  g_object_set(rtp, "caps", rtpCaps, nullptr);
  gst_caps_unref(rtpCaps);

  GstElement* bin = gst_bin_new(kSoundBinName);
  gst_bin_add_many(GST_BIN(bin), src, conv, resample, raw, enc, pay, rtp, nullptr);
  if (!gst_element_link_many(src, conv, resample, raw, enc, pay, rtp, nullptr)) {
    gst_object_unref(bin);
    why = "the audio elements do not link";
    return nullptr;
  }
  GstPad* out = gst_element_get_static_pad(rtp, "src");
  gst_element_add_pad(bin, gst_ghost_pad_new("src", out));
  gst_object_unref(out);
  return bin;
}

std::string addSoundTrack(GstElement* pipeline, GstElement* webrtc, const SoundCapture& capture,
                          const char* msid) {
  std::string why;
  GstElement* bin = makeSoundBranch(capture, why);
  if (!bin) return why;
  gst_bin_add(GST_BIN(pipeline), bin);
  GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
  GstPad* out = gst_element_get_static_pad(bin, "src");
  bool linked = false;
  GstWebRTCRTPTransceiver* tr = nullptr;
  if (sink) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
      g_object_set(sink, "msid", msid, nullptr);
    linked = gst_pad_link(out, sink) == GST_PAD_LINK_OK;
    g_object_get(sink, "transceiver", &tr, nullptr);
  }
  gst_object_unref(out);
  if (!linked || !tr) {
    if (tr) gst_object_unref(tr);
    if (sink) {
      gst_element_release_request_pad(webrtc, sink);
      gst_object_unref(sink);
    }
    gst_element_set_state(bin, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), bin);
    return "the sound track does not link";
  }
  gst_object_unref(sink);
  GstCaps* prefs = gst_caps_from_string(kCodecPrefs);
  g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               prefs, nullptr);
  gst_caps_unref(prefs);
  gst_object_unref(tr);
  return "";
}

bool inSoundBranch(void* gstObject) {
  for (auto* o = static_cast<GstObject*>(gstObject); o != nullptr; o = GST_OBJECT_PARENT(o))
    if (GST_IS_BIN(o) && g_strcmp0(GST_OBJECT_NAME(o), kSoundBinName) == 0) return true;
  return false;
}

}  // namespace tovi
