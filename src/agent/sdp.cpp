#include "sdp.h"

#include <gst/gst.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tovi {

namespace {

using json = nlohmann::json;

std::string percentEscape(const std::string& s) {
  gchar* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string out = e ? e : "";
  g_free(e);
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct FpLine {
  std::string alg, value;
  bool wellFormed = false;
};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Every whole "a=fingerprint:" line: "a=fingerprint:" (any case), the algorithm, one blank,
// the value, nothing more. Read line by line without any pattern engine.
std::vector<FpLine> fingerprintLines(std::string_view sdp) {
  static constexpr std::string_view kAttr = "a=fingerprint:";
  std::vector<FpLine> out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    if (nl == std::string_view::npos) nl = sdp.size();
    std::string_view line = sdp.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < kAttr.size()) continue;
    bool match = true;
    for (size_t i = 0; i < kAttr.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(line[i])) == kAttr[i];
    if (!match) continue;
    const std::string_view rest = line.substr(kAttr.size());
    FpLine f;
    const size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view alg = rest.substr(0, sp), val = rest.substr(sp + 1);
      f.wellFormed = !alg.empty() && !val.empty() &&
                     std::none_of(alg.begin(), alg.end(), isBlank) &&
                     std::none_of(val.begin(), val.end(), isBlank);
      if (f.wellFormed) {
        f.alg = lower(std::string(alg));
        f.value = std::string(val);
        for (auto& c : f.value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::string fingerprint(std::string_view sdp) {
  if (sdp.size() > kMaxSdpBytes) return "";
  for (const FpLine& f : fingerprintLines(sdp))
    if (f.wellFormed) return f.alg + " " + f.value;
  return "";
}

std::string answerFingerprint(std::string_view sdp) {
  if (sdp.size() > kMaxSdpBytes) return "";
  const std::vector<FpLine> lines = fingerprintLines(sdp);
  if (lines.empty()) return "";
  for (const FpLine& f : lines)
    if (!f.wellFormed || f.alg != "sha-256" || f.value != lines.front().value) return "";
  return lines.front().alg + " " + lines.front().value;
}

std::string certFingerprint(std::string_view pem) {
  if (pem.empty() || pem.size() > kMaxSdpBytes) return "";
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return "";
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0 || !der) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(n), md, &mdLen, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < mdLen; ++i) {
    if (i) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

IceSettings iceSettings(std::string_view serversJson) {
  IceSettings out;
  json list = json::parse(serversJson, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& srv : list) {
    if (!srv.is_object()) continue;
    std::vector<std::string> urls;
    std::string user, pass;
    for (auto it = srv.begin(); it != srv.end(); ++it) {
      const std::string k = lower(it.key());
      if (k == "urls" && it->is_array()) {
        for (const auto& u : *it)
          if (u.is_string()) urls.push_back(u.get<std::string>());
      } else if (k == "username" && it->is_string()) {
        user = it->get<std::string>();
      } else if (k == "credential" && it->is_string()) {
        pass = it->get<std::string>();
      }
    }
    for (const auto& url : urls) {
      const auto colon = url.find(':');
      if (colon == std::string::npos) continue;
      const std::string scheme = lower(url.substr(0, colon));
      std::string rest = url.substr(colon + 1);
      if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
      std::string query;
      if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
      }
      if (rest.empty()) continue;
      // Port given? Either "host:port" or "[v6]:port".
      const auto lastColon = rest.rfind(':');
      const auto closeBr = rest.rfind(']');
      const bool hasPort = lastColon != std::string::npos &&
                           (closeBr == std::string::npos || lastColon > closeBr) &&
                           (rest.front() == '[' || rest.find(':') == lastColon);
      if (scheme == "stun") {
        if (out.stun.empty()) out.stun = "stun://" + rest + (hasPort ? "" : ":3478");
      } else if (scheme == "turn" || scheme == "turns") {
        std::string u = scheme + "://" + percentEscape(user) + ":" + percentEscape(pass) + "@" +
                        rest + (hasPort ? "" : (scheme == "turns" ? ":5349" : ":3478"));
        if (!query.empty()) u += "?" + query;
        out.turn.push_back(std::move(u));
      }
    }
  }
  return out;
}

std::string offerForPeers(std::string_view sdp) {
  const std::string msidLine = std::string("a=msid:") + kStreamId + " " + kTrackId;
  const std::string soundMsidLine = std::string("a=msid:") + kStreamId + " " + kSoundTrackId;
  // Split into lines, keeping the line ending webrtcbin uses.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    if (nl == std::string_view::npos) nl = sdp.size();
    std::string line(sdp.substr(pos, nl - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = nl + 1;
  }
  bool hasSemantic = false;
  for (const auto& l : lines)
    if (l.rfind("a=msid-semantic:", 0) == 0) hasSemantic = true;

  std::vector<std::string> out;
  bool inVideo = false, videoHasMsid = false, sessionLevel = true;
  bool inAudio = false, audioHasMsid = false;
  // The video section's payload types, each until it has its REMB line.
  std::vector<std::string> withoutRemb;
  auto endVideo = [&] {
    if (inVideo && !videoHasMsid) out.push_back(msidLine);
    if (inAudio && !audioHasMsid) out.push_back(soundMsidLine);
    inAudio = false;
    if (inVideo)
      for (const auto& pt : withoutRemb) out.push_back("a=rtcp-fb:" + pt + " goog-remb");
    inVideo = false;
    withoutRemb.clear();
  };
  for (const auto& l : lines) {
    if (l.rfind("m=", 0) == 0) {
      if (sessionLevel && !hasSemantic) out.push_back("a=msid-semantic:WMS *");
      sessionLevel = false;
      endVideo();
      inVideo = l.rfind("m=video", 0) == 0;
      inAudio = l.rfind("m=audio", 0) == 0;
      videoHasMsid = false;
      audioHasMsid = false;
      if (inVideo) {
        // m=video <port> <proto> <payload types...>
        std::istringstream words(l);
        std::string w;
        for (int i = 0; words >> w; ++i)
          if (i >= 3) withoutRemb.push_back(w);
      }
    } else if (inVideo && l.rfind("a=msid:", 0) == 0) {
      videoHasMsid = true;
    } else if (inAudio && l.rfind("a=msid:", 0) == 0) {
      audioHasMsid = true;
    } else if (inVideo && l.rfind("a=rtcp-fb:", 0) == 0) {
      const size_t sp = l.find(' ');
      if (sp != std::string::npos && l.substr(sp + 1) == "goog-remb") {
        const std::string pt = l.substr(10, sp - 10);
        withoutRemb.erase(std::remove(withoutRemb.begin(), withoutRemb.end(), pt),
                          withoutRemb.end());
      }
    }
    out.push_back(l);
  }
  endVideo();
  std::string text;
  for (const auto& l : out) {
    if (l.empty()) continue;
    text += l;
    text += "\r\n";
  }
  return text;
}
}  // namespace tovi
