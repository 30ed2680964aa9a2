#pragma once
// runtime: the asynchronous runtime of the core, one Boost.Asio io_context served by a
// small group of named worker threads. Links, timers and other tasks run on it; the owner
// (the application, or a test) starts it, hands io() to the code that spawns tasks, and
// stops it last, after those tasks have ended. Stopping drops whatever is still queued.
//
// Threads: io() and stop() from any thread but the workers themselves; the destructor
// stops and joins.

#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace qv_engine::runtime {

class Runtime {
 public:
  // Starts `threads` (at least 1) workers named "<name>-<index>" (cut to 15 bytes).
  Runtime(std::string name, size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  // Stops the workers and joins them; work still queued is never run. Safe to call twice.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv_engine::runtime
