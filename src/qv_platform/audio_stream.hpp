#pragma once
// The part of audio_device that its hosts (PortAudio, the sound server) implement: what a
// built stream does. Internal to the layer.

#include <expected>

#include "qv_platform/audio_device.hpp"

namespace qv_platform::audio_device {

// Destroying it stops the stream: no data callback runs after the destructor returns.
struct Stream::Impl {
  virtual ~Impl() = default;
  [[nodiscard]] virtual std::expected<void, DeviceError> start() = 0;
};

}  // namespace qv_platform::audio_device
