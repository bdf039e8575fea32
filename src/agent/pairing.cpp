/*
 * Builds and checks the values of a pairing attempt with OpenSSL, in free functions that keep no
 * state. Both proofs are an HMAC over labelled text, encoded as base64; the differing labels keep
 * one kind from passing as the other. The commitment and the check number rest on plain SHA-256 of
 * raw bytes.
 */
#include "pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>

#include "keys.h"

namespace tovi {

namespace {
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
}  // namespace

std::string pairRandom(size_t n) {
  std::string out(n, '\0');
  // A failed draw is repeated, so the zero-filled buffer is not handed out as random; the call
  // lasts as long as the source fails.
  while (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
  }
  return out;
}

std::string sha256Raw(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmacSha256(std::string_view key, std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(text), text.size(), md,
            &len)) {
    return "";
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string pairProof(std::string_view secret, std::string_view pub, std::string_view name,
                      std::string_view commit) {
  std::string text = "pair|";
  text.append(pub).append("|").append(name).append("|").append(commit);
  return b64Encode(hmacSha256(secret, text));
}

std::string pairwaitProof(std::string_view secret, std::string_view agentPub,
                          std::string_view nonce) {
  std::string text = "pairwait|";
  text.append(agentPub).append("|").append(nonce);
  return b64Encode(hmacSha256(secret, text));
}

bool proofMatches(std::string_view received, std::string_view expected) {
  const auto got = b64Decode(received);
  const auto want = b64Decode(expected);
  // The sizes must agree first, since CRYPTO_memcmp reads the same count from both. An expected
  // proof that decodes to nothing, as after a failed HMAC, matches nothing.
  if (!got || !want || want->empty() || got->size() != want->size()) return false;
  return CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

bool opensCommitment(std::string_view np, std::string_view commitRaw) {
  if (np.size() != kPairNonceBytes || commitRaw.size() != kPairCommitBytes) return false;
  const std::string h = sha256Raw(np);
  return CRYPTO_memcmp(h.data(), commitRaw.data(), kPairCommitBytes) == 0;
}

std::string checkNumber(std::string_view agentPubRaw, std::string_view phonePubRaw,
                        std::string_view na, std::string_view np) {
  std::string text = "tovi-pair-check";
  // The parts are joined without separators, so their order and raw lengths must be the same on
  // both sides.
  text.append(agentPubRaw).append(phonePubRaw).append(na).append(np);
  const std::string h = sha256Raw(text);
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended. Bytes 00 0F 72 40
  // give 1012288, modulo 1000000 that is 12288, shown as "012 288".
  const uint32_t v = (uint32_t{static_cast<unsigned char>(h[0])} << 24) |
                     (uint32_t{static_cast<unsigned char>(h[1])} << 16) |
                     (uint32_t{static_cast<unsigned char>(h[2])} << 8) |
                     uint32_t{static_cast<unsigned char>(h[3])};
  const unsigned n = v % 1000000u;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03u %03u", n / 1000, n % 1000);
  return buf;
}

}  // namespace tovi
