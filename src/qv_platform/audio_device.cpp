/*
 * Lists sound devices, picks their default configuration and opens streams on them, through
 * pulse_host where that answers and through PortAudio otherwise. A device with an id belongs to
 * pulse_host; one without is a PortAudio index, which same_device() checks against the name before
 * use. PortAudio set-up runs under g_mutex inside a Scope, which starts the library for the first
 * holder and ends it after the last. An open PortAudioStream keeps its own Scope, so the library
 * stays up as long as the stream lives. Its data and finish callbacks run without taking the
 * mutex.
 */
#include "qv_platform/audio_device.hpp"

#include "qv_platform/audio_pulse.hpp"
#include "qv_platform/audio_stream.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <unistd.h>
#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace qv_platform::audio_device {
namespace {

// PortAudio's set-up calls are not thread-safe: all of them run under this lock, and a
// count of holders keeps the library initialised while a stream or a query needs it.
std::mutex g_mutex;
int g_holders = 0;  // guarded by g_mutex

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// Without a JACK server every start-up prints several lines from the JACK library to the
// terminal. Its message hooks are set only when the library is loaded anyway (PortAudio's
// JACK host links it); this layer does not load it itself.
void quiet_jack_once() {
  // The static runs this once per process, at the first start of PortAudio, and does not try again
  // if the library was not loaded then.
  static const bool done = [] {
    // RTLD_NOLOAD gives a handle only if the library is already in the process. The dlclose()
    // below returns just that extra reference, so the hooks stay in place.
    void* lib = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return true;
    using SetFn = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
      if (auto* set = reinterpret_cast<SetFn>(dlsym(lib, name))) set(&quiet_jack);
    dlclose(lib);
    return true;
  }();
  (void)done;
}

// Holds the library initialised; the caller holds g_mutex.
class Scope {
 public:
  Scope() {
    if (g_holders == 0) {
      snd_lib_error_set_handler(&quiet_alsa);  // ALSA prints every failed probe otherwise
      quiet_jack_once();
      error_ = Pa_Initialize();
      // Returns before the count goes up: a failed Pa_Initialize() must not be paired with
      // Pa_Terminate(), and the next Scope tries again from 0.
      if (error_ != paNoError) return;
    }
    ++g_holders;
    held_ = true;
  }
  ~Scope() { release(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  // Works once and does nothing after that. PortAudioStream needs this: it releases under g_mutex
  // in its destructor body, and the member's own destructor, which runs after the lock is gone,
  // then finds nothing held.
  void release() {
    if (!held_) return;
    held_ = false;
    if (--g_holders == 0) Pa_Terminate();
  }
  bool ok() const { return held_; }
  PaError error() const { return error_; }

 private:
  PaError error_ = paNoError;
  bool held_ = false;
};

// Folds PortAudio's codes into the few kinds callers tell apart. Codes not named here become
// kBackend with PortAudio's own text.
DeviceError from_pa(PaError e) {
  using C = DeviceError::Code;
  switch (e) {
    case paDeviceUnavailable: return {C::kGone, error_text(C::kGone)};
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paIncompatibleHostApiSpecificStreamInfo: return {C::kConfig, error_text(C::kConfig)};
    case paInvalidDevice:
    case paBadIODeviceCombination:
    case paInvalidFlag:
    case paBadBufferPtr: return {C::kInvalidArgument, error_text(C::kInvalidArgument)};
    case paUnanticipatedHostError: {
      // The host's own message says more than the general code, but it may be missing, hence the
      // fallback text.
      const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
      return {C::kBackend, error_text(C::kBackend, info && info->errorText ? info->errorText : "host error")};
    }
    default: return {C::kBackend, error_text(C::kBackend, Pa_GetErrorText(e))};
  }
}

Device device_of(PaDeviceIndex i, const PaDeviceInfo& info) {
  return Device{.index = i,
                .name = info.name ? info.name : "",
                .can_input = info.maxInputChannels > 0,
                .can_output = info.maxOutputChannels > 0};
}

// The device's info when the index still names the same device; the caller holds g_mutex.
const PaDeviceInfo* same_device(const Device& d) {
  // Indexes are handed out anew whenever PortAudio starts again, so after a device was unplugged
  // index 3 may be another one; the name has to match as well. An error from Pa_GetDeviceCount()
  // is negative and fails this test too.
  if (d.index < 0 || d.index >= Pa_GetDeviceCount()) return nullptr;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(d.index);
  if (!info || d.name != (info->name ? info->name : "")) return nullptr;
  return info;
}

}  // namespace

std::string_view format_name(SampleFormat f) {
  // Indexed by the enum's value, so the order must follow SampleFormat.
  static constexpr std::string_view kNames[] = {"I8",  "I16", "I24", "I32", "I64", "U8",
                                                "U16", "U32", "U64", "F32", "F64"};
  return kNames[static_cast<size_t>(f)];
}

// Only kBackend uses the detail; the other kinds have a fixed text.
std::string error_text(DeviceError::Code code, std::string_view detail) {
  using C = DeviceError::Code;
  switch (code) {
    case C::kGone: return "The requested device is no longer available. For example, it has been unplugged.";
    case C::kStreamType: return "The requested stream type is not supported by the device.";
    case C::kConfig: return "The requested stream configuration is not supported by the device.";
    case C::kInvalidArgument: return "The requested device does not support this capability (invalid argument)";
    case C::kIdOverflow: return "Adding a new stream ID would cause an overflow";
    case C::kStartGone: return "the device associated with the stream is no longer available";
    case C::kBackend: break;
  }
  return "A backend-specific error has occurred: " + std::string(detail);
}

std::expected<std::vector<Device>, DeviceError> list_devices() {
  // An answer from pulse_host is taken whole; the two sources are never mixed in one list.
  if (auto served = pulse_host::list_devices()) return std::move(*served);
  std::lock_guard lock(g_mutex);
  // Declared after the lock and so destroyed before it, which keeps a final Pa_Terminate() under
  // g_mutex.
  Scope scope;
  if (!scope.ok()) return std::unexpected(from_pa(scope.error()));
  const PaDeviceIndex n = Pa_GetDeviceCount();
  // A negative count is itself a PaError.
  if (n < 0) return std::unexpected(from_pa(n));
  std::vector<Device> out;
  out.reserve(size_t(n));
  for (PaDeviceIndex i = 0; i < n; ++i)
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i)) out.push_back(device_of(i, *info));
  return out;
}

