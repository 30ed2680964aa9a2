/*
 * Turns one application's playback stream into 48 kHz stereo slices for a callback, and lists the
 * applications to choose from. start_audio_capture() connects a Server, takes the first foreign
 * stream whose id matches, looks up the monitor of its sink and hands the connection to a
 * PulseAudioCapture, whose open() connects a record stream. From then on the loop thread does the
 * work: on_read() empties the stream, deliver() converts through to_48k_stereo(), and the callback
 * gets the result. The loop's lock guards the stream and the stopped flag, while Phase carries the
 * resampler across buffers.
 */
#include "qv_platform/app_audio.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "qv_engine/translate/unicode.hpp"
#include "qv_platform/pulse_server.hpp"

namespace qv_platform::app_audio {
namespace {

std::string prop(const pa_proplist* pl, const char* key) {
  const char* v = pl ? pa_proplist_gets(pl, key) : nullptr;
  return v ? qv_base::to_valid_utf8(v) : std::string();
}

// The whole text has to be a number that fits: "4211" gives 4211, while "42x", an empty text or a
// value above 32 bits gives 0, which stands for unknown.
uint32_t prop_pid(const pa_proplist* pl) {
  const std::string s = prop(pl, PA_PROP_APPLICATION_PROCESS_ID);
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  return ec == std::errc() && end == s.data() + s.size() ? pid : 0;
}

// Listing and capturing both take the id from here, which is why an id from the list finds its
// stream again. Empty when the stream has none of the three.
std::string id_of(const StreamInfo& s) {
  if (!s.app_id.empty()) return s.app_id;
  if (!s.binary.empty()) return s.binary;
  return s.app_name;
}

// One playback stream of the server, as a capture needs it.
struct SinkInput {
  StreamInfo info;
  // Two separate numberings: index picks the stream a recording is restricted to, sink the output
  // it plays on, whose monitor is recorded.
  uint32_t index = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  pa_sample_spec spec{};
};

// The sound server, with the queries a capture needs. Every call below runs with the
// loop's lock held by the caller.
class Server : public pulse::Server {
 public:
  std::expected<void, std::string> connect() { return pulse::Server::connect("qv-app-sound"); }

  // The playback streams, or none when the server did not answer in time.
  std::optional<std::vector<SinkInput>> sink_inputs() {
    // The C callback reaches its state through the user pointer. That state lies on this stack, so
    // the operation must not call back after the function has returned.
    struct Walk {
      Server* s;
      std::vector<SinkInput> found;
      bool done = false;
    } walk{this, {}, false};
    pa_operation* op = pa_context_get_sink_input_info_list(
        ctx_,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
          auto* w = static_cast<Walk*>(u);
          // Called with eol 0 for each stream and once more at the end. A negative eol reports an
          // error and ends the walk too, so the waiting caller is woken either way.
          if (eol != 0 || !i) {
            w->done = true;
            pa_threaded_mainloop_signal(w->s->loop_, 0);
            return;
          }
          SinkInput in;
          in.info.app_id = prop(i->proplist, PA_PROP_APPLICATION_ID);
          in.info.binary = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
          in.info.app_name = prop(i->proplist, PA_PROP_APPLICATION_NAME);
          in.info.media_name = prop(i->proplist, PA_PROP_MEDIA_NAME);
          in.info.pid = prop_pid(i->proplist);
          in.index = i->index;
          in.sink = i->sink;
          in.spec = i->sample_spec;
          w->found.push_back(std::move(in));
        },
        &walk);
    if (!finish(op, walk.done)) return std::nullopt;
    return std::move(walk.found);
  }

  // The monitor source of the sink `index`, or none.
  std::optional<std::string> monitor_of(uint32_t index) {
    struct Ask {
      Server* s;
      std::optional<std::string> name;
      bool done = false;
    } ask{this, std::nullopt, false};
    pa_operation* op = pa_context_get_sink_info_by_index(
        ctx_, index,
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* a = static_cast<Ask*>(u);
          // The info is valid only during this call, so the name is copied out. An unknown sink
          // brings just an end with an error, and the name stays unset.
          if (eol == 0 && i && i->monitor_source_name) a->name = i->monitor_source_name;
          if (eol != 0) {
            a->done = true;
            pa_threaded_mainloop_signal(a->s->loop_, 0);
          }
        },
        &ask);
    return finish(op, ask.done) ? ask.name : std::nullopt;
  }
};

class PulseAudioCapture final : public AudioCapture {
 public:
  PulseAudioCapture(std::unique_ptr<Server> server, SoundCallback cb)
      : server_(std::move(server)), cb_(std::move(cb)) {}
  // Must not run on the loop thread, so not from within the sound callback either: stopping the
  // loop waits for that thread to end. The caller must not hold the loop's lock, which the thread
  // needs in order to finish.
  ~PulseAudioCapture() override {
    stop();
    // The loop thread ends before the stream goes, so no callback can be running.
    pa_threaded_mainloop_stop(server_->loop_);
    if (stream_) pa_stream_unref(stream_);
  }

