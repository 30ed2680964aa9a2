#pragma once
// mls key_schedule: the secrets of one epoch (RFC 9420, 8) and the secret tree that
// turns the epoch's encryption secret into per-sender handshake and application key
// ratchets (RFC 9420, 9). Values are owned by one group state and copied with it; no
// threads or I/O.

#include <cstdint>
#include <map>
#include <string_view>

#include "support/mls/codec.hpp"

namespace mls {

struct EpochSecrets {
  Bytes joiner, welcome, epoch;
  Bytes sender_data, encryption, exporter, external, confirmation_key, membership_key, resumption_psk,
      epoch_authenticator, init;
  void wipe();
};

// From the previous epoch's init secret (or the external init secret), the commit
// secret, the PSK secret (all zero when there are no PSKs) and the new group context.
EpochSecrets derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                  ByteView group_context);

// MLS-Exporter(label, context, length). The label is taken as bytes.
Bytes mls_exporter(ByteView exporter_secret, ByteView label, ByteView context, size_t len);

struct KeyAndNonce {
  uint32_t generation = 0;
  Bytes key, nonce;
};

enum class RatchetType { kHandshake, kApplication };

// The key and nonce protecting sender data, from the first bytes of the ciphertext.
KeyAndNonce sender_data_key(ByteView sender_data_secret, ByteView ciphertext);

// Per-leaf ratchets, derived lazily. Each key is handed out once and then forgotten;
// a receiver may skip ahead at most kMaxForward generations and keeps at most
// kMaxSkipped keys of skipped generations for late messages.
class SecretTree {
 public:
  static constexpr uint32_t kMaxForward = 1024;
  static constexpr size_t kMaxSkipped = 64;

  SecretTree() = default;
  SecretTree(ByteView encryption_secret, uint32_t n_leaves);
  ~SecretTree();
  SecretTree(const SecretTree&) = default;
  SecretTree& operator=(const SecretTree&) = default;
  SecretTree(SecretTree&&) = default;
  SecretTree& operator=(SecretTree&&) = default;

  // The next key of our own ratchet for sending.
  Result<KeyAndNonce> next(uint32_t leaf, RatchetType type);
  // The key of a received generation.
  Result<KeyAndNonce> get(uint32_t leaf, RatchetType type, uint32_t generation);

 private:
  struct Ratchet {
    uint32_t next_generation = 0;
    Bytes secret;
    std::map<uint32_t, KeyAndNonce> skipped;
  };
  Result<Ratchet*> ratchet(uint32_t leaf, RatchetType type);
  static KeyAndNonce advance(Ratchet& r);

  uint32_t n_leaves_ = 0;
  std::map<uint32_t, Bytes> nodes_;  // node index -> not yet consumed tree secret
  std::map<std::pair<uint32_t, int>, Ratchet> ratchets_;
};

}  // namespace mls
