#pragma once
// proto::FrameAssembler: rebuilds the video frames of one sender from their fragments
// (and parity shards), hands complete frames out strictly in frame order, gives up on a
// frame that cannot be repaired in time and then says a key frame is needed, and lists
// the fragments worth asking for again (NACKs).
//
// A screen frame decodes only after every frame since the last key frame, so nothing is
// handed out after a gap: a gap is filled (fragments, retransmissions, parity) or jumped
// over to the next complete key frame.
//
// Calls: push() per received fragment, push_parity() per received parity message; from
// the media loop every 5 ms: hold_for() with the round-trip time, expire() with the hold
// it returned, and, for the screen while the datagram path is up, nacks().
//
// Threads: no lock of its own; the owner serialises every call (the receiving session
// holds its state lock). Time is passed in as monotonic microseconds.
//
// Memory: at most 64 frames under construction (placeholders for skipped-over frames
// are made only while fewer than 63 are held, so a stream of far jumps cannot grow the
// set) and 16 MiB of fragment and parity bytes; storage is recycled, so after warm-up a
// fragment costs no allocation. A handed-out frame is one allocation. Whatever a peer
// sends, nothing grows beyond these bounds.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "qv_engine/proto/damage.hpp"
#include "qv_engine/proto/proto.hpp"

namespace qv_engine::proto {

// The parameters of a frame's parity, as its parity messages carry them.
struct ParityParams {
  uint16_t parity_count = 0;   // n, 1 to 256
  uint16_t shard_len = 0;      // even, 2 to 8194
  uint16_t fragment_size = 0;  // chunk length of every fragment but the last
  uint16_t last_size = 0;      // chunk length of the last fragment
  bool operator==(const ParityParams&) const = default;
};

// Rebuilds a frame from what arrived. `chunks[i]` is fragment i's chunk when it arrived,
// `parity[j]` parity shard j when it arrived. Returns all chunks in index order, each
// cut to its true length, or nothing when the frame cannot be rebuilt. The parity
// module provides it (it wraps the Reed-Solomon coder); the session installs it with
// FrameAssembler::set_recover. Without one, parity is stored and counted, but a frame
// that has enough to be rebuilt counts as a failed rebuild and is asked for by NACK as
// if no parity had come.
using RecoverFn = std::function<std::optional<std::vector<Bytes>>(std::span<const std::optional<ByteView>> chunks,
                                                                  std::span<const std::optional<ByteView>> parity,
                                                                  const ParityParams& params)>;

// One handed-out frame.
struct Frame {
  Bytes bytes;  // the chunks in index order
  uint64_t send_us = 0;
  uint32_t frame = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t geometry = 0;
  bool key = false;
  bool repaired = false;  // this frame was NACKed, or one handed out before it in the same call
  // Left empty here; the receiving session fills it from the picture:
  // x, y, width, height, full width, full height.
  std::optional<std::array<uint16_t, 6>> crop;
  // Left empty here; the receiving session fills it with the damage record it takes out
  // of a screen frame.
  std::optional<Damage> damage;
};

// One frame under construction. Callers may read it (FrameAssembler::partial); only the
// assembler changes it.
class Partial {
 public:
  uint32_t frame = 0;
  int64_t first_seen_us = 0;
  int64_t last_seen_us = 0;
  std::optional<int64_t> last_nack_us;
  uint8_t nack_count = 0;
  uint64_t send_us = 0;  // 0 = not yet known
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t geometry = 0;
  uint64_t fragment_bytes = 0;  // at most 4 MiB
  uint64_t held_bytes = 0;      // what this frame contributes to the assembler's total
  uint16_t count = 0;
  uint16_t received = 0;
  bool has_params = false;
  ParityParams params;
  uint16_t parity_received = 0;
  bool key = false;
  bool placeholder = true;  // no fragment count known yet
  bool nacked = false;
  bool parity_repaired = false;
  bool recovery_failed = false;

  bool complete() const { return !placeholder && received == count; }
  // Fragment i's chunk, when it is stored.
  std::optional<ByteView> fragment(uint16_t i) const;
  // Parity shard j, when it is stored.
  std::optional<ByteView> parity(uint16_t j) const;

 private:
  friend class FrameAssembler;
  struct Piece {
    uint32_t offset = 0;
    uint32_t len = 0;
    bool present = false;
  };
  // Chunks are appended to one buffer in arrival order; `pieces` place them.
  std::vector<Piece> pieces_;
  // Which fragments are stored, one bit each beside `pieces_`: the NACK pass reads these
  // few words of the slot instead of walking every piece.
  std::array<uint64_t, 8> have_{};
  Bytes arena_;
  std::vector<Piece> parity_pieces_;
  Bytes parity_arena_;
  bool counted_key_ = false;  // counted in the assembler's complete key frames
  uint64_t retained_ = 0;     // buffer capacity counted as retained while the slot is free
};

class FrameAssembler {
 public:
  static constexpr size_t kMaxPartials = 64;
  static constexpr uint64_t kMaxBufferedBytes = 16 * 1024 * 1024;
  static constexpr uint64_t kMaxFrameBytes = 4 * 1024 * 1024;
  static constexpr uint16_t kWholeFrame = 0xFFFF;  // NACK index asking for a whole frame

