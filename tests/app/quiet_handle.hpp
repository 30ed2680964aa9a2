#pragma once
// The shell as a core without a window needs it: events go nowhere, and the window's
// zoom and glass are never applied.

#include <string_view>

#include "app/core/app.hpp"

namespace qv_app::testing {

class QuietHandle final : public core::ShellHandle {
 public:
  bool emit(std::string_view, std::string_view) override { return true; }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
};

}  // namespace qv_app::testing
