/*
 * Builds and reads feedback datagrams, and keeps the sent screen fragments that answer a NACK. An
 * incoming packet goes through parse_feedback, whose length checks make the later index reads
 * valid; NackMemo::admit then filters repeats, and SendCache::get copies out what is still cached.
 * Only put ages the cache, so get can return fragments past the age limit when nothing has been
 * stored since.
 */
#include "qv_engine/quic/feedback.hpp"

#include <algorithm>

namespace qv_engine::quic {

namespace {

constexpr size_t kHeaderBytes = 20;
constexpr uint8_t kMagic = 0x4D;
constexpr uint8_t kScreenKind = 2;
constexpr int64_t kNackRepeatUs = 50'000;
constexpr size_t kNackMemo = 8;

void put_header(Bytes& out) {
  out.insert(out.end(), {kMagic, 1, kFeedbackKind, 0});
  out.resize(out.size() + 16, 0);  // peer, sequence, send time: all zero
}

uint16_t u16_at(ByteView b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t u32_at(ByteView b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

}  // namespace

Bytes encode_nack(uint32_t sharer_peer, uint32_t frame, std::span<const uint16_t> missing) {
  const size_t n = std::min(missing.size(), kMaxNackIndices);
  Bytes out;
  out.reserve(31 + 2 * n);
  put_header(out);
  out.push_back(kTypeNack);
  qv_base::put_le<uint32_t>(out, sharer_peer);
  out.push_back(kScreenKind);
  out.push_back(uint8_t(n));
  qv_base::put_le<uint32_t>(out, frame);
  for (size_t i = 0; i < n; ++i) qv_base::put_le<uint16_t>(out, missing[i]);
  return out;
}

Bytes encode_key_request(uint32_t sharer_peer) {
  Bytes out;
  out.reserve(26);
  put_header(out);
  out.push_back(kTypeKeyRequest);
  qv_base::put_le<uint32_t>(out, sharer_peer);
  out.push_back(kScreenKind);
  return out;
}

// The minimum of 21 covers the header and the type byte, so parse_feedback can read d[20] without
// another check.
bool is_feedback(ByteView d) { return d.size() >= 21 && d[0] == kMagic && d[2] == kFeedbackKind; }

std::optional<Feedback> parse_feedback(ByteView d) {
  if (!is_feedback(d)) return std::nullopt;
  const size_t body = d.size() - kHeaderBytes;
  switch (d[20]) {
    case kTypeNack: {
      if (d.size() < 31) return std::nullopt;
      const uint8_t n = d[26];
      // body leaves out the 20 header bytes, so 2n + 11 here means 31 + 2n in all: n = 3 needs 37
      // bytes. Extra bytes at the end are ignored.
      if (n < 1 || n > kMaxNackIndices || body < 2 * size_t(n) + 11) return std::nullopt;
      Feedback f;
      f.type = Feedback::Type::kNack;
      f.nack = Nack{.frame = u32_at(d, 27), .n = n, .indices = d.subspan(31, 2 * size_t(n))};
      return f;
    }
    case kTypeReport: {
      if (body < 9) return std::nullopt;
      Feedback f;
      f.type = Feedback::Type::kReport;
      f.report =
          Report{.loss_to_you = u16_at(d, 23), .worst_listener = u16_at(d, 25), .your_uplink = u16_at(d, 27)};
      return f;
    }
    default: return std::nullopt;  // key-frame requests included: a client never acts on one
  }
}

// Needs n of at least 1, which parse_feedback ensures, because it reads index 0. A refused repeat
// does not renew the stored time: after an answer at 0 ms, a copy at 30 ms is refused and one at
// 60 ms is admitted.
bool NackMemo::admit(const Nack& nack, int64_t now_us) {
  const uint16_t first = nack.index(0);
  for (const Entry& e : entries_) {
    if (e.frame == nack.frame && e.first == first && e.n == nack.n && now_us - e.at_us < kNackRepeatUs)
      return false;
  }
  if (entries_.size() >= kNackMemo) entries_.pop_front();
  entries_.push_back(Entry{nack.n, nack.frame, first, now_us});
  return true;
}

// ---- SendCache ----

void SendCache::put(ByteView m, int64_t now_us) {
  if (m.size() < 37 || m[0] != kMagic || m[1] != 1 || m[2] != kScreenKind) return;
  const uint16_t index = u16_at(m, 24);
  const uint16_t count = u16_at(m, 26);
  if (index >= count || count > 512) return;
  const Key key{u32_at(m, 20), index};
  // Storing a key again replaces the message but keeps its place in order_, so a cached key is
  // queued once; the old size comes off bytes_ before the new one is added.
  auto [it, fresh] = entries_.try_emplace(key);
  if (fresh) {
    order_.push_back(key);
  } else {
    bytes_ -= it->second.message.size();
  }
  it->second.stored_us = now_us;
  it->second.message.assign(m.begin(), m.end());
  bytes_ += m.size();
  frames_[key.frame] = count;
  evict(now_us);
}

void SendCache::evict(int64_t now_us) {
  for (;;) {
    if (entries_.empty()) {
      order_.clear();
      return;
    }
    const Key front = order_.front();
    auto it = entries_.find(front);
    if (it == entries_.end()) {
      order_.pop_front();
      continue;
    }
    // Eviction stops at the first entry within both limits; one exactly 1 s old stays.
    if (now_us - it->second.stored_us <= kMaxAgeUs && bytes_ <= kMaxBytes) return;
    bytes_ -= it->second.message.size();
    entries_.erase(it);
    order_.pop_front();
    if (!entries_.contains(Key{front.frame, 0})) frames_.erase(front.frame);
  }
}

template <class IndexAt>
std::vector<Bytes> SendCache::collect(uint32_t frame, size_t n, IndexAt index_at) const {
  std::vector<Bytes> out;
  auto add = [&](uint16_t index) {
    if (auto it = entries_.find(Key{frame, index}); it != entries_.end()) out.push_back(it->second.message);
  };
  // 0xFFFF means the whole frame only when it stands alone. In a longer list it is looked up as a
  // plain index and finds nothing, since put stores only indices below 512.
  if (n == 1 && index_at(0) == kWholeFrame) {
    const auto f = frames_.find(frame);
    const uint16_t count = f == frames_.end() ? 0 : f->second;
    for (uint16_t i = 0; i < count; ++i) add(i);
    return out;
  }
  for (size_t i = 0; i < n; ++i) add(index_at(i));
  return out;
}

std::vector<Bytes> SendCache::get(uint32_t frame, const Nack& nack) const {
  return collect(frame, nack.n, [&](size_t i) { return nack.index(i); });
}

std::vector<Bytes> SendCache::get(uint32_t frame, std::span<const uint16_t> indices) const {
  return collect(frame, indices.size(), [&](size_t i) { return indices[i]; });
}

}  // namespace qv_engine::quic
