#include "qv_engine/rt/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

#include "base/thread.hpp"

namespace qv_engine::runtime {

namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<qv_base::NamedThread> workers;
};

Runtime::Runtime(std::string name, size_t threads) : impl_(std::make_unique<Impl>()) {
  impl_->work.emplace(impl_->io.get_executor());
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) {
    impl_->workers.emplace_back(name + "-" + std::to_string(i),
                                [io = &impl_->io](std::stop_token) { io->run(); });
  }
}

Runtime::~Runtime() {
  stop();
  // Frames of coroutines still suspended are destroyed with the io_context, after the
  // workers are gone, so no handler runs against a half-destroyed runtime.
}

asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::stop() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& w : impl_->workers) w.stop_and_join();
  impl_->workers.clear();
}

}  // namespace qv_engine::runtime
