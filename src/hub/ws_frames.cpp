#include "ws_frames.h"

#include <openssl/sha.h>

#include <cstring>

#include "proto.h"
#include "utf8.h"

namespace hub::ws {

bool keyOk(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    const char c = key[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/')) {
      return false;
    }
  }
  // The last character before the padding carries 2 bits: the 4 below them are zero.
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

std::string acceptKey(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base64(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const size_t len = utf8Sequence(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

size_t putHeader(char* out, Op op, size_t n) {
  out[0] = static_cast<char>(0x80 | op);
  if (n < 126) {
    out[1] = static_cast<char>(n);
    return 2;
  }
  if (n < 65536) {
    out[1] = 126;
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n & 0xFF);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((uint64_t{n} >> (56 - 8 * i)) & 0xFF);
  return 10;
}

void appendFrame(std::string& out, Op op, std::string_view payload) {
  char h[kMaxHeader];
  out.append(h, putHeader(h, op, payload.size()));
  out.append(payload);
}

void appendClose(std::string& out, uint16_t code) {
  if (code == kNoCode) return appendFrame(out, opClose, {});
  const char p[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  appendFrame(out, opClose, std::string_view(p, 2));
}

namespace {

void unmask(char* p, size_t n, const unsigned char key[4]) {
  uint32_t k32;
  std::memcpy(&k32, key, 4);
  const uint64_t k64 = (uint64_t{k32} << 32) | k32;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k64;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

bool closeCodeOk(uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1011) || (c >= 3000 && c <= 4999);
}

Event failure(uint16_t code) {
  Event e;
  e.kind = Event::fail;
  e.code = code;
  return e;
}

}  // namespace

Event Reader::next(char* data, size_t n, size_t& used) {
  used = 0;
  if (delivered_) {
    // The assembled message was handed out by the previous call: it is no longer needed.
    delivered_ = false;
    std::string().swap(msg_);
  }
  if (n < 2) return {};
  const auto b0 = static_cast<unsigned char>(data[0]);
  const auto b1 = static_cast<unsigned char>(data[1]);
  const bool fin = (b0 & 0x80) != 0;
  const auto op = static_cast<Op>(b0 & 0x0F);
  if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return failure(kProtocol);  // extensions, unmasked
  const bool control = (op & 0x08) != 0;
  if (control ? (op != opClose && op != opPing && op != opPong)
              : (op != opCont && op != opText && op != opBinary)) {
    return failure(kProtocol);
  }
  size_t len = b1 & 0x7F, at = 2;
  if (control && (!fin || len > 125)) return failure(kProtocol);
  if (len == 126) {
    if (n < 4) return {};
    len = (size_t{static_cast<unsigned char>(data[2])} << 8) | static_cast<unsigned char>(data[3]);
    if (len < 126) return failure(kProtocol);  // not the shortest form
    at = 4;
  } else if (len == 127) {
    if (n < 10) return {};
    uint64_t l = 0;
    for (int i = 0; i < 8; ++i) l = (l << 8) | static_cast<unsigned char>(data[2 + i]);
    if (l < 65536 || (l >> 63) != 0) return failure(kProtocol);
    if (l > max_) return failure(kTooBig);
    len = static_cast<size_t>(l);
    at = 10;
  }
  if (!control) {
    if (op == opCont ? !inMessage_ : inMessage_) return failure(kProtocol);
    if (len > max_ || (inMessage_ && msg_.size() + len > max_)) return failure(kTooBig);
  }
  if (n - at < 4 + len) return {};
  unsigned char key[4];
  std::memcpy(key, data + at, 4);
  char* payload = data + at + 4;
  unmask(payload, len, key);
  used = at + 4 + len;
  const std::string_view body(payload, len);
  Event e;
  switch (op) {
    case opPing:
      e.kind = Event::ping;
      e.data = body;
      return e;
    case opPong:
      e.kind = Event::skip;
      return e;
    case opClose:
      if (len == 0) {
        e.kind = Event::close;
        e.code = kNoCode;
        return e;
      }
      if (len == 1) return failure(kProtocol);
      e.code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                     static_cast<unsigned char>(payload[1]));
      if (!closeCodeOk(e.code)) return failure(kProtocol);
      if (!validUtf8(body.substr(2))) return failure(kBadData);
      e.kind = Event::close;
      return e;
    default:
      break;
  }
  if (op != opCont) text_ = op == opText;
  if (!fin) {
    inMessage_ = true;
    msg_.append(body);
    e.kind = Event::skip;
    return e;
  }
  std::string_view whole = body;
  if (inMessage_) {
    msg_.append(body);
    whole = msg_;
    inMessage_ = false;
    delivered_ = true;
  }
  if (text_ && !validUtf8(whole)) return failure(kBadData);
  e.kind = Event::message;
  e.text = text_;
  e.data = whole;
  return e;
}

}  // namespace hub::ws
