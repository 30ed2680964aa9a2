/*
 * Collects fragments and parity of screen frames that may arrive out of order and hands complete
 * frames out in frame-number order. push and push_parity follow one path: admit the frame, find or
 * create its slot, store the bytes, try a rebuild, then release what is ready. A bit mask marks
 * the slots in use, while next_ and awaiting_key_ decide what may go out; once a frame is given
 * up, delivery resumes only at a complete key frame. hold_for supplies the waiting time that
 * expire and nacks take, and it stores the round trip they read, so it belongs before them. Frame
 * numbers wrap and are compared only as distances.
 */
#include "qv_engine/proto/frame_assembler.hpp"

#include <algorithm>
#include <bit>

namespace qv_engine::proto {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kParityRecentUs = 3000 * kMs;  // parity "in use" while one arrived this recently
// Lower bound on the wait before a key frame request is repeated; three holds take over once a
// hold exceeds 400 ms.
constexpr int64_t kKeyWaitMinUs = 1200 * kMs;
constexpr int64_t kStuckExtraUs = 2000 * kMs;  // a next frame older than hold + this is given up
constexpr int64_t kNackQuietUs = 15 * kMs;     // no NACK within this of a frame's last fragment
// After this much silence a frame's tail is asked for even if no newer frame has shown up.
constexpr int64_t kLateUs = 45 * kMs;
constexpr uint32_t kMaxPlaceholderGap = 31;
constexpr size_t kMaxNackIndices = 64;
constexpr uint16_t kMaxFragmentCount = 512;
constexpr uint16_t kMaxParityCount = 256;
// Buffer capacity that free slots may keep for reuse; beyond it freed buffers go back
// to the allocator, so one burst of huge frames does not stay resident.
constexpr uint64_t kRetainBudgetBytes = 8 * 1024 * 1024;

// Visits the set bits of a copy of the mask, lowest first, so the callback may remove slots while
// the loop runs.
template <class F>
void for_each_slot(uint64_t used, F&& f) {
  while (used) {
    const int i = std::countr_zero(used);
    used &= used - 1;
    f(i);
  }
}

}  // namespace

// Pieces lie in the arena in arrival order, so a view goes by the stored offset. It holds only
// until the arena next grows or is cleared.
std::optional<ByteView> Partial::fragment(uint16_t i) const {
  if (i >= pieces_.size() || !pieces_[i].present) return std::nullopt;
  return ByteView(arena_).subspan(pieces_[i].offset, pieces_[i].len);
}

std::optional<ByteView> Partial::parity(uint16_t j) const {
  if (j >= parity_pieces_.size() || !parity_pieces_[j].present) return std::nullopt;
  return ByteView(parity_arena_).subspan(parity_pieces_[j].offset, parity_pieces_[j].len);
}

FrameAssembler::FrameAssembler() {
  chunk_views_.reserve(kMaxFragmentCount);
  parity_views_.reserve(kMaxParityCount);
}

size_t FrameAssembler::partial_count() const { return size_t(std::popcount(used_)); }

int FrameAssembler::find(uint32_t frame) const {
  // Consecutive fragments nearly always belong to the same frame.
  if (last_slot_ >= 0 && (used_ >> last_slot_ & 1) && slot_frame_[size_t(last_slot_)] == frame) return last_slot_;
  int found = -1;
  for_each_slot(used_, [&](int i) {
    if (slot_frame_[size_t(i)] == frame) found = i;
  });
  // A miss leaves the old hint in place; the test above compares it with the mask and the frame
  // number, so a stale hint is passed over.
  if (found >= 0) last_slot_ = found;
  return found;
}

const Partial* FrameAssembler::partial(uint32_t frame) const {
  const int slot = find(frame);
  return slot < 0 ? nullptr : &slots_[size_t(slot)];
}

// Position of a frame in wrapping order: from `next` when set (nothing older is kept),
// else counting back from the newest frame seen.
uint32_t FrameAssembler::order(uint32_t frame) const {
  // With newest_ at 5 the base wraps to 0x80000006, so frame 5 gets 0x7FFFFFFF and frame 3 gets
  // 0x7FFFFFFD: older frames stay smaller.
  const uint32_t base = next_ ? *next_ : newest_ ? *newest_ - 0x7FFFFFFFu : 0;
  return frame - base;
}