  struct Counters {
    uint64_t delivered = 0;
    uint64_t skipped = 0;  // frames given up or jumped over
    uint64_t delivered_after_nack = 0;
    uint64_t delivered_after_parity = 0;  // completed by parity and never NACKed
    uint64_t key_wait_held = 0;           // key-frame requests held back: one was arriving
  };
  struct Expired {
    std::vector<Frame> frames;
    bool key_frame_needed = false;
  };
  struct Nack {
    uint32_t frame = 0;
    std::vector<uint16_t> indices;  // ascending; {kWholeFrame} for a frame with no fragment yet
    bool operator==(const Nack&) const = default;
  };

  FrameAssembler();
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;

  void set_recover(RecoverFn recover) { recover_ = std::move(recover); }

  // FrameAssembler::push: one fragment of frame sub.frame. Returns the frames that
  // became deliverable, in order (usually none or one). Fragments that break a rule
  // (older than the next frame, a count contradicting the frame's, a duplicate, over a
  // byte budget) are dropped silently.
  std::vector<Frame> push(const Header& header, const VideoSub& sub, ByteView chunk, int64_t now_us);
  // FrameAssembler::push_parity: parity shard sub.index of frame sub.frame, whose
  // sub.count is the number of data fragments. Returns the frames that became deliverable.
  std::vector<Frame> push_parity(const Header& header, const VideoSub& sub, const ParityParams& params,
                                 ByteView shard, int64_t now_us);
  // FrameAssembler::hold_for: stores the round-trip time and returns how long a missing
  // fragment is waited for; shorter while parity arrives, always below 1 s.
  int64_t hold_for(int64_t rtt_us, int64_t now_us);
  // FrameAssembler::expire: gives up the next frame when its repair is no longer worth
  // waiting for; says when a key frame should be requested. Does nothing before the
  // first frame was handed out.
  Expired expire(int64_t now_us, int64_t hold_us);
  // FrameAssembler::nacks: the missing fragments worth asking for again, sorted from the
  // next frame on. Listing a frame counts as one NACK of it.
  std::vector<Nack> nacks(int64_t now_us, int64_t retry_us, int64_t hold_us);
  // FrameAssembler::reset: drops everything and waits for a key frame; counters stay.
  void reset();

  std::optional<uint32_t> next() const { return next_; }
  std::optional<uint32_t> newest() const { return newest_; }
  bool awaiting_key() const { return awaiting_key_; }
  int64_t rtt_us() const { return rtt_us_; }
  std::optional<int64_t> parity_seen_us() const { return parity_seen_us_; }
  uint64_t buffered_bytes() const { return buffered_bytes_; }
  const Counters& counters() const { return counters_; }
  size_t partial_count() const;
  // The frame under construction, if any. Valid until the next non-const call.
  const Partial* partial(uint32_t frame) const;

 private:
  int find(uint32_t frame) const;  // slot index or -1
  uint32_t order(uint32_t frame) const;
  int oldest_slot() const;  // the partial with the oldest frame number; -1 when none
  bool admit(uint32_t frame, int64_t now_us);
  int create(uint32_t frame, int64_t now_us);
  void remove(int slot);
  void take_count(Partial& p, uint16_t count, int64_t now_us);
  void note_complete(Partial& p);
  void try_recover(Partial& p);
  bool parity_recent(int64_t now_us) const;
  int64_t hold_without_parity() const;
  bool fresh(const Partial& p, int64_t now_us, int64_t hold_us) const;
  int newest_complete_key(std::optional<uint32_t> newer_than) const;
  void remove_older_than(uint32_t frame, uint64_t* complete_removed);
  void release(std::vector<Frame>& out);
  static void missing_fragments(const Partial& p, size_t end, size_t limit, std::vector<uint16_t>& out);
  static size_t last_stored(const Partial& p);
  Frame hand_out(Partial& p, bool repaired);

  std::optional<uint32_t> next_;
  std::optional<uint32_t> newest_;
  int64_t rtt_us_ = 0;
  std::optional<int64_t> waiting_since_us_;
  std::optional<int64_t> parity_seen_us_;
  uint64_t buffered_bytes_ = 0;
  Counters counters_;
  bool awaiting_key_ = true;

  std::array<Partial, kMaxPartials> slots_;
  std::array<uint32_t, kMaxPartials> slot_frame_{};
  uint64_t used_ = 0;  // bit i: slot i holds a partial
  mutable int last_slot_ = -1;
  uint32_t complete_keys_ = 0;   // complete partials with the key flag
  uint64_t retained_bytes_ = 0;  // buffer capacity kept in free slots

  RecoverFn recover_;
  std::vector<std::optional<ByteView>> chunk_views_;
  std::vector<std::optional<ByteView>> parity_views_;
};

}  // namespace qv_engine::proto
