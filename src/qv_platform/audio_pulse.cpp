/*
 * Turns the sound server's sinks and sources into devices and runs 32-bit float streams on them.
 * Listing, default lookup and configuration each open their own short connection through
 * ask_server, let callbacks on the loop thread fill a struct on the caller's stack, and drop the
 * connection on return. Streams share the connection kept by stream_server: build_stream connects
 * a corked PulseStream, start uncorks it, and the server's read and write requests then drive the
 * data callback. Code outside the loop thread holds Server::Lock while it touches a context or
 * stream.
 */
#include "qv_platform/audio_pulse.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "qv_platform/pulse_server.hpp"

namespace qv_platform::audio_device::pulse_host {
namespace {

using Code = DeviceError::Code;

DeviceError gone() { return {Code::kGone, error_text(Code::kGone)}; }
DeviceError backend(const std::string& why) { return {Code::kBackend, error_text(Code::kBackend, why)}; }

// One sink or source as the server lists it.
struct Entry {
  // Later calls match and open a device by this name, so it is carried unchanged into Device::id.
  std::string id;           // the server's name
  std::string description;  // what people read
  bool input = false;
  // A monitor is listed among the sources, so input is true for it as well.
  bool monitor = false;  // the monitor of a sink
  pa_sample_spec spec{};
};

// Copies the text, since the library's strings last only for the callback that hands them over;
// null becomes an empty string.
std::string text_of(const char* s) { return s ? qv_base::to_valid_utf8(s) : std::string(); }

// Every sink and source, or none when the server did not answer in time.
std::optional<std::vector<Entry>> entries(pulse::Server& server) {
  // Shared with the list callbacks, which run on the loop thread; it must outlive the request that
  // points to it.
  struct Walk {
    pulse::Server* s;
    std::vector<Entry> found;
    bool done = false;
  };
  Walk sinks{&server, {}, false}, sources{&server, {}, false};
  pulse::Server::Lock lock(server);
  pa_operation* a = pa_context_get_sink_info_list(
      server.ctx_,
      [](pa_context*, const pa_sink_info* i, int eol, void* u) {
        auto* w = static_cast<Walk*>(u);
        // The callback comes once per entry with eol at zero, then once more with eol non-zero at
        // the end or on an error. Setting done before the signal lets the woken waiter see that
        // the walk is over.
        if (eol != 0 || !i) {
          w->done = true;
          pa_threaded_mainloop_signal(w->s->loop_, 0);
          return;
        }
        w->found.push_back({text_of(i->name), text_of(i->description), false, false, i->sample_spec});
      },
      &sinks);
  if (!server.finish(a, sinks.done)) return std::nullopt;
  pa_operation* b = pa_context_get_source_info_list(
      server.ctx_,
      [](pa_context*, const pa_source_info* i, int eol, void* u) {
        auto* w = static_cast<Walk*>(u);
        if (eol != 0 || !i) {
          w->done = true;
          pa_threaded_mainloop_signal(w->s->loop_, 0);
          return;
        }
        w->found.push_back({text_of(i->name), text_of(i->description), true,
                            i->monitor_of_sink != PA_INVALID_INDEX, i->sample_spec});
      },
      &sources);
  // A failed wait for either list gives none, even when the sinks have already arrived.
  if (!server.finish(b, sources.done)) return std::nullopt;
  std::vector<Entry> all = std::move(sinks.found);
  for (Entry& e : sources.found) all.push_back(std::move(e));
  return all;
}

// The name shown for each entry: its description, or the server's name where it has none;
// where several of one direction share a name, each gets its server's name in brackets.
Device device_of(const Entry& e, const std::vector<Entry>& all) {
  const auto shown = [](const Entry& x) { return x.description.empty() ? x.id : x.description; };
  const std::string name = shown(e);
  // The count includes the entry itself, so more than one means a real clash. Two outputs
  // described as "USB Audio" with ids "a" and "b" become "USB Audio (a)" and "USB Audio (b)",
  // while an input of the same description does not count against them.
  const bool shared = std::count_if(all.begin(), all.end(),
                                    [&](const Entry& x) { return x.input == e.input && shown(x) == name; }) > 1;
  return Device{.index = -1,
                .name = shared ? name + " (" + e.id + ")" : name,
                .can_input = e.input,
                .can_output = !e.input,
                .id = e.id};
}

struct Defaults {
  std::string sink, source;
};

// A reply without server information still ends the wait and leaves both names empty; a request
// that fails or goes unanswered gives none.
std::optional<Defaults> server_defaults(pulse::Server& server) {
  struct Ask {
    pulse::Server* s;
    Defaults d;
    bool done = false;
  } ask{&server, {}, false};
  pulse::Server::Lock lock(server);
  pa_operation* op = pa_context_get_server_info(
      server.ctx_,
      [](pa_context*, const pa_server_info* i, void* u) {
        auto* a = static_cast<Ask*>(u);
        if (i) a->d = {text_of(i->default_sink_name), text_of(i->default_source_name)};
        a->done = true;
        pa_threaded_mainloop_signal(a->s->loop_, 0);
      },
      &ask);
  if (!server.finish(op, ask.done)) return std::nullopt;
  return ask.d;
}

// The caller owns this connection alone, so asking never disturbs the one that carries the
// streams.
std::unique_ptr<pulse::Server> ask_server() {
  auto s = std::make_unique<pulse::Server>();
  if (!s->connect("qv-sound-ask")) return nullptr;
  return s;
}

// The connection of the process's streams, shared while any of them lives.
std::shared_ptr<pulse::Server> stream_server() {
  // Serialises the callers, so two streams built at the same moment share one connection rather
  // than making one each.
  static std::mutex mu;
  // Weak, so this function does not keep the connection alive: the streams hold the owning
  // pointers.
  static std::weak_ptr<pulse::Server> shared;
  std::lock_guard lock(mu);
  if (auto s = shared.lock()) {
    pulse::Server::Lock loop(*s);
    // A connection that has failed is not handed out again. Streams still on it keep it through
    // their own pointers, while new streams get the replacement made below.
    if (pa_context_get_state(s->ctx_) == PA_CONTEXT_READY) return s;
  }
  auto s = std::make_shared<pulse::Server>();
  if (!s->connect("qv-sound-io")) return nullptr;
  shared = s;
  return s;
}

// One playback or recording stream. The server's callbacks receive a raw pointer to this object,
// so it must stay at one address and may go only after they are detached.
class PulseStream final : public Stream::Impl {
 public:
  PulseStream(std::shared_ptr<pulse::Server> server, Direction direction, const Config& config, DataCallback data,
              ErrorCallback error)
      : server_(std::move(server)),
        direction_(direction),
        config_(config),
        frame_bytes_(sizeof(float) * std::max<uint16_t>(config.channels, 1)),
        data_(std::move(data)),
        error_(std::move(error)),
        silence_(kSilenceFrames * std::max<uint16_t>(config.channels, 1), 0.0f) {}