int FrameAssembler::oldest_slot() const {
  int oldest = -1;
  for_each_slot(used_, [&](int i) {
    if (oldest < 0 || order(slot_frame_[size_t(i)]) < order(slot_frame_[size_t(oldest)])) oldest = i;
  });
  return oldest;
}

int FrameAssembler::create(uint32_t frame, int64_t now_us) {
  if (partial_count() >= kMaxPartials) remove(oldest_slot());  // admit() keeps room; never trust it blindly
  // The number of trailing ones is the lowest free slot: 0b1011 gives 2.
  const int slot = std::countr_one(used_);
  Partial& p = slots_[size_t(slot)];
  // The slot's buffers are in use again, so their capacity leaves the budget for idle ones.
  retained_bytes_ -= p.retained_;
  p.retained_ = 0;
  // Reset every field but the recycled buffers.
  p.frame = frame;
  p.first_seen_us = p.last_seen_us = now_us;
  p.last_nack_us.reset();
  p.nack_count = 0;
  p.send_us = 0;
  p.width = p.height = p.geometry = 0;
  p.fragment_bytes = p.held_bytes = 0;
  p.count = p.received = 0;
  p.has_params = false;
  p.params = {};
  p.parity_received = 0;
  p.key = p.nacked = p.parity_repaired = p.recovery_failed = false;
  // A new slot has no fragment count until take_count sees a message of the frame.
  p.placeholder = true;
  p.pieces_.clear();
  p.have_.fill(0);
  p.arena_.clear();
  p.parity_pieces_.clear();
  p.parity_arena_.clear();
  p.counted_key_ = false;
  used_ |= uint64_t(1) << slot;
  slot_frame_[size_t(slot)] = frame;
  last_slot_ = slot;
  return slot;
}

void FrameAssembler::remove(int slot) {
  Partial& p = slots_[size_t(slot)];
  // The totals are settled before the slot's bit is cleared, and clearing counted_key_ keeps a key
  // frame from being subtracted twice.
  buffered_bytes_ -= p.held_bytes;
  if (p.counted_key_) --complete_keys_;
  p.counted_key_ = false;
  used_ &= ~(uint64_t(1) << slot);
  const uint64_t capacity = p.arena_.capacity() + p.parity_arena_.capacity();
  // Swapping with an empty buffer gives the memory back, which clear() would not. With 7 MiB
  // already retained, a slot of 2 MiB is freed and one of 1 MiB is kept.
  if (retained_bytes_ + capacity > kRetainBudgetBytes) {
    Bytes().swap(p.arena_);
    Bytes().swap(p.parity_arena_);
  } else {
    p.retained_ = capacity;
    retained_bytes_ += capacity;
  }
}

bool FrameAssembler::admit(uint32_t frame, int64_t now_us) {
  // Frames before next_ were delivered or given up, and a late message must not open a slot for
  // them again.
  if (next_ && newer(*next_, frame)) return false;
  if (!newest_ || newer(frame, *newest_)) {
    if (next_ && newest_) {
      // Unsigned subtraction also gives the distance across the wrap: newest 0xFFFFFFFF and frame
      // 2 give 3, so frames 0 and 1 get placeholders.
      const uint32_t gap = frame - *newest_;
      // Frames skipped over entirely get placeholders, so a NACK can ask for them whole.
      // They never push real frames out: placeholders stop one short of the limit.
      if (gap >= 2 && gap <= kMaxPlaceholderGap) {
        for (uint32_t f = *newest_ + 1; f != frame && partial_count() + 1 < kMaxPartials; ++f) {
          if (find(f) < 0) create(f, now_us);
        }
      }
    }
    newest_ = frame;
  }
  // A new frame in a full table costs the oldest one its slot; a frame that already has a slot
  // evicts nothing.
  if (partial_count() >= kMaxPartials && find(frame) < 0) remove(oldest_slot());
  return true;
}

void FrameAssembler::take_count(Partial& p, uint16_t count, int64_t now_us) {
  // The first message fixes the fragment count. Later ones cannot change it, and the callers do
  // not store a message whose count differs.
  if (!p.placeholder) return;
  p.count = count;
  p.pieces_.assign(count, Partial::Piece{});
  static_assert(kMaxFragmentCount <= 64 * std::tuple_size_v<decltype(p.have_)>);
  p.have_.fill(0);
  p.placeholder = false;
  // A former placeholder keeps its earlier time, so its age counts from when the gap was noticed.
  p.first_seen_us = std::min(p.first_seen_us, now_us);
}

