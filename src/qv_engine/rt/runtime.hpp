#pragma once
// runtime: the asynchronous runtime of the core, one Boost.Asio io_context served by a
// small group of named worker threads, and beside it a pool of named threads for blocking
// work ("qv-block-N"). Links, timers and other tasks run on the io_context; a task that
// must block (a request to the service, a leave that waits for its tasks) awaits
// post_blocking, which runs the work on the pool and resumes the task on its own
// executor. The owner (the application, or a test) starts the runtime, hands io() to
// the code that spawns tasks, and stops it last, after those tasks have ended. Stopping
// drops whatever is still queued.
//
// Threads: io(), post_blocking() and stop() from any thread but the runtime's own (stop
// from a runtime thread would join itself); the destructor stops and joins.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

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

  // Runtime::post_blocking: runs `work` on the blocking pool; the awaiting task resumes
  // on its own executor with the result (an exception thrown by `work` is rethrown
  // there). Work still queued when the runtime stops is never run.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> post_blocking(F work) {
    using R = std::invoke_result_t<F&>;
    // Named steps: g++ 12 mishandles temporaries in a co_await's full expression and a
    // co_await inside the operand of co_return.
    auto task = run_blocking(std::move(work));
    auto done = boost::asio::co_spawn(blocking_io(), std::move(task), boost::asio::use_awaitable);
    if constexpr (std::is_void_v<R>) {
      co_await std::move(done);
    } else {
      R result = co_await std::move(done);
      co_return result;
    }
  }
  // The same for a caller that is not a task: queues `work` on the pool and returns.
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
  boost::asio::io_context& blocking_io();
  template <class F>
  static boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
    } else {
      auto result = work();
      co_return result;
    }
  }
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv_engine::runtime
