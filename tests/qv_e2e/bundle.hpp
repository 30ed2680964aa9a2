#pragma once
// Checking an evidence bundle the way the service does: a frame is opened with the slot
// key listed for it (not with the room's own keys), and the senders' manifests must list
// its hash and commit to that key.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "qv_e2e/manifest.hpp"
#include "qv_e2e/schedule.hpp"
#include "qv_e2e/sframe.hpp"

namespace qv_e2e::testing {

// The plain text of `frame` (its metadata `meta` authenticated with it), sealed with the key
// and salt that key id `kid` derives from `slot_key`; none when it does not open.
inline std::optional<qv_base::Bytes> open_with_slot_key(const qv_base::Bytes& frame, const qv_base::Bytes& meta,
                                                        uint32_t kid, uint64_t ctr,
                                                        std::span<const uint8_t> slot_key) {
  const auto h = qv_e2e::sframe::parse_header(frame);
  if (!h || frame.size() < h->len + 16) return std::nullopt;
  const auto ks = qv_e2e::schedule::derive_key_salt(kid, slot_key);
  std::array<uint8_t, 12> nonce{};
  std::copy(ks.salt.bytes().begin(), ks.salt.bytes().end(), nonce.begin());
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= uint8_t(ctr >> (24 - 8 * i));
  qv_base::Bytes aad(frame.begin(), frame.begin() + h->len);
  aad.insert(aad.end(), meta.begin(), meta.end());
  const size_t ct_len = frame.size() - h->len - 16;
  qv_base::Bytes plain(ct_len + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, ks.key.bytes().data(), nonce.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) == 1 &&
                  EVP_DecryptUpdate(ctx, plain.data(), &len, frame.data() + h->len, int(ct_len)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                      const_cast<uint8_t*>(frame.data() + frame.size() - 16)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  plain.resize(ct_len);
  return plain;
}

struct Vouched {
  bool listed = false;     // a manifest lists the frame's hash
  bool committed = false;  // a manifest commits to its slot key
};

// What the manifests say for the sealed `frame` (key id `kid`, counter `ctr`) and the
// `slot_key` of `slot`.
inline Vouched vouched_for(const std::vector<qv_e2e::manifest::Manifest>& manifests, uint32_t kid, uint64_t ctr,
                           const qv_base::Bytes& frame, uint32_t slot, std::span<const uint8_t, 16> slot_key) {
  Vouched v;
  const auto h = qv_e2e::sframe::parse_header(frame);
  if (!h) return v;
  const auto hash = qv_e2e::sframe::frame_hash(kid, ctr, qv_base::ByteView(frame).subspan(h->len));
  const auto commitment = qv_e2e::schedule::key_commitment(slot_key);
  for (const auto& m : manifests) {
    for (const auto& en : m.entries)
      if (en.kid == kid && ctr >= en.first_ctr && ctr - en.first_ctr < en.hashes.size() &&
          en.hashes[ctr - en.first_ctr] == hash)
        v.listed = true;
    for (const auto& c : m.commitments)
      if (c.kid == kid && c.slot == slot && c.commitment == commitment) v.committed = true;
  }
  return v;
}

}  // namespace qv_e2e::testing