void FrameAssembler::note_complete(Partial& p) {
  // complete_keys_ moves only when this frame's own state flips, so repeated calls cannot count it
  // twice. Call it after any change to received or key, since newest_complete_key relies on the
  // total.
  const bool counts = p.complete() && p.key;
  if (counts != p.counted_key_) {
    p.counted_key_ = counts;
    if (counts) ++complete_keys_;
    else --complete_keys_;
  }
}

std::vector<Frame> FrameAssembler::push(const Header& header, const VideoSub& sub, ByteView chunk,
                                        int64_t now_us) {
  std::vector<Frame> out;
  // Tested before admit, so a message with impossible numbers cannot move newest_ or evict a
  // frame.
  if (sub.count == 0 || sub.count > kMaxFragmentCount || sub.index >= sub.count) return out;
  if (!admit(sub.frame, now_us)) return out;
  int slot = find(sub.frame);
  if (slot < 0) slot = create(sub.frame, now_us);
  Partial& p = slots_[size_t(slot)];
  take_count(p, sub.count, now_us);

  const uint64_t len = chunk.size();
  // A duplicate, a differing count or a chunk beyond a byte limit is not stored; release runs
  // below either way.
  if (p.count == sub.count && !p.pieces_[sub.index].present && buffered_bytes_ + len <= kMaxBufferedBytes &&
      p.fragment_bytes + len <= kMaxFrameBytes) {
    // The piece starts at the arena's current end, so the offset must be taken before the bytes
    // are appended.
    p.pieces_[sub.index] = {uint32_t(p.arena_.size()), uint32_t(len), true};
    p.have_[sub.index / 64] |= uint64_t(1) << (sub.index % 64);
    p.arena_.insert(p.arena_.end(), chunk.begin(), chunk.end());
    ++p.received;
    p.last_seen_us = now_us;
    p.key |= (header.flags & kFlagKeyFrame) != 0;
    // Fragment 0 overrides the time and size taken from an earlier message. A send_us of 0 counts
    // as not set yet.
    if (sub.index == 0 || p.send_us == 0) {
      p.send_us = header.send_us;
      p.width = sub.width;
      p.height = sub.height;
      p.geometry = sub.geometry;
    }
    p.fragment_bytes += len;
    p.held_bytes += len;
    buffered_bytes_ += len;
    note_complete(p);
    try_recover(p);
  }
  release(out);
  return out;
}

std::vector<Frame> FrameAssembler::push_parity(const Header& header, const VideoSub& sub,
                                               const ParityParams& params, ByteView shard, int64_t now_us) {
  std::vector<Frame> out;
  // Noted ahead of the checks, so even parity for a frame already delivered shows that parity is
  // in use and selects the shorter holds.
  parity_seen_us_ = now_us;
  if (sub.count == 0 || sub.count > kMaxFragmentCount || params.parity_count == 0 ||
      params.parity_count > kMaxParityCount)
    return out;
  if (!admit(sub.frame, now_us)) return out;
  int slot = find(sub.frame);
  if (slot < 0) slot = create(sub.frame, now_us);
  Partial& p = slots_[size_t(slot)];
  take_count(p, sub.count, now_us);
  if (p.count != sub.count) return out;
  if (!p.has_params) {
    p.has_params = true;
    p.params = params;
    p.parity_pieces_.assign(params.parity_count, Partial::Piece{});
  }
  // A message whose parameters differ from the frame's first is ignored.
  const uint16_t j = sub.index;
  const uint64_t len = shard.size();
  if (p.params == params && j < p.params.parity_count && !p.parity_pieces_[j].present &&
      buffered_bytes_ + len <= kMaxBufferedBytes) {
    p.parity_pieces_[j] = {uint32_t(p.parity_arena_.size()), uint32_t(len), true};
    p.parity_arena_.insert(p.parity_arena_.end(), shard.begin(), shard.end());
    ++p.parity_received;
    p.last_seen_us = now_us;
    p.key |= (header.flags & kFlagKeyFrame) != 0;
    // Parity describes the frame only while nothing else has; fragment 0 still replaces these
    // values when it comes.
    if (p.send_us == 0) {
      p.send_us = header.send_us;
      p.width = sub.width;
      p.height = sub.height;
      p.geometry = sub.geometry;
    }
    p.held_bytes += len;
    buffered_bytes_ += len;
    // A parity message can be the first to set the key flag, so the key count is refreshed here
    // too.
    note_complete(p);
    try_recover(p);
  }
  release(out);
  return out;
}

