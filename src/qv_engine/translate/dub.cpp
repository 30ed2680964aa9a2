/*
 * Plays queued clips one after another in fixed frames and reports when the speaker being dubbed
 * changes. push appends a clip, pull copies samples from the front and compares the frame's peer
 * with the previous one. Muting a peer removes its queued clips and makes push discard later ones.
 * The queue, mute set and last frame's state share one mutex.
 */
#include "qv_engine/translate/dub.hpp"

#include <algorithm>
#include <cmath>

namespace qv_engine::translate::dub {

size_t DubBus::waiting_locked() const {
  size_t n = 0;
  for (const DubItem& d : queue_) n += d.samples.size() - d.pos;
  return n;
}

void DubBus::push(uint32_t peer, std::vector<float> samples, float gain) {
  std::vector<float> dropped;  // released outside the lock
  std::lock_guard lock(mu_);
  if (muted_.contains(peer) || samples.empty()) {
    dropped = std::move(samples);
    return;
  }
  while (!queue_.empty() && waiting_locked() > kMaxQueued) queue_.pop_front();
  // std::clamp would let a NaN through, so it becomes silence.
  const float g = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 2.0f);
  queue_.push_back(DubItem{std::move(samples), 0, peer, g});
}

DubChange DubBus::pull(std::span<float, kFrameSamples> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  std::lock_guard lock(mu_);
  size_t filled = 0;
  bool used = false;
  uint32_t peer = 0;
  while (filled < out.size() && !queue_.empty()) {
    DubItem& d = queue_.front();
    // A frame may span several clips; the first one names its peer.
    if (!used) {
      used = true;
      peer = d.peer;
    }
    const size_t n = std::min(d.samples.size() - d.pos, out.size() - filled);
    for (size_t i = 0; i < n; ++i) out[filled + i] = d.samples[d.pos + i] * d.gain;
    d.pos += n;
    filled += n;
    if (d.pos >= d.samples.size()) queue_.pop_front();
  }
  DubChange change;
  if (dubbing_ && (!used || peer != dubbed_peer_)) {
    change.released = dubbed_peer_;
    if (used) change.dubbed = peer;
  } else if (!dubbing_ && used) {
    change.dubbed = peer;
  }
  dubbing_ = used;
  dubbed_peer_ = used ? peer : 0;
  return change;
}

void DubBus::clear() {
  // Declared before the lock, so the clips are freed after unlocking.
  std::deque<DubItem> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(queue_);
}

int64_t DubBus::queued_us() const {
  std::lock_guard lock(mu_);
  // Multiplies first to keep precision: 960 samples give 20,000 µs.
  return static_cast<int64_t>(waiting_locked()) * 1'000'000 / kRateHz;
}

bool DubBus::playing() const {
  std::lock_guard lock(mu_);
  return !queue_.empty();
}

void DubBus::set_muted(uint32_t peer, bool muted) {
  std::lock_guard lock(mu_);
  if (muted) {
    muted_.insert(peer);
    std::erase_if(queue_, [peer](const DubItem& d) { return d.peer == peer; });
  } else {
    muted_.erase(peer);
  }
}

}  // namespace qv_engine::translate::dub
