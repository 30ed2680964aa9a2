/*
 * Runs two io_contexts, one for tasks and one for blocking work, each on its own named threads.
 * Every thread records the address of its runtime's Impl before entering run(), and pool threads
 * also set a role flag; the on_..._thread() queries compare against these. stop() ends both loops
 * and joins the threads, and the destructor goes through it too.
 */
#include "qv_engine/rt/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <vector>

#include "base/thread.hpp"

namespace qv_engine::runtime {

namespace asio = boost::asio;

namespace {
// The runtime and the role of the calling thread, set once in each of its threads.
thread_local const void* tl_runtime = nullptr;
thread_local bool tl_blocking = false;
}  // namespace

struct Runtime::Impl {
  // Members are destroyed in reverse order, so the threads and work guards below go before the
  // contexts they refer to.
  asio::io_context io;
  asio::io_context blocking;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work;
  std::vector<qv_base::NamedThread> workers;
  std::vector<qv_base::NamedThread> pool;
};

Runtime::Runtime(std::string name, size_t threads, size_t blocking_threads) : impl_(std::make_unique<Impl>()) {
  // Without a guard, run() returns as soon as its context has no work, so the threads could end
  // before the first task arrives.
  impl_->work.emplace(impl_->io.get_executor());
  impl_->blocking_work.emplace(impl_->blocking.get_executor());
  if (threads == 0) threads = 1;
  if (blocking_threads == 0) blocking_threads = 1;
  // Only an identity to compare with; it is never dereferenced.
  const void* self = impl_.get();
  for (size_t i = 0; i < threads; ++i) {
    impl_->workers.emplace_back(name + "-" + std::to_string(i), [io = &impl_->io, self](std::stop_token) {
      tl_runtime = self;
      io->run();
    });
  }
  for (size_t i = 0; i < blocking_threads; ++i) {
    impl_->pool.emplace_back("qv-block-" + std::to_string(i), [io = &impl_->blocking, self](std::stop_token) {
      tl_runtime = self;
      tl_blocking = true;
      io->run();
    });
  }
}

Runtime::~Runtime() {
  stop();
  // Frames of coroutines still suspended are destroyed with the io_contexts, after the
  // threads are gone, so no handler runs against a half-destroyed runtime.
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::io_context& Runtime::blocking_io() { return impl_->blocking; }

void Runtime::post_blocking(std::function<void()> work) { asio::post(impl_->blocking, std::move(work)); }

bool Runtime::on_io_thread() const { return tl_runtime == impl_.get() && !tl_blocking; }
bool Runtime::on_blocking_thread() const { return tl_runtime == impl_.get() && tl_blocking; }

void Runtime::stop() {
  impl_->work.reset();
  impl_->blocking_work.reset();
  // Dropping the guards alone would let run() drain the queue first. A handler already running
  // still finishes, and the joins wait for it.
  impl_->io.stop();
  impl_->blocking.stop();
  for (auto& w : impl_->workers) w.stop_and_join();
  for (auto& w : impl_->pool) w.stop_and_join();
  impl_->workers.clear();
  impl_->pool.clear();
}

}  // namespace qv_engine::runtime
