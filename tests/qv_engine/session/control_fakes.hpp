#pragma once
// A recording injector for the remote-control gate: what it was asked to perform, and a
// local Escape key the test holds down or lets go. The record is shared, so a test keeps
// reading it after the gate has taken the injector.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "qv_engine/session/ports/injector.hpp"

namespace qv_engine::control::fakes {

struct InjectLog {
  std::mutex mutex;
  std::vector<proto::InputEvent> events;  // guarded by mutex
  std::atomic<bool> escape_down{false};
  std::atomic<int> escape_asks{0};

  std::vector<proto::InputEvent> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

class RecordingInjector final : public Injector {
 public:
  explicit RecordingInjector(std::shared_ptr<InjectLog> log) : log_(std::move(log)) {}
  void inject(const proto::InputEvent& event) override {
    std::lock_guard lock(log_->mutex);
    log_->events.push_back(event);
  }
  bool local_escape_down() override {
    ++log_->escape_asks;
    return log_->escape_down.load();
  }

 private:
  std::shared_ptr<InjectLog> log_;
};

}  // namespace qv_engine::control::fakes
