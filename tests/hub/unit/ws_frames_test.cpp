// WebSocket framing: the handshake's key, the frames a client sends as the reader sees them
// (whole, cut anywhere, fragmented, hostile), and the headers of the hub's own frames.
#include "ws_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub_test {
namespace {

using namespace hub::ws;

// A client frame: masked with a fixed key, lengths in their shortest form unless `len` says.
std::string clientFrame(uint8_t op, std::string_view payload, bool fin = true, int lenForm = 0) {
  std::string f;
  // FIN is the top bit and the opcode the low four, so a final text frame starts with 0x81 and an
  // unfinished one with 0x01.
  f += static_cast<char>((fin ? 0x80 : 0) | op);
  const size_t n = payload.size();
  // A caller can force 16 or 64 to get a length form longer than the payload needs, which the
  // reader must refuse.
  if (lenForm == 0) lenForm = n < 126 ? 7 : n < 65536 ? 16 : 64;
  if (lenForm == 7) {
    // The top bit says the frame is masked. The other seven hold lengths up to 125, as 126 and 127
    // announce a longer field.
    f += static_cast<char>(0x80 | n);
  } else if (lenForm == 16) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    // Most significant byte first: 70000 becomes 00 00 00 00 00 01 11 70. Widening to 64 bits
    // keeps the shift by 56 defined where size_t is narrower.
    for (int i = 0; i < 8; ++i) f += static_cast<char>((uint64_t{n} >> (56 - 8 * i)) & 0xFF);
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  f.append(reinterpret_cast<const char*>(key), 4);
  // The key index restarts at 0 in each frame, so unmasking has to follow the position in the
  // payload, not in the chunk that brought it.
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// Owns a copy of the event's data, so results outlast changes to the input buffer. Equality covers
// all four fields: an expected value also pins text and code where they don't matter to the kind.
struct Seen {
  Event::Kind kind;
  bool text = false;
  std::string data;
  uint16_t code = 0;
  bool operator==(const Seen&) const = default;
};

// Everything the reader makes of the bytes, handed over `chunk` bytes at a time the way the
// server does (what is not consumed is kept and grows with the next chunk).
std::vector<Seen> read(const std::string& bytes, size_t max = 1024, size_t chunk = 0) {
  Reader r(max);
  std::vector<Seen> out;
  std::string held;
  size_t at = 0;
  // Zero means everything at once. The added 1 keeps the step above zero, and append stops at the
  // end of the input.
  if (chunk == 0) chunk = bytes.size() + 1;
  while (at < bytes.size()) {
    held.append(bytes, at, chunk);
    at += chunk;
    size_t off = 0;
    // One chunk can complete several frames, so the reader is asked until it wants more bytes.
    // Consumed bytes are counted before that check, so those used up by a "more" answer are
    // dropped too.
    for (;;) {
      size_t used = 0;
      const Event e = r.next(held.data() + off, held.size() - off, used);
      off += used;
      if (e.kind == Event::more) break;
      if (e.kind != Event::skip) out.push_back({e.kind, e.text, std::string(e.data), e.code});
      // Both kinds are final: whatever follows in the input is never offered to the reader.
      if (e.kind == Event::close || e.kind == Event::fail) return out;
    }
    held.erase(0, off);
  }
  return out;
}

Seen msg(std::string s, bool text = true) {
  return {Event::message, text, std::move(s), 0};
}
Seen failed(uint16_t code) {
  return {Event::fail, false, "", code};
}

TEST(WsHandshake, AcceptKeyOfTheKnownExampleAndWellFormedKeysOnly) {
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(keyOk("dGhlIHNhbXBsZSBub25jZQ=="));
  // Sixteen bytes make 22 base64 characters and two '='. The 22nd carries only two bits of data,
  // so its low four must be zero: Q (010000) passes, R (010001) does not.
  for (const char* bad :
       {"", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ==x",
        "dGhlIHNhbXBsZSBub25jZR==", "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZQ=A"}) {
    EXPECT_FALSE(keyOk(bad)) << bad;
  }
}

TEST(WsReader, MessagesWholeOrCutAnywhere) {
  const std::string big(70000, 'x');
  // Payloads of 5, 2, 300, 70000 and 0 bytes go through all three length forms. The binary one is
  // not valid UTF-8, which must matter for text only.
  const std::string stream = clientFrame(opText, "hello") +
                             clientFrame(opBinary, std::string("\xff\x00", 2)) +
                             clientFrame(opText, std::string(300, 'y')) + clientFrame(opText, big) +
                             clientFrame(opText, "");
  const std::vector<Seen> want = {msg("hello"), msg(std::string("\xff\x00", 2), false),
                                  msg(std::string(300, 'y')), msg(big), msg("")};
  // Chunks of one byte cut inside every header, length field and key.
  for (size_t chunk : {0, 1, 2, 3, 7, 1000}) {
    EXPECT_EQ(read(stream, 100000, chunk), want) << "chunk " << chunk;
  }
}

TEST(WsReader, FragmentsWithControlFramesBetween) {
  // The ping is reported before the message it interrupts, and the pong leaves no event.
  // Continuations carry no type, so "gh" is binary because its first frame was.
  const std::string stream = clientFrame(opText, "ab", false) + clientFrame(opPing, "p1") +
                             clientFrame(opCont, "cd", false) + clientFrame(opPong, "x") +
                             clientFrame(opCont, "ef") + clientFrame(opBinary, "g", false) +
                             clientFrame(opCont, "h");
  const std::vector<Seen> want = {{Event::ping, false, "p1", 0}, msg("abcdef"), msg("gh", false)};
  for (size_t chunk : {0, 1, 5}) EXPECT_EQ(read(stream, 1024, chunk), want);
}

TEST(WsReader, BrokenFramesEndTheConnectionWithTheirCode) {
  std::string unmasked = clientFrame(opText, "hi");
  // Only the mask bit goes; key and masked payload stay.
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7F);
  std::string rsv = clientFrame(opText, "hi");
  rsv[0] = static_cast<char>(rsv[0] | 0x40);
  // Close codes are two bytes, high first: 03 e8 is 1000, and 03 ed is 1005, reserved for "no code
  // received". In the fragmented text, e2 82 begins a three-byte character that "(" breaks, so the
  // check must span frames.
  const struct {
    const char* name;
    std::string bytes;
    Seen want;
  } cases[] = {
      {"unmasked", unmasked, failed(kProtocol)},
      {"extension bit", rsv, failed(kProtocol)},
      {"unknown data opcode", clientFrame(3, "x"), failed(kProtocol)},
      {"unknown control opcode", clientFrame(11, "x"), failed(kProtocol)},
      {"control too long", clientFrame(opPing, std::string(126, 'p')), failed(kProtocol)},
      {"control fragmented", clientFrame(opPing, "p", false), failed(kProtocol)},
      {"continuation first", clientFrame(opCont, "x"), failed(kProtocol)},
      {"new message inside one", clientFrame(opText, "a", false) + clientFrame(opText, "b"),
       failed(kProtocol)},
      {"16-bit length for a short payload", clientFrame(opText, "short", true, 16),
       failed(kProtocol)},
      {"64-bit length for a short payload", clientFrame(opText, "short", true, 64),
       failed(kProtocol)},
      {"text not UTF-8", clientFrame(opText, "\xc3\x28"), failed(kBadData)},
      {"fragmented text not UTF-8",
       clientFrame(opText, "\xe2\x82", false) + clientFrame(opCont, "("), failed(kBadData)},
      {"close with a code",
       clientFrame(opClose, std::string("\x03\xe8", 2)),
       {Event::close, false, "", 1000}},
      {"close without one", clientFrame(opClose, ""), {Event::close, false, "", kNoCode}},
      {"close of one byte", clientFrame(opClose, "\x03"), failed(kProtocol)},
      {"close with a code not for the wire", clientFrame(opClose, std::string("\x03\xed", 2)),
       failed(kProtocol)},
      {"close reason not UTF-8", clientFrame(opClose, std::string("\x03\xe8\xff", 3)),
       failed(kBadData)},
  };
  for (const auto& c : cases) {
    const auto got = read(c.bytes);
    // An assertion that stops the test, because got[0] on an empty result would be undefined.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.want) << c.name;
  }
}

// Too big is known from a header: nothing of the payload needs to arrive, or be held.
TEST(WsReader, TheSizeBoundHoldsForFramesAndForFragmentsTogether) {
  Reader r(100);
  std::string f = clientFrame(opText, std::string(101, 'x'));
  size_t used = 0;
  // Two bytes already hold the length 101.
  EXPECT_EQ(r.next(f.data(), 2, used).kind, Event::fail);
  Reader huge(100);
  std::string h = clientFrame(opText, std::string(70000, 'x'));
  // Ten bytes are the two fixed ones and the 64-bit length, without even the key.
  EXPECT_EQ(huge.next(h.data(), 10, used).code, kTooBig);

  Reader parts(100);
  std::string a = clientFrame(opText, std::string(60, 'a'), false);
  EXPECT_EQ(parts.next(a.data(), a.size(), used).kind, Event::skip);
  EXPECT_EQ(parts.held(), 60u);
  // 41 is within the bound alone, but 60 + 41 = 101 is over it.
  std::string b = clientFrame(opCont, std::string(41, 'b'));
  const Event e = parts.next(b.data(), b.size(), used);
  EXPECT_EQ(e.kind, Event::fail);
  EXPECT_EQ(e.code, kTooBig);
  // Exactly the bound is fine.
  EXPECT_EQ(read(clientFrame(opText, std::string(60, 'a'), false) +
                     clientFrame(opCont, std::string(40, 'b')),
                 100),
            std::vector<Seen>({msg(std::string(60, 'a') + std::string(40, 'b'))}));
}

TEST(WsWriter, HeadersInTheShortestFormAndCloseFrames) {
  // Sizes sit on both sides of each change of form. The hub's frames are unmasked, hence 7d and
  // not fd for 125. Heads containing a zero byte need an explicit length, or the string would end
  // there.
  const struct {
    size_t n;
    std::string head;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    char h[kMaxHeader];
    const size_t len = putHeader(h, opText, c.n);
    EXPECT_EQ(std::string(h, len), c.head) << c.n;
  }
  // All three calls extend one string, so earlier bytes must survive. 4404 is 0x1134, and kNoCode
  // gives a close with no payload.
  std::string out;
  appendClose(out, 4404);
  appendClose(out, kNoCode);
  appendFrame(out, opPong, "p");
  EXPECT_EQ(out, std::string("\x88\x02\x11\x34\x88\x00\x8a\x01p", 9));
}

}  // namespace
}  // namespace hub_test
