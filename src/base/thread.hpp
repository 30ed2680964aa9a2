#pragma once
// A named thread that stops cooperatively. The owner requests stop and joins it on
// destruction; the body watches its stop_token (and waits with
// std::condition_variable_any::wait(lock, stop, pred) so that a stop wakes it).
// An exception escaping the body is logged as a crash and aborts the process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace qv_base {

// Names the calling thread; the kernel keeps at most 15 bytes, so longer names are cut
// there (never inside a UTF-8 sequence).
void set_thread_name(std::string_view name);
std::string thread_name_prefix(std::string_view name);  // the at most 15 bytes kept

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, std::function<void(std::stop_token)> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&&) noexcept;
  ~NamedThread();

  void request_stop() { thread_.request_stop(); }
  // Requests stop and waits for the body to return. Safe to call twice.
  void stop_and_join();
  bool joinable() const { return thread_.joinable(); }
  std::stop_source stop_source() { return thread_.get_stop_source(); }

 private:
  std::jthread thread_;
};

// qv_base::ThreadGroup: named threads with one owner, for work that runs on its own until
// it ends (an upload, a teardown, a request the caller must not wait for). Threads that
// have ended are joined on the next launch; join_all (and the destructor) joins the rest,
// so the owner's shutdown waits for each body to return. Once joined, the group starts
// nothing more. A body may launch into its own group; a body that ends up running the
// group's destructor leaves its own thread to finish on its own (it cannot join itself).
// Threads: any.
// Waits `wait`, or less when a stop is requested meanwhile; false when stopped. For the
// pauses of a thread's own loop, never to wait for another thread.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::nanoseconds wait);

// qv_base::Pause: the pauses of one thread's loop, cut short by a stop request. Unlike
// sleep_unless_stopped it allocates nothing per wait, for loops on a real-time grid.
// Threads: the one thread whose loop it paces.
class Pause {
 public:
  // Waits `wait`, or less when a stop is requested meanwhile; false when stopped.
  bool operator()(std::stop_token stop, std::chrono::nanoseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;  // never notified: only the stop wakes it early
};

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join_all(); }

  // Starts `body` on a thread named `name`. False when nothing started (the group was
  // joined, or the system refused a thread); `body` is then dropped on the caller's thread.
  [[nodiscard]] bool launch(std::string name, std::function<void()> body);
  // The same for a body that runs until it is told to stop: join_all requests the stop
  // before it joins, so a long wait must watch the token (sleep_unless_stopped).
  [[nodiscard]] bool launch_stoppable(std::string name, std::function<void(std::stop_token)> body);
  // Takes over a running thread whose first owner could not wait for it (stuck in a call
  // it cannot interrupt); joined by join_all with the others. False when the group was
  // joined already: the thread is then stopped and joined here.
  bool adopt(NamedThread thread);
  // Requests stop on every thread the group started or adopted and joins them; later
  // launches are refused. Safe to call twice.
  void join_all();
  // join_all, waiting at most `limit`: the joins run on a thread of their own. False when a
  // thread is still running then (stuck in a call that never returns, as a sound device or
  // a server can be); the joins go on without the caller, who ends the process rather than
  // destroy the group. Call once, from the group's owner.
  [[nodiscard]] bool join_all_within(std::chrono::milliseconds limit);

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> ended;
    NamedThread thread;
  };
  std::mutex mutex_;
  std::list<Entry> threads_;  // guarded by mutex_
  bool closed_ = false;       // guarded by mutex_
  NamedThread joiner_;        // join_all_within's; declared last, so joined first
};

}  // namespace qv_base
