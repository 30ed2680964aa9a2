// manifest::Verifier: holds received frames against their senders' signed manifests.
#include <algorithm>

#include "base/ct.hpp"
#include "qv_e2e/manifest.hpp"
#include "qv_e2e/schedule.hpp"

namespace qv_e2e::manifest {
namespace {

using schedule::Kid;

bool same_hash(const Hash16& a, const Hash16& b) { return qv_base::same_bytes_ct(a, b); }

// Needs a list sorted by counter. Returns the first item not below ctr, so callers must still test
// for the end and for equality; on a miss it is the place to insert.
template <class V>
auto find_ctr(V& sorted, uint64_t ctr) {
  return std::lower_bound(sorted.begin(), sorted.end(), ctr,
                          [](const auto& item, uint64_t c) { return item.ctr < c; });
}

}  // namespace

// A stream with no times set yields INT64_MIN and so counts as the oldest when one must be
// evicted.
int64_t VStream::last_active_us() const {
  int64_t t = INT64_MIN;
  for (const auto& at : {first_seen_us, last_frame_us, last_manifest_us}) {
    if (at) t = std::max(t, *at);
  }
  return t;
}

// Gaps at 1 s and 9 s both count until just before 11 s, when the first turns 10 s old and the
// leaf is no longer gapped.
bool Verifier::leaf_gapped(uint32_t leaf, int64_t now_us) const {
  const auto it = gaps_.find(leaf);
  if (it == gaps_.end()) return false;
  size_t recent = 0;
  for (int64_t at : it->second) {
    if (now_us - at < kGapWindowUs) ++recent;  // instants in the future count as recent
  }
  return recent >= 2;
}

// The order ranks the verdicts: forged outweighs gaps, and gaps outweigh freshness. A stream never
// listed is measured from its first frame, so further frames do not keep it Ok. An age of exactly
// 3 s still passes.
Verdict Verifier::stream_verdict(const VStream& s, bool gapped, int64_t now_us) const {
  if (s.forged || (s.forged_until_us && now_us < *s.forged_until_us)) return Verdict::Forged;
  if (gapped) return Verdict::Unverified;
  const auto reference = s.last_manifest_us ? s.last_manifest_us : s.first_seen_us;
  if (!reference) return Verdict::Ok;
  return now_us - *reference > kFreshUs ? Verdict::Unverified : Verdict::Ok;
}

// Creating a stream may evict another, so a reference from an earlier call may dangle after the
// next one. The caller sets the times of a new stream.
VStream& Verifier::stream_for(uint32_t kid) {
  if (const auto it = streams_.find(kid); it != streams_.end()) return it->second;
  if (streams_.size() >= kMaxStreams) {
    // Full: the stream heard from least recently makes room, so a new sender is never
    // muted for want of a slot.
    const auto oldest = std::min_element(streams_.begin(), streams_.end(), [](const auto& a, const auto& b) {
      return a.second.last_active_us() < b.second.last_active_us();
    });
    streams_.erase(oldest);
  }
  VStream& s = streams_[kid];
  s.kid = kid;
  return s;
}

std::vector<Event> Verifier::on_manifest(const Manifest& m, int64_t now_us) {
  std::vector<Event> events;

  // Sequence check for (leaf, epoch).
  bool gap = false;
  const std::pair<uint32_t, uint64_t> key{m.leaf, m.epoch};
  // With seq 4 on record, 5 follows on, 7 is a gap, and 4 or lower changes nothing.
  if (const auto it = seq_records_.find(key); it != seq_records_.end()) {
    if (m.seq <= it->second) return events;  // repeated or older: ignored entirely
    gap = m.seq != it->second + 1;
  } else if (m.seq != 0) {
    // Records sort by leaf first, so this finds the leaf's lowest epoch on record. A nonzero first
    // seq counts as a gap only for a leaf already known from another epoch; for an unknown leaf,
    // the receiver may simply have started late.
    const auto same_leaf = seq_records_.lower_bound({m.leaf, 0});
    gap = same_leaf != seq_records_.end() && same_leaf->first.first == m.leaf;
  }
  // Clearing comes before the store, so the record of this manifest survives.
  if (seq_records_.size() > kMaxSeqRecords) seq_records_.clear();
  seq_records_[key] = m.seq;

  if (gap) {
    auto& at = gaps_[m.leaf];
    std::erase_if(at, [&](int64_t t) { return now_us - t >= kGapWindowUs; });
    at.push_back(now_us);
    // The lost manifest may have listed these frames. Left pending, they would be called forged by
    // tick when a later manifest did not list them.
    for (auto& [kid, s] : streams_) {
      if (Kid{kid}.leaf() == m.leaf) s.pending.clear();
    }
  }

  for (const Entry& e : m.entries) {
    VStream& s = stream_for(e.kid);
    s.last_manifest_us = now_us;
    fresh_.clear();
    bool matched_any = false;
    for (size_t i = 0; i < e.hashes.size(); ++i) {
      const uint64_t ctr = e.first_ctr + i;
      const Hash16& hash = e.hashes[i];
      // A counter already signed must carry the same hash again; a repeat is skipped, a different
      // hash marks the stream forged for good. Merging after each entry lets this also catch a
      // conflict between two entries of one manifest.
      if (const auto sig = find_ctr(s.signed_hashes, ctr); sig != s.signed_hashes.end() && sig->ctr == ctr) {
        if (!same_hash(sig->hash, hash)) {
          s.forged = true;
          events.push_back({Event::kTwoHashes, m.leaf, e.kid});
        }
        continue;
      }
      fresh_.push_back({ctr, hash});
      if (const auto p = find_ctr(s.pending, ctr); p != s.pending.end() && p->ctr == ctr) {
        // Only marked here and erased in one pass after the loop. A mismatched frame is marked
        // too, so tick does not report it a second time.
        p->matched = true;
        matched_any = true;
        if (!same_hash(p->hash, hash)) {
          s.forged_until_us = now_us + kForgedHoldUs;
          events.push_back({Event::kUnsignedFrame, m.leaf, e.kid});
        }
      }
    }
    if (matched_any) std::erase_if(s.pending, [](const VStream::Pending& p) { return p.matched; });

    // Merge the new hashes (ascending) into the signed list; usually they follow it.
    if (!fresh_.empty()) {
      // fresh_ holds no counter from the signed list, so appending or merging keeps that list
      // sorted and free of duplicates, as find_ctr needs.
      if (s.signed_hashes.empty() || s.signed_hashes.back().ctr < fresh_.front().ctr) {
        s.signed_hashes.insert(s.signed_hashes.end(), fresh_.begin(), fresh_.end());
      } else {
        merged_.clear();
        std::merge(s.signed_hashes.begin(), s.signed_hashes.end(), fresh_.begin(), fresh_.end(),
                   std::back_inserter(merged_),
                   [](const VStream::Signed& a, const VStream::Signed& b) { return a.ctr < b.ctr; });
        s.signed_hashes.swap(merged_);
      }
    }
    // Keeps the highest counters: of 1030 hashes the first 6 go.
    if (s.signed_hashes.size() > kMaxSigned) {
      s.signed_hashes.erase(s.signed_hashes.begin(), s.signed_hashes.end() - ptrdiff_t(kMaxSigned));
    }
  }
  return events;
}

// A frame may come before or after its manifest. If its counter is already signed it is compared
// at once; otherwise it waits in pending for on_manifest or tick. The verdict is the stream's, so
// a frame still waiting can be Ok.
Verifier::FrameVerdict Verifier::on_frame(uint32_t kid, uint64_t ctr, const Hash16& hash, int64_t now_us) {
  const bool gapped = leaf_gapped(Kid{kid}.leaf(), now_us);
  VStream& s = stream_for(kid);
  if (!s.first_seen_us) s.first_seen_us = now_us;
  s.last_frame_us = now_us;

  FrameVerdict out;
  if (const auto sig = find_ctr(s.signed_hashes, ctr); sig != s.signed_hashes.end() && sig->ctr == ctr) {
    if (!same_hash(sig->hash, hash)) {
      s.forged_until_us = now_us + kForgedHoldUs;
      out.event = Event{Event::kUnsignedFrame, Kid{kid}.leaf(), kid};
    }
  } else if (const auto p = find_ctr(s.pending, ctr); p != s.pending.end() && p->ctr == ctr) {
    p->hash = hash;
    p->arrived_us = now_us;
  } else if (s.pending.size() < kMaxPending) {
    // p is the insertion point from the failed search, which keeps pending sorted.
    s.pending.insert(p, VStream::Pending{ctr, hash, now_us, false});
  }
  out.verdict = stream_verdict(s, gapped, now_us);
  return out;
}

std::vector<Event> Verifier::tick(int64_t now_us) {
  std::vector<Event> events;
  for (auto& [kid, s] : streams_) {
    if (!s.last_manifest_us) continue;
    const int64_t listed_us = *s.last_manifest_us;
    const size_t before = s.pending.size();
    // A frame from 10.0 s with a manifest at 10.6 s is forged once it is more than 1.5 s old. With
    // the last manifest at 10.4 s it keeps waiting, as that one may have been cut too early to
    // list it. However many frames fail, the stream gets one event.
    std::erase_if(s.pending, [&](const VStream::Pending& p) {
      return now_us - p.arrived_us > kUnlistedUs && listed_us - p.arrived_us > kListSlackUs;
    });
    if (s.pending.size() != before) {
      s.forged_until_us = now_us + kForgedHoldUs;
      events.push_back({Event::kUnsignedFrame, Kid{kid}.leaf(), kid});
    }
    // Runs after the check above, so what it drops for age alone does not affect the verdict.
    std::erase_if(s.pending, [&](const VStream::Pending& p) { return now_us - p.arrived_us >= kPendingMaxUs; });
  }
  return events;
}

Verdict Verifier::verdict(uint32_t kid, int64_t now_us) const {
  const auto it = streams_.find(kid);
  if (it == streams_.end()) return Verdict::Ok;
  return stream_verdict(it->second, leaf_gapped(Kid{kid}.leaf(), now_us), now_us);
}

std::optional<uint64_t> Verifier::signed_top(uint32_t kid) const {
  const auto it = streams_.find(kid);
  if (it == streams_.end() || it->second.signed_hashes.empty()) return std::nullopt;
  return it->second.signed_hashes.back().ctr;
}

std::vector<std::pair<uint32_t, Verdict>> Verifier::flagged_streams(int64_t now_us) const {
  std::vector<std::pair<uint32_t, Verdict>> out;
  for (const auto& [kid, s] : streams_) {
    // Goes by frames, not manifests: a stream that is still listed but has sent nothing for 3 s is
    // left out.
    if (!s.last_frame_us || now_us - *s.last_frame_us >= kFreshUs) continue;
    const Verdict v = stream_verdict(s, leaf_gapped(Kid{kid}.leaf(), now_us), now_us);
    if (v != Verdict::Ok) out.emplace_back(kid, v);
  }
  return out;
}

// Epochs that share a low byte cannot be told apart here: epoch 258 also keeps streams of epoch 2.
// An empty span drops every stream. Sequence and gap records stay.
void Verifier::retain_epochs(std::span<const uint64_t> epochs) {
  std::erase_if(streams_, [&](const auto& kv) {
    const uint8_t byte = Kid{kv.first}.epoch_byte();
    return std::none_of(epochs.begin(), epochs.end(), [&](uint64_t e) { return uint8_t(e) == byte; });
  });
}

// The scratch lists need no clearing, because on_manifest empties each before use.
void Verifier::reset() {
  streams_.clear();
  seq_records_.clear();
  gaps_.clear();
}

}  // namespace qv_e2e::manifest
