/*
 * Carries received audio from the network to the sound device, across two threads of control
 * joined by a ring. The worker's tick feeds arriving frames to a jitter buffer and decodes blocks
 * into the ring. The device side pulls from that ring through a converter, which matches 48 kHz to
 * the device rate, and adds the result to the device's buffer. Shared cells carry the playback
 * speed one way and the count of rendered frames the other, so the worker can tell whether the
 * device is still pulling. The closing functions read a playout delay from a small JSON file and
 * accept it only when it matches the session id and is fresh.
 */
#include "base/folders.hpp"
#include "qv_engine/audio/daw_playout.hpp"

#include <nlohmann/json.hpp>
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/clock.hpp"
#include "support/json/write.hpp"

namespace qv_engine::daw {

// ---- SpscRing ----

size_t SpscRing::filled() const {
  const size_t w = write_.load(std::memory_order_acquire), r = read_.load(std::memory_order_acquire);
  return w >= r ? w - r : w + kCap - r;
}

// Called by the single writer, which alone stores write_. Accepts what fits and returns that
// count, so a short count means the remainder was not stored.
size_t SpscRing::push(std::span<const float> samples) {
  const size_t w = write_.load(std::memory_order_relaxed);
  const size_t r = read_.load(std::memory_order_acquire);
  const size_t used = w >= r ? w - r : w + kCap - r;
  // One slot stays empty, because equal indices already mean an empty ring; at most kCap - 1
  // floats fit.
  const size_t count = std::min(samples.size(), kCap - 1 - used);
  const size_t first = std::min(count, kCap - w);
  std::copy_n(samples.begin(), first, buf_.begin() + ptrdiff_t(w));
  std::copy_n(samples.begin() + ptrdiff_t(first), count - first, buf_.begin());
  // The release store publishes the copied samples: a reader that sees the new index also sees the
  // data, so it must come after both copies.
  write_.store((w + count) % kCap, std::memory_order_release);
  return count;
}

size_t SpscRing::pop(std::span<float> out, size_t max) {
  const size_t r = read_.load(std::memory_order_relaxed);
  // Pairs with the release store in push. The reader's own index can be loaded relaxed, since no
  // other thread stores it.
  const size_t w = write_.load(std::memory_order_acquire);
  const size_t have = w >= r ? w - r : w + kCap - r;
  const size_t count = std::min({max, have, out.size()});
  const size_t first = std::min(count, kCap - r);
  std::copy_n(buf_.begin() + ptrdiff_t(r), first, out.begin());
  std::copy_n(buf_.begin(), count - first, out.begin() + ptrdiff_t(first));
  read_.store((r + count) % kCap, std::memory_order_release);
  return count;
}

// ---- ReceiveResampler ----

namespace {

long ring_input(void* cb_data, float** data) {
  auto* in = static_cast<ReceiveResampler::Input*>(cb_data);
  // The even limit keeps left and right paired; an odd request would swap the channels from then
  // on.
  const size_t got = in->ring->pop(in->scratch, in->scratch.size() & ~size_t(1));
  if (got > 1) {
    in->silent_frames = 0;
    *data = in->scratch.data();
    return long(got / 2);
  }
  *data = in->silence.data();  // underrun: the converter never starves
  // Counts silence in a row, 64 frames a call, so 64 underruns reach the 4096 that resting() asks
  // for. Real input sets it back to 0.
  in->silent_frames += 64;
  return 64;
}

// Input frames of silence after which the converter's history holds only zeros: well past
// the reach of the medium sinc filter (a few hundred frames at these ratios).
constexpr size_t kQuietInputFrames = 4096;

}  // namespace

// Both conditions matter: the filter's history must have run out to zeros, and not even one stereo
// frame may be waiting. A single new frame in the ring wakes the converter.
bool ReceiveResampler::resting() const {
  return src_ && input_->silent_frames >= kQuietInputFrames && input_->ring->filled() < 2;
}

ReceiveResampler::ReceiveResampler(std::shared_ptr<SpscRing> ring, size_t max_frames, double device_rate)
    : out_(2 * std::max<size_t>(max_frames, 4096)), input_(std::make_unique<Input>()), device_rate_(device_rate) {
  input_->ring = std::move(ring);
  int err = 0;
  // The converter keeps this raw pointer for its callback, so Input lives on the heap, where its
  // address survives a move of the resampler. If creation fails, src_ is null and render gives
  // silence.
  src_ = src_callback_new(ring_input, SRC_SINC_MEDIUM_QUALITY, 2, &err, input_.get());
}

ReceiveResampler::ReceiveResampler(ReceiveResampler&& o) noexcept
    : speed(o.speed),
      out_(std::move(o.out_)),
      input_(std::move(o.input_)),
      src_(o.src_),
      device_rate_(o.device_rate_) {
  // Without this both objects would delete the same converter.
  o.src_ = nullptr;
}

ReceiveResampler::~ReceiveResampler() {
  if (src_) src_delete(src_);
}

void ReceiveResampler::render(std::span<float> left, std::span<float> right, size_t frames) {
  const size_t n = std::min({frames, out_.size() / 2, left.size()});
  if (!src_ || n == 0 || resting()) {
    std::fill_n(left.begin(), n, 0.0f);
    std::fill_n(right.begin(), std::min(n, right.size()), 0.0f);
    return;
  }
  // Output frames per input frame. At 48 kHz and speed 1.0005 the ratio is about 0.9995, so each
  // device block uses slightly more input and the buffered depth shrinks.
  const double ratio = device_rate_ / 48000.0 / std::clamp(speed, 0.98, 1.02);
  size_t got = 0;
  while (got < n) {
    const long r = src_callback_read(src_, ratio, long(n - got), out_.data() + 2 * got);
    if (r <= 0) break;
    got += size_t(r);
  }
  for (size_t i = 0; i < n; ++i) {
    left[i] = i < got ? out_[2 * i] : 0.0f;
    if (i < right.size()) right[i] = i < got ? out_[2 * i + 1] : 0.0f;
  }
}

// ---- DawOutput ----

void DawOutput::render_add(std::span<float> buffer, size_t channels, float gain) {
  if (channels == 0) return;
  const size_t frames = buffer.size() / channels;
  // Rendering goes in chunks of at most 512 frames to fit this stack array, whatever the device's
  // block size.
  float left[512];
  for (size_t done = 0; done < frames;) {
    const size_t chunk = std::min<size_t>(512, frames - done);
    if (right_.size() < chunk) right_.resize(chunk, 0.0f);
    resampler_.speed = cells_->speed.load(std::memory_order_relaxed);
    resampler_.render(std::span<float>(left, chunk), std::span<float>(right_.data(), chunk), chunk);
    for (size_t i = 0; i < chunk; ++i) {
      float* f = buffer.data() + (done + i) * channels;
      if (channels == 1) {
        f[0] += (left[i] * gain + right_[i] * gain) * 0.5f;
      } else {
        // Channels past the second are left as they were.
        f[0] += left[i] * gain;
        f[1] += right_[i] * gain;
      }
    }
    done += chunk;
  }
  // Counts silent frames too: a change tells the worker that the device is running, not that music
  // is playing.
  cells_->pulled.fetch_add(frames, std::memory_order_relaxed);
}

// ---- DawWorker ----

std::string_view codec_text(uint8_t codec) {
  switch (codec) {
    case kCodecPcm: return "PCM 24-bit";
    case kCodecFlac: return "FLAC";
    case kCodecOpus: return "Opus";
    default: return "";
  }
}

DawWorker::DawWorker(std::shared_ptr<SpscRing> ring, std::shared_ptr<PlayCells> cells, uint32_t device_frames,
                     double device_rate, double device_ms)
    : ring_(std::move(ring)), cells_(std::move(cells)), device_ms_(device_ms) {
  // The device period in 48 kHz frames, rounded up: 441 frames at 44100 Hz become 480. The negated
  // test below also catches NaN, and the upper bound avoids an out-of-range conversion to an
  // integer.
  const double p = std::ceil(double(device_frames) * 48000.0 / device_rate);
  period_frames_ = !(p > 0)                                            ? 0
                   : p >= double(std::numeric_limits<uint64_t>::max()) ? std::numeric_limits<uint64_t>::max()
                                                                       : uint64_t(p);
  stats_.device_ms = device_ms;
}

void DawWorker::tick(std::vector<Bytes>& frames, double now_ms) {
  for (const Bytes& f : frames) jitter.push(f, now_ms);
  frames.clear();
  if (const uint64_t pulled = cells_->pulled.load(std::memory_order_relaxed); pulled != last_pulled_) {
    last_pulled_ = pulled;
    last_pull_ms_ = now_ms;
  }
  // The jitter buffer's clock is the caller's: produce with now_ms.
  const auto fill = [&] {
    // Room for a whole scratch block is required first, because the result of push is not checked
    // and a partial write would lose samples.
    while (ring_->filled() < fill_target() && ring_->free() >= scratch_.size()) {
      const Produced p = jitter.produce(scratch_, now_ms);
      if (p.frames == 0) break;
      const std::span<const float> block(scratch_.data(), 2 * p.frames);
      // Nothing playing: the device hears silence from an empty ring just the same, and
      // its converter rests instead of filtering zeros. A fading tail still goes in.
      if (!jitter.active && std::all_of(block.begin(), block.end(), [](float x) { return x == 0.0f; })) break;
      ring_->push(block);
    }
  };
  fill();
  // After 500 ms without a pull the ring stops draining, so blocks are produced and discarded in
  // real time instead. This keeps the jitter buffer moving rather than piling up old sound.
  if (now_ms - last_pull_ms_ <= 500) {
    clock_ms_ = -1;
  } else {
    if (clock_ms_ < 0) clock_ms_ = now_ms;
    while (now_ms - clock_ms_ >= 20) {
      const Produced p = jitter.produce(scratch_, now_ms);
      if (p.frames == 0) break;
      // Advances by the block's true length: 960 frames are 20 ms, a crossfaded 896 about 18.67
      // ms.
      clock_ms_ += double(p.frames) * 20.0 / 960.0;
    }
  }
  cells_->speed.store(jitter.speed, std::memory_order_relaxed);

  stats_.playing = jitter.active;
  stats_.codec = std::string(codec_text(jitter.codec));
  stats_.buffer_ms = jitter.buffer_ms;
  stats_.target_ms = jitter.target_ms;
  stats_.concealed = jitter.concealed;
  stats_.rebuffers = jitter.rebuffers;
  stats_.catchups = jitter.catchups;
  stats_.late = jitter.late;
  stats_.gap_peak_ms = jitter.gap_peak_ms;
  // The ring counts floats, two to a frame, hence the 0.5.
  stats_.ring_ms = double(ring_->filled()) * 0.5 / 48000.0 * 1000.0;
  stats_.device_ms = device_ms_;
  stats_.playout_ms = 0;
  if (stats_.playing) {
    stats_.playout_ms = stats_.ring_ms + device_ms_;
    if (jitter.state == PlayState::kPlaying && jitter.packets > 0) {
      const int64_t ahead = std::max<int64_t>(int64_t(jitter.highest) - int64_t(jitter.play_seq) + 1, 0);
      // Each waiting frame adds 20 ms; the constant is the 64-frame tail the jitter buffer holds
      // back, 64 / 48 ms.
      stats_.playout_ms += double(ahead) * 20.0 + 1.3333333333333333;
    }
  }
}

std::string DawWorker::every_second(double now_ms) {
  // Six snapshots span five intervals, so loss and bit rate are averages over about five seconds
  // when called once a second.
  window_.push_back({jitter.decoded, jitter.concealed, jitter.bytes, now_ms});
  while (window_.size() > 6) window_.pop_front();
  const Second& a = window_.front();
  const Second& b = window_.back();
  const double d_dec = double(b.decoded - a.decoded), d_con = double(b.concealed - a.concealed);
  // With 240 frames decoded and 10 concealed in the window, the loss is 10 / 250 = 0.04.
  stats_.loss = d_dec + d_con > 0 ? d_con / (d_dec + d_con) : 0;
  stats_.kbps =
      window_.size() < 2 ? 0 : double(b.bytes - a.bytes) * 8 / 1000 / std::max((b.at_ms - a.at_ms) / 1000, 0.001);
  nlohmann::json j{{"bufMs", std::llround(jitter.buffer_ms)},
                   {"catchup", jitter.catchups},
                   {"kbps", std::llround(stats_.kbps)},
                   {"late", jitter.late},
                   {"loss", std::round(stats_.loss * 10000) / 10000},
                   {"rebuffer", jitter.rebuffers},
                   {"t", "stat"},
                   {"targetMs", jitter.target_ms}};
  return qv_json::dump(j);
}

Player player(uint32_t device_frames, double device_rate, double device_ms) {
  auto ring = std::make_shared<SpscRing>();
  auto cells = std::make_shared<PlayCells>();
  auto worker = std::make_unique<DawWorker>(ring, cells, device_frames, device_rate, device_ms);
  worker->jitter.set_targets(200, 200, 800.0);
  // Low latency also replaces the 200 ms minimum with a 60 ms floor when the target is lowered, so
  // calm arrivals can bring it below its starting value.
  worker->jitter.low_latency = true;
  auto output = std::make_unique<DawOutput>(
      ReceiveResampler(ring, std::max<size_t>(device_frames, 4096), device_rate), std::move(cells));
  return {std::move(worker), std::move(output)};
}

}  // namespace qv_engine::daw

