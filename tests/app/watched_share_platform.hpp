#pragma once
// The machine's screen capture (X11 on the test's virtual display), with a say at each
// start: `started` runs once a capture runs and may wrap it, so that a test can note what
// the program asks of its captures or act while a start is under way.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/session/live/share.hpp"

namespace qv_app::testing {

class WatchedSharePlatform : public session::SharePlatform {
 public:
  bool screen_access() override { return real_->screen_access(); }
  std::vector<qv_platform::Monitor> capture_targets() override { return real_->capture_targets(); }
  std::vector<qv_platform::Monitor> windows() override { return real_->windows(); }
  std::optional<qv_platform::Bounds> window_bounds(std::string_view id) override {
    return real_->window_bounds(id);
  }
  std::expected<std::unique_ptr<qv_platform::Capture>, std::string> start_capture(
      const qv_platform::Monitor& m, uint32_t fps, qv_platform::FrameCallback cb) override {
    auto c = real_->start_capture(m, fps, std::move(cb));
    if (!c) return c;
    return started(std::move(*c));
  }
  std::optional<std::pair<double, double>> pointer() override { return real_->pointer(); }

 protected:
  virtual std::unique_ptr<qv_platform::Capture> started(std::unique_ptr<qv_platform::Capture> c) { return c; }

 private:
  std::unique_ptr<session::SharePlatform> real_ = session::make_x11_share_platform({});
};

}  // namespace qv_app::testing
