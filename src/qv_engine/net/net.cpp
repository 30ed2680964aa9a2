#include "qv_engine/net/net.hpp"
#include "qv_engine/proto/proto.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

namespace qv_engine::net {
namespace {

constexpr size_t kInputCap = 256;
constexpr size_t kVoiceCap = 50;
constexpr size_t kCameraCap = 64;  // a 65th is still taken: the drop is for "more than 64"
constexpr size_t kSoundCap = 50;
constexpr size_t kAppDataCap = 64;
// End-to-end control messages are not given up for application data: lane 7 lets them
// grow past its cap up to this many before the oldest one goes (and is counted).
constexpr size_t kE2eControlCap = 1024;

bool is_e2e_control(const Queued& q) {
  return q.bytes.size() > 2 && q.bytes[2] == uint8_t(proto::Kind::kE2eControl);
}
constexpr uint64_t kCameraVideoBytes = 65536;  // camera yields to a screen backlog above this
constexpr uint64_t kRefineBytesCap = 196608;

constexpr int64_t kPointerAgeUs = 150'000;
constexpr int64_t kVoiceAgeUs = 300'000;
constexpr int64_t kSoundAgeUs = 800'000;
constexpr int64_t kCameraAgeUs = 200'000;
constexpr int64_t kRefineAgeUs = 600'000;
constexpr int64_t kVideoGraceNs = 250'000'000;  // screen video may run this late, then it goes

// A growable ring of queued messages: pushes and pops move records, never bytes, and
// after the first growth to the working size nothing allocates.
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Queued& front() { return slots_[head_]; }
  const Queued& front() const { return slots_[head_]; }
  void push_back(Queued q) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(q);
    ++size_;
  }
  Queued pop_front() {
    Queued q = std::move(slots_[head_]);
    slots_[head_].bytes = Bytes();  // the moved-from buffer keeps nothing
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return q;
  }
  Queued& at(size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  // Removes entry i, keeping the order of the others.
  void erase_at(size_t i) {
    for (size_t j = i; j + 1 < size_; ++j) at(j) = std::move(at(j + 1));
    at(size_ - 1).bytes = Bytes();
    --size_;
  }
  void clear() {
    while (!empty()) pop_front();
    head_ = 0;
  }

 private:
  void grow() {
    std::vector<Queued> bigger(std::max<size_t>(16, slots_.size() * 2));
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<Queued> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

int64_t age_us(int64_t now_us, const Queued& q) { return std::max<int64_t>(0, now_us - q.queued_at_us); }

// Waited at most `limit_us`; exactly the limit still counts, and a clock that went
// backwards counts as fresh.
bool fresh(int64_t now_us, const Queued& q, int64_t limit_us) { return now_us - q.queued_at_us <= limit_us; }

std::chrono::nanoseconds due_for(uint64_t queued_bytes, uint64_t pace_bps) {
  if (pace_bps == 0) return std::chrono::nanoseconds(0);
  const unsigned __int128 ns = (unsigned __int128)queued_bytes * 8u * 1'000'000'000u / pace_bps;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 2;  // far beyond any flush
  return std::chrono::nanoseconds(ns > (unsigned __int128)kMax ? kMax : int64_t(ns));
}

}  // namespace

uint8_t lane_class(Lane lane) {
  switch (lane) {
    case Lane::kVoice: return kClassVoice;
    case Lane::kScreen:
    case Lane::kCamera:
    case Lane::kRefine: return kClassVideo;
    case Lane::kSound: return kClassSound;
    default: return kClassOther;
  }
}

// ---- Wakeup ----

void Wakeup::notify() {
  // The permit is stored before the waiter count is read; a waiter counts itself before
  // it reads the permit. Sequentially consistent, so one of them sees the other.
  // A permit still pending means a wake-up is already on its way: the waiter has not
  // taken it yet, so nobody needs waking again (this keeps busy senders off the futex).
  // A pending permit is looked for with a plain load first, so that busy senders share
  // the permit's cache line instead of taking turns to own it. Seeing it pending is as
  // good as the exchange because the work is handed over under a lock (the queues'
  // mutex, the packet queue's): had the waiter taken that permit and then looked for
  // work without finding ours, its unlock would come before our lock, and this load
  // would see its take (or a newer permit, whose notifier wakes it again).
  if (permit_.load(std::memory_order_seq_cst) || permit_.exchange(true, std::memory_order_seq_cst)) return;
  if (waiters_.load(std::memory_order_seq_cst) > 0) {
    { std::lock_guard lock(mutex_); }
    cv_.notify_one();
  }
  if (on_notify_) on_notify_();
}

bool Wakeup::wait_for(std::chrono::microseconds timeout) {
  if (take()) return true;
  std::unique_lock lock(mutex_);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  const bool got = cv_.wait_for(lock, timeout, [this] { return take(); });
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return got;
}

// ---- Queues ----

struct Queues::Impl {
  Impl(const qv_base::Clock& c, std::shared_ptr<DatagramPath> p, std::shared_ptr<LaneCounters> n)
      : clock(c), path(std::move(p)), counters(std::move(n)) {}

  const qv_base::Clock& clock;
  const std::shared_ptr<DatagramPath> path;
  const std::shared_ptr<LaneCounters> counters;
  std::atomic<bool> video_discarded{false};

  std::mutex mutex;
  // Guarded by mutex. rings[6] stays unused: the pointer lane is the one-message slot.
  std::array<Ring, kLaneCount> rings;
  std::optional<Queued> pointer;
  uint64_t video_bytes = 0;
  uint64_t refine_bytes = 0;

  Ring& ring(Lane lane) { return rings[size_t(lane)]; }

  // Returns the message a full lane let go, if any, for the caller to free once the
  // mutex is released: freeing is slower work than queueing, and every sender waits
  // for this mutex.
  Bytes push(Lane lane, Bytes message, uint64_t pace_bps, int64_t now_us);
  std::optional<Queued> pop_next(bool datagram_writer, bool media_allowed, int64_t now_us);
  void empty_screen_lane() {
    ring(Lane::kScreen).clear();
    video_bytes = 0;
  }
};

Bytes Queues::Impl::push(Lane lane, Bytes message, uint64_t pace_bps, int64_t now_us) {
  Queued q{.bytes = std::move(message),
           .due = std::chrono::nanoseconds(0),
           .queued_at_us = now_us,
           .is_text = lane == Lane::kControl,
           .traffic_class = lane_class(lane)};
  const uint64_t len = q.bytes.size();
  Bytes dropped;
  switch (lane) {
    case Lane::kControl: ring(lane).push_back(std::move(q)); return dropped;
    case Lane::kAppData: {
      Ring& r = ring(lane);
      if (r.size() >= kAppDataCap) {
        size_t i = 0;
        while (i < r.size() && is_e2e_control(r.at(i))) ++i;
        if (i == 0) {
          dropped = r.pop_front().bytes;  // the oldest application data, at the head: no shifting
        } else if (i < r.size()) {
          dropped = std::move(r.at(i).bytes);
          r.erase_at(i);  // the oldest application data
        } else if (r.size() >= kE2eControlCap) {
          dropped = r.pop_front().bytes;
          counters->e2e_drops.fetch_add(1, std::memory_order_relaxed);
        }
      }
      r.push_back(std::move(q));
      return dropped;
    }
    case Lane::kInput:
    case Lane::kVoice:
    case Lane::kSound: {
      const size_t cap = lane == Lane::kInput ? kInputCap : lane == Lane::kVoice ? kVoiceCap : kSoundCap;
      Ring& r = ring(lane);
      if (r.size() >= cap) {
        dropped = r.pop_front().bytes;
        if (lane == Lane::kVoice) counters->voice_drops.fetch_add(1, std::memory_order_relaxed);
      }
      r.push_back(std::move(q));
      return dropped;
    }
    case Lane::kScreen:
      // Due when everything queued ahead of it has drained at the pacing rate.
      q.due = due_for(video_bytes, pace_bps);
      video_bytes += len;
      ring(lane).push_back(std::move(q));
      return dropped;
    case Lane::kCamera:
      if (video_bytes > kCameraVideoBytes || ring(lane).size() > kCameraCap) return std::move(q.bytes);
      ring(lane).push_back(std::move(q));
      return dropped;
    case Lane::kPointer:
      if (pointer) dropped = std::move(pointer->bytes);
      pointer = std::move(q);
      return dropped;
    case Lane::kRefine:
      if (refine_bytes + len > kRefineBytesCap) return std::move(q.bytes);
      refine_bytes += len;
      ring(lane).push_back(std::move(q));
      return dropped;
  }
  // A lane number outside the table is dropped.
  return std::move(q.bytes);
}

std::optional<Queued> Queues::Impl::pop_next(bool datagram_writer, bool media_allowed, int64_t now_us) {
  const bool up = path->up.load(std::memory_order_acquire);
  // While the datagram path is up it takes every message that fits a datagram and the
  // stream takes the rest; while it is down the stream takes everything.
  auto eligible = [&](const Queued& q) {
    if (!up) return !datagram_writer;
    return (q.bytes.size() <= kMaxDatagramBytes) == datagram_writer;
  };

  if (!datagram_writer) {
    for (Lane lane : {Lane::kControl, Lane::kInput, Lane::kAppData}) {
      if (!ring(lane).empty()) return ring(lane).pop_front();
    }
  }

  if (pointer && eligible(*pointer)) {
    Queued q = std::move(*pointer);
    pointer.reset();
    if (fresh(now_us, q, kPointerAgeUs)) return q;
  }

  // Takes fresh heads of a lane, discarding stale ones, while the head suits this writer.
  auto drain = [&](Lane lane, int64_t limit_us, auto&& on_taken) -> std::optional<Queued> {
    Ring& r = ring(lane);
    while (!r.empty() && eligible(r.front())) {
      Queued q = r.pop_front();
      on_taken(q);
      if (fresh(now_us, q, limit_us)) return q;
      if (lane == Lane::kVoice) counters->voice_drops.fetch_add(1, std::memory_order_relaxed);
    }
    return std::nullopt;
  };
  auto nothing = [](const Queued&) {};

  if (auto q = drain(Lane::kVoice, kVoiceAgeUs, nothing)) return q;
  if (auto q = drain(Lane::kSound, kSoundAgeUs, nothing)) return q;
  if (!media_allowed) return std::nullopt;

  Ring& screen = ring(Lane::kScreen);
  if (!screen.empty() && eligible(screen.front())) {
    const Queued& head = screen.front();
    const int64_t waited_ns = (now_us - head.queued_at_us) * 1000;
    if (waited_ns > head.due.count() + kVideoGraceNs) {
      // Video this late is useless to viewers; drop all of it and let a key frame follow.
      empty_screen_lane();
      counters->video_flushes.fetch_add(1, std::memory_order_relaxed);
      video_discarded.store(true, std::memory_order_release);
      return std::nullopt;
    }
    Queued q = screen.pop_front();
    video_bytes -= q.bytes.size();
    return q;
  }

  if (auto q = drain(Lane::kCamera, kCameraAgeUs, nothing)) return q;
  if (screen.empty()) {
    if (auto q = drain(Lane::kRefine, kRefineAgeUs, [&](const Queued& t) { refine_bytes -= t.bytes.size(); }))
      return q;
  }
  return std::nullopt;
}

Queues::Queues(const qv_base::Clock& clock, std::shared_ptr<DatagramPath> path,
               std::shared_ptr<LaneCounters> counters)
    : impl_(std::make_unique<Impl>(clock, std::move(path), std::move(counters))) {}

Queues::~Queues() = default;

std::optional<Queued> Queues::pop_next(bool datagram_writer, bool media_allowed) {
  const int64_t now_us = impl_->clock.now_us();
  std::lock_guard lock(impl_->mutex);
  return impl_->pop_next(datagram_writer, media_allowed, now_us);
}

// ---- Sender ----

Sender::Sender(const qv_base::Clock& clock, std::shared_ptr<DatagramPath> path,
               std::shared_ptr<LaneCounters> counters, std::function<void()> on_stream_wake)
    : shared_(std::make_shared<Shared>(clock, std::move(path), std::move(counters), std::move(on_stream_wake))) {}

void Sender::send(Lane lane, Bytes message) const {
  Queues::Impl& q = *shared_->queues.impl_;
  const uint64_t pace = shared_->pace_bps.load(std::memory_order_relaxed);
  const int64_t now_us = q.clock.now_us();
  // Control, input and app data only ever go by the stream: the datagram writer would
  // wake for nothing. Media that fits a datagram while that path is up is the datagram
  // writer's alone, so the stream writer is not woken for it.
  const bool stream_only = lane == Lane::kControl || lane == Lane::kInput || lane == Lane::kAppData;
  const size_t len = message.size();
  Bytes dropped;
  bool wake_stream = true;
  {
    std::lock_guard lock(q.mutex);
    dropped = q.push(lane, std::move(message), pace, now_us);
    // Read under the mutex, after the push, as pop_next reads it: if the path goes down
    // after this, its stream wake-up comes later and the stream writer's next take finds
    // this message eligible.
    if (!stream_only && len <= kMaxDatagramBytes) wake_stream = !q.path->up.load(std::memory_order_acquire);
  }
  if (wake_stream) shared_->stream_wake.notify();
  if (!stream_only) shared_->path->out_wake.notify();
}

std::chrono::microseconds Sender::backlog_age() const {
  Queues::Impl& q = *shared_->queues.impl_;
  const int64_t now_us = q.clock.now_us();
  std::lock_guard lock(q.mutex);
  int64_t oldest = 0;
  for (Lane lane :
       {Lane::kControl, Lane::kInput, Lane::kAppData, Lane::kVoice, Lane::kSound, Lane::kScreen, Lane::kCamera}) {
    if (!q.ring(lane).empty()) oldest = std::max(oldest, age_us(now_us, q.ring(lane).front()));
  }
  if (q.pointer) oldest = std::max(oldest, age_us(now_us, *q.pointer));
  return std::chrono::microseconds(oldest);
}

VideoBacklog Sender::video_backlog() const {
  Queues::Impl& q = *shared_->queues.impl_;
  const int64_t now_us = q.clock.now_us();
  std::lock_guard lock(q.mutex);
  const Ring& screen = q.ring(Lane::kScreen);
  return {q.video_bytes, screen.empty() ? 0 : age_us(now_us, screen.front())};
}

std::chrono::microseconds Sender::video_backlog_excess() const {
  Queues::Impl& q = *shared_->queues.impl_;
  const int64_t now_us = q.clock.now_us();
  std::lock_guard lock(q.mutex);
  const Ring& screen = q.ring(Lane::kScreen);
  if (screen.empty()) return std::chrono::microseconds(0);
  const int64_t waited_ns = (now_us - screen.front().queued_at_us) * 1000;
  return std::chrono::microseconds(std::max<int64_t>(0, waited_ns - screen.front().due.count()) / 1000);
}

uint64_t Sender::refine_queued() const {
  Queues::Impl& q = *shared_->queues.impl_;
  std::lock_guard lock(q.mutex);
  return q.refine_bytes;
}

bool Sender::has_video() const {
  Queues::Impl& q = *shared_->queues.impl_;
  std::lock_guard lock(q.mutex);
  return !q.ring(Lane::kScreen).empty() || !q.ring(Lane::kRefine).empty();
}

void Sender::clear_media() const {
  Queues::Impl& q = *shared_->queues.impl_;
  std::lock_guard lock(q.mutex);
  if (!q.ring(Lane::kScreen).empty()) q.video_discarded.store(true, std::memory_order_release);
  for (size_t i = 0; i < kLaneCount; ++i) {
    if (Lane(i) != Lane::kAppData) q.rings[i].clear();
  }
  q.pointer.reset();
  q.video_bytes = 0;
  q.refine_bytes = 0;
}

std::atomic<bool>& Sender::video_discarded() const { return shared_->queues.impl_->video_discarded; }

}  // namespace qv_engine::net
