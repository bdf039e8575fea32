// The cryptography of pairing against fixed vectors. Every expected value below was computed
// independently with Python's hashlib and hmac modules (not with this code), e.g.:
//   h = hashlib.sha256(b"tovi-pair-check" + agent + phone + na + np).digest()
//   n = int.from_bytes(h[:4], "big") % 1000000;  "%03d %03d" % (n // 1000, n % 1000)
//   base64.b64encode(hmac.new(secret, ("pair|" + pub + "|" + name + "|" + commit).encode(),
//                             hashlib.sha256).digest())
#include "pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys.h"

using namespace tovi;

namespace {

std::string seq(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(from + i);
  return s;
}
std::string be16(unsigned v) {
  std::string s(16, '\0');
  for (int i = 15; i >= 0 && v; --i, v >>= 8)
    s[static_cast<size_t>(i)] = static_cast<char>(v & 255);
  return s;
}

// Two 65-byte "keys": 0x04 then 1..64, and 0x04 then 101..164.
const std::string kAgent = "\x04" + seq(1, 64);
const std::string kPhone = "\x04" + seq(101, 64);
const std::string kNa = seq(0, 16);
const std::string kNp = seq(16, 16);

TEST(CheckNumber, FixedVectors) {
  struct Case {
    const char* name;
    std::string agent, phone, na, np;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"in order", kAgent, kPhone, kNa, kNp, "916 496"},
      // Swapping what goes where gives another number: each field has its place.
      {"keys swapped", kPhone, kAgent, kNa, kNp, "229 705"},
      {"nonces swapped", kAgent, kPhone, kNp, kNa, "736 180"},
      // A small number keeps its leading zeros in both groups.
      {"leading zeros", kAgent, kPhone, kNa, be16(525), "000 057"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkNumber(c.agent, c.phone, c.na, c.np), c.want) << c.name;
}

TEST(PairProofs, FixedVectors) {
  const std::string secret = seq(0xa0, 16);
  const std::string pub = b64Encode(kPhone);
  const std::string commit = b64Encode(sha256Raw(kNp));
  ASSERT_EQ(
      pub,
      "BGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo+QkZKTlJWWl5iZmpucnZ6foKGio6Q=");
  ASSERT_EQ(commit, "/C4scwcr+ivaA/+TB0ct69PMgQUCioqeI141uo0uN/Q=");
  // The name as sent, here with a curly apostrophe (UTF-8).
  EXPECT_EQ(pairProof(secret, pub, "Ana\u2019s phone", commit),
            "/AdMp21azLt89R5o2gQqGOr98DmXXClTAVRphC9DL4g=");
  EXPECT_EQ(pairwaitProof(secret, b64Encode(kAgent), b64Encode(kNa)),
            "nEKpwss64KiR5kFRse5fMIjCLuiaz8GXf4bBKHLUFcs=");
}

TEST(PairProofs, MatchingIsExactAndRefusesMalformedText) {
  const std::string want = "nEKpwss64KiR5kFRse5fMIjCLuiaz8GXf4bBKHLUFcs=";
  struct Case {
    std::string got;
    bool ok;
  };
  const std::vector<Case> cases = {
      {want, true},
      {"nEKpwss64KiR5kFRse5fMIjCLuiaz8GXf4bBKHLUFcc=", false},  // last byte differs
      {"nEKpwss64KiR5kFRse5fMIjCLuiaz8GXf4bBKHLU", false},      // cut short
      {want + "AAAA", false},                                   // longer
      {"nEKpwss64KiR5kFRse5fMIjCLuiaz8GXf4bBKHLUFcs", false},   // no padding
      {"nEKpwss64KiR5kFRse5fMIjCLuiaz8GXf4bBKHLUFcs=\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proofMatches(c.got, want), c.ok) << c.got;
  EXPECT_FALSE(proofMatches("", ""));  // nothing proves nothing
}

TEST(PairCommitment, OnlyTheCommittedNonceOpensIt) {
  const std::string commit = sha256Raw(kNp);
  EXPECT_TRUE(opensCommitment(kNp, commit));
  std::string other = kNp;
  other[0] = static_cast<char>(other[0] ^ 0x80);
  EXPECT_FALSE(opensCommitment(other, commit));
  EXPECT_FALSE(opensCommitment(kNp.substr(0, 15), sha256Raw(kNp.substr(0, 15))));  // too short
  EXPECT_FALSE(opensCommitment(kNp, commit.substr(0, 31)));
}

TEST(PairRandom, FreshBytesOfTheLengthAsked) {
  const std::string a = pairRandom(16), b = pairRandom(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

}  // namespace
