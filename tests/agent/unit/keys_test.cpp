// Keys, signatures and random identifiers.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "config.h"
#include "keys.h"

using namespace tovi;

namespace {

// Checks the key, signature, hash and base64 helpers with fixed inputs and round trips: a
// generated key is turned into public text, parsed back, and used to verify what the private half
// signed. Damaged signatures must come back as false and damaged keys as a named error. One test
// writes a key, a message and a signature to a temporary directory and lets the openssl program
// judge them, through a helper that runs a command and collects its output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Without padding, n bytes need 4n/3 characters rounded up: 16 bytes give 22 and 32 bytes give 43,
// where the padded form would have 24 and 44.
TEST(RandB64, LengthsAndAlphabet) {
  EXPECT_EQ(randB64(0), "");
  for (auto [n, len] :
       std::vector<std::pair<size_t, size_t>>{{12, 16}, {16, 22}, {18, 24}, {32, 43}}) {
    const std::string s = randB64(n);
    EXPECT_EQ(s.size(), len);
    EXPECT_EQ(s.find_first_of("+/="), std::string::npos) << s;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(randB64(12));
  EXPECT_EQ(seen.size(), 100u);
}

// Padding is required and nothing may follow it: YQ and YQ=a fail although YQ== decodes to a. The
// URL alphabet and a trailing newline fail too, while empty text succeeds with an empty result.
TEST(Base64, StrictStandardDecoding) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {{"", true, ""},        {"YQ==", true, "a"}, {"YWI=", true, "ab"},
               {"YWJj", true, "abc"}, {"YQ", false, ""},   {"Y===", false, ""},
               {"YQ=a", false, ""},   {"YW-j", false, ""}, {"YW_j", false, ""},
               {"YWJj\n", false, ""}, {"=YWJ", false, ""}};
  for (const auto& c : cases) {
    auto r = b64Decode(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok && r) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(Sha256, LowerHex) {
  EXPECT_EQ(sha256Hex("123456"),
            "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92");
}

TEST(Signatures, SignVerifyRoundTrip) {
  Key k = generateKey();
  ASSERT_FALSE(k.empty());
  const std::string pub = pubB64(k);
  ASSERT_EQ(pub.size(), 88u);
  auto parsed = parsePub(pub);
  ASSERT_EQ(parsed.error, "");
  const std::string a = signRaw(k, "nonce|sha-256 AB:CD");
  const std::string b = signRaw(k, "nonce|sha-256 AB:CD");
  EXPECT_EQ(a.size(), 88u);
  // Signing the same text twice gives two different signatures, so a signature can be verified but
  // not compared with a stored one.
  EXPECT_NE(a, b);
  EXPECT_TRUE(verifyRaw(parsed.key, "nonce|sha-256 AB:CD", a));
  EXPECT_TRUE(verifyRaw(parsed.key, "nonce|sha-256 AB:CD", b));
  EXPECT_FALSE(verifyRaw(parsed.key, "nonce|sha-256 AB:CE", a));
  EXPECT_FALSE(verifyRaw(parsePub(pubB64(generateKey())).key, "nonce|sha-256 AB:CD", a));
}

TEST(Signatures, MalformedSignaturesAreFalse) {
  Key k = generateKey();
  Key pub = parsePub(pubB64(k)).key;
  const std::string text = "text";
  const std::string good = signRaw(k, text);
  const std::string raw = *b64Decode(good);
  // Exchanges the two 32-byte halves: the length is still 64, so this one has to fail on its
  // values.
  const std::string swapped = raw.substr(32) + raw.substr(0, 32);
  const std::string zeros(64, '\0');
  for (const std::string& sig :
       {b64Encode(raw.substr(0, 63)), b64Encode(raw + "x"), b64Encode(swapped), b64Encode(zeros),
        std::string("not base64!"), std::string("")}) {
    EXPECT_FALSE(verifyRaw(pub, text, sig)) << sig;
  }
  EXPECT_FALSE(verifyRaw(Key(), text, good));
  // Shows that the key, text and signature were good all along, so the refusals above come from
  // the changes.
  EXPECT_TRUE(verifyRaw(pub, text, good));
}

TEST(Signatures, ShortRIsPaddedWithZeros) {
  // Sign until r has a leading zero byte (about 1 in 256 signatures).
  Key k = generateKey();
  Key pub = parsePub(pubB64(k)).key;
  // At 1 in 256 per signature, 5000 tries all miss with probability (255/256)^5000, about 3 in a
  // billion.
  for (int i = 0; i < 5000; ++i) {
    const std::string text = "t" + std::to_string(i);
    const std::string sig = signRaw(k, text);
    const std::string raw = *b64Decode(sig);
    ASSERT_EQ(raw.size(), 64u);
    if (raw[0] == '\0') {
      EXPECT_TRUE(verifyRaw(pub, text, sig));
      return;
    }
  }
  FAIL() << "no signature with a short r in 5000 tries";
}

TEST(Signatures, AcceptedByTheOpensslCommandLine) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tovi-ossl-" + randB64(6));
  fs::create_directories(dir);
  Key k = generateKey();
  const std::string text = "nonce123|sha-256 01:02:03";
  const std::string raw = *b64Decode(signRaw(k, text));
  // r||s to DER for the command line.
  const auto* u = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* es = ECDSA_SIG_new();
  // set0 hands both numbers over to es, so freeing es frees them as well.
  ECDSA_SIG_set0(es, BN_bin2bn(u, 32, nullptr), BN_bin2bn(u + 32, 32, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is why OPENSSL_free follows.
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // openssl reads them.
  std::ofstream(dir / "sig.der", std::ios::binary).write(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  std::ofstream(dir / "msg.txt", std::ios::binary) << text;
  std::ofstream(dir / "key.b64") << privateKeyB64(k) << "\n";
  const std::string d = dir.string();
  run("openssl base64 -d -A -in " + d + "/key.b64 -out " + d + "/key.der");
  run("openssl pkey -inform DER -in " + d + "/key.der -pubout -out " + d + "/pub.pem");
  const std::string out = run("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " + d +
                              "/sig.der " + d + "/msg.txt 2>&1");
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  fs::remove_all(dir);
}

TEST(ParsePub, Errors) {
  Key k = generateKey();
  const std::string raw = *b64Decode(pubB64(k));
  std::string compressed = raw.substr(0, 33);
  // The prefix carries the parity of Y, taken from the last byte: 0x02 for even, 0x03 for odd. The
  // 33-byte form is well made, yet it is refused as a bad key.
  compressed[0] = static_cast<char>(0x02 | (raw[64] & 1));
  std::string offCurve = raw;
  offCurve[64] = static_cast<char>(offCurve[64] ^ 1);
  std::string hybrid = raw;
  hybrid[0] = static_cast<char>(0x06 | (raw[64] & 1));
  // X equal to the field prime: not a valid coordinate.
  std::string bigX = raw;
  const unsigned char p256[32] = {0xff, 0xff, 0xff, 0xff, 0,    0,    0,    1,    0,    0,   0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   0,
                                  0,    0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Overwrites X behind the prefix byte and keeps the length at 65, so the expected error is bad
  // point and not bad key.
  bigX.replace(1, 32, reinterpret_cast<const char*>(p256), 32);
  struct Case {
    std::string in;
    const char* err;
  } cases[] = {
      {b64Encode(compressed), "bad key"},
      {"not base64", "bad key"},
      {"", "bad key"},
      {b64Encode(raw + "x"), "bad key"},
      {b64Encode(offCurve), "bad point"},
      {b64Encode(hybrid), "bad point"},
      {b64Encode(bigX), "bad point"},
      {b64Encode(raw), ""},
  };
  EXPECT_EQ(b64Encode(compressed).size(), 44u);
  for (const auto& c : cases) EXPECT_EQ(parsePub(c.in).error, c.err) << c.in;
}

}  // namespace
