#pragma once
// audio_device: the machine's audio devices: the device list with names and directions,
// the system default devices, a device's default configuration, and input or output
// streams with a real-time data callback and an error callback. Where a sound server runs
// (PulseAudio, or PipeWire's PulseAudio server) the devices are the server's and the
// streams its own clients (audio_pulse); elsewhere they go through PortAudio to ALSA.
//
// PortAudio fixes its device list when it is initialised; the layer initialises it on
// each call and keeps it alive while a stream is open, so a list taken while no stream
// runs is fresh, and one taken while a stream runs is the list from when it opened.
// A `Device` names a device of one list; building a stream checks that the device is
// still there and refuses it as gone otherwise.
//
// Threads: every call except the callbacks from any thread (serialised inside). The data
// callback runs on the host's real-time thread and must not allocate, lock, log or
// block; the error callback runs once on that thread when the stream ends by itself (its
// device went away or the host stopped it) and may log.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_platform::audio_device {

enum class SampleFormat : uint8_t { kI8, kI16, kI24, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };
// "I8", "I16", ..., "F64".
std::string_view format_name(SampleFormat format);

enum class Direction : uint8_t { kInput, kOutput };

struct Device {
  int index = -1;  // the layer's id within one list
  std::string name;
  bool can_input = false;
  bool can_output = false;
  std::string id;  // the sound server's own name of the device; empty for PortAudio's
  bool operator==(const Device&) const = default;
};

struct Config {
  uint16_t channels = 0;
  uint32_t rate_hz = 0;
  SampleFormat format = SampleFormat::kF32;
};

struct DeviceError {
  enum class Code { kGone, kStreamType, kConfig, kInvalidArgument, kIdOverflow, kBackend, kStartGone };
  Code code = Code::kBackend;
  std::string text;
};
// The fixed text of a code; kBackend appends the host's own description.
std::string error_text(DeviceError::Code code, std::string_view backend_detail = {});

// Every device in the host's order; an error when the host cannot be initialised.
[[nodiscard]] std::expected<std::vector<Device>, DeviceError> list_devices();
// The system's default input or output device; none when there is none.
std::optional<Device> default_device(Direction direction);
// A cheap mark of the machine's sound devices and sound servers (the kernel's cards, the
// device nodes, the servers' sockets and ALSA's configuration): it changes when a device
// or a server comes or goes. Unlike the calls above it does not start PortAudio, whose
// start-up probes every device, so a watcher can look often at little cost.
std::string device_set_mark();
// A device's default configuration for the direction: its default rate, up to two
// channels, 32-bit float samples (PortAudio converts from the device's own format).
[[nodiscard]] std::expected<Config, DeviceError> default_config(const Device& device, Direction direction);

// One callback's interleaved samples in the stream's format. Input: read `data`;
// output: fill all `frames` x `channels` samples of `data`.
struct Buffer {
  void* data = nullptr;
  size_t frames = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::kF32;
};
using DataCallback = std::function<void(const Buffer&)>;
using ErrorCallback = std::function<void(const DeviceError&)>;

// A running or ready stream; destroying it stops and closes it.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  [[nodiscard]] std::expected<void, DeviceError> start();
  struct Impl;

 private:
  friend std::expected<std::unique_ptr<Stream>, DeviceError> build_stream(const Device&, Direction, const Config&,
                                                                          DataCallback, ErrorCallback);
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A stream on the device with the configuration and the host's default buffer size.
// Only 32-bit float and 16-bit integer samples are built.
[[nodiscard]] std::expected<std::unique_ptr<Stream>, DeviceError> build_stream(
    const Device& device, Direction direction, const Config& config, DataCallback data, ErrorCallback error);

}  // namespace qv_platform::audio_device