std::optional<Device> default_device(Direction direction) {
  if (auto served = pulse_host::default_device(direction)) return *served;
  std::lock_guard lock(g_mutex);
  Scope scope;
  if (!scope.ok()) return std::nullopt;
  const PaDeviceIndex i =
      direction == Direction::kInput ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
  if (i == paNoDevice) return std::nullopt;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
  if (!info) return std::nullopt;
  return device_of(i, *info);
}

// Gathers what decides the set of devices into one text, so two marks can be compared without
// starting PortAudio or taking g_mutex: sound cards, device nodes, server sockets, environment and
// configuration files.
std::string device_set_mark() {
  namespace fs = std::filesystem;
  std::ostringstream mark;
  {
    std::ifstream cards("/proc/asound/cards");
    mark << cards.rdbuf() << '\n';
  }
  std::error_code ec;
  // The error_code forms end the walk on a failure where the plain ones would throw.
  for (fs::directory_iterator it("/dev/snd", ec), end; !ec && it != end; it.increment(ec))
    mark << it->path().filename().string() << ' ';
  mark << '\n';
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = run && *run ? run : "/run/user/" + std::to_string(getuid());
  // Writes one digit per socket: 110 means that the first two exist and the third does not.
  for (const char* sock : {"/pulse/native", "/pipewire-0", "/jack-default-0"}) mark << fs::exists(dir + sock, ec);
  for (const char* env : {"ALSA_CONFIG_PATH", "PULSE_SERVER", "PIPEWIRE_REMOTE"}) {
    const char* v = std::getenv(env);
    mark << '\n' << (v ? v : "");
  }
  for (const char* conf : {"/etc/asound.conf", "/.asoundrc"}) {
    // The second character tells the two apart: "/.asoundrc" is put behind the home directory,
    // "/etc/asound.conf" is a full path already.
    const std::string path =
        conf[1] == '.' ? std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + conf : conf;
    const auto t = fs::last_write_time(path, ec);
    // A file that cannot be read for its time counts as 0, so creating or removing one changes the
    // mark as an edit does.
    mark << '\n' << (ec ? 0 : t.time_since_epoch().count());
  }
  return mark.str();
}

std::expected<Config, DeviceError> default_config(const Device& device, Direction direction) {
  if (!device.id.empty()) return pulse_host::default_config(device, direction);
  std::lock_guard lock(g_mutex);
  Scope scope;
  if (!scope.ok()) return std::unexpected(from_pa(scope.error()));
  const PaDeviceInfo* info = same_device(device);
  if (!info) return std::unexpected(from_pa(paDeviceUnavailable));
  // A device may serve one direction only; a maximum of 0 for the wanted one is reported as an
  // unsupported stream type.
  const int max = direction == Direction::kInput ? info->maxInputChannels : info->maxOutputChannels;
  if (max <= 0)
    return std::unexpected(
        DeviceError{DeviceError::Code::kStreamType, error_text(DeviceError::Code::kStreamType)});
  const double rate = info->defaultSampleRate;
  // Written as a negation so that NaN is refused too. The bounds also keep the rounded rate within
  // uint32_t.
  if (!(rate >= 1.0 && rate <= 1e6))
    return std::unexpected(DeviceError{DeviceError::Code::kConfig, error_text(DeviceError::Code::kConfig)});
  // Never more than two channels: a device with 8 gives 2, one with 1 gives 1.
  return Config{.channels = uint16_t(max >= 2 ? 2 : 1),
                .rate_hz = uint32_t(std::lround(rate)),
                .format = SampleFormat::kF32};
}

