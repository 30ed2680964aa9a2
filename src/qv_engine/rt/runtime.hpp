#pragma once
// runtime: the asynchronous runtime of the core, one Boost.Asio io_context served by a
// small group of named worker threads, and beside it a pool of named threads for blocking
// work ("qv-block-N"). Links, timers and other tasks run on the io_context; a task that
// must block (a request to the service, a leave that waits for its tasks) awaits
// post_blocking (rt/blocking.hpp), which runs the work on the pool and resumes the task on
// its own executor. The owner (the application, or a test) starts the runtime, hands io()
// to the code that spawns tasks, and stops it last, after those tasks have ended. Stopping
// drops whatever is still queued.
//
// Boost.Asio stays out of this header: most includers only own or pass the runtime, and
// those that spawn tasks include the Asio headers they use (and rt/blocking.hpp).
//
// Threads: io(), post_blocking() and stop() from any thread but the runtime's own (stop
// from a runtime thread would join itself); the destructor stops and joins.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace qv_engine::runtime {

class Runtime {
 public:
  // Starts `threads` (at least 1) workers named "<name>-<index>" (cut to 15 bytes) and
  // `blocking_threads` (at least 1) pool threads named "qv-block-<index>".
  Runtime(std::string name, size_t threads, size_t blocking_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();

  // The io_context of the blocking pool, for post_blocking (rt/blocking.hpp); work posted
  // here must not expect to run once the runtime stops.
  boost::asio::io_context& blocking_io();

  // Runtime::post_blocking: queues `work` on the blocking pool and returns; a task awaits
  // blocking work with runtime::post_blocking (rt/blocking.hpp) instead.
  void post_blocking(std::function<void()> work);

  // Whether the calling thread is one of this runtime's io workers, where nothing may
  // block. Debug builds assert it where blocking calls are made.
  bool on_io_thread() const;
  // Whether the calling thread is one of this runtime's blocking-pool threads.
  bool on_blocking_thread() const;

  // Stops the workers and the pool and joins them; work still queued is never run. Safe
  // to call twice.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv_engine::runtime