void FrameAssembler::try_recover(Partial& p) {
  // Runs once fragments and parity together reach the fragment count: for 10 fragments, 8 chunks
  // and 2 shards are enough.
  if (p.placeholder || p.complete() || p.recovery_failed || !p.has_params ||
      uint32_t(p.received) + p.parity_received < p.count)
    return;
  if (!recover_) {
    // Without a coder nothing can be rebuilt: treat it as a failed attempt, so the frame
    // is asked for as if no parity had come.
    p.recovery_failed = true;
    return;
  }
  chunk_views_.clear();
  for (uint16_t i = 0; i < p.count; ++i) chunk_views_.push_back(p.fragment(i));
  parity_views_.clear();
  for (uint16_t j = 0; j < p.params.parity_count; ++j) parity_views_.push_back(p.parity(j));
  std::optional<std::vector<Bytes>> rebuilt = recover_(chunk_views_, parity_views_, p.params);
  // A failed attempt is not repeated, and the flag moves the frame to the request rules for frames
  // without parity.
  if (!rebuilt || rebuilt->size() != p.count) {
    p.recovery_failed = true;
    return;
  }
  // The restored chunks replace the parity shards, which are no longer needed.
  const uint64_t parity_bytes = p.parity_arena_.size();
  for (uint16_t i = 0; i < p.count; ++i) {
    // Chunks that arrived stay where they are and only the gaps are appended, so arena order still
    // need not match index order.
    if (p.pieces_[i].present) continue;
    const Bytes& c = (*rebuilt)[i];
    p.pieces_[i] = {uint32_t(p.arena_.size()), uint32_t(c.size()), true};
    p.have_[i / 64] |= uint64_t(1) << (i % 64);
    p.arena_.insert(p.arena_.end(), c.begin(), c.end());
    p.fragment_bytes += c.size();
    p.held_bytes += c.size();
    buffered_bytes_ += c.size();
  }
  p.held_bytes -= parity_bytes;
  buffered_bytes_ -= parity_bytes;
  p.parity_arena_.clear();
  // Marked absent because the old offsets would point past the end of the cleared arena.
  std::fill(p.parity_pieces_.begin(), p.parity_pieces_.end(), Partial::Piece{});
  p.received = p.count;
  p.parity_repaired = true;
  note_complete(p);
}

int FrameAssembler::newest_complete_key(std::optional<uint32_t> newer_than) const {
  // Spares the scan while no complete key frame is waiting.
  if (complete_keys_ == 0) return -1;
  int best = -1;
  for_each_slot(used_, [&](int i) {
    const Partial& p = slots_[size_t(i)];
    if (!p.counted_key_) return;
    if (newer_than && !newer(p.frame, *newer_than)) return;
    if (best < 0 || order(p.frame) > order(slots_[size_t(best)].frame)) best = i;
  });
  return best;
}

void FrameAssembler::remove_older_than(uint32_t frame, uint64_t* complete_removed) {
  // Positions come from order(), which depends on next_, so callers move next_ only after this has
  // returned.
  const uint32_t limit = order(frame);
  for_each_slot(used_, [&](int i) {
    if (order(slot_frame_[size_t(i)]) >= limit) return;
    if (complete_removed && slots_[size_t(i)].complete()) ++*complete_removed;
    remove(i);
  });
}

Frame FrameAssembler::hand_out(Partial& p, bool repaired) {
  Frame f{.bytes = {},
          .send_us = p.send_us,
          .frame = p.frame,
          .width = p.width,
          .height = p.height,
          .geometry = p.geometry,
          .key = p.key,
          .repaired = repaired,
          .crop = std::nullopt};
  f.bytes.reserve(p.fragment_bytes);
  // Goes by fragment index, not arena order, so a frame whose fragment 1 came before fragment 0
  // still comes out right.
  for (const Partial::Piece& piece : p.pieces_) {
    const auto from = p.arena_.begin() + piece.offset;
    f.bytes.insert(f.bytes.end(), from, from + piece.len);
  }
  return f;
}

