#include "qv_engine/session/inject_queue.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/thread.hpp"

namespace qv_engine::control {
namespace {

bool is_release(const proto::InputEvent& e) {
  if (const auto* k = std::get_if<proto::KeyEvent>(&e)) return !k->down;
  if (const auto* b = std::get_if<proto::ButtonEvent>(&e)) return !b->down;
  return std::holds_alternative<proto::ReleaseAllEvent>(e);
}

// One queued event. A text event's characters live in `text`, whose buffer stays with
// the slot, and the event itself holds an empty string: copying an event in never
// allocates once the buffer is as long as the longest text.
struct Slot {
  proto::InputEvent event;
  std::string text;

  Slot() { text.reserve(proto::kMaxInputTextBytes + 1); }
  void assign(const proto::InputEvent& e) {
    if (const auto* t = std::get_if<proto::TextEvent>(&e)) {
      text.assign(t->text);
      event.emplace<proto::TextEvent>();
    } else {
      event = e;
    }
  }
};

// Keys whose release waits for room, one bit per usage; found lowest first.
class UsageSet {
 public:
  void insert(uint16_t usage) {
    const uint64_t bit = uint64_t(1) << (usage % 64);
    if ((words_[usage / 64] & bit) == 0) ++count_;
    words_[usage / 64] |= bit;
  }
  bool empty() const { return count_ == 0; }
  // Removes and returns the lowest usage; the set must not be empty.
  uint16_t take_lowest() {
    for (size_t i = 0;; ++i) {
      if (words_[i] == 0) continue;
      const int b = std::countr_zero(words_[i]);
      words_[i] &= words_[i] - 1;
      --count_;
      return uint16_t(i * 64 + size_t(b));
    }
  }

 private:
  std::array<uint64_t, 65536 / 64> words_{};
  size_t count_ = 0;
};

}  // namespace

struct QueuedInjector::Impl {
  explicit Impl(std::unique_ptr<Injector> p) : platform(std::move(p)), slots(kInjectQueueSlots) {}

  const std::unique_ptr<Injector> platform;

  std::mutex mutex;
  std::condition_variable_any wake;
  // The ring; guarded by mutex.
  std::vector<Slot> slots;
  size_t head = 0;
  size_t size = 0;
  // Releases that found the queue full; guarded by mutex. While any is pending, nothing
  // enters the ring.
  UsageSet pending_keys;
  std::array<std::optional<proto::ButtonEvent>, kInjectButtons> pending_buttons;
  size_t pending_button_count = 0;
  bool pending_release_all = false;

  std::atomic<uint64_t> dropped{0};
  // The local Escape: asks counted by the callers, the answer stored by the thread.
  std::atomic<uint64_t> escape_asks{0};
  std::atomic<bool> escape_wanted{false};
  std::atomic<bool> escape_down{false};

  qv_base::NamedThread thread;  // last: started after everything above exists

  bool pending() const { return !pending_keys.empty() || pending_button_count > 0 || pending_release_all; }
  bool has_work() const { return size > 0 || pending(); }

  void keep_pending(const proto::InputEvent& e) {
    if (const auto* k = std::get_if<proto::KeyEvent>(&e)) {
      pending_keys.insert(k->usage);
    } else if (const auto* b = std::get_if<proto::ButtonEvent>(&e)) {
      if (!pending_buttons[b->button]) ++pending_button_count;
      pending_buttons[b->button] = *b;
    } else {
      pending_release_all = true;
    }
  }

  // Moves the next event into `out`, queued ones first, then pending releases (keys
  // ascending, then buttons, then release-all). Caller holds mutex; has_work() is true.
  void take(Slot& out) {
    if (size > 0) {
      std::swap(out, slots[head]);
      head = (head + 1) % slots.size();
      --size;
      return;
    }
    if (!pending_keys.empty()) {
      out.event = proto::KeyEvent{pending_keys.take_lowest(), false};
      return;
    }
    if (pending_button_count > 0) {
      for (auto& b : pending_buttons) {
        if (!b) continue;
        out.event = *b;
        b.reset();
        --pending_button_count;
        return;
      }
    }
    out.event = proto::ReleaseAllEvent{};
    pending_release_all = false;
  }

