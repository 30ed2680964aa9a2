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
// after the first growth to the working size nothing allocates. A slot outside the
// queued range holds no buffer, so a record is filled in place by swapping its buffer in.
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Queued& front() { return slots_[head_]; }
  const Queued& front() const { return slots_[head_]; }
  // Appends a record that holds no buffer (its other fields as last left) for the caller
  // to fill.
  Queued& append() {
    if (size_ == slots_.size()) grow();
    Queued& q = slots_[(head_ + size_) & mask_];
    ++size_;
    return q;
  }
  // Moves the head into `out` and removes it; its slot keeps no buffer.
  void pop_front_into(std::optional<Queued>& out) {
    Queued& head = slots_[head_];
    Queued& q = out.emplace();
    q.bytes.swap(head.bytes);
    q.due = head.due;
    q.queued_at_us = head.queued_at_us;
    q.is_text = head.is_text;
    q.traffic_class = head.traffic_class;
    drop_front();
  }
  // Removes the head, handing its buffer to `out`, which must hold none.
  void pop_front_bytes(Bytes& out) {
    out.swap(slots_[head_].bytes);
    drop_front();
  }
  Queued& at(size_t i) { return slots_[(head_ + i) & mask_]; }
  // Removes entry i, keeping the order of the others.
  void erase_at(size_t i) {
    for (size_t j = i; j + 1 < size_; ++j) at(j) = std::move(at(j + 1));
    at(size_ - 1).bytes = Bytes();
    --size_;
  }
  void clear() {
    while (!empty()) {
      slots_[head_].bytes = Bytes();
      drop_front();
    }
    head_ = 0;
  }

 private:
  // The head's slot must already hold no buffer.
  void drop_front() {
    head_ = (head_ + 1) & mask_;
    --size_;
  }
  void grow() {
    std::vector<Queued> bigger(std::max<size_t>(16, slots_.size() * 2));
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & mask_]);
    slots_ = std::move(bigger);
    mask_ = slots_.size() - 1;
    head_ = 0;
  }
  std::vector<Queued> slots_;  // a power of two long
  size_t mask_ = 0;            // slots_.size() - 1, kept for the index arithmetic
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
  bool media_held = false;  // guarded by mutex
  // Guarded by mutex. rings[6] stays unused: the pointer lane is the one-message slot.
  std::array<Ring, kLaneCount> rings;
  std::optional<Queued> pointer;
  uint64_t video_bytes = 0;
  uint64_t refine_bytes = 0;

  Ring& ring(Lane lane) { return rings[size_t(lane)]; }

  // Queues `message`. On return `message` holds what the lane let go, if anything (an
  // older message a full lane dropped, or this one when the lane refused it), for the
  // caller to free once the mutex is released: freeing is slower work than queueing, and
  // every sender waits for this mutex.
  void push(Lane lane, Bytes& message, uint64_t pace_bps, int64_t now_us);
  // Fills `out` with the next message for the writer, if there is one.
  void pop_next(bool datagram_writer, bool media_allowed, int64_t now_us, std::optional<Queued>& out);
  void empty_screen_lane() {
    ring(Lane::kScreen).clear();
    video_bytes = 0;
  }
};

void Queues::Impl::push(Lane lane, Bytes& message, uint64_t pace_bps, int64_t now_us) {
  const uint64_t len = message.size();
  // Fills a new record at the tail of `r` with the message, leaving `message` empty.
  auto put = [&](Ring& r) -> Queued& {
    Queued& q = r.append();
    q.bytes.swap(message);
    q.due = std::chrono::nanoseconds(0);
    q.queued_at_us = now_us;
    q.is_text = lane == Lane::kControl;
    q.traffic_class = lane_class(lane);
    return q;
  };
  Bytes dropped;
  switch (lane) {
    case Lane::kControl: put(ring(lane)); return;
    case Lane::kAppData: {
      Ring& r = ring(lane);
      if (r.size() >= kAppDataCap) {
        size_t i = 0;
        while (i < r.size() && is_e2e_control(r.at(i))) ++i;
        if (i == 0) {
          r.pop_front_bytes(dropped);  // the oldest application data, at the head: no shifting
        } else if (i < r.size()) {
          dropped.swap(r.at(i).bytes);
          r.erase_at(i);  // the oldest application data
        } else if (r.size() >= kE2eControlCap) {
          r.pop_front_bytes(dropped);
          counters->e2e_drops.fetch_add(1, std::memory_order_relaxed);
        }
      }
      put(r);
      message.swap(dropped);
      return;
    }
    case Lane::kInput:
    case Lane::kVoice:
    case Lane::kSound: {
      const size_t cap = lane == Lane::kInput ? kInputCap : lane == Lane::kVoice ? kVoiceCap : kSoundCap;
      Ring& r = ring(lane);
      if (r.size() >= cap) {
        r.pop_front_bytes(dropped);
        if (lane == Lane::kVoice) counters->voice_drops.fetch_add(1, std::memory_order_relaxed);
      }
      put(r);
      message.swap(dropped);
      return;
    }
    case Lane::kScreen:
      // Due when everything queued ahead of it has drained at the pacing rate.
      put(ring(lane)).due = due_for(video_bytes, pace_bps);
      video_bytes += len;
      return;
    case Lane::kCamera:
      if (video_bytes > kCameraVideoBytes || ring(lane).size() > kCameraCap) return;  // refused
      put(ring(lane));
      return;
    case Lane::kPointer: {
      // The newest takes the slot; what it held goes back to the caller.
      Queued& q = pointer ? *pointer : pointer.emplace();
      q.bytes.swap(message);
      q.due = std::chrono::nanoseconds(0);
      q.queued_at_us = now_us;
      q.is_text = false;
      q.traffic_class = lane_class(lane);
      return;
    }
    case Lane::kRefine:
      if (refine_bytes + len > kRefineBytesCap) return;  // refused
      refine_bytes += len;
      put(ring(lane));
      return;
  }
  // A lane number outside the table is refused.
}

