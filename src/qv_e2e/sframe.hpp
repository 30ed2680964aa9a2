#pragma once
// sframe: protection of single media frames in an encrypted room (SFrame, RFC 9605,
// cipher suite 0x0004 AES_128_GCM_SHA256_128), with replay protection.
//
// Frame on the wire:
//
//   +-+-----+-+-----+---------------+---------------+------------------+---------+
//   |X|  K  |Y|  C  | KID (K+1 B)?  | CTR (C+1 B)?  | AES-GCM ciphertext | tag 16 |
//   +-+-----+-+-----+---------------+---------------+------------------+---------+
//   X = 0: the KID is K (0-7); X = 1: K+1 big-endian KID bytes follow, minimal length.
//   Y likewise for the counter. A value below 8 always takes the short form.
//
// The AEAD's associated data is the header followed by the caller's metadata; the nonce
// is the key's salt with its last 4 bytes XORed with BE32(CTR) (counters stay below
// 2^32, so this is the standard nonce).
//
// Encryptor seals one outgoing stream (one KID). KeyRing keeps the secrets of the
// current and the previous epoch and one receive state per sender stream, and opens.
// Neither has threads or locks of its own: the room uses them under the end-to-end
// link's lock. After warm-up, seal and open allocate nothing: cipher contexts are kept
// per slot key and re-keyed in place, output goes to buffers the caller reuses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "qv_e2e/error.hpp"
#include "qv_e2e/schedule.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX, kept out of this header

namespace qv_e2e::sframe {

using qv_base::Bytes;
using qv_base::ByteView;
using FrameHash = std::array<uint8_t, 16>;

inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kMaxHeaderBytes = 1 + 8 + 8;
inline constexpr uint64_t kCtrLimit = uint64_t(1) << 32;  // a KID never uses 2^32
inline constexpr size_t kMaxStreams = 4096;               // receive streams per ring
inline constexpr uint64_t kReplayBehind = 127;            // oldest counter still accepted
inline constexpr int64_t kEpochGraceUs = 5'000'000;       // old epoch kept after a new one

// Classes 1, 2, 3, 4, 5, 7 and 8.
bool class_accepted(uint8_t cls);
// Counters per slot key: 2^8 for classes 3 and 4, else 2^9.
unsigned slot_shift(uint8_t cls);

// Appends the header of (KID, CTR) in its minimal form.
void encode_header(uint64_t kid, uint64_t ctr, Bytes& out);

// A parsed header; len is its size in bytes.
struct Header {
  uint64_t kid = 0;
  uint64_t ctr = 0;
  size_t len = 0;
};
// Reads the header at the start of a frame. Failures (Malformed): "sframe empty",
// "sframe header short", "sframe header not minimal".
[[nodiscard]] std::expected<Header, E2eError> parse_header(ByteView frame);

// First 16 bytes of SHA-256(BE32 kid | BE64 ctr | sealed), where sealed is what follows
// the header (ciphertext and tag). Manifests name frames by it.
FrameHash frame_hash(uint32_t kid, uint64_t ctr, ByteView sealed);

struct CipherCtxFree {
  void operator()(evp_cipher_ctx_st* ctx) const;
};

// An AES-128-GCM key with its salt, for one slot of one KID. Empty until keyed; keying
// again reuses the cipher context. Not copyable (it owns the context); movable.
class SlotCipher {
 public:
  SlotCipher() = default;
  SlotCipher(SlotCipher&& other) noexcept;
  SlotCipher& operator=(SlotCipher&& other) noexcept;

  // Keys the cipher with a given key and salt (what the derivation below produces).
  // Fails with Malformed "key" when the cipher cannot be set up.
  [[nodiscard]] std::expected<void, E2eError> set_key(const schedule::Key16& key, const schedule::Salt12& salt,
                                                      uint32_t slot);
  // Keys it for a slot of a KID: slot key from the sender base, then key and salt.
  [[nodiscard]] std::expected<void, E2eError> rekey(const schedule::Secret32& sender_base, uint32_t kid,
                                                    uint32_t slot);

  // Empties the cipher and keeps its context for the next key.
  void clear();
  bool filled() const { return filled_; }
  uint32_t slot() const { return slot_; }

  // Appends a whole frame (header, ciphertext, tag) for (kid, ctr) to out and returns
  // its frame hash. The cipher must be filled. Fails with Malformed "seal".
  [[nodiscard]] std::expected<FrameHash, E2eError> seal(uint64_t kid, uint64_t ctr, ByteView metadata,
                                                        ByteView payload, Bytes& out);
  // Decrypts sealed (ciphertext and tag, at least 16 bytes) into plain, replacing its
  // contents. False when the tag does not verify; plain is then wiped and emptied.
  [[nodiscard]] bool open(ByteView header, uint64_t ctr, ByteView metadata, ByteView sealed, Bytes& plain);

 private:
  std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree> ctx_;
  schedule::Salt12 salt_;
  uint32_t slot_ = 0;
  bool filled_ = false;
};

// What a seal reports: the frame's hash, the counter it used and the KID.
struct Sealed {
  FrameHash hash{};
  uint64_t ctr = 0;
  uint32_t kid = 0;
};

// The sender of one stream (one KID) in one epoch. Counters run from 0 and never
// wrap: after 2^32 frames the encryptor refuses until the room replaces it.
class Encryptor {
 public:
  // Fails with Malformed "kid class" when the KID's class is not accepted.
  [[nodiscard]] static std::expected<Encryptor, E2eError> from_epoch(const schedule::EpochKeys& keys,
                                                                     uint32_t kid);