  // Taking the loop's lock waits out a callback in progress and keeps new ones from starting. The
  // callbacks are cleared before the disconnect, so ending the stream on purpose does not reach
  // on_state and is not reported as a lost device.
  ~PulseStream() override {
    pulse::Server::Lock lock(*server_);
    closing_ = true;
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  // Connects the stream corked; the error when the server refuses it.
  std::expected<void, DeviceError> open(const Device& device) {
    pulse::Server::Lock lock(*server_);
    const bool input = direction_ == Direction::kInput;
    pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32NE,
                        .rate = config_.rate_hz,
                        .channels = uint8_t(std::max<uint16_t>(config_.channels, 1))};
    // Rejects a rate or channel count that the server library cannot represent before a stream is
    // made.
    if (!pa_sample_spec_valid(&spec))
      return std::unexpected(DeviceError{Code::kConfig, error_text(Code::kConfig)});
    pa_channel_map map;
    pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(server_->ctx_, input ? "Microphone" : "Voices and shared sound", &spec, &map);
    if (!stream_) return std::unexpected(backend(server_->error()));
    // Set before connecting, because its signal is what wakes the wait below when the stream
    // becomes ready or fails.
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    // Turns a duration into bytes of this format: 20 ms at 48000 Hz in stereo is 960 frames of 8
    // bytes, so 7680.
    const auto bytes = [&](uint64_t us) { return uint32_t(pa_usec_to_bytes(us, &spec)); };
    // The value uint32_t(-1) leaves a field to the server. Playback sets its target fill and
    // smallest request, recording only its fragment size, as the other fields do not apply to that
    // direction.
    pa_buffer_attr attr{.maxlength = uint32_t(-1),
                        .tlength = input ? uint32_t(-1) : bytes(kOutputTargetUs),
                        .prebuf = uint32_t(-1),
                        .minreq = input ? uint32_t(-1) : bytes(kOutputRequestUs),
                        .fragsize = input ? bytes(kInputFragmentUs) : uint32_t(-1)};
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    int rc;
    if (input) {
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      rc = pa_stream_connect_record(stream_, device.id.c_str(), &attr, flags);
    } else {
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      rc = pa_stream_connect_playback(stream_, device.id.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return std::unexpected(backend(server_->error()));
    // Ends on a refusal as well as on success, so the state has to be read again afterwards to
    // tell them apart.
    const bool answered = server_->wait([this] {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
    if (!answered) return std::unexpected(backend("the sound server did not answer"));
    // The server reports an unknown device name as "no such entity", which means the device left
    // after it was listed.
    if (pa_context_errno(server_->ctx_) == PA_ERR_NOENTITY) return std::unexpected(gone());
    return std::unexpected(backend(server_->error()));
  }

  std::expected<void, DeviceError> start() override {
    pulse::Server::Lock lock(*server_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return std::unexpected(DeviceError{Code::kStartGone, error_text(Code::kStartGone)});
    // Only sends the uncork request and does not wait for it; releasing the operation handle does
    // not cancel it. Samples begin to flow some time after start returns.
    pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr);
    if (!op) return std::unexpected(backend(server_->error()));
    pa_operation_unref(op);
    return {};
  }

 private:
  static constexpr size_t kSilenceFrames = 4096;

  // On the loop thread: a stream the server ended by itself (its device went, the server
  // stopped) is reported once.
  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    pa_threaded_mainloop_signal(self->server_->loop_, 0);
    const pa_stream_state_t st = pa_stream_get_state(s);
    // closing_ keeps a deliberate shutdown silent, and reported_ keeps a second end state from
    // calling the error callback again.
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !self->closing_ && !self->reported_) {
      self->reported_ = true;
      if (self->error_) self->error_(gone());
    }
  }

  // Converts bytes to whole frames, so 7680 bytes of stereo float reach the callback as 960
  // frames. Less than one frame makes no call.
  void deliver(void* data, size_t bytes) {
    const size_t frames = bytes / frame_bytes_;
    if (frames == 0) return;
    data_(Buffer{.data = data, .frames = frames, .channels = config_.channels, .format = SampleFormat::kF32});
  }

  static void on_read(pa_stream* s, size_t, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    // Drains everything that is queued, since one notification may stand for several fragments.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      // Zero bytes means the queue is empty and there is nothing to drop. A null pointer with a
      // non-zero size is a hole, handled below.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data) {
        self->deliver(const_cast<void*>(data), bytes);
      } else {
        // A hole in the recording: as much silence, so the input's clock keeps its pace.
        for (size_t left = bytes; left > 0;) {
          // A long hole is delivered in pieces no larger than the silence buffer: in stereo 4096
          // frames or 32768 bytes, so a hole of 40000 bytes makes calls of 32768 and 7232 bytes.
          const size_t n = std::min(left, self->silence_.size() * sizeof(float));
          self->deliver(self->silence_.data(), n);
          left -= n;
        }
      }
      // Releases the fragment just peeked, hole or not; without it the next peek would return the
      // same one.
      pa_stream_drop(s);
    }
  }

