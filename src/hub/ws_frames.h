// WebSocket framing without sockets: the opening handshake's answer, a reader of the frames a
// client sends (masked, possibly fragmented, with control frames between) that assembles
// messages under a size bound, and the headers of the frames the hub sends. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hub::ws {

enum Op : uint8_t { opCont = 0, opText = 1, opBinary = 2, opClose = 8, opPing = 9, opPong = 10 };

// Close codes the framing itself uses.
constexpr uint16_t kNormal = 1000;
constexpr uint16_t kNoCode = 1005;  // a close frame without a code (answered without one)
constexpr uint16_t kProtocol = 1002;
constexpr uint16_t kBadData = 1007;  // text that is not UTF-8
constexpr uint16_t kTooBig = 1009;

// Sec-WebSocket-Key is 16 bytes in base64.
bool keyOk(std::string_view key);
// Sec-WebSocket-Accept for that key.
std::string acceptKey(std::string_view key);

bool validUtf8(std::string_view s);

// The header of an unmasked final frame of n payload bytes: 2, 4 or 10 bytes written to out.
constexpr size_t kMaxHeader = 10;
size_t putHeader(char* out, Op op, size_t n);
// A whole frame appended to out.
void appendFrame(std::string& out, Op op, std::string_view payload);
// A close frame with that code (kNoCode: without one).
void appendClose(std::string& out, uint16_t code);

struct Event {
  enum Kind {
    more,     // nothing whole yet: call again with more bytes (those consumed stay consumed)
    skip,     // a frame was consumed that asks for nothing
    message,  // data: the whole message
    ping,     // data: its payload, to be sent back in a pong
    close,    // code: the client's (kNoCode when it gave none)
    fail,     // code: why the connection ends (kProtocol, kBadData, kTooBig)
  } kind = more;
  bool text = false;
  std::string_view data;  // valid until the next call
  uint16_t code = 0;
};

class Reader {
 public:
  explicit Reader(size_t messageMax) : max_(messageMax) {}

  // Reads the next frame at the front of data[0, n): unmasks its payload in place and sets
  // `used` to the bytes it took (0 for `more` until the frame is whole). After `close` or
  // `fail` nothing more should be read.
  Event next(char* data, size_t n, size_t& used);

  // Bytes held for a fragmented message (for the bound's tests).
  size_t held() const { return msg_.size(); }

 private:
  size_t max_;
  bool inMessage_ = false, text_ = false, delivered_ = false;
  std::string msg_;  // the fragments of a message so far
};

}  // namespace hub::ws