void FrameAssembler::release(std::vector<Frame>& out) {
  // Carries the repaired mark from a frame that was asked for again to the ones released behind it
  // in the same call.
  bool prev_repaired = false;
  while (true) {
    if (!awaiting_key_) {
      // next_ has a value here: the step that ends the wait for a key frame, at the foot of this
      // loop, sets it as well.
      const int slot = find(*next_);
      if (slot >= 0 && slots_[size_t(slot)].complete()) {
        Partial& p = slots_[size_t(slot)];
        const bool repaired = p.nacked || prev_repaired;
        out.push_back(hand_out(p, repaired));
        prev_repaired = repaired;
        ++counters_.delivered;
        // A frame both asked for and rebuilt from parity counts once, under NACK.
        if (p.nacked) ++counters_.delivered_after_nack;
        else if (p.parity_repaired) ++counters_.delivered_after_parity;
        remove(slot);
        ++*next_;
        continue;
      }
      // Next is missing or incomplete: a newer complete key frame lets us jump the gap.
      const int k = newest_complete_key(next_);
      if (k < 0) return;
      const uint32_t key_frame = slots_[size_t(k)].frame;
      uint64_t complete_removed = 0;
      remove_older_than(key_frame, &complete_removed);
      // Frames dropped although complete are left out of the count: a jump from 10 to key frame 15
      // over one complete frame adds 5 - 1 = 4.
      const uint64_t jumped = uint32_t(key_frame - *next_);
      counters_.skipped += jumped > complete_removed ? jumped - complete_removed : 0;
      next_ = key_frame;
      continue;
    }
    // Starts again at the newest complete key frame; everything older is dropped, and the next
    // round of the loop delivers it.
    const int k = newest_complete_key(std::nullopt);
    if (k < 0) return;
    const uint32_t key_frame = slots_[size_t(k)].frame;
    remove_older_than(key_frame, nullptr);
    awaiting_key_ = false;
    waiting_since_us_.reset();
    next_ = key_frame;
  }
}

bool FrameAssembler::parity_recent(int64_t now_us) const {
  // A clock that went backwards since counts as recent.
  return parity_seen_us_ && now_us - *parity_seen_us_ < kParityRecentUs;
}

int64_t FrameAssembler::hold_without_parity() const {
  // Two and a half round trips plus 80 ms, kept between 150 and 700 ms. A round trip of 100 ms
  // gives 250 + 80 = 330 ms, and one of 20 ms gives 150 ms. The pieces meet at both limits, so the
  // hold never jumps.
  const int64_t x = rtt_us_ * 5 / 2;
  if (x < 70 * kMs) return 150 * kMs;
  if (x <= 620 * kMs) return x + 80 * kMs;
  return 700 * kMs;
}

int64_t FrameAssembler::hold_for(int64_t rtt_us, int64_t now_us) {
  // Kept for hold_without_parity and fresh, which read it later; a negative value counts as 0.
  rtt_us_ = std::max<int64_t>(0, rtt_us);
  if (!parity_recent(now_us)) return hold_without_parity();
  // With parity in use a hold is one round trip plus 45 ms, between 60 and 700 ms: 100 ms gives
  // 115 + 30 = 145 ms.
  const int64_t y = rtt_us_ + 15 * kMs;
  if (y < 30 * kMs) return 60 * kMs;
  if (y <= 670 * kMs) return y + 30 * kMs;
  return 700 * kMs;
}

bool FrameAssembler::fresh(const Partial& p, int64_t now_us, int64_t hold_us) const {
  const bool parity = parity_recent(now_us);
  const bool marked = parity && p.has_params && !p.recovery_failed;
  // While parity is in use, a frame without usable parity of its own gets the longer of the two
  // holds, as it may depend on resends.
  const int64_t window = parity && !marked ? std::max(hold_us, hold_without_parity()) : hold_us;
  if (now_us - p.last_seen_us <= window) return true;
  // Past the window a frame stays fresh while its last request may still be answered. An unmarked
  // frame at a 100 ms round trip gets 130 ms after the NACK; a marked one with a hold of 145 ms
  // gets 260 ms after the first and 130 ms after the second.
  int64_t gap = marked ? std::max<int64_t>(0, hold_us - 15 * kMs) : rtt_us_ + 30 * kMs;
  if (marked && p.nack_count < 2) gap *= 2;
  return p.last_nack_us && now_us - *p.last_nack_us <= gap;
}

