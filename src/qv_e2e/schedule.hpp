#pragma once
// schedule: the key derivations of media-frame protection (SFrame, cipher suite 0x0004,
// AES_128_GCM_SHA256_128).
//
// The secret of one MLS epoch (32 exporter bytes) is expanded, one step at a time, into
//   class secret  = HKDF-Expand(epoch secret, "class" | class, 32)
//   sender base   = HKDF-Expand(class secret, "sender" | BE16 leaf | BE16 inst, 32)
//   slot key      = HKDF-Expand(sender base, "slot" | BE32 slot, 16)
//   key, salt     = the standard SFrame derivation with the slot key as base key
// so a class secret opens every sender of its class in one epoch and a slot key opens
// one key id over one run of counters and nothing else. The key commitment binds a slot
// key for signed frame manifests.
//
// Stateless; callable from any thread. Secrets live in Secret32/Key16 buffers that wipe
// themselves; intermediate keys are wiped before a derivation returns. A derivation
// failure can only be an allocation failure inside the crypto library: it aborts rather
// than hand out a key that is not secret.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv_e2e::schedule {

// Overwrites the bytes with zeros in a way the optimiser keeps.
void wipe(void* bytes, size_t len);

// N secret bytes, wiped when dropped or overwritten. Copies are full copies (each wipes
// itself), so a moved-from value still holds its bytes until it is dropped.
template <size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const uint8_t, N> bytes) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret& operator=(const Secret& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~Secret() { wipe(bytes_.data(), N); }

  std::span<const uint8_t, N> bytes() const { return bytes_; }
  std::span<uint8_t, N> writable() { return bytes_; }
  static constexpr size_t size() { return N; }

 private:
  std::array<uint8_t, N> bytes_{};
};

using Secret32 = Secret<32>;  // epoch secrets, class secrets, sender bases
using Key16 = Secret<16>;     // slot keys and AES-128 keys
using Salt12 = Secret<12>;    // the per-key nonce salt

// The stream class of a key id (4 bits). Only DAW audio and voice are sent by this
// application; the frame layer also accepts 3, 4, 5, 7 and 8.
enum class Class : uint8_t { Daw = 1, Voice = 2 };

// The 32-bit key id of a stream:
//   bits 24-31 epoch byte (low byte of the MLS epoch)   bits 16-23 sender's leaf
//   bits 12-15 class                                     bits  0-11 inst
struct Kid {
  uint32_t value = 0;

  static constexpr Kid make(uint8_t epoch_byte, uint8_t leaf, uint8_t cls, uint16_t inst) {
    return Kid{uint32_t(epoch_byte) << 24 | uint32_t(leaf) << 16 | uint32_t(cls & 0xF) << 12 |
               uint32_t(inst & 0xFFF)};
  }
  constexpr uint8_t epoch_byte() const { return uint8_t(value >> 24); }
  constexpr uint8_t leaf() const { return uint8_t(value >> 16); }
  constexpr uint8_t cls() const { return uint8_t((value >> 12) & 0xF); }
  constexpr uint16_t inst() const { return uint16_t(value & 0xFFF); }
};

// The secret of one MLS epoch and the epoch's number.
struct EpochKeys {
  Secret32 secret;
  uint64_t epoch = 0;

  // HKDF-Expand(secret, "class" | class byte, 32).
  Secret32 class_secret(uint8_t cls) const;
  Secret32 class_secret(Class cls) const { return class_secret(uint8_t(cls)); }
};

// HKDF-Expand(class secret, "sender" | BE16 leaf | BE16 inst, 32).
Secret32 sender_base(const Secret32& class_secret, uint16_t leaf, uint16_t inst);

// HKDF-Expand(sender base, "slot" | BE32 slot, 16).
Key16 slot_key(const Secret32& sender_base, uint32_t slot);

struct KeySalt {
  Key16 key;
  Salt12 salt;
};

// The standard SFrame key and salt of a key id for suite 0x0004:
//   secret = HKDF-Extract(empty salt, base key)
//   key    = HKDF-Expand(secret, "SFrame 1.0 Secret key " | BE64 kid | BE16 4, 16)
//   salt   = HKDF-Expand(secret, "SFrame 1.0 Secret salt " | BE64 kid | BE16 4, 12)
KeySalt derive_key_salt(uint64_t kid, std::span<const uint8_t> base_key);

// The first 16 bytes of HMAC-SHA256(slot key, "qv-kc").
std::array<uint8_t, 16> key_commitment(std::span<const uint8_t, 16> slot_key);

}  // namespace qv_e2e::schedule
