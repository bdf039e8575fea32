#include "link_stats.h"

#include <gst/rtp/rtp.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "remb.h"

namespace tovi {

namespace {

void onFeedback(GObject*, guint type, guint fbtype, guint, guint, GstBuffer* fci, gpointer d) {
  if (type != GST_RTCP_TYPE_PSFB || fbtype != GST_RTCP_PSFB_TYPE_AFB || !fci) return;
  GstMapInfo m;
  if (!gst_buffer_map(fci, &m, GST_MAP_READ)) return;
  const std::optional<Remb> r = parseRemb(m.data, m.size);
  gst_buffer_unmap(fci, &m);
  if (!r) return;
  Estimates& e = **static_cast<std::shared_ptr<Estimates>*>(d);
  std::lock_guard l(e.mu);
  ++e.count;
  e.kbps = static_cast<double>(r->bitsPerSecond) / 1000.0;
}

// Every packet of the video is stamped with when it left (the payloader's output goes to the
// network without a queue), for the phone to see a queue building from, and with the playout
// delay (a phone that joins late, or lost the packet that said it, still learns it).
const std::array<uint8_t, 3> kNoPlayoutDelay = playoutDelay(0, 0);

void stampExtensions(GstBuffer* b, const uint8_t (&v)[3]) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(b, GST_MAP_READWRITE, &rtp)) return;
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, kAbsSendTimeId, v, sizeof v);
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, kPlayoutDelayId, kNoPlayoutDelay.data(),
                                              kNoPlayoutDelay.size());
  gst_rtp_buffer_unmap(&rtp);
}

}  // namespace

GstPadProbeReturn onPayloaded(GstPad*, GstPadProbeInfo* info, gpointer) {
  const uint32_t t = absSendTime(static_cast<uint64_t>(g_get_monotonic_time()) * 1000u);
  const uint8_t v[3] = {static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8),
                        static_cast<uint8_t>(t)};
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    stampExtensions(b, v);
    GST_PAD_PROBE_INFO_DATA(info) = b;
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* l = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    for (guint i = 0, n = gst_buffer_list_length(l); i < n; ++i)
      stampExtensions(gst_buffer_list_get_writable(l, i), v);
    GST_PAD_PROBE_INFO_DATA(info) = l;
  }
  return GST_PAD_PROBE_OK;
}

bool readLink(GstElement* webrtc, bool& tuned, const std::shared_ptr<Estimates>& estimates,
              LinkSample& out) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (!rtpbin) return false;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (!session) return false;
  if (!tuned) {
    // Sender reports twice a second, so the phone's reports soon carry the round trip.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(session), "rtcp-min-interval"))
      g_object_set(session, "rtcp-min-interval", guint64{500} * GST_MSECOND, nullptr);
    g_signal_connect_data(
        session, "on-feedback-rtcp", G_CALLBACK(onFeedback),
        new std::shared_ptr<Estimates>(estimates),
        [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Estimates>*>(d); },
        GConnectFlags(0));
    tuned = true;
  }
  // Our counters are on our own (internal) sending source; the phone's report blocks about it
  // are kept on the phone's source, the one that sent them.
  bool found = false;
  guint ourSsrc = 0;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* sources = nullptr;
  g_object_get(session, "sources", &sources, nullptr);
  std::vector<GstStructure*> stats;
  for (guint i = 0; sources && i < sources->n_values; ++i) {
    GObject* src = G_OBJECT(g_value_get_object(g_value_array_get_nth(sources, i)));
    GstStructure* st = nullptr;
    g_object_get(src, "stats", &st, nullptr);
    if (st) stats.push_back(st);
  }
  for (GstStructure* st : stats) {
    gboolean internal = FALSE, sender = FALSE;
    gst_structure_get_boolean(st, "internal", &internal);
    gst_structure_get_boolean(st, "is-sender", &sender);
    if (!internal || !sender || found) continue;
    found = true;
    gst_structure_get_uint(st, "ssrc", &ourSsrc);
    out.at = std::chrono::steady_clock::now();
    guint64 packets = 0, octets = 0;
    gst_structure_get_uint64(st, "packets-sent", &packets);
    gst_structure_get_uint64(st, "octets-sent", &octets);
    out.packetsSent = packets;
    out.octetsSent = octets;
  }
  for (GstStructure* st : stats) {
    gboolean internal = FALSE, haveRb = FALSE;
    guint about = 0;
    gst_structure_get_boolean(st, "internal", &internal);
    gst_structure_get_boolean(st, "have-rb", &haveRb);
    gst_structure_get_uint(st, "rb-ssrc", &about);
    if (!found || internal || !haveRb || about != ourSsrc) continue;
    out.haveReport = true;
    guint lost = 0, highest = 0, lsr = 0, dlsr = 0, rtt = 0;
    gst_structure_get_uint(st, "rb-fractionlost", &lost);
    gst_structure_get_uint(st, "rb-exthighestseq", &highest);
    gst_structure_get_uint(st, "rb-lsr", &lsr);
    gst_structure_get_uint(st, "rb-dlsr", &dlsr);
    gst_structure_get_uint(st, "rb-round-trip", &rtt);
    out.fractionLost = lost / 256.0;
    out.highestSeq = highest;
    out.reportStamp = (uint64_t{lsr} << 32) | dlsr;
    // The round trip is known once the report echoes one of our sender reports.
    out.rttSeconds = lsr != 0 ? rtt / 65536.0 : -1;
  }
  {
    std::lock_guard l(estimates->mu);
    out.estimates = estimates->count;
    out.estimateKbps = estimates->kbps;
  }
  for (GstStructure* st : stats) gst_structure_free(st);
  if (sources) g_value_array_free(sources);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(session);
  return found;
}

}  // namespace tovi
