// The cryptography of one pairing attempt: the phone's commitment, the proofs of whoever
// holds the QR code's secret, and the check number both screens show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovi {

inline constexpr size_t kPairNonceBytes = 16;   // Na and Np
inline constexpr size_t kPairSecretBytes = 16;  // the QR code's secret
inline constexpr size_t kPairCommitBytes = 32;  // SHA-256 of Np

// n bytes from the secure random source.
std::string pairRandom(size_t n);
std::string sha256Raw(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view text);

// What the phone's "pair" carries as "proof", in standard base64: HMAC-SHA256 under the
// secret over "pair|" + pub + "|" + name + "|" + commit, the members as sent.
std::string pairProof(std::string_view secret, std::string_view pub, std::string_view name,
                      std::string_view commit);
// What the agent's "pairwait" carries as "proof": over "pairwait|" + agentPub + "|" + nonce.
std::string pairwaitProof(std::string_view secret, std::string_view agentPub,
                          std::string_view nonce);
// Whether a received proof (standard base64) is the expected one; compared in constant time.
bool proofMatches(std::string_view received, std::string_view expected);
// Whether np (raw bytes) is the nonce that commitRaw (32 raw bytes) committed to; constant time.
bool opensCommitment(std::string_view np, std::string_view commitRaw);

// The check number: the first 4 bytes of SHA-256("tovi-pair-check" || agentPub || phonePub ||
// Na || Np) (keys as their 65 raw bytes) as a big-endian integer modulo 1,000,000, written as
// six digits in two groups of three ("012 345").
std::string checkNumber(std::string_view agentPubRaw, std::string_view phonePubRaw,
                        std::string_view na, std::string_view np);

}  // namespace tovi