  void perform(Slot& s) {
    if (auto* t = std::get_if<proto::TextEvent>(&s.event)) {
      t->text.swap(s.text);
      platform->inject(s.event);
      t->text.swap(s.text);
    } else {
      platform->inject(s.event);
    }
  }

  // Stops reading the Escape key when nobody asked since `asks_seen`. Caller holds mutex.
  bool escape_idle(uint64_t asks_seen) {
    if (escape_asks.load() != asks_seen) return false;
    escape_wanted.store(false);
    // An ask that raced the store sees wanted == false and wakes us; one that came
    // just before it would not, so look once more.
    if (escape_asks.load() != asks_seen) {
      escape_wanted.store(true);
      return false;
    }
    escape_down.store(false);
    return true;
  }

  // Performs queued events in order and reads the Escape key while someone asks. A read
  // that is due goes before the next event, so a controller's flood cannot keep the local
  // user from taking control back.
  void run(std::stop_token stop) {
    Slot work;
    std::unique_lock lock(mutex);
    // Times on the process clock (microseconds): this thread waits real time.
    const qv_base::Clock& clock = qv_base::SystemClock::instance();
    std::optional<int64_t> next_read;  // set while reading the Escape key
    int64_t last_ask_change = 0;
    uint64_t asks_seen = 0;
    for (;;) {
      if (!escape_wanted.load()) {
        next_read.reset();
      } else if (const int64_t now = clock.now_us(); !next_read || now >= *next_read) {
        const uint64_t asks = escape_asks.load();
        if (!next_read || asks != asks_seen) last_ask_change = now;
        asks_seen = asks;
        if (next_read && now - last_ask_change >= kEscapeIdleMs * 1000 && escape_idle(asks_seen)) {
          next_read.reset();
          continue;
        }
        lock.unlock();
        const bool down = platform->local_escape_down();
        lock.lock();
        escape_down.store(down);
        next_read = clock.now_us() + kEscapeRefreshMs * 1000;
        continue;
      }
      if (has_work()) {
        take(work);
        lock.unlock();
        perform(work);
        lock.lock();
        continue;
      }
      if (stop.stop_requested()) return;
      if (next_read) {
        // g++ 12 at -O2 takes the checked optional for possibly unset (a false warning).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
        const auto left = std::chrono::microseconds(std::max<int64_t>(*next_read - clock.now_us(), 0));
#pragma GCC diagnostic pop
        wake.wait_for(lock, stop, left, [&] { return has_work(); });
      } else {
        wake.wait(lock, stop, [&] { return has_work() || escape_wanted.load(); });
      }
    }
  }
};

QueuedInjector::QueuedInjector(std::unique_ptr<Injector> platform)
    : impl_(std::make_unique<Impl>(std::move(platform))) {
  impl_->thread =
      qv_base::NamedThread("qv-inject", [impl = impl_.get()](std::stop_token stop) { impl->run(stop); });
}

QueuedInjector::~QueuedInjector() {
  // The thread performs what is queued before it sees the stop.
  impl_->thread.stop_and_join();
}

void QueuedInjector::inject(const proto::InputEvent& event) {
  Impl& q = *impl_;
  {
    std::lock_guard lock(q.mutex);
    const bool release = is_release(event);
    if (!release) {
      if (q.pending() || q.size + kReleaseReserveSlots >= q.slots.size()) {
        q.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    } else if (q.pending() || q.size == q.slots.size()) {
      q.keep_pending(event);
      q.wake.notify_one();
      return;
    }
    q.slots[(q.head + q.size) % q.slots.size()].assign(event);
    ++q.size;
  }
  q.wake.notify_one();
}

bool QueuedInjector::local_escape_down() {
  Impl& q = *impl_;
  q.escape_asks.fetch_add(1);
  if (!q.escape_wanted.exchange(true)) {
    std::lock_guard lock(q.mutex);  // the thread is waiting or about to look: either way it sees the ask
    q.wake.notify_one();
  }
  return q.escape_down.load();
}

uint64_t QueuedInjector::dropped() const { return impl_->dropped.load(std::memory_order_relaxed); }

bool QueuedInjector::escape_watching() const { return impl_->escape_wanted.load(); }

}  // namespace qv_engine::control
