#pragma once
// manifest: signed frame manifests and the verifier that holds received frames against
// them.
//
// Every member of an epoch holds the same frame keys, so one member could forge
// another's media. Each sender therefore signs, with its own device key, the hashes of
// the frames it really sent (and commitments to the slot keys it used); receivers match
// every opened frame against its sender's manifests.
//
// Signed manifest (integers big-endian, unsigned):
//
//   "QVMF" | version 1 | n u8 | sid (n bytes, UTF-8) | group tag (16) | epoch u64 |
//   leaf u32 | seq u64 | e u8 | e x entry | k u8 | k x commitment | signature (64)
//   entry:      kid u32 | first ctr u64 | m u16 | m x 16-byte frame hash
//   commitment: kid u32 | slot u32 | 16-byte key commitment
//
// The Ed25519 signature covers "quorvel-e2e-manifest-v1" followed by everything before
// it. A signed manifest is 69 to 2048 bytes, so it fits one MLS application message.
//
// Builder (one per epoch of the room) collects the hashes of sealed frames and cuts
// them into manifests. Verifier (one per room) gives each received stream a verdict.
// No threads or locks of their own: the room uses them under the end-to-end link's
// lock. Times are monotonic microseconds passed in by the caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "qv_e2e/error.hpp"
#include "qv_e2e/group.hpp"
#include "qv_e2e/sframe.hpp"

namespace qv_e2e::manifest {

using qv_base::Bytes;
using qv_base::ByteView;
using Hash16 = std::array<uint8_t, 16>;

inline constexpr size_t kMinSignedBytes = 69;
inline constexpr size_t kMaxSignedBytes = 2048;
inline constexpr size_t kMaxEntries = 32;          // per manifest this application makes
inline constexpr size_t kHashesPerChunk = 64;      // per entry this application makes
inline constexpr size_t kMaxHashesPerEntry = 128;  // per entry a receiver accepts

// Hashes of consecutive counters first_ctr, first_ctr + 1, ... of one KID.
struct Entry {
  uint32_t kid = 0;
  uint64_t first_ctr = 0;
  std::vector<Hash16> hashes;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// A commitment to the slot key of (kid, slot).
struct KeyCommit {
  uint32_t kid = 0;
  uint32_t slot = 0;
  Hash16 commitment{};

  friend bool operator==(const KeyCommit&, const KeyCommit&) = default;
};

struct Manifest {
  std::string sid;  // at most 255 bytes (session ids are 22); longer is cut
  Hash16 group_tag{};
  uint64_t epoch = 0;
  uint32_t leaf = 0;
  uint64_t seq = 0;
  std::vector<Entry> entries;          // at most 255; each at most 65535 hashes
  std::vector<KeyCommit> commitments;  // at most 255

  // The bytes the signature covers, without the signing context.
  Bytes body() const;
  // body followed by its Ed25519 signature.
  Bytes sign(const group::DeviceKey& key) const;
  // Checks, in this order: size (Malformed "manifest size"), signature (BadSignature
  // "manifest signature"), Malformed "manifest magic", "manifest short", "sid",
  // "manifest entry", "manifest trailing", and that every entry and commitment names
  // the manifest's leaf (and entries its epoch byte): Rejected "manifest names another
  // sender".
  [[nodiscard]] static std::expected<Manifest, E2eError> verify(ByteView signed_bytes,
                                                                std::span<const uint8_t, 32> public_key);

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Collects what one epoch of the room sends and cuts it into signed manifests of at
// most 2048 bytes, 32 entries and 64 hashes an entry, with sequence numbers 0, 1, 2...
class Builder {
 public:
  Builder(std::string sid, Hash16 group_tag);

  // Records the hash of a sealed frame. A counter that does not follow the KID's run
  // restarts the run there: a manifest lists consecutive counters only.
  void push(uint32_t kid, uint64_t ctr, const Hash16& hash);
  // Queues a slot-key commitment for the next flush.
  void add_commitment(const KeyCommit& commit);
  // Signs everything pending as manifests, in order; nothing pending gives none.
  std::vector<Bytes> flush(uint64_t epoch, uint32_t leaf, const group::DeviceKey& key);

  uint64_t next_seq() const { return next_seq_; }

 private:
  struct Run {
    uint64_t first_ctr = 0;
    std::vector<Hash16> hashes;  // kept between flushes so pushes stop allocating
  };
  std::string sid_;
  Hash16 group_tag_;
  uint64_t next_seq_ = 0;
  std::vector<KeyCommit> commitments_;
  std::map<uint32_t, Run> runs_;  // ascending KID
};

// Verdict of a stream. Only Ok is played.
enum class Verdict : uint8_t { Ok = 0, Unverified = 1, Forged = 2 };

struct Event {
  static constexpr uint32_t kUnsignedFrame = 0;  // a frame did not match or was never signed
  static constexpr uint32_t kTwoHashes = 1;      // the sender signed two hashes for one counter
  uint32_t kind = 0;
  uint32_t leaf = 0;
  uint32_t kid = 0;

