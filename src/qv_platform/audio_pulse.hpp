#pragma once
// audio_pulse: the audio devices as the sound server (PulseAudio, or PipeWire's PulseAudio
// server) offers them, for audio_device where a server runs. Its sinks are the outputs and
// its sources the inputs (the monitors of sinks are left out of the list but may be the
// default input); a device is named by its description, made unique by the server's own
// name in brackets where two share one, and opened by the server's name (`Device::id`).
//
// Streams of the whole process share one connection and its loop thread "qv-sound-io",
// which runs every data callback; the connection ends with the last stream. A stream is
// built corked and plays or records once started. The input delivers a buffer per 20 ms
// (the voice block, so the voice loop wakes once a block); the output keeps a short
// buffer in the server, refilled in small steps.
//
// Threads: any thread; each call that asks the server blocks its caller (10 s at most).

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "qv_platform/audio_device.hpp"
#include "qv_platform/audio_stream.hpp"

namespace qv_platform::audio_device::pulse_host {

// The server's devices; none when no server answers.
std::optional<std::vector<Device>> list_devices();
// The default input or output: the one this process was pointed at ($PULSE_SOURCE,
// $PULSE_SINK) when the server has it, else the server's default. The outer none: no
// server; the inner none: the server has no such device.
std::optional<std::optional<Device>> default_device(Direction direction);
// The device's rate and up to two channels, 32-bit float samples.
[[nodiscard]] std::expected<Config, DeviceError> default_config(const Device& device, Direction direction);
[[nodiscard]] std::expected<std::unique_ptr<Stream::Impl>, DeviceError> build_stream(
    const Device& device, Direction direction, const Config& config, DataCallback data, ErrorCallback error);

// The buffers asked of the server, in microseconds.
inline constexpr uint64_t kInputFragmentUs = 20'000;
inline constexpr uint64_t kOutputTargetUs = 20'000;
inline constexpr uint64_t kOutputRequestUs = 10'000;

}  // namespace qv_platform::audio_device::pulse_host
