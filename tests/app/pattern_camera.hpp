#pragma once
// Stands in for a camera device in the live tests: 640 x 360 pictures, the left half red
// and the right half blue, given as soon as they are asked for.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "qv_platform/camera.hpp"

namespace qv_app::testing {

class PatternCamera final : public qv_platform::Camera {
 public:
  std::expected<bool, qv_platform::CameraError> next(qv_platform::CameraPicture& out, int) override {
    out.width = 640;
    out.height = 360;
    out.bgra.resize(size_t(out.width) * out.height * 4);
    for (uint32_t y = 0; y < out.height; ++y) {
      for (uint32_t x = 0; x < out.width; ++x) {
        uint8_t* p = &out.bgra[(size_t(y) * out.width + x) * 4];
        const bool left = x < out.width / 2;
        p[0] = left ? 0 : 255;  // blue
        p[1] = 0;
        p[2] = left ? 255 : 0;  // red
        p[3] = 255;
      }
    }
    return true;
  }
};

// The opener a member's command context uses, giving a pattern camera whatever is asked.
inline std::expected<std::unique_ptr<qv_platform::Camera>, qv_platform::CameraError> open_pattern_camera(
    const std::string&) {
  return std::make_unique<PatternCamera>();
}

}  // namespace qv_app::testing