  static void on_write(pa_stream* s, size_t wanted, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    // Stops at a remainder smaller than a frame. A request of 3845 bytes in stereo is filled with
    // 3840, and the 5 left over end the loop.
    while (wanted >= self->frame_bytes_) {
      void* buf = nullptr;
      size_t bytes = wanted;
      if (pa_stream_begin_write(s, &buf, &bytes) < 0 || !buf) return;
      // The server may offer a block of another size than was asked for, so it is cut to whole
      // frames before the callback fills it.
      bytes -= bytes % self->frame_bytes_;
      if (bytes == 0) {
        // A block that was begun must be either written or cancelled before the stream can be used
        // further.
        pa_stream_cancel_write(s);
        return;
      }
      self->deliver(buf, bytes);
      if (pa_stream_write(s, buf, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      // The block may be larger than what is still wanted; the minimum keeps the unsigned count
      // from wrapping below zero.
      wanted -= std::min(wanted, bytes);
    }
  }

  std::shared_ptr<pulse::Server> server_;
  Direction direction_;
  Config config_;
  size_t frame_bytes_;
  DataCallback data_;
  ErrorCallback error_;
  std::vector<float> silence_;  // a hole's stand-in, made before any callback
  pa_stream* stream_ = nullptr;
  bool closing_ = false;   // under the loop's lock
  bool reported_ = false;  // loop thread only
};

}  // namespace

std::optional<std::vector<Device>> list_devices() {
  auto server = ask_server();
  if (!server) return std::nullopt;
  auto all = entries(*server);
  // The server accepted the connection but gave no list: the result is an empty list, not the none
  // that stands for no server.
  if (!all) return std::vector<Device>{};
  std::vector<Device> out;
  for (const Entry& e : *all)
    if (!e.monitor) out.push_back(device_of(e, *all));
  return out;
}

std::optional<std::optional<Device>> default_device(Direction direction) {
  auto server = ask_server();
  if (!server) return std::nullopt;
  const bool input = direction == Direction::kInput;
  auto all = entries(*server);
  if (!all) return std::optional<Device>{};
  // Searches the monitors too and requires the direction to match, so a sink's name in
  // PULSE_SOURCE finds nothing.
  const auto find = [&](const std::string& id) -> std::optional<Device> {
    for (const Entry& e : *all)
      if (e.input == input && e.id == id) return device_of(e, *all);
    return std::nullopt;
  };
  // An empty variable counts as unset, and a name the server does not have falls through to the
  // server's own default.
  if (const char* mine = std::getenv(input ? "PULSE_SOURCE" : "PULSE_SINK"); mine && *mine)
    if (auto d = find(mine)) return d;
  const auto defaults = server_defaults(*server);
  if (!defaults) return std::optional<Device>{};
  return find(input ? defaults->source : defaults->sink);
}

std::expected<Config, DeviceError> default_config(const Device& device, Direction direction) {
  auto server = ask_server();
  if (!server) return std::unexpected(gone());
  auto all = entries(*server);
  if (!all) return std::unexpected(backend("the sound server did not answer"));
  const bool input = direction == Direction::kInput;
  for (const Entry& e : *all) {
    if (e.id != device.id) continue;
    // The device exists but works in the other direction, which is told apart from a device that
    // is gone.
    if (e.input != input) return std::unexpected(DeviceError{Code::kStreamType, error_text(Code::kStreamType)});
    if (e.spec.rate < 1 || e.spec.channels < 1)
      return std::unexpected(DeviceError{Code::kConfig, error_text(Code::kConfig)});
    // Six channels become two and mono stays mono; the rate is passed on as the server gave it.
    return Config{
        .channels = uint16_t(e.spec.channels >= 2 ? 2 : 1), .rate_hz = e.spec.rate, .format = SampleFormat::kF32};
  }
  return std::unexpected(gone());
}

std::expected<std::unique_ptr<Stream::Impl>, DeviceError> build_stream(const Device& device, Direction direction,
                                                                       const Config& config, DataCallback data,
                                                                       ErrorCallback error) {
  if (config.format != SampleFormat::kF32)
    return std::unexpected(DeviceError{Code::kConfig, error_text(Code::kConfig)});
  auto server = stream_server();
  if (!server) return std::unexpected(gone());
  auto s = std::make_unique<PulseStream>(std::move(server), direction, config, std::move(data), std::move(error));
  // On failure the stream is destroyed here, which disconnects it and lets go of the shared
  // connection.
  if (auto opened = s->open(device); !opened) return std::unexpected(opened.error());
  return std::unique_ptr<Stream::Impl>(std::move(s));
}

}  // namespace qv_platform::audio_device::pulse_host
