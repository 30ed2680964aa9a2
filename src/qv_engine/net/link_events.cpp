// The link's event channel and statistics; no network here.
#include <algorithm>
#include <limits>

#include "qv_engine/net/link.hpp"
#include "qv_engine/proto/proto.hpp"

namespace qv_engine::net {

namespace {
// Events pass from the pushing threads to the owner through a queue under one mutex, and the owner
// learns of them by waiting, polling or a waker. The statistics are relaxed atomics, each exact by
// itself but not a consistent snapshot together. Round trips also go into two lists with separate
// locks: a ring that keeps the newest and a batch that is emptied when taken.
void add(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }
}  // namespace

// ---- EventQueue ----

void EventQueue::push(Event e) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(e));
    // Copied under the lock and called after it is released, so the waker may itself call try_pop
    // or set_waker without deadlock.
    wake = wake_;
  }
  cv_.notify_one();
  if (wake) wake();
}

void EventQueue::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::optional<Event> EventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::optional<Event> EventQueue::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers items queued before the wait began as well as spurious wake-ups.
  if (!cv_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Items not yet taken are discarded too, a final Closed among them.
  items_.clear();
}

// ---- LinkStats ----

void LinkStats::count_tx(uint8_t traffic_class, uint64_t len_bytes) {
  // Classes past the end share the last counter: class 7 is counted at index 3.
  add(tx_by_class[std::min<size_t>(traffic_class, kTrafficClasses - 1)], len_bytes);
}

void LinkStats::count_rx(uint8_t traffic_class, uint64_t len_bytes) {
  add(rx_by_class[std::min<size_t>(traffic_class, kTrafficClasses - 1)], len_bytes);
  add(rx_total, len_bytes);
}

void LinkStats::add_rtt(uint64_t rtt_ms) {
  last_rtt_ms.store(rtt_ms, std::memory_order_relaxed);
  {
    std::lock_guard lock(samples_mutex_);
    // Once 64 samples wait untaken, newer ones are dropped until take_rtt_samples empties the
    // list; the ring below drops its oldest instead.
    if (samples_.size() < kRttSamplesMax)
      samples_.push_back(uint32_t(std::min<uint64_t>(rtt_ms, std::numeric_limits<uint32_t>::max())));
  }
  std::lock_guard lock(ring_mutex_);
  // A round trip of 75000 ms enters the ring as 60000, while last_rtt_ms and the sample keep
  // 75000.
  ring_.push_back(uint32_t(std::min<uint64_t>(rtt_ms, 60000)));
  while (ring_.size() > kRttRingLen) ring_.pop_front();
}

std::vector<uint32_t> LinkStats::rtt_ring() const {
  std::lock_guard lock(ring_mutex_);
  return {ring_.begin(), ring_.end()};
}

std::vector<uint32_t> LinkStats::take_rtt_samples() {
  std::lock_guard lock(samples_mutex_);
  // Swapped out under the lock, so a sample added meanwhile lands in exactly one batch.
  return std::exchange(samples_, {});
}

uint8_t rx_class(ByteView message) {
  // The kind is the third byte, so a shorter message has none to read.
  if (message.size() < 3) return kClassOther;
  switch (message[2]) {
    case uint8_t(proto::Kind::kVoice): return kClassVoice;
    case uint8_t(proto::Kind::kScreen):
    case uint8_t(proto::Kind::kCamera): return kClassVideo;
    case uint8_t(proto::Kind::kSound): return kClassSound;
    default: return kClassOther;
  }
}

}  // namespace qv_engine::net