  // Appends the frame of payload to out (out's earlier contents stay). Failures:
  // Rejected "ctr exhausted" (nothing appended), Malformed "key" or "seal".
  [[nodiscard]] std::expected<Sealed, E2eError> seal(ByteView metadata, ByteView payload, Bytes& out);

  uint32_t kid() const { return kid_; }
  uint64_t next_ctr() const { return next_ctr_; }
#ifdef QV_TEST_SEAMS
  void set_next_ctr_for_test(uint64_t ctr) { next_ctr_ = ctr; }
#endif

 private:
  Encryptor() = default;
  uint32_t kid_ = 0;
  schedule::Secret32 sender_base_;
  unsigned slot_shift_ = 9;
  uint64_t next_ctr_ = 0;
  SlotCipher cipher_;
};

// One epoch kept by a key ring. Class secrets are derived on first use and cached, one
// entry per class byte (a KID carries 4 bits of it, KeyRing::class_secrets takes any).
struct EpochSlot {
  schedule::EpochKeys keys;
  std::array<std::optional<schedule::Secret32>, 256> class_cache;
  std::optional<int64_t> expiry_us;  // none while this is the current epoch

  const schedule::Secret32& class_secret(uint8_t cls);
};

// 128 counters back from the highest accepted one; bit i stands for highest - i.
struct ReplayWindow {
  bool initialised = false;
  uint64_t highest = 0;
  unsigned __int128 bits = 0;

  // True when ctr must be refused: seen, more than 127 behind, or (strictly increasing
  // streams) not above the highest.
  bool refuses(uint64_t ctr, bool strictly_increasing) const;
  void mark(uint64_t ctr);
};

// The receive state of one KID: its window, its sender base and two slot ciphers, so
// frames around a slot boundary do not force a derivation each.
struct RxStream {
  ReplayWindow window;
  SlotCipher a;
  SlotCipher b;
  schedule::Secret32 sender_base;
  unsigned slot_shift = 9;
  uint8_t cls = 0;
};

// A frame that opened. plaintext views the buffer passed to open.
struct Opened {
  ByteView plaintext;
  uint64_t epoch = 0;  // full number of the epoch that keyed it
  uint64_t ctr = 0;
  FrameHash hash{};
  uint32_t kid = 0;
};

// The slot key of a frame, as key commitments bind and evidence discloses it.
struct SlotKey {
  uint32_t slot = 0;
  schedule::Key16 key;
};

// The receive side: at most two epochs and at most kMaxStreams receive streams.
class KeyRing {
 public:
  KeyRing() = default;

  // Installs a new current epoch (taken over). The epoch that was current expires
  // kEpochGraceUs later; only two are kept. An epoch whose low byte equals the new
  // one's is replaced (its KIDs would be ambiguous); its streams go unless it held the
  // same epoch and secret.
  void set_epoch(schedule::EpochKeys keys, int64_t now_us);
  // Drops expired epochs, all but the newest two, and the streams of dropped epochs.
  void expire(int64_t now_us);
  // Forgets every epoch and stream.
  void clear();

  // (epoch number, class secret) of each kept epoch: the current one first, then by
  // descending epoch number.
  std::vector<std::pair<uint64_t, schedule::Secret32>> class_secrets(uint8_t cls);
  // The epoch numbers kept, oldest first.
  std::vector<uint64_t> epochs() const;

  // Opens one frame; the plaintext replaces plain's contents. A receive stream is
  // created only for a frame that authenticates, so forged frames cannot use up the
  // table. No failure changes a replay window. Failures: Malformed "sframe empty",
  // "sframe header short", "sframe header not minimal", "kid range", "kid class",
  // "ctr range", "sframe short", "key"; NoGroup (no kept epoch has the KID's epoch
  // byte); Rejected "too many streams"; Replayed; BadSignature "sframe tag".
  [[nodiscard]] std::expected<Opened, E2eError> open(ByteView frame, ByteView metadata, Bytes& plain);

  // After a verifier event: refuses every counter up to signed_top from now on; with no
  // signed counter the window restarts empty. Unknown KIDs are ignored.
  void cap_stream(uint32_t kid, std::optional<uint64_t> signed_top);

  size_t stream_count() const { return streams_.size(); }
  bool has_stream(uint32_t kid) const { return streams_.contains(kid); }

 private:
  EpochSlot* slot_for(uint8_t epoch_byte);
  void drop_streams_of(uint8_t epoch_byte);

  std::vector<EpochSlot> slots_;  // installation order, oldest first
  std::unordered_map<uint32_t, RxStream> streams_;
  RxStream scratch_;  // a candidate stream until its first frame authenticates
};

// The slot key of (KID, CTR) in an epoch; nothing when the class is not accepted.
std::optional<SlotKey> evidence_slot_key(const schedule::EpochKeys& keys, uint32_t kid, uint64_t ctr);

}  // namespace qv_e2e::sframe
