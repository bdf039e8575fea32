// Pure helpers of the session unit: fingerprints, ICE settings for webrtcbin, the track id in
// the offer text, IDR detection, the peer certificate's fingerprint, held buttons, and how long
// an offer waits for its candidates (over made-up times).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <vector>

#include "gather_wait.h"
#include "h264_track.h"
#include "held_buttons.h"
#include "sdp.h"

using namespace tovi;

namespace {

struct FpCase {
  const char* name;
  std::string sdp;
  std::string want;
};

TEST(Fingerprint, Table) {
  const std::vector<FpCase> cases = {
      {"plain", "v=0\r\na=fingerprint:SHA-256 ab:cd\r\n", "sha-256 AB:CD"},
      {"no line", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n", ""},
      {"empty", "", ""},
      {"mixed-case attribute", "a=Fingerprint:sha-256 0a:1B\r\n", "sha-256 0A:1B"},
      {"upper-case attribute", "A=FINGERPRINT:Sha-1 ff:ee\r\n", "sha-1 FF:EE"},
      {"first of several",
       "a=fingerprint:sha-256 11:22\r\nm=video\r\na=fingerprint:sha-1 33:44\r\n", "sha-256 11:22"},
      {"value ends at CR", "a=fingerprint:sha-256 aa:bb\r\na=setup:actpass\r\n", "sha-256 AA:BB"},
      {"value ends at LF only", "a=fingerprint:sha-256 aa:bb\na=x\n", "sha-256 AA:BB"},
      {"missing value", "a=fingerprint:sha-256\r\n", ""},
      {"two spaces is no match", "a=fingerprint:sha-256  aa:bb\r\n", ""},
      {"at end without newline", "a=fingerprint:sha-256 aa:bb", "sha-256 AA:BB"},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint(c.sdp), c.want) << c.name;
}

TEST(Fingerprint, LongValueIsReadWithoutAPatternEngine) {
  // 40,000 characters with no blank: read line by line, no recursion.
  const std::string longValue(40000, 'a');
  EXPECT_EQ(fingerprint("a=fingerprint:sha-256 " + longValue + "\r\n"),
            "sha-256 " + std::string(40000, 'A'));
  // Over the SDP bound nothing is read at all.
  const std::string huge = "a=fingerprint:sha-256 AB\r\n" + std::string(kMaxSdpBytes, 'x');
  EXPECT_EQ(fingerprint(huge), "");
  EXPECT_EQ(answerFingerprint(huge), "");
}

TEST(AnswerFingerprint, Table) {
  const std::string a = "AB:CD:EF", b = "12:34:56";
  const std::vector<FpCase> cases = {
      {"session level", "v=0\r\na=fingerprint:sha-256 ab:cd:ef\r\nm=video 9\r\n", "sha-256 " + a},
      {"media level, same value twice in any case",
       "m=video 9\r\na=fingerprint:SHA-256 ab:cd:ef\r\nm=application 9\r\n"
       "a=fingerprint:sha-256 AB:CD:EF\r\n",
       "sha-256 " + a},
      {"two different values",
       "a=fingerprint:sha-256 " + a + "\r\na=fingerprint:sha-256 " + b + "\r\n", ""},
      {"session and media level differ",
       "a=fingerprint:sha-256 " + a + "\r\nm=video 9\r\na=fingerprint:sha-256 " + b + "\r\n", ""},
      {"another algorithm", "a=fingerprint:sha-1 " + a + "\r\n", ""},
      {"sha-256 beside another algorithm",
       "a=fingerprint:sha-256 " + a + "\r\na=fingerprint:sha-512 " + a + "\r\n", ""},
      {"malformed second line", "a=fingerprint:sha-256 " + a + "\r\na=fingerprint:sha-256\r\n", ""},
      {"trailing text", "a=fingerprint:sha-256 " + a + " extra\r\n", ""},
      {"not at line start", "x=a=fingerprint:sha-256 " + a + "\r\n", ""},
      {"none", "v=0\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(answerFingerprint(c.sdp), c.want) << c.name;
}

// A throw-away self-signed certificate and the fingerprint computed independently.
struct TestCert {
  std::string pem;
  std::string fp;
};
TestCert makeCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  TestCert c;
  c.pem.assign(data, static_cast<size_t>(n));
  unsigned char md[32];
  unsigned int len = 0;
  X509_digest(x, EVP_sha256(), md, &len);
  char buf[4];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, i ? ":%02X" : "%02X", md[i]);
    c.fp += buf;
  }
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

TEST(CertFingerprint, Sha256OverTheDer) {
  const TestCert one = makeCert(), two = makeCert();
  EXPECT_EQ(certFingerprint(one.pem), one.fp);
  EXPECT_EQ(one.fp.size(), 32u * 3 - 1);
  EXPECT_NE(certFingerprint(two.pem), one.fp);
  // What the signed answer carries compares equal to it.
  EXPECT_EQ(answerFingerprint("a=fingerprint:sha-256 " + one.fp + "\r\n"), "sha-256 " + one.fp);
  EXPECT_EQ(certFingerprint(""), "");
  EXPECT_EQ(certFingerprint("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), "");
}

rawInput mouse(uint32_t flags) {
  rawInput r{};
  r.Type = kInputMouse;
  r.U.mi.dwFlags = flags;
  return r;
}

TEST(HeldButtons, PressesAndReleasesAreTracked) {
  struct Case {
    const char* name;
    uint32_t before;
    std::vector<rawInput> sent;
    uint32_t after;
  };
  rawInput key{};
  key.Type = kInputKeyboard;
  key.U.ki.dwFlags = 0x0002;  // a key release shares no meaning with a button flag
  const std::vector<Case> cases = {
      {"left down", 0, {mouse(0x0002)}, 0x0002},
      {"left down then up", 0, {mouse(0x0002), mouse(0x0004)}, 0},
      {"right and middle down", 0, {mouse(0x0008), mouse(0x0020)}, 0x0028},
      {"right up keeps left", 0x000A, {mouse(0x0010)}, 0x0002},
      {"move and wheel change nothing", 0x0002, {mouse(0x8001), mouse(0x0800)}, 0x0002},
      {"keyboard records change nothing", 0x0002, {key}, 0x0002},
  };
  for (const auto& c : cases) EXPECT_EQ(heldButtons(c.before, c.sent), c.after) << c.name;
}

TEST(HeldButtons, ReleaseRecordsUndoEveryHeldButton) {
  EXPECT_TRUE(releaseButtons(0).empty());
  const auto recs = releaseButtons(0x002A);
  ASSERT_EQ(recs.size(), 3u);
  std::vector<uint32_t> flags;
  for (const auto& r : recs) {
    EXPECT_EQ(r.Type, kInputMouse);
    EXPECT_EQ(r.U.mi.dx, 0);
    EXPECT_EQ(r.U.mi.dy, 0);
    flags.push_back(r.U.mi.dwFlags);
  }
  EXPECT_EQ(flags, (std::vector<uint32_t>{0x0004, 0x0010, 0x0040}));
  EXPECT_EQ(heldButtons(0x002A, recs), 0u);
}

struct IceCase {
  const char* name;
  std::string json;
  std::string stun;
  std::vector<std::string> turn;
};

TEST(IceSettings, Table) {
  const std::vector<IceCase> cases = {
      {"fallback stun",
       R"([{"urls":["stun:stun.example.org:19302"]}])",
       "stun://stun.example.org:19302",
       {}},
      {"only the first stun is used",
       R"([{"urls":["stun:a.example:1","stun:b.example:2"]},{"urls":["stun:c.example:3"]}])",
       "stun://a.example:1",
       {}},
      {"stun without port gets the default",
       R"([{"urls":["stun:a.example"]}])",
       "stun://a.example:3478",
       {}},
      {"turn with escaped user and password",
       R"([{"urls":["turn:relay.example:3478?transport=udp"],"username":"1700000000:phone/x","credential":"p@ss w+rd="}])",
       "",
       {"turn://1700000000%3Aphone%2Fx:p%40ss%20w%2Brd%3D@relay.example:3478?transport=udp"}},
      {"turns and tcp kept",
       R"([{"urls":["turns:relay.example:443?transport=tcp","turn:relay.example"],"username":"u","credential":"c"}])",
       "",
       {"turns://u:c@relay.example:443?transport=tcp", "turn://u:c@relay.example:3478"}},
      {"stun and turn in one server",
       R"([{"urls":["stun:s.example:3478","turn:t.example:3478"],"username":"u","credential":"c"}])",
       "stun://s.example:3478",
       {"turn://u:c@t.example:3478"}},
      {"ipv6 host",
       R"([{"urls":["stun:[2001:db8::1]:3478","turn:[2001:db8::2]"],"username":"u","credential":"c"}])",
       "stun://[2001:db8::1]:3478",
       {"turn://u:c@[2001:db8::2]:3478"}},
      {"member names in another case",
       R"([{"URLs":["turn:t.example:1"],"UserName":"u","Credential":"c"}])",
       "",
       {"turn://u:c@t.example:1"}},
      {"null list", "null", "", {}},
      {"not json", "{[", "", {}},
      {"empty text", "", "", {}},
      {"unknown scheme ignored",
       R"([{"urls":["http://x.example/","stuns:y.example:5349"]}])",
       "",
       {}},
      {"element of wrong type skipped",
       R"([5,{"urls":["stun:a.example:1"]}])",
       "stun://a.example:1",
       {}},
      {"urls not an array", R"([{"urls":"stun:a.example:1"}])", "", {}},
  };
  for (const auto& c : cases) {
    IceSettings s = iceSettings(c.json);
    EXPECT_EQ(s.stun, c.stun) << c.name;
    EXPECT_EQ(s.turn, c.turn) << c.name;
  }
}

// An offer the way webrtcbin writes it (bundle, video then data).
const char* kOffer =
    "v=0\r\n"
    "o=- 123 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-options:trickle\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=fingerprint:sha-256 AA:BB\r\n"
    "a=mid:video0\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=ssrc:1 msid:tovi webrtctransceiver0\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:application1\r\n"
    "a=sctp-port:5000\r\n";

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < s.size()) {
    size_t e = s.find("\r\n", p);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(p, e - p));
    p = e + 2;
  }
  return out;
}

TEST(OfferForPeers, MsidAndEstimatesGoIntoTheVideoSectionOnly) {
  const std::string out = offerForPeers(kOffer);
  auto ls = lines(out);
  auto at = [&](const std::string& l) {
    for (size_t i = 0; i < ls.size(); ++i)
      if (ls[i] == l) return static_cast<int>(i);
    return -1;
  };
  const int sem = at("a=msid-semantic:WMS *");
  const int msid = at("a=msid:tovi screen");
  const int remb = at("a=rtcp-fb:96 goog-remb");
  const int video = at("m=video 9 UDP/TLS/RTP/SAVPF 96");
  const int app = at("m=application 0 UDP/DTLS/SCTP webrtc-datachannel");
  ASSERT_GE(sem, 0);
  ASSERT_GE(msid, 0);
  EXPECT_LT(sem, video) << "session-level attribute before the first m= line";
  EXPECT_GT(msid, video);
  EXPECT_LT(msid, app) << "track id belongs to the video section";
  EXPECT_GT(remb, video);
  EXPECT_LT(remb, app) << "estimates are asked for of the video";
  // Everything webrtcbin wrote is kept, in order, and the text still ends in CRLF.
  auto orig = lines(kOffer);
  std::vector<std::string> kept;
  for (auto& l : ls)
    if (l != "a=msid-semantic:WMS *" && l != "a=msid:tovi screen" && l != "a=rtcp-fb:96 goog-remb")
      kept.push_back(l);
  EXPECT_EQ(kept, orig);
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
  // The fingerprint (what gets signed) is unchanged.
  EXPECT_EQ(fingerprint(out), fingerprint(kOffer));
}

TEST(OfferForPeers, IdempotentAndVideoLast) {
  const std::string once = offerForPeers(kOffer);
  EXPECT_EQ(offerForPeers(once), once);
  const std::string videoLast =
      "v=0\r\ns=-\r\nm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n";
  auto ls = lines(offerForPeers(videoLast));
  ASSERT_GE(ls.size(), 2u);
  EXPECT_EQ(ls[ls.size() - 2], "a=msid:tovi screen");
  EXPECT_EQ(ls.back(), "a=rtcp-fb:96 goog-remb");
}

TEST(OfferForPeers, EstimatesAskedForEveryVideoPayloadTypeThatLacksThem) {
  // Table: the video section's payload types and REMB lines in, the REMB lines out.
  struct Case {
    const char* video;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n",
       {"a=rtcp-fb:96 goog-remb", "a=rtcp-fb:97 goog-remb"}},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtcp-fb:97 goog-remb\r\n",
       {"a=rtcp-fb:97 goog-remb", "a=rtcp-fb:96 goog-remb"}},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtcp-fb:96 goog-remb\r\n", {"a=rtcp-fb:96 goog-remb"}},
      // Another payload type's feedback, or another kind, is not REMB for 96.
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtcp-fb:9 goog-remb\r\na=rtcp-fb:96 nack\r\n",
       {"a=rtcp-fb:9 goog-remb", "a=rtcp-fb:96 goog-remb"}},
      {"m=video 0 UDP/TLS/RTP/SAVPF\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    const std::string in =
        std::string("v=0\r\ns=-\r\n") + c.video + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
    std::vector<std::string> remb;
    for (const auto& l : lines(offerForPeers(in))) {
      if (l.find("goog-remb") != std::string::npos) remb.push_back(l);
    }
    EXPECT_EQ(remb, c.want);
  }
}

