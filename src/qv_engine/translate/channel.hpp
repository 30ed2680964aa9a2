#pragma once
// translate::channel: an unbounded multi-producer, single-consumer queue. Senders never
// block; a send fails only when the receiver is gone. The receiver waits with a time-out
// and learns when every sender is gone. Each producer's order is kept.
//
// Senders are copyable values and may be used from any thread; the Receiver belongs to one
// thread at a time. The shared state lives as long as any sender or the receiver.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv_engine::translate::channel {

template <class T>
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;   // guarded by mu
  int senders = 0;       // guarded by mu
  bool receiver = true;  // guarded by mu
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Sender::send: false when the receiver is gone (or this sender is empty); the value is
  // then dropped.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver) return false;
      s_->items.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }
  bool valid() const { return s_ != nullptr; }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      --s_->senders;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<Shared<T>> s_;
};

enum class RecvStatus { kValue, kTimeout, kClosed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  // Receiver::recv_for: waits at most `wait` for a value. kClosed once the queue is empty
  // and every sender is gone.
  RecvStatus recv_for(std::chrono::milliseconds wait, std::optional<T>& out) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, wait, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (!s_->items.empty()) {
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      return RecvStatus::kValue;
    }
    return s_->senders == 0 ? RecvStatus::kClosed : RecvStatus::kTimeout;
  }
  // Receiver::recv: waits for a value; nothing once every sender is gone.
  std::optional<T> recv() {
    std::optional<T> out;
    while (recv_for(std::chrono::hours(1), out) == RecvStatus::kTimeout) {
    }
    return out;
  }
  // Receiver::try_recv: a value when one is queued.
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(s_->items.front()));
    s_->items.pop_front();
    return out;
  }

 private:
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver = false;
      dropped.swap(s_->items);  // released outside the lock
    }
    s_.reset();
  }
  std::shared_ptr<Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qv_engine::translate::channel