  friend bool operator==(const Event&, const Event&) = default;
};

// The verifier's record of one received KID. Both lists are sorted by counter.
struct VStream {
  struct Signed {
    uint64_t ctr;
    Hash16 hash;
  };
  struct Pending {
    uint64_t ctr;
    Hash16 hash;
    int64_t arrived_us;
    bool matched;  // listed by the manifest being applied; removed after it
  };
  uint32_t kid = 0;
  std::optional<int64_t> first_seen_us;
  std::optional<int64_t> last_frame_us;
  std::optional<int64_t> last_manifest_us;
  std::optional<int64_t> forged_until_us;
  bool forged = false;                // for good: two hashes signed for one counter
  std::vector<Signed> signed_hashes;  // at most kMaxSigned, the smallest counters leave first
  std::vector<Pending> pending;       // frames not yet listed, at most kMaxPending

  // The latest instant anything was heard of the stream.
  int64_t last_active_us() const;
};

// Holds each received stream's frames against its sender's manifests.
//
// A stream is "ok" while a manifest listed it within the last 3 s (or, never listed,
// its first frame is at most 3 s old), "unverified" otherwise or while its sender's
// manifests showed two sequence gaps within 10 s, and "forged" for 5 s after a frame
// that did not match what was signed (and for good once the sender signed two hashes
// for one counter).
//
// At most kMaxStreams streams are tracked; a new KID beyond that evicts the stream
// heard from least recently. Streams belong to the epochs of the key ring: the room
// calls retain_epochs after the ring installs or expires an epoch, and reset when it
// leaves a group (key ids recur in the next group).
class Verifier {
 public:
  static constexpr size_t kMaxStreams = 512;
  static constexpr size_t kMaxSigned = 1024;
  static constexpr size_t kMaxPending = 1024;
  static constexpr size_t kMaxSeqRecords = 256;
  static constexpr int64_t kFreshUs = 3'000'000;        // a manifest must list a stream this often
  static constexpr int64_t kForgedHoldUs = 5'000'000;   // forged verdict after a mismatch
  static constexpr int64_t kGapWindowUs = 10'000'000;   // sequence gaps counted this long
  static constexpr int64_t kUnlistedUs = 1'500'000;     // a frame this old should be listed...
  static constexpr int64_t kListSlackUs = 500'000;      // ...by a manifest this much younger
  static constexpr int64_t kPendingMaxUs = 10'000'000;  // pending frames dropped at this age

  struct FrameVerdict {
    Verdict verdict = Verdict::Ok;
    std::optional<Event> event;
  };

  Verifier() = default;

  // A manifest whose signature, sender, sid and group tag the room has checked.
  std::vector<Event> on_manifest(const Manifest& m, int64_t now_us);
  // Every opened frame (the hash is sframe::frame_hash). Allocates nothing once the
  // stream's lists have grown.
  FrameVerdict on_frame(uint32_t kid, uint64_t ctr, const Hash16& hash, int64_t now_us);
  // Periodic: frames that a later manifest should have listed are forged; old pending
  // frames are dropped.
  std::vector<Event> tick(int64_t now_us);

  // Ok for a KID that is not tracked.
  Verdict verdict(uint32_t kid, int64_t now_us) const;
  // The highest signed counter of the KID, if any.
  std::optional<uint64_t> signed_top(uint32_t kid) const;
  // (KID, verdict) of every stream heard within 3 s whose verdict is not Ok.
  std::vector<std::pair<uint32_t, Verdict>> flagged_streams(int64_t now_us) const;

  // Drops the streams whose KID's epoch byte is not the low byte of one of the epochs.
  void retain_epochs(std::span<const uint64_t> epochs);
  // Forgets everything: streams, sequence records and gap records.
  void reset();

  size_t stream_count() const { return streams_.size(); }

 private:
  bool leaf_gapped(uint32_t leaf, int64_t now_us) const;
  Verdict stream_verdict(const VStream& s, bool gapped, int64_t now_us) const;
  VStream& stream_for(uint32_t kid);

  std::unordered_map<uint32_t, VStream> streams_;
  std::map<std::pair<uint32_t, uint64_t>, uint64_t> seq_records_;  // (leaf, epoch) -> seq
  std::map<uint32_t, std::vector<int64_t>> gaps_;                  // leaf -> gap instants
  std::vector<VStream::Signed> fresh_;                             // scratch: hashes new to the stream, per entry
  std::vector<VStream::Signed> merged_;                            // scratch: merge of old and new signed hashes
};

}  // namespace qv_e2e::manifest