FrameAssembler::Expired FrameAssembler::expire(int64_t now_us, int64_t hold_us) {
  Expired result;
  // Until a complete key frame has set next_, there is no position to give up.
  if (!next_) return result;

  // Whether a key frame is already on its way: it would make a request pointless.
  auto key_arriving = [&](bool include_next) {
    bool arriving = false;
    for_each_slot(used_, [&](int i) {
      const Partial& p = slots_[size_t(i)];
      const bool after = include_next ? !newer(*next_, p.frame) : newer(p.frame, *next_);
      if (after && !p.placeholder && p.key && now_us - p.last_seen_us <= hold_us) arriving = true;
    });
    return arriving;
  };

  if (awaiting_key_) {
    // A hold of 300 ms gives max(900, 1200) = 1200 ms, one of 700 ms gives 2100 ms.
    const int64_t keep_us = std::max(3 * hold_us, kKeyWaitMinUs);
    for_each_slot(used_, [&](int i) {
      const Partial& p = slots_[size_t(i)];
      // Key frames get the longer limit because one of them can end the wait; others go after two
      // holds of silence.
      if (now_us - p.last_seen_us > (p.key ? keep_us : 2 * hold_us)) remove(i);
    });
    if (!waiting_since_us_) waiting_since_us_ = now_us;
    if (now_us - *waiting_since_us_ <= keep_us) return result;
    // Restarting the clock keeps requests at least keep_us apart, also when this one is held back
    // for a key frame that is arriving.
    waiting_since_us_ = now_us;
    if (key_arriving(true)) ++counters_.key_wait_held;
    else result.key_frame_needed = true;
    return result;
  }

  // Without anything newer than next_ there is no sign of a loss, only a sender that has gone
  // quiet.
  if (!used_ || !newest_ || !newer(*newest_, *next_)) return result;
  const int slot = find(*next_);
  if (slot >= 0) {
    const Partial& p = slots_[size_t(slot)];
    // Recent pieces buy time only up to hold_us plus 2 s after the frame was first seen, so a slow
    // trickle cannot block delivery for good.
    if (fresh(p, now_us, hold_us) && now_us - p.first_seen_us <= hold_us + kStuckExtraUs) return result;
  } else {
    // next_ has no slot, so the age of the oldest waiting frame stands in for its own. used_ is
    // nonzero here, so that slot exists.
    if (now_us - slots_[size_t(oldest_slot())].first_seen_us <= hold_us) return result;
  }

  // Give the next frame up and wait for a key frame.
  if (slot >= 0) remove(slot);
  ++counters_.skipped;
  awaiting_key_ = true;
  waiting_since_us_ = now_us;
  if (key_arriving(false)) ++counters_.key_wait_held;
  else result.key_frame_needed = true;
  release(result.frames);
  return result;
}

// The missing fragments of `p` below `end`, ascending, at most `limit` of them, appended
// to `out`.
void FrameAssembler::missing_fragments(const Partial& p, size_t end, size_t limit, std::vector<uint16_t>& out) {
  for (size_t w = 0; w * 64 < end && out.size() < limit; ++w) {
    uint64_t missing = ~p.have_[w];
    // Cuts off the bits at and beyond end: for end = 70 the second word keeps its lowest 6. The
    // guard matters because a shift by 64 is undefined.
    if (end - w * 64 < 64) missing &= (uint64_t(1) << (end - w * 64)) - 1;
    while (missing && out.size() < limit) {
      out.push_back(uint16_t(w * 64 + size_t(std::countr_zero(missing))));
      missing &= missing - 1;
    }
  }
}

// The highest index of a stored fragment of `p`; 0 when none is.
size_t FrameAssembler::last_stored(const Partial& p) {
  // Searches from the top word down. If word 1 has bit 5 as its highest, countl_zero is 58 and the
  // result is 64 + 63 - 58 = 69.
  for (size_t w = p.have_.size(); w-- > 0;)
    if (p.have_[w]) return w * 64 + 63 - size_t(std::countl_zero(p.have_[w]));
  return 0;
}