namespace {

// PortAudio holds this object's address as the user pointer of both callbacks, so it has to stay
// in place; moving the unique_ptr around it does no harm.
struct PortAudioStream final : Stream::Impl {
  Scope scope;  // constructed under g_mutex
  PaStream* stream = nullptr;
  Direction direction = Direction::kOutput;
  Config config;
  DataCallback data;
  ErrorCallback error;
  std::atomic<bool> closing{false};

  ~PortAudioStream() override {
    // Set before the stop, because stopping also triggers on_finished(), which would otherwise
    // report a lost device.
    closing.store(true, std::memory_order_release);
    std::lock_guard lock(g_mutex);
    if (stream) {
      // Waits for a running data callback while g_mutex is held, so a callback must neither wait
      // for that mutex nor destroy its own stream.
      Pa_StopStream(stream);
      Pa_CloseStream(stream);
    }
    scope.release();
  }

  std::expected<void, DeviceError> start() override {
    std::lock_guard lock(g_mutex);
    const PaError e = Pa_StartStream(stream);
    if (e == paNoError) return {};
    // Caught ahead of from_pa(), which would turn the same code into kGone with a different text.
    if (e == paDeviceUnavailable)
      return std::unexpected(
          DeviceError{DeviceError::Code::kStartGone, error_text(DeviceError::Code::kStartGone)});
    return std::unexpected(from_pa(e));
  }

  static int on_data(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    // One Buffer type serves both directions, hence the const_cast; recorded samples should still
    // be treated as read-only. The frame count may differ from call to call, since the stream is
    // opened without a fixed size.
    Buffer b{.data = self->direction == Direction::kInput ? const_cast<void*>(in) : out,
             .frames = frames,
             .channels = self->config.channels,
             .format = self->config.format};
    if (b.data) self->data(b);
    // The callback never asks for an end, so a finish that the destructor did not cause is taken
    // as the loss of the device.
    return paContinue;
  }
  static void on_finished(void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (self->closing.load(std::memory_order_acquire) || !self->error) return;
    self->error(DeviceError{DeviceError::Code::kGone, error_text(DeviceError::Code::kGone)});
  }
};

}  // namespace

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type. Its virtual destructor is what stops and closes a
// PortAudio stream.
Stream::~Stream() = default;

std::expected<void, DeviceError> Stream::start() { return impl_->start(); }

std::expected<std::unique_ptr<Stream>, DeviceError> build_stream(const Device& device, Direction direction,
                                                                 const Config& config, DataCallback data,
                                                                 ErrorCallback error) {
  // Checked ahead of the choice of back end, so both accept the same two formats.
  if (config.format != SampleFormat::kF32 && config.format != SampleFormat::kI16)
    return std::unexpected(DeviceError{DeviceError::Code::kConfig, error_text(DeviceError::Code::kConfig)});
  if (!device.id.empty()) {
    auto served = pulse_host::build_stream(device, direction, config, std::move(data), std::move(error));
    if (!served) return std::unexpected(served.error());
    return std::unique_ptr<Stream>(new Stream(std::move(*served)));
  }
  std::lock_guard lock(g_mutex);
  auto impl = std::make_unique<PortAudioStream>();
  if (!impl->scope.ok()) return std::unexpected(from_pa(impl->scope.error()));
  const PaDeviceInfo* info = same_device(device);
  if (!info) return std::unexpected(from_pa(paDeviceUnavailable));
  // Everything the callbacks read is filled in before PortAudio gets the pointer.
  impl->direction = direction;
  impl->config = config;
  impl->data = std::move(data);
  impl->error = std::move(error);
  const bool input = direction == Direction::kInput;
  PaStreamParameters p{};
  p.device = device.index;
  p.channelCount = config.channels;
  p.sampleFormat = config.format == SampleFormat::kF32 ? paFloat32 : paInt16;
  p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
  // Just one side gets parameters, so the stream either records or plays, never both.
  PaError e = Pa_OpenStream(&impl->stream, input ? &p : nullptr, input ? nullptr : &p, double(config.rate_hz),
                            paFramesPerBufferUnspecified, paNoFlag, &PortAudioStream::on_data, impl.get());
  if (e != paNoError) {
    impl->stream = nullptr;
    return std::unexpected(from_pa(e));
  }
  // PortAudio accepts this callback only while the stream is stopped, so it is set here, before
  // any start().
  Pa_SetStreamFinishedCallback(impl->stream, &PortAudioStream::on_finished);
  return std::unique_ptr<Stream>(new Stream(std::move(impl)));
}

}  // namespace qv_platform::audio_device