  void stop() override {
    // The sound callback may call stop() itself. It is then on the loop thread, which holds the
    // lock already and must not lock again.
    const bool inside = pa_threaded_mainloop_in_thread(server_->loop_) != 0;
    if (!inside) pa_threaded_mainloop_lock(server_->loop_);
    if (stream_ && !stopped_) {
      stopped_ = true;
      // The callbacks go before the disconnect, so neither its state change nor late data calls
      // back into this object.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
    }
    stopped_ = true;
    if (!inside) pa_threaded_mainloop_unlock(server_->loop_);
  }

  std::expected<void, std::string> open(const SinkInput& in, const std::string& monitor) {
    Server::Lock lock(*server_);
    // Recording keeps the stream's own rate and leaves the conversion to to_48k_stereo(); an
    // invalid spec falls back to 48 kHz. Six channels are recorded as two, one stays one.
    rate_ = pa_sample_spec_valid(&in.spec) ? in.spec.rate : kOutRateHz;
    channels_ = in.spec.channels >= 2 ? 2 : 1;
    pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32NE, .rate = rate_, .channels = uint8_t(channels_)};
    pa_channel_map map;
    pa_channel_map_init_auto(&map, channels_, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(server_->ctx_, "Shared application sound", &spec, &map);
    if (!stream_) return std::unexpected("sound capture failed: " + server_->error());
    // Has to precede the connect, which carries the restriction to the server. Without it the
    // sink's whole mix would be recorded.
    if (pa_stream_set_monitor_stream(stream_, in.index) < 0)
      return std::unexpected("sound capture failed: " + server_->error());
    pa_stream_set_state_callback(stream_, &Server::on_stream_signal, server_.get());
    pa_stream_set_read_callback(stream_, &PulseAudioCapture::on_read, this);
    // About 20 ms a buffer keeps the share's delay short.
    const uint32_t frag = uint32_t(pa_usec_to_bytes(20'000, &spec));
    pa_buffer_attr attr{.maxlength = uint32_t(-1),
                        .tlength = uint32_t(-1),
                        .prebuf = uint32_t(-1),
                        .minreq = uint32_t(-1),
                        .fragsize = frag};
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) < 0)
      return std::unexpected("sound capture failed: " + server_->error());
    // The wait ends on a failed stream as well as on a ready one, so a refusal is reported without
    // sitting out the timeout.
    const bool answered = server_->wait([this] {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    // Ready is tested before the timeout, so a stream that got ready at the last moment still
    // counts. PA_ERR_NOENTITY means that something found by the queries had vanished by the time
    // of the connect.
    const pa_stream_state_t st = pa_stream_get_state(stream_);
    if (st == PA_STREAM_READY) return {};
    if (!answered) return std::unexpected(std::string("sound capture failed: the sound server did not answer"));
    if (st == PA_STREAM_FAILED && pa_context_errno(server_->ctx_) == PA_ERR_NOENTITY)
      return std::unexpected(std::string("that app is not running any more"));
    return std::unexpected("sound capture failed: " + server_->error());
  }

 private:
  static void on_read(pa_stream* s, size_t, void* u) {
    auto* self = static_cast<PulseAudioCapture*>(u);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      // No bytes means an empty buffer, and then nothing may be dropped. Bytes without data are a
      // hole in the recording: it is not delivered, yet must be dropped for the read position to
      // move on.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // When the callback has called stop(), fragments still queued are dropped here undelivered.
      if (data && !self->stopped_) self->deliver(data, bytes);
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, size_t bytes) {
    const size_t words = bytes / sizeof(float);
    if (in_.size() < words) in_.resize(words);
    std::memcpy(in_.data(), data, words * sizeof(float));
    to_48k_stereo(std::span<const float>(in_.data(), words), channels_, rate_, out_, phase_);
    // A short buffer can yield nothing: a first buffer of a single frame at 44.1 kHz only moves
    // the phase on.
    if (!out_.empty()) cb_(out_);
  }

  std::unique_ptr<Server> server_;
  SoundCallback cb_;
  pa_stream* stream_ = nullptr;
  bool stopped_ = false;  // changed under the loop's lock
  uint32_t rate_ = kOutRateHz, channels_ = 2;
  // Touched only on the loop thread; they grow to the buffer size and stay.
  std::vector<float> in_, out_;
  Phase phase_;
};

}  // namespace

std::vector<AudioApp> apps_of(std::span<const StreamInfo> streams, uint32_t own_pid) {
  std::vector<AudioApp> apps;
  for (const StreamInfo& s : streams) {
    std::string id = id_of(s);
    if (id.empty() || id == kOwnId) continue;
    // Streams with an unknown process also carry pid 0, so an own_pid of 0 must not be compared,
    // or they would all be skipped.
    if (own_pid != 0 && s.pid == own_pid) continue;
    if (std::any_of(apps.begin(), apps.end(), [&](const AudioApp& a) { return a.id == id; })) continue;
    const std::string& name = !s.app_name.empty() ? s.app_name : !s.binary.empty() ? s.binary : id;
    apps.push_back(AudioApp{.id = std::move(id), .name = qv_base::clean_text(name, kNameChars), .pid = s.pid});
  }
  // Each name is lowered once and sorted together with its index, and the apps are moved just
  // once, at the end: "vlc", "Firefox" becomes "Firefox", "vlc".
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(apps.size());
  for (size_t i = 0; i < apps.size(); ++i)
    keys.emplace_back(qv_engine::translate::unicode::lower(apps[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AudioApp> sorted;
  sorted.reserve(apps.size());
  for (const auto& k : keys) sorted.push_back(std::move(apps[k.second]));
  return sorted;
}

std::vector<AudioApp> list_audio_apps() {
  Server server;
  if (!server.connect()) return {};
  std::optional<std::vector<SinkInput>> inputs;
  {
    Server::Lock lock(server);
    inputs = server.sink_inputs();
  }
  if (!inputs) return {};
  std::vector<StreamInfo> streams;
  streams.reserve(inputs->size());
  for (auto& in : *inputs) streams.push_back(std::move(in.info));
  return apps_of(streams, uint32_t(::getpid()));
}

std::expected<std::unique_ptr<AudioCapture>, std::string> start_audio_capture(const AudioTarget& target,
                                                                              SoundCallback callback) {
  if (target.app.empty() || target.app == kOwnId)
    return std::unexpected(std::string("that app is not running any more"));
  auto server = std::make_unique<Server>();
  if (auto ok = server->connect(); !ok) return std::unexpected(ok.error());
  std::optional<SinkInput> chosen;
  std::optional<std::string> monitor;
  {
    Server::Lock lock(*server);
    auto inputs = server->sink_inputs();
    if (!inputs) return std::unexpected(std::string("app list timed out"));
    const uint32_t own = uint32_t(::getpid());
    for (auto& in : *inputs) {
      // A stream of this process is passed over even when its id equals the target.
      if (in.info.pid == own && own != 0) continue;
      if (id_of(in.info) == target.app) {
        chosen = std::move(in);
        break;
      }
    }
    if (!chosen) return std::unexpected(std::string("that app is not running any more"));
    monitor = server->monitor_of(chosen->sink);
    if (!monitor) return std::unexpected(std::string("that app is not running any more"));
  }
  auto capture = std::make_unique<PulseAudioCapture>(std::move(server), std::move(callback));
  // After a failed open() the capture's destructor disconnects and releases what was created. By
  // then open() has given up its lock, as stopping the loop requires.
  if (auto ok = capture->open(*chosen, *monitor); !ok) return std::unexpected(ok.error());
  return capture;
}

void to_48k_stereo(std::span<const float> input, uint32_t channels, uint32_t rate_hz, std::vector<float>& out,
                   Phase& phase) {
  out.clear();
  const size_t c = channels == 0 ? 1 : channels;
  const size_t frames = input.size() / c;
  // Offset of the right sample within a frame; for mono it is 0, so both outputs read the same
  // sample.
  const size_t o = c > 1 ? 1 : 0;
  if (rate_hz == kOutRateHz || rate_hz == 0) {
    // Forgets the resampling position, so a later return to another rate does not join onto old
    // samples.
    phase = Phase{};
    for (size_t f = 0; f < frames; ++f) {
      out.push_back(input[f * c]);
      out.push_back(input[f * c + o]);
    }
    return;
  }
  if (phase.rate != rate_hz) phase = Phase{.rate = rate_hz};
  // Leaves the phase as it is for the next buffer; frames - 1 below would wrap around at 0.
  if (frames == 0) return;
  // The frames seen are the previous buffer's last one (index -1) and this buffer's; an
  // output position p lies between frame floor(p) and the next, and the walk goes on
  // in the next buffer where this one stops.
  const double step = double(rate_hz) / double(kOutRateHz);
  double p = phase.has_prev ? phase.pos : std::max(phase.pos, 0.0);
  const auto left = [&](ptrdiff_t k) { return k < 0 ? phase.prev_l : input[size_t(k) * c]; };
  const auto right = [&](ptrdiff_t k) { return k < 0 ? phase.prev_r : input[size_t(k) * c + o]; };
  const double last = double(frames - 1);
  // Stopping short of the last frame keeps k + 1 inside the buffer. The last frame waits for its
  // right neighbour in the next buffer, where it has index -1.
  while (p < last) {
    const double fk = std::floor(p);
    const auto k = ptrdiff_t(fk);
    const float t = float(p - fk);
    const float al = left(k), bl = left(k + 1), ar = right(k), br = right(k + 1);
    out.push_back(al + (bl - al) * t);
    out.push_back(ar + (br - ar) * t);
    p += step;
  }
  // At 96 kHz the step is 2: a first buffer of 3 frames gives an output at 0 and stops at 2, so
  // pos is 2 - 3 = -1, exactly the kept last frame. The next 3 frames give outputs at -1 and 1,
  // and pos becomes 0.
  phase.pos = p - double(frames);
  phase.prev_l = input[(frames - 1) * c];
  phase.prev_r = input[(frames - 1) * c + o];
  phase.has_prev = true;
}

}  // namespace qv_platform::app_audio
