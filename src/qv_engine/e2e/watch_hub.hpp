#pragma once
// watch_hub: how the plug-in watch endpoint reaches the watched room, and the queue of
// lines between them.
//
// The hub (the session's end-to-end link) registers a watcher and hands the endpoint the
// receiving end of an unbounded queue of JSON texts for the plug-in; the endpoint passes
// every message the plug-in sends back to the hub. Dropping the hub's sending end closes
// the queue (the endpoint then says goodbye to the plug-in); dropping the endpoint's
// receiving end makes the hub's next push fail, and the hub lets the watcher go.
//
// Threads: a queue has one sending and one receiving thread; pushing never blocks. The
// hub is called from the endpoint's connection and reader threads and serialises its own
// state.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv_engine::e2e_watch {

namespace detail {
struct LineQueueState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool sender_gone = false;
  bool receiver_gone = false;
};
// Overwrites each text with zeros (they may hold keys), then empties the queue.
void wipe_lines(std::deque<std::string>& lines);
}  // namespace detail

class LineReceiver;

// The hub's end. Movable; closes the queue when dropped.
class LineSender {
 public:
  explicit LineSender(std::shared_ptr<detail::LineQueueState> q) : q_(std::move(q)) {}
  LineSender(LineSender&&) noexcept = default;
  LineSender& operator=(LineSender&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~LineSender() { close(); }
  // False (and the text untouched) when the receiving end has gone.
  bool push(std::string& text) {
    {
      std::lock_guard lock(q_->mutex);
      if (q_->receiver_gone) return false;
      q_->lines.push_back(std::move(text));
    }
    q_->cv.notify_one();
    return true;
  }

 private:
  void close() {
    if (!q_) return;
    {
      std::lock_guard lock(q_->mutex);
      q_->sender_gone = true;
    }
    q_->cv.notify_one();
    q_.reset();
  }
  std::shared_ptr<detail::LineQueueState> q_;
};

// The endpoint's end. Movable; when dropped, the hub's pushes fail.
class LineReceiver {
 public:
  explicit LineReceiver(std::shared_ptr<detail::LineQueueState> q) : q_(std::move(q)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) noexcept = default;
  ~LineReceiver() {
    if (!q_) return;
    std::lock_guard lock(q_->mutex);
    q_->receiver_gone = true;
    detail::wipe_lines(q_->lines);
  }
  enum class Got : uint8_t { kLine, kNothing, kClosed };
  // Waits at most `wait` for the next text. Lines queued before the sender went are still
  // handed out; kClosed comes after the last of them.
  Got pop(std::chrono::milliseconds wait, std::string& out) {
    std::unique_lock lock(q_->mutex);
    q_->cv.wait_for(lock, wait, [&] { return !q_->lines.empty() || q_->sender_gone; });
    if (!q_->lines.empty()) {
      out = std::move(q_->lines.front());
      q_->lines.pop_front();
      return Got::kLine;
    }
    return q_->sender_gone ? Got::kClosed : Got::kNothing;
  }

 private:
  std::shared_ptr<detail::LineQueueState> q_;
};

inline std::pair<LineSender, LineReceiver> line_queue() {
  auto q = std::make_shared<detail::LineQueueState>();
  return {LineSender(q), LineReceiver(q)};
}

// The watched room, as the endpoint sees it. (`register` is a C++ keyword, hence the
// prefix on the three operations.)
class WatchHub {
 public:
  virtual ~WatchHub() = default;
  // A new watcher of session sid, sending ("send" mode) or only playing; nothing when
  // refused.
  virtual std::optional<std::pair<uint64_t, LineReceiver>> watch_register(bool send, std::string_view sid) = 0;
  // One opened message from the plug-in: a JSON text.
  virtual void watch_line(uint64_t id, std::string_view message) = 0;
  virtual void watch_unregister(uint64_t id) = 0;
};

}  // namespace qv_engine::e2e_watch
