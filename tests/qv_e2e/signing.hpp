/*
 * Builds signed test objects in layers: a JSON builder gives the fields, sign_json dumps them to
 * text, sign_payload base64-encodes that text, and sign_p signs the result and joins payload and
 * signature with a dot. The keys come from fixed seeds, so keys, fingerprints and signatures are
 * the same on each run. Signing and site_keys() both default to kSiteSeed, so an object signed
 * with kOtherSeed does not verify against the default key set.
 */
#pragma once
// Test signer: a stand-in site key and builders of signed objects and their payloads.

#include <openssl/sha.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "qv_e2e/b64.hpp"
#include "qv_e2e/ed25519.hpp"
#include "qv_e2e/signed.hpp"

namespace qv_e2e::testing {

using Seed = std::array<uint8_t, 32>;

// Bytes count up from first, so the seeds below hold 1 to 32, 101 to 132 and 201 to 232 and share
// no byte. A first above 224 would wrap past 255.
inline Seed seed_of(uint8_t first) {
  Seed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(first + i);
  return s;
}

inline const Seed kSiteSeed = seed_of(1);
inline const Seed kOtherSeed = seed_of(101);
inline const Seed kDeviceSeed = seed_of(201);

inline signed_::SiteKeys site_keys(const Seed& seed = kSiteSeed) {
  const std::array<std::array<uint8_t, 32>, 1> keys{ed25519::public_from_seed(seed)};
  return signed_::SiteKeys::from_keys(keys);
}

// P "." S with S over label + P.
inline std::string sign_p(std::string_view label, std::string_view p, const Seed& seed = kSiteSeed) {
  // The label is signed but not part of the returned text, so a verifier must supply the same
  // label itself.
  qv_base::Bytes data;
  qv_base::put_bytes(data, label);
  qv_base::put_bytes(data, p);
  const auto sig = ed25519::sign(seed, ed25519::public_from_seed(seed), data);
  return std::string(p) + "." + b64::enc(sig);
}

inline std::string sign_payload(std::string_view label, std::string_view payload, const Seed& seed = kSiteSeed) {
  return sign_p(label, b64::enc(qv_base::as_bytes(payload)), seed);
}

inline std::string fingerprint(const std::array<uint8_t, 32>& public_key) {
  std::array<uint8_t, 32> digest;
  SHA256(public_key.data(), public_key.size(), digest.data());
  return b64::enc(digest);
}

inline const std::array<uint8_t, 16> kDid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A valid ticket payload for the test device key.
inline nlohmann::ordered_json ticket_json() {
  // ordered_json keeps the fields in the order written here, so the dumped and signed text is
  // stable.
  return {{"v", 2},
          {"sid", "s-1"},
          {"uid", 42},
          {"role", "musician"},
          {"dev", fingerprint(ed25519::public_from_seed(kDeviceSeed))},
          {"did", b64::enc(kDid)},
          {"kl", 1},
          {"head", 2},
          {"inst", "inst-1"},
          {"e2e", "required"},
          {"door", false},
          {"lock", nlohmann::ordered_json::array()},
          {"iat", 1000},
          {"exp", 4600}};
}

inline nlohmann::ordered_json statement_json() {
  // The braces around 42 and 43 make a JSON array, as their elements are not pairs that start with
  // a string.
  return {{"v", 1},
          {"sid", "s-1"},
          {"ts", 2000},
          {"members", {42, 43}},
          {"removed", nlohmann::ordered_json::array()},
          {"revoked", nlohmann::ordered_json::array()},
          {"ended", false},
          {"e2e", "required"}};
}

inline nlohmann::ordered_json revoke_json() {
  return {{"v", 1},    {"type", "revoke"},
          {"uid", 42}, {"dev", fingerprint(ed25519::public_from_seed(kDeviceSeed))},
          {"seq", 7},  {"at", 3000}};
}

inline std::string sign_json(std::string_view label, const nlohmann::ordered_json& j,
                             const Seed& seed = kSiteSeed) {
  return sign_payload(label, j.dump(), seed);
}

inline qv_base::ByteView bytes(std::string_view s) { return qv_base::as_bytes(s); }

}  // namespace qv_e2e::testing