namespace qv_engine::dawlink {

std::optional<std::string> plugin_playout_path() {
  const auto dir = qv_base::support_folder();
  if (!dir) return std::nullopt;
  return (std::filesystem::path(*dir) / "plugin-playout.json").string();
}

std::optional<double> parse_plugin_playout(std::string_view text, std::string_view sid, int64_t now_wall_ms) {
  if (text.size() >= 4097 || sid.empty()) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // refuses.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto s = j.find("sid");
  if (s == j.end() || !s->is_string() || s->get_ref<const std::string&>() != sid) return std::nullopt;
  const auto ts = j.find("ts");
  if (ts == j.end() || !ts->is_number_integer()) return std::nullopt;
  // A larger unsigned value would turn negative in the conversion to int64_t.
  if (ts->is_number_unsigned() && ts->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  const int64_t t = ts->get<int64_t>();
  // Subtracting as doubles cannot overflow, even for extreme timestamps. A stamp may be up to 3 s
  // off in either direction.
  const double off = double(t) - double(now_wall_ms);
  if (std::fabs(off) > 3000) return std::nullopt;
  const auto d = j.find("delayMs");
  if (d == j.end() || !d->is_number()) return std::nullopt;
  const double delay = d->get<double>();
  if (!std::isfinite(delay) || delay < 0 || delay > 5000) return std::nullopt;
  return delay;
}

std::optional<double> plugin_playout(std::string_view sid) {
  const auto path = plugin_playout_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  // Checked before reading so that a huge file is never loaded; the parser applies the same
  // 4096-byte limit to the text actually read.
  if (ec || size > 4096) return std::nullopt;
  std::ifstream f(*path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream text;
  text << f.rdbuf();
  const int64_t now_ms = std::max<int64_t>(0, qv_base::SystemClock::instance().wall_ms());
  return parse_plugin_playout(text.str(), sid, now_ms);
}

}  // namespace qv_engine::dawlink