std::vector<FrameAssembler::Nack> FrameAssembler::nacks(int64_t now_us, int64_t retry_us, int64_t hold_us) {
  std::vector<Nack> out;
  if (!used_) return out;
  out.reserve(size_t(std::popcount(used_)));
  // Freshness before any frame is marked: listing changes what counts as fresh.
  uint64_t fresh_slots = 0;
  for_each_slot(used_, [&](int i) {
    if (fresh(slots_[size_t(i)], now_us, hold_us)) fresh_slots |= uint64_t(1) << i;
  });
  const bool parity = parity_recent(now_us);

  for_each_slot(used_, [&](int i) {
    Partial& p = slots_[size_t(i)];
    const bool marked = parity && p.has_params && !p.recovery_failed;
    const uint8_t max_nacks = marked ? 2 : 3;
    const int64_t min_gap_us = marked ? std::max<int64_t>(0, hold_us - 15 * kMs) : retry_us;
    if (p.complete() || p.nack_count >= max_nacks || !(fresh_slots >> i & 1)) return;
    // Frames before next_ will not be delivered any more.
    if (!awaiting_key_ && next_ && newer(*next_, p.frame)) return;
    // During the wait for a key frame, one known not to be key is not asked for; a placeholder may
    // still turn out to be one.
    if (awaiting_key_ && !p.placeholder && !p.key) return;
    if (p.last_nack_us && now_us - *p.last_nack_us < min_gap_us) return;
    // Fragments may still be streaming in, and a request now would ask for some already on their
    // way.
    if (now_us - p.last_seen_us < kNackQuietUs) return;

    const bool behind = newest_ && newer(*newest_, p.frame);
    const bool late = now_us - p.last_seen_us >= kLateUs;
    Nack nack{.frame = p.frame, .indices = {}};
    if (p.placeholder) {
      if (!behind) return;
      // The fragment count is unknown, so there are no single indices to list.
      nack.indices.push_back(kWholeFrame);
    } else if (parity && !p.recovery_failed) {
      const bool all_parity = p.has_params && p.parity_received == p.params.parity_count;
      // Until the frame is behind, late or has all its parity, shards still to come may fill the
      // gap without a request.
      if (!behind && !late && !all_parity) return;
      // Parity in hand lowers the need: of 10 fragments, 6 stored and 2 shards leave 2, so 3 are
      // asked for.
      const int need = int(p.count) - (int(p.received) + int(p.parity_received));
      if (need <= 0) return;
      // One more than strictly needed, in case one of the resent fragments is lost too.
      const size_t want = size_t(std::min(need, 63)) + 1;
      nack.indices.reserve(want);
      missing_fragments(p, p.count, want, nack.indices);
    } else {
      // One allocation a listed frame: never more than are missing.
      nack.indices.reserve(std::min<size_t>(size_t(std::max(0, int(p.count) - int(p.received))), kMaxNackIndices));
      // Fragments after the last one stored may simply not have come yet: asked for only
      // once the frame is behind or late.
      const size_t end = behind || late ? p.count : last_stored(p) + 1;
      missing_fragments(p, end, kMaxNackIndices, nack.indices);
    }
    // Leaving here keeps the attempt unspent, as nack_count has not moved.
    if (nack.indices.empty()) return;
    p.last_nack_us = now_us;
    ++p.nack_count;
    p.nacked = true;
    out.push_back(std::move(nack));
  });

  const uint32_t ref = next_ ? *next_ : newest_ ? *newest_ : 0;
  // Unsigned distance from ref sorts correctly over the wrap: with ref 0xFFFFFFFE, frame
  // 0xFFFFFFFF is at 1 and frame 0 at 2.
  const auto before = [ref](const Nack& a, const Nack& b) {
    return uint32_t(a.frame - ref) < uint32_t(b.frame - ref);
  };
  // Slots usually fill in frame order, so the list is mostly sorted already.
  if (!std::is_sorted(out.begin(), out.end(), before)) std::sort(out.begin(), out.end(), before);
  return out;
}

void FrameAssembler::reset() {
  // Going through remove settles the key count and keeps buffer capacity within the budget for
  // reuse after the reset.
  for_each_slot(used_, [&](int i) { remove(i); });
  next_.reset();
  newest_.reset();
  rtt_us_ = 0;
  waiting_since_us_.reset();
  parity_seen_us_.reset();
  buffered_bytes_ = 0;
  awaiting_key_ = true;
}

}  // namespace qv_engine::proto
