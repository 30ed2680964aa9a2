#pragma once
// Runs the dispatcher's commands on a pool whose time limits fire only when the test says
// so: a test can make a command answer "not answering" while its body is still running.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/core/dispatch.hpp"

namespace qv_app::testing {

class HeldLimits final : public core::dispatch::TaskRunner {
 public:
  HeldLimits() : pool_(core::dispatch::make_pool_runner(2)) {}
  void spawn(std::function<void()> task) override { pool_->spawn(std::move(task)); }
  void after_s(int, std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    fires_.push_back(std::move(fire));
  }
  void fire_all() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(fires_);
    }
    for (auto& f : now) f();
  }
  // Waits for the commands under way; none may be given after.
  void finish() { pool_.reset(); }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> fires_;
  std::unique_ptr<core::dispatch::TaskRunner> pool_;
};

}  // namespace qv_app::testing