void Queues::Impl::pop_next(bool datagram_writer, bool media_allowed, int64_t now_us, std::optional<Queued>& out) {
  const bool up = path->up.load(std::memory_order_acquire);
  // While the datagram path is up it takes every message that fits a datagram and the
  // stream takes the rest; while it is down the stream takes everything.
  auto eligible = [&](const Queued& q) {
    if (!up) return !datagram_writer;
    return (q.bytes.size() <= kMaxDatagramBytes) == datagram_writer;
  };

  if (!datagram_writer) {
    for (Lane lane : {Lane::kControl, Lane::kInput, Lane::kAppData}) {
      if (!ring(lane).empty()) return ring(lane).pop_front_into(out);
    }
  }

  if (pointer && eligible(*pointer)) {
    if (fresh(now_us, *pointer, kPointerAgeUs)) {
      out = std::move(pointer);
      pointer.reset();
      return;
    }
    pointer.reset();
  }

  // Takes the first fresh head of a lane into `out`, discarding stale ones, while the head
  // suits this writer; true when it took one.
  auto drain = [&](Lane lane, int64_t limit_us, auto&& on_taken) {
    Ring& r = ring(lane);
    while (!r.empty() && eligible(r.front())) {
      on_taken(r.front());
      if (fresh(now_us, r.front(), limit_us)) {
        r.pop_front_into(out);
        return true;
      }
      Bytes stale;
      r.pop_front_bytes(stale);
      if (lane == Lane::kVoice) counters->voice_drops.fetch_add(1, std::memory_order_relaxed);
    }
    return false;
  };
  auto nothing = [](const Queued&) {};

  if (drain(Lane::kVoice, kVoiceAgeUs, nothing)) return;
  if (drain(Lane::kSound, kSoundAgeUs, nothing)) return;
  if (!media_allowed) return;

  Ring& screen = ring(Lane::kScreen);
  if (!screen.empty() && eligible(screen.front())) {
    const Queued& head = screen.front();
    const int64_t waited_ns = (now_us - head.queued_at_us) * 1000;
    if (waited_ns > head.due.count() + kVideoGraceNs) {
      // Video this late is useless to viewers; drop all of it and let a key frame follow.
      empty_screen_lane();
      counters->video_flushes.fetch_add(1, std::memory_order_relaxed);
      video_discarded.store(true, std::memory_order_release);
      return;
    }
    video_bytes -= head.bytes.size();
    return screen.pop_front_into(out);
  }

  if (drain(Lane::kCamera, kCameraAgeUs, nothing)) return;
  if (screen.empty()) drain(Lane::kRefine, kRefineAgeUs, [&](const Queued& t) { refine_bytes -= t.bytes.size(); });
}

Queues::Queues(const qv_base::Clock& clock, std::shared_ptr<DatagramPath> path,
               std::shared_ptr<LaneCounters> counters)
    : impl_(std::make_unique<Impl>(clock, std::move(path), std::move(counters))) {}

Queues::~Queues() = default;

std::optional<Queued> Queues::pop_next(bool datagram_writer, bool media_allowed) {
  const int64_t now_us = impl_->clock.now_us();
  std::optional<Queued> out;
  std::lock_guard lock(impl_->mutex);
  impl_->pop_next(datagram_writer, media_allowed, now_us, out);
  return out;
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
  bool wake_stream = true;
  {
    std::lock_guard lock(q.mutex);
    // Read under the mutex that hold_media empties the lanes under: nothing slips in after.
    if (q.media_held && lane != Lane::kControl) return;
    q.push(lane, message, pace, now_us);  // `message` now holds what the lane let go, if anything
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

void Sender::hold_media(bool on) const {
  Queues::Impl& q = *shared_->queues.impl_;
  std::lock_guard lock(q.mutex);
  q.media_held = on;
  if (!on) return;
  for (size_t i = 0; i < kLaneCount; ++i) {
    if (Lane(i) != Lane::kControl) q.rings[i].clear();
  }
  q.pointer.reset();
  q.video_bytes = 0;
  q.refine_bytes = 0;
}

bool Sender::media_held() const {
  Queues::Impl& q = *shared_->queues.impl_;
  std::lock_guard lock(q.mutex);
  return q.media_held;
}

std::atomic<bool>& Sender::video_discarded() const { return shared_->queues.impl_->video_discarded; }

}  // namespace qv_engine::net
