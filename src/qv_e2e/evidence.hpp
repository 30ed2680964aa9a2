#pragma once
// evidence: the short-lived record an abuse report in an encrypted room brings as proof.
//
// The service cannot see what members send, so a report carries the protected frames as
// they arrived, the senders' signed manifests that commit them to those frames, and per
// slot of frames the one key that opens that slot and nothing else. A door room keeps one
// Ring, fed from the paths that open frames and receive manifests and expired by the
// room's tick; a report takes a Bundle of it about the member the reporter names.
//
// Retention: frames 30 s (at most 6000), manifests 32 s (at most 240), slot keys 42 s;
// an age of exactly the limit is kept. Nothing is written to disk.
//
// Threads: none; owned by the room and used under the end-to-end link's lock.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "qv_e2e/schedule.hpp"

namespace qv_e2e::evidence {

using qv_base::ByteView;

inline constexpr size_t kMaxFrames = 6000;
inline constexpr size_t kMaxManifests = 240;
inline constexpr int64_t kFrameKeepUs = 30'000'000;
inline constexpr int64_t kManifestKeepUs = 32'000'000;
inline constexpr int64_t kSlotKeepUs = 42'000'000;

// One received frame; meta and f are base64url (no padding).
struct Held {
  std::string meta;  // the authenticated data that came with the frame
  std::string f;     // the protected frame as received
  uint32_t kid = 0;
  uint64_t ctr = 0;
  int64_t at_us = 0;
};

// One received signed manifest; m is base64url of its bytes.
struct ManifestRec {
  std::string m;
  uint32_t leaf = 0;
};

// The member a report is about: its ticket text, its leaf signature key and its leaf.
struct Subject {
  std::string ticket;
  std::array<uint8_t, 32> key{};
  uint32_t leaf = 0;
};

struct Bundle {
  struct Frame {
    uint32_t kid = 0;
    uint64_t ctr = 0;
    std::string meta;
    std::string f;
  };
  struct Manifest {
    uint32_t leaf = 0;
    std::string m;
  };
  struct Slot {
    uint32_t kid = 0;
    uint32_t slot = 0;
    std::array<uint8_t, 16> key{};
  };
  std::string sid;
  std::string gen;  // 22 characters
  std::string ticket;
  std::string key;                  // 43 characters
  std::vector<Frame> frames;        // oldest first
  std::vector<Manifest> manifests;  // oldest first
  std::vector<Slot> slots;          // by kid, then slot
};

class Ring {
 public:
  Ring(std::string sid, std::array<uint8_t, 16> gen) : sid_(std::move(sid)), gen_(gen) {}

  // Holds one received frame and, on the first frame of its slot, the slot key derived
  // from the epoch keys (classes without slot keys are held without one).
  void hold(uint64_t kid, uint64_t ctr, ByteView aad, ByteView frame, const schedule::EpochKeys& keys,
            int64_t now_us);
  void manifest(uint32_t leaf, ByteView signed_manifest, int64_t now_us);
  void expire(int64_t now_us);
  // Copies of what the ring holds from the subject's leaf: its frames (by the KID's leaf
  // byte), its manifests and its slot keys. The ring is unchanged.
  Bundle bundle(const Subject& subject) const;

  size_t frame_count() const { return frames_.size(); }
  size_t manifest_count() const { return manifests_.size(); }
  size_t slot_count() const { return slots_.size(); }

 private:
  struct SlotEntry {
    int64_t at_us = 0;
    schedule::Key16 key;
  };
  std::string sid_;
  std::array<uint8_t, 16> gen_;
  std::deque<Held> frames_;
  std::deque<std::pair<int64_t, ManifestRec>> manifests_;
  std::map<std::pair<uint32_t, uint32_t>, SlotEntry> slots_;  // (kid, slot)
};

}  // namespace qv_e2e::evidence