TEST(HasIDR, Table) {
  struct C {
    const char* name;
    std::vector<uint8_t> au;
    bool want;
  };
  const std::vector<C> cases = {
      {"sps pps idr", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 0x88}, true},
      {"non-idr slice", {0, 0, 0, 1, 0x41, 0x9a, 0x12}, false},
      {"3-byte start code idr", {0, 0, 1, 0x25, 0xb8}, true},
      {"idr nal ref idc 0", {0, 0, 0, 1, 0x05, 0}, true},
      {"type 5 byte outside a start code", {0, 0, 0, 1, 0x41, 0x05, 0x65}, false},
      {"empty", {}, false},
      {"start code at the very end", {0x41, 0, 0, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasIDR(c.au), c.want) << c.name;
}

// Candidates as they come (ms after the offer was set), then the end of the wait and whether
// a listed TURN server gave no relay candidate.
TEST(GatherWait, ARelayIsWaitedForOnlySoLongAfterTheOtherCandidates) {
  using ms = std::chrono::milliseconds;
  struct Came {
    int at;
    const char* candidate;  // "complete" for the end of gathering
  };
  struct C {
    const char* name;
    bool turnListed;
    std::vector<Came> came;
    int end;  // ms after the start
    bool relayMissing;
  };
  const char* host = "candidate:1 1 UDP 2015363327 10.0.0.2 5000 typ host";
  const char* tcpHost = "candidate:2 1 TCP 1015021823 10.0.0.2 9 typ host tcptype active";
  const char* srflx = "candidate:3 1 UDP 1679819007 203.0.113.5 5000 typ srflx raddr 10.0.0.2";
  const char* relay = "candidate:4 1 UDP 1006632959 198.51.100.7 61000 typ relay raddr 0.0.0.0";
  const std::vector<C> cases = {
      {"nothing yet: the whole limit", true, {}, 5000, true},
      {"no TURN server: gathering is waited for to the limit", false, {{5, host}}, 5000, false},
      {"... and ends when complete", false, {{5, host}, {60, "complete"}}, 0, false},
      {"a silent TURN server: 200 ms after the host candidates",
       true,
       {{5, host}, {8, tcpHost}},
       208,
       true},
      {"... or after the last server-reflexive one", true, {{5, host}, {40, srflx}}, 240, true},
      {"a far STUN server: as long again as its answer took",
       true,
       {{5, host}, {300, srflx}},
       600,
       true},
      {"a relay in time: complete at once",
       true,
       {{5, host}, {90, relay}, {95, "complete"}},
       0,
       false},
      {"a relay, and another server still silent: the same bound",
       true,
       {{5, host}, {90, relay}},
       205,
       false},
      {"later candidates move the bound, never past the limit", true, {{4990, host}}, 5000, true},
      {"a line without a type changes nothing",
       true,
       {{5, "candidate:1 1 UDP 1 10.0.0.2 5"}},
       5000,
       true},
      {"a prflx candidate is not the PC's own gathering",
       true,
       {{5, "candidate:1 1 UDP 1 10.0.0.2 5000 typ prflx"}},
       5000,
       true},
  };
  const GatherWait::time_point t0{std::chrono::seconds(1000)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatherWait w(t0, ms(5000), ms(200), c.turnListed);
    for (const Came& k : c.came) {
      if (std::string(k.candidate) == "complete") {
        w.complete();
      } else {
        w.candidate(k.candidate, t0 + ms(k.at));
      }
    }
    EXPECT_EQ(std::chrono::duration_cast<ms>(w.deadline() - t0).count(), c.end);
    EXPECT_EQ(w.relayMissing(), c.relayMissing);
  }
}

}  // namespace
