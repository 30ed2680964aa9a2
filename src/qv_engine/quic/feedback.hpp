#pragma once
// feedback (quic): the repair traffic of the QUIC media path. Viewers name missing
// screen-video fragments in NACKs and ask a sharer for key frames; the relay reports
// loss figures; all three travel as datagrams of message kind 6. The sharer keeps the
// screen fragments of the last second in a SendCache and answers a NACK by sending the
// cached copies again, unchanged.
//
// Encoders, the parser and NackMemo are pure; they read no clock (callers pass now_us).
// A SendCache is not thread-safe: its owner keeps it behind a mutex.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"

namespace qv_engine::quic {

using qv_base::Bytes;
using qv_base::ByteView;

// Every feedback packet opens with the 20-byte frame header, fixed for what we build:
// "M", version 1, kind 6, flags 0, peer 0, sequence 0, send time 0. The byte after it is
// the type. All fields little-endian.
inline constexpr uint8_t kFeedbackKind = 6;
inline constexpr uint8_t kTypeNack = 1;
inline constexpr uint8_t kTypeKeyRequest = 2;
inline constexpr uint8_t kTypeReport = 3;
inline constexpr size_t kMaxNackIndices = 64;
inline constexpr uint16_t kWholeFrame = 0xFFFF;  // the one index that asks for every fragment

// NACK, 31 + 2n bytes:
//   0 header(20) | 20 type=1 | 21 sharer peer u32 | 25 media kind=2 | 26 n u8 (1..64)
//   | 27 frame u32 | 31 n x fragment index u16
// Only the first 64 indices are written; an empty list gives n = 0, which receivers drop.
Bytes encode_nack(uint32_t sharer_peer, uint32_t frame, std::span<const uint16_t> missing);

// Key-frame request, 26 bytes:
//   0 header(20) | 20 type=2 | 21 sharer peer u32 | 25 media kind=2
Bytes encode_key_request(uint32_t sharer_peer);

// A feedback packet as the client reads it. `indices` views the packet's bytes.
struct Nack {
  uint32_t frame = 0;
  uint8_t n = 0;
  ByteView indices;  // n little-endian u16 values
  uint16_t index(size_t i) const { return uint16_t(indices[2 * i] | (indices[2 * i + 1] << 8)); }
};
// Relay report, at least 29 bytes:
//   0 header(20) | 20 type=3 | 21 unread u16 | 23 loss to you u16 | 25 worst listener u16
//   | 27 your uplink u16 (0xFFFF = not known); all in per mille
struct Report {
  uint16_t loss_to_you = 0;
  uint16_t worst_listener = 0;
  uint16_t your_uplink = 0;
};
struct Feedback {
  enum class Type { kNack, kReport } type = Type::kNack;
  Nack nack;
  Report report;
};

// Whether a datagram is a feedback packet: at least 21 bytes, "M" first, kind 6.
bool is_feedback(ByteView datagram);
// A NACK or relay report a client acts on; nothing for malformed packets and for every
// other type (a client never acts on a key-frame request it receives).
std::optional<Feedback> parse_feedback(ByteView datagram);

// The datagram loop's memory of NACKs it answered, so that the two copies a viewer sends
// of each NACK are answered once: at most 8 entries, oldest first.
class NackMemo {
 public:
  // True when the NACK is fresh and should be answered (it is then remembered); false for
  // a repeat of (frame, first index, n) answered less than 50 ms ago.
  bool admit(const Nack& nack, int64_t now_us);

 private:
  struct Entry {
    uint8_t n;
    uint32_t frame;
    uint16_t first;
    int64_t at_us;
  };
  std::deque<Entry> entries_;
};

// quic::SendCache: the sharer's screen-video fragments of about the last second, for
// retransmission. At most 16 MiB; entries older than 1 s go at the next store.
class SendCache {
 public:
  static constexpr int64_t kMaxAgeUs = 1'000'000;
  static constexpr uint64_t kMaxBytes = 16 * 1024 * 1024;

  // SendCache::put: stores a copy of a screen-video fragment (kind 2, at least 37 bytes,
  // index below count, count at most 512) under (frame, index); ignores anything else.
  void put(ByteView message, int64_t now_us);
  // SendCache::get: copies of the cached fragments of `frame` at `indices`, in the order
  // listed; the single index 0xFFFF asks for the whole frame. Missing ones are skipped.
  std::vector<Bytes> get(uint32_t frame, const Nack& nack) const;
  std::vector<Bytes> get(uint32_t frame, std::span<const uint16_t> indices) const;

  uint64_t bytes() const { return bytes_; }
  size_t size() const { return entries_.size(); }

 private:
  struct Key {
    uint32_t frame;
    uint16_t index;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()((uint64_t(k.frame) << 16) | k.index); }
  };
  struct Entry {
    int64_t stored_us;
    Bytes message;
  };
  template <class IndexAt>
  std::vector<Bytes> collect(uint32_t frame, size_t n, IndexAt index_at) const;
  void evict(int64_t now_us);

  std::deque<Key> order_;  // first-store order; may hold keys whose entry has gone
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::unordered_map<uint32_t, uint16_t> frames_;  // frame -> fragment count
  uint64_t bytes_ = 0;
};

}  // namespace qv_engine::quic
