#include "app/voice/audio.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "app/record/clipbuf.hpp"
#include "app/record/recording.hpp"
#include "app/core/settings.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace qv_app::voice::audio {

namespace dev = qv_platform::audio_device;
namespace log = qv_base::log;

std::atomic<uint32_t> output_rate{0};
std::atomic<uint64_t> output_gaps{0};

// ---------------------------------------------------------------------------------------
// SampleRing

SampleRing::SampleRing(size_t cap_samples, size_t headroom_samples)
    : buf_(std::max<size_t>(cap_samples + headroom_samples, 1), 0.0f), cap_(cap_samples) {}

size_t SampleRing::push(std::span<const float> samples) {
  const uint64_t h = head_.load(std::memory_order_relaxed);
  const uint64_t t = tail_.load(std::memory_order_acquire);
  const size_t room = buf_.size() - size_t(h - t);
  const size_t n = std::min(samples.size(), room);
  for (size_t i = 0; i < n; ++i) buf_[(h + i) % buf_.size()] = samples[i];
  head_.store(h + n, std::memory_order_release);
  return size_t(h + n - t);
}

size_t SampleRing::push_zeros(size_t n_wanted) {
  const uint64_t h = head_.load(std::memory_order_relaxed);
  const uint64_t t = tail_.load(std::memory_order_acquire);
  const size_t n = std::min(n_wanted, buf_.size() - size_t(h - t));
  for (size_t i = 0; i < n; ++i) buf_[(h + i) % buf_.size()] = 0.0f;
  head_.store(h + n, std::memory_order_release);
  return size_t(h + n - t);
}

void SampleRing::trim() {
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  const uint64_t h = head_.load(std::memory_order_acquire);
  if (h - t > cap_) tail_.store(h - cap_, std::memory_order_release);
}

bool SampleRing::take(std::span<float> out) {
  trim();
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  const uint64_t h = head_.load(std::memory_order_acquire);
  if (h - t < out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) out[i] = buf_[(t + i) % buf_.size()];
  tail_.store(t + out.size(), std::memory_order_release);
  return true;
}

size_t SampleRing::take_some(std::span<float> out) {
  trim();
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  const uint64_t h = head_.load(std::memory_order_acquire);
  const size_t n = std::min(out.size(), size_t(h - t));
  for (size_t i = 0; i < n; ++i) out[i] = buf_[(t + i) % buf_.size()];
  std::fill(out.begin() + ptrdiff_t(n), out.end(), 0.0f);
  tail_.store(t + n, std::memory_order_release);
  return n;
}

size_t SampleRing::size() const {
  const uint64_t t = tail_.load(std::memory_order_acquire);  // tail first: head never trails it
  const uint64_t h = head_.load(std::memory_order_acquire);
  return size_t(h - t);
}

// ---------------------------------------------------------------------------------------
// Time

int64_t clock_base_us() {
  static const int64_t base = qv_base::SystemClock::instance().now_us();
  return base;
}

uint64_t stamp_ms(int64_t now_us) {
  const int64_t d = now_us - clock_base_us();
  if (d < 0) return 1;
  return uint64_t(d / 1000) + 1;
}

Doorbell::Doorbell() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Doorbell::~Doorbell() {
  if (fd_ >= 0) close(fd_);
}

void Doorbell::ring(size_t waiting_samples) {
  rings_.fetch_add(1, std::memory_order_seq_cst);
  // A sleeper counts itself before it reads the count, so either it sees this ring or
  // this sees it (and its wish, stored before it counted itself); with nobody asleep, or
  // too few samples for the sleeper, the ring costs no system call. The eventfd write
  // never blocks (a full counter only refuses it, and the sleeper is awake then anyway).
  if (fd_ >= 0 && sleepers_.load(std::memory_order_seq_cst) > 0 &&
      waiting_samples >= want_samples_.load(std::memory_order_seq_cst)) {
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
}

void Doorbell::wait(uint32_t seen, int64_t timeout_us, size_t want_samples) {
  if (timeout_us <= 0) return;
  if (fd_ < 0) {  // no eventfd: look again in 2 ms, as a plain poll would
    std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(timeout_us, 2000)));
    return;
  }
  want_samples_.store(want_samples, std::memory_order_seq_cst);
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  uint64_t drained = 0;
  (void)!read(fd_, &drained, sizeof drained);  // old rings; the count below says what is new
  if (rings_.load(std::memory_order_seq_cst) == seen) {
    pollfd p{fd_, POLLIN, 0};
    (void)poll(&p, 1, int(std::min<int64_t>((timeout_us + 999) / 1000, 1'000'000)));
  }
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void Doorbell::wait_until(const qv_base::Clock& clock, int64_t t_us, uint32_t seen, size_t want_samples) {
  // A test's clock moves straight on, as though the sleep had passed.
  if (dynamic_cast<const qv_base::FakeClock*>(&clock)) return qv_base::sleep_until_us(clock, t_us);
  wait(seen, t_us - clock.now_us(), want_samples);
}

// ---------------------------------------------------------------------------------------
// Rate conversion

void resample_linear(std::span<const float> in, double step, size_t first, std::span<float> out) {
  if (in.empty()) {  // a device rate below 50 Hz gives empty frames: silence, never x[-1]
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  const size_t last = in.size() - 1;
  for (size_t j = 0; j < out.size(); ++j) {
    const double p = double(first + j) * step;
    const double fl = std::floor(p);
    size_t lo = fl <= 0.0 ? 0 : size_t(fl);
    lo = std::min(lo, last);
    const size_t hi = std::min(lo + 1, last);
    const double frac = p - fl;
    out[j] = float(in[lo] + (in[hi] - in[lo]) * frac);
  }
}

void to_block(std::span<const float> frame, std::span<float, kBlock> out) {
  if (frame.size() == kBlock) {
    std::copy(frame.begin(), frame.end(), out.begin());
    return;
  }
  const double step = frame.empty() ? 0.0 : double(frame.size() - 1) / double(kBlock - 1);
  resample_linear(frame, step, 0, out);
}

void from_block(std::span<const float, kBlock> block, std::span<float> out) {
  if (out.size() == kBlock) {
    std::copy(block.begin(), block.end(), out.begin());
    return;
  }
  const double step = double(kBlock - 1) / double(std::max<size_t>(out.size(), 2) - 1);
  resample_linear(block, step, 0, out);
}

// ---------------------------------------------------------------------------------------
// Output callback

float duck_target_of(uint32_t talk_duck_db) {
  return float(std::pow(10.0, -double(core::snap_talk_duck(talk_duck_db)) / 20.0));
}

OutputState::OutputState(uint32_t rate_hz, uint16_t channels_in, std::shared_ptr<Liveness> live,
                         std::shared_ptr<SampleRing> voice, std::shared_ptr<SampleRing> dub,
                         std::shared_ptr<SampleRing> ref, std::shared_ptr<std::atomic<bool>> plugin)
    : liveness(std::move(live)),
      mix(kChunkFrames * std::max<uint16_t>(channels_in, 1), 0.0f),
      voice_buf(kChunkFrames, 0.0f),
      dub_buf(kChunkFrames, 0.0f),
      ref_buf(kChunkFrames, 0.0f),
      plugin_playing(std::move(plugin)),
      voice_ring(std::move(voice)),
      dub_ring(std::move(dub)),
      ref_ring(std::move(ref)),
      channels(channels_in),
      rate(rate_hz) {
  const float rf = rate_hz < 8000 ? 48000.0f : float(rate_hz);
  hold_len = uint32_t(rf * 0.35f);
  const auto coef = [rf](float t_ms) { return 1.0f - std::exp(-1.0f / (rf * t_ms / 1000.0f)); };
  coef_env_up = coef(5);
  coef_env_down = coef(80);
  coef_gain_down = coef(40);
  coef_gain_up = coef(350);
  duck_target = duck_target_of(core::talk_duck_level.load(std::memory_order_relaxed));
}

namespace {

// The per-callback bookkeeping before any frame is rendered.
void begin_output(OutputState& st, size_t frames, int64_t now_us) {
  st.liveness->out_ms.store(stamp_ms(now_us), std::memory_order_relaxed);
  if (st.last_callback_us) {
    const double period_us = double(frames) * 1e6 / double(std::max<uint32_t>(st.rate, 1));
    if (double(now_us - *st.last_callback_us) > 3.0 * period_us + 10'000.0)
      output_gaps.fetch_add(1, std::memory_order_relaxed);
  }
  st.last_callback_us = now_us;
  st.duck_target = duck_target_of(core::talk_duck_level.load(std::memory_order_relaxed));
}

// At most kChunkFrames frames.
void render_chunk(OutputState& st, std::span<float> out, size_t n) {
  const size_t c = std::max<uint16_t>(st.channels, 1);
  std::span<float> mix(st.mix.data(), n * c);
  std::fill(mix.begin(), mix.end(), 0.0f);
  bool rendered = false;
  if (st.daw_out && !st.plugin_playing->load(std::memory_order_relaxed) && st.daw_out->enabled()) {
    st.daw_out->render_add(mix, uint16_t(c), st.daw_out->volume());
    rendered = true;
  }
  if (st.sound_out && st.sound_out->render_add(mix, uint16_t(c), 1.0f)) rendered = true;

  std::span<float> voice(st.voice_buf.data(), n), dub(st.dub_buf.data(), n), ref(st.ref_buf.data(), n);
  st.voice_ring->take_some(voice);
  st.dub_ring->take_some(dub);
  const float target_down = st.duck_target;
  for (size_t f = 0; f < n; ++f) {
    const float v = voice[f];
    const float a = std::isfinite(v) ? std::fabs(v) : 0.0f;
    st.envelope += (a - st.envelope) * (a > st.envelope ? st.coef_env_up : st.coef_env_down);
    if (st.envelope < 1e-20f) st.envelope = 0.0f;  // a decay into subnormals costs on every sample
    if (target_down < 0.999f) {
      float target;
      if (st.envelope > 0.008f) {
        st.hold_left = st.hold_len;
        target = target_down;
      } else if (st.hold_left == 0) {
        target = 1.0f;
      } else {
        --st.hold_left;
        target = st.hold_left == 0 ? 1.0f : target_down;
      }
      st.gain += (target - st.gain) * (st.gain > target ? st.coef_gain_down : st.coef_gain_up);
      st.gain = std::clamp(st.gain, target_down, 1.0f);
    } else {
      st.gain = 1.0f;
    }
    float sum = 0.0f;
    for (size_t ch = 0; ch < c; ++ch) sum += mix[f * c + ch];
    ref[f] = sum * st.gain / float(c);
    const float d = dub[f];
    for (size_t ch = 0; ch < c; ++ch) out[f * c + ch] = std::clamp(mix[f * c + ch] * st.gain + v + d, -1.0f, 1.0f);
  }
  if (rendered) st.ref_ring->push(ref);
  record::recorder::send_output(mix, uint16_t(c), voice, st.rate);
  record::clipbuf::send_output(mix, uint16_t(c), voice, st.rate);
}

}  // namespace

void fill_output(OutputState& st, std::span<float> out, int64_t now_us) {
  const size_t c = std::max<uint16_t>(st.channels, 1);
  const size_t frames = out.size() / c;
  begin_output(st, frames, now_us);
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min(OutputState::kChunkFrames, frames - done);
    render_chunk(st, out.subspan(done * c, n * c), n);
    done += n;
  }
  std::fill(out.begin() + ptrdiff_t(frames * c), out.end(), 0.0f);
}

void on_mic_data(Liveness& liveness, SampleRing& mic_ring, std::span<const float> mono, int64_t now_us,
                 Doorbell* bell) {
  liveness.mic_ms.store(stamp_ms(now_us), std::memory_order_relaxed);
  const size_t waiting = mic_ring.push(mono);  // the voice thread drops the oldest beyond the cap
  if (bell) bell->ring(waiting);
}

size_t downmix(const dev::Buffer& in, std::span<float> mono) {
  const size_t c = std::max<uint16_t>(in.channels, 1);
  const size_t frames = std::min(in.frames, mono.size());
  const float inv = 1.0f / float(c);
  if (in.format == dev::SampleFormat::kI16) {
    const auto* s = static_cast<const int16_t*>(in.data);
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (size_t ch = 0; ch < c; ++ch) sum += float(s[f * c + ch]) * (1.0f / 32768.0f);
      mono[f] = sum * inv;
    }
  } else {
    const auto* s = static_cast<const float*>(in.data);
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (size_t ch = 0; ch < c; ++ch) sum += s[f * c + ch];
      mono[f] = sum * inv;
    }
  }
  return frames;
}

// ---------------------------------------------------------------------------------------
// The frame loop

VoiceLoop::VoiceLoop(Rings rings, VoiceSession& session, uint32_t mic_rate, uint32_t out_rate, bool mic_paced,
                     std::shared_ptr<std::atomic<bool>> plugin_playing, const qv_base::Clock& clock)
    : rings_(std::move(rings)),
      session_(session),
      clock_(clock),
      plugin_playing_(std::move(plugin_playing)),
      fm_(mic_rate / 50),
      fo_(out_rate / 50),
      out_rate_(out_rate),
      // An empty microphone frame (a rate below 50 Hz) would never make the loop wait.
      paced_(mic_paced && mic_rate / 50 > 0),
      t0_us_(clock.now_us()),
      mic_frame_(fm_, 0.0f),
      ref_frame_(fo_, 0.0f),
      out_frame_(fo_, 0.0f) {}

bool VoiceLoop::step(const std::atomic<bool>& stop) {
  bool got = false;
  if (paced_) {
    // Wait for a whole microphone frame, giving up 60 ms after this frame's slot began.
    const int64_t give_up = t0_us_ + int64_t(20 * k_ + 60) * 1000;
    for (;;) {
      const uint32_t seen = rings_.mic_bell ? rings_.mic_bell->seen() : 0;
      if (rings_.mic->take(mic_frame_)) {
        got = true;
        break;
      }
      const int64_t now = clock_.now_us();
      if (now >= give_up) break;
      // Woken once the microphone has delivered a whole frame; without a bell, look
      // again in 2 ms.
      if (rings_.mic_bell) rings_.mic_bell->wait_until(clock_, give_up, seen, fm_);
      else qv_base::sleep_until_us(clock_, now + 2000);
      if (stop.load(std::memory_order_acquire)) return false;
    }
  } else {
    got = fm_ > 0 && rings_.mic->take(mic_frame_);  // an empty frame is no frame: wait for the clock
  }
  if (!got) {
    const int64_t due = t0_us_ + int64_t(20 * (k_ + 1)) * 1000;
    qv_base::sleep_until_us(clock_, due);
    std::fill(mic_frame_.begin(), mic_frame_.end(), 0.0f);
  }
  to_block(mic_frame_, mic_);
  if (record::recorder::is_recording()) {
    record::recorder::MicBlock block{std::vector<float>(mic_.begin(), mic_.end()), kDefaultRate};
    if (!session_.mic_live()) std::fill(block.samples.begin(), block.samples.end(), 0.0f);
    record::recorder::send(std::move(block));
  }
  // The evidence buffer hears the user too (silence while muted); it copies the block
  // into a buffer of its own without waiting.
  if (record::clipbuf::on()) record::clipbuf::send_mic(mic_, kDefaultRate, session_.mic_live());
  plugin_playing_->store(session_.daw_plugin_playing(), std::memory_order_relaxed);
  const bool have_ref = rings_.ref->take(ref_frame_);
  if (have_ref) to_block(ref_frame_, ref_);
  session_.audio_tick_dub(mic_, have_ref ? &ref_ : nullptr, voices_, dub_);
  ++k_;
  const bool dub_sound = std::any_of(dub_.begin(), dub_.end(), [](float x) { return x != 0.0f; });
  if (dub_sound || rings_.dub->size() > 0) {
    from_block(dub_, out_frame_);
    rings_.dub->push(out_frame_);
  }
  from_block(voices_, out_frame_);
  const size_t len = rings_.voice->push(out_frame_);
  // The length the producer would see before trimming: at most the cap plus this frame.
  const size_t queued = std::min(len, rings_.voice->cap() + out_frame_.size());
  session_.set_voice_out_queue_ms(uint64_t(queued) * 1000 / std::max<uint32_t>(out_rate_, 1));
  return true;
}

void VoiceLoop::run(const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_acquire))
    if (!step(stop)) return;
}

// ---------------------------------------------------------------------------------------
// Devices

bool is_bluetooth_name(std::string_view name) {
  static constexpr std::string_view kWords[] = {"bluetooth", "hands-free", "handsfree", "headset", "airpods",
                                                "buds",      "beats",      "wh-1000",   "wf-1000", "jabra",
                                                "bose",      "soundcore",  "jbl"};
  std::string lower(name);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool is_hands_free(bool out_bluetooth, uint16_t out_channels, uint32_t out_rate, std::string_view mic_name) {
  if (!out_bluetooth) return false;
  return out_channels == 1 || (out_rate >= 1 && out_rate <= 24000) ||
         (!mic_name.empty() && is_bluetooth_name(mic_name));
}

FoundDevice find_device(std::string_view wanted, bool input) {
  if (!wanted.empty()) {
    if (auto all = dev::list_devices()) {
      for (const dev::Device& d : *all)
        if ((input ? d.can_input : d.can_output) && d.name == wanted) return {d, false};
    }
    log::warn(kTarget, "{} device '{}' not found; using the system default", input ? "input" : "output", wanted);
  }
  return {dev::default_device(input ? dev::Direction::kInput : dev::Direction::kOutput), !wanted.empty()};
}

std::pair<std::vector<std::string>, std::vector<std::string>> list_devices() {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  auto all = dev::list_devices();
  if (!all) return out;
  for (const dev::Device& d : *all)
    if (d.can_input && !d.name.empty()) out.first.push_back(d.name);
  for (const dev::Device& d : *all)
    if (d.can_output && !d.name.empty()) out.second.push_back(d.name);
  return out;
}

bool device_present(bool input, std::string_view name) {
  auto all = dev::list_devices();
  if (!all) return false;
  return std::any_of(all->begin(), all->end(),
                     [&](const dev::Device& d) { return (input ? d.can_input : d.can_output) && d.name == name; });
}

// ---------------------------------------------------------------------------------------
// The voice thread

namespace {

constexpr size_t kMicChunkFrames = 4096;

bool usable_format(dev::SampleFormat f) { return f == dev::SampleFormat::kF32 || f == dev::SampleFormat::kI16; }

size_t sample_bytes(dev::SampleFormat f) { return f == dev::SampleFormat::kI16 ? 2 : 4; }

dev::ErrorCallback stream_error_handler(std::string label, std::shared_ptr<Liveness> liveness) {
  return [label = std::move(label), liveness = std::move(liveness)](const dev::DeviceError& e) {
    // Runs once when the stream has ended by itself, not on the data path.
    log::warn(kTarget, "{}: {}", label, e.text);
    if (e.code == dev::DeviceError::Code::kGone || e.code == dev::DeviceError::Code::kStartGone)
      liveness->device_lost.store(true, std::memory_order_release);
  };
}

// The whole output path for one device buffer, in float.
struct OutputGlue {
  std::shared_ptr<OutputState> st;
  std::vector<float> scratch;  // 16-bit devices: kChunkFrames x channels

  void operator()(const dev::Buffer& b) {
    const size_t c = std::max<uint16_t>(b.channels, 1);
    // No allocation, no lock: the process clock was made before the streams opened.
    const int64_t now = qv_base::SystemClock::instance().now_us();
    if (b.format == dev::SampleFormat::kF32) {
      fill_output(*st, std::span<float>(static_cast<float*>(b.data), b.frames * c), now);
      return;
    }
    begin_output(*st, b.frames, now);
    auto* out = static_cast<int16_t*>(b.data);
    for (size_t done = 0; done < b.frames;) {
      const size_t n = std::min(OutputState::kChunkFrames, b.frames - done);
      std::span<float> f(scratch.data(), n * c);
      render_chunk(*st, f, n);
      for (size_t i = 0; i < n * c; ++i)
        out[done * c + i] = int16_t(std::clamp(f[i] * 32767.0f, -32768.0f, 32767.0f));
      done += n;
    }
  }
};

}  // namespace

void voice_thread(std::shared_ptr<VoiceSession> session, std::string mic_wanted, std::string out_wanted,
                  std::shared_ptr<Liveness> liveness, std::shared_ptr<std::atomic<bool>> stop,
                  std::function<void(DeviceReport)> report) {
  auto plugin_playing = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<dev::Stream>> streams;  // declared after what the callbacks use

  const FoundDevice mic = find_device(mic_wanted, true);
  const FoundDevice out = find_device(out_wanted, false);
  const std::string mic_name = mic.device ? mic.device->name : "";
  const std::string out_name = out.device ? out.device->name : "";
  log::info(kTarget, "audio: microphone '{}', output '{}'", mic_name, out_name);
  // The callbacks read the process clock and the stamps' base; both are made here, before
  // any callback, so that none allocates on the real-time thread.
  (void)clock_base_us();

  std::string mic_error;
  uint32_t mic_rate = kDefaultRate;
  std::shared_ptr<SampleRing> mic_ring;
  std::optional<dev::Config> mic_cfg;
  if (mic.device) {
    auto cfg = dev::default_config(*mic.device, dev::Direction::kInput);
    if (!cfg) {
      mic_error = "microphone: " + cfg.error().text;
    } else {
      mic_cfg = *cfg;
      mic_rate = cfg->rate_hz;
    }
  }
  mic_ring = std::make_shared<SampleRing>(mic_rate / 2, mic_rate / 2 + kMicChunkFrames);
  auto mic_bell = std::make_shared<Doorbell>();
  if (mic_cfg) {
    if (!usable_format(mic_cfg->format)) {
      log::warn(kTarget, "mic sample format {} not supported", dev::format_name(mic_cfg->format));
      mic_error = "microphone: " + dev::error_text(dev::DeviceError::Code::kConfig);
    } else {
      auto mono = std::make_shared<std::vector<float>>(kMicChunkFrames);
      auto on_data = [liveness, mic_ring, mono, mic_bell](const dev::Buffer& b) {
        const size_t c = std::max<uint16_t>(b.channels, 1);
        for (size_t done = 0; done < b.frames;) {
          dev::Buffer part = b;
          part.frames = std::min(kMicChunkFrames, b.frames - done);
          part.data = static_cast<char*>(b.data) + done * c * sample_bytes(b.format);
          const size_t n = downmix(part, *mono);
          on_mic_data(*liveness, *mic_ring, std::span<const float>(mono->data(), n),
                      qv_base::SystemClock::instance().now_us(), mic_bell.get());
          done += n;
        }
      };
      auto s = dev::build_stream(*mic.device, dev::Direction::kInput, *mic_cfg, on_data,
                                 stream_error_handler("mic", liveness));
      if (s) {
        (void)(*s)->start();  // a stream that does not start leaves its stamp old for the watcher
        streams.push_back(std::move(*s));
      } else {
        mic_error = "microphone: " + s.error().text;
      }
    }
  }

  uint32_t out_rate = kDefaultRate;
  uint16_t out_channels = 0;
  std::string out_error;
  std::optional<dev::Config> out_cfg;
  if (out.device) {
    if (auto cfg = dev::default_config(*out.device, dev::Direction::kOutput)) out_cfg = *cfg;
  }
  if (out_cfg) {
    out_rate = out_cfg->rate_hz;
    out_channels = out_cfg->channels;
    output_rate.store(out_rate, std::memory_order_relaxed);
  }
  auto voice_ring = std::make_shared<SampleRing>(size_t(out_rate) * 6 / 100);
  auto dub_ring = std::make_shared<SampleRing>(size_t(out_rate) * 6 / 100);
  auto ref_ring = std::make_shared<SampleRing>(out_rate / 2, out_rate / 2 + OutputState::kChunkFrames);
  if (out_cfg) {
    auto st = std::make_shared<OutputState>(out_rate, out_channels, liveness, voice_ring, dub_ring, ref_ring,
                                            plugin_playing);
    st->daw_out = session->attach_daw_output(out_rate);
    st->sound_out = session->music_output(out_rate);
    if (!usable_format(out_cfg->format)) {
      out_error = "speaker: sample format " + std::string(dev::format_name(out_cfg->format)) + " not supported";
    } else {
      OutputGlue glue{st, std::vector<float>(OutputState::kChunkFrames * std::max<uint16_t>(out_channels, 1))};
      auto s = dev::build_stream(*out.device, dev::Direction::kOutput, *out_cfg, std::move(glue),
                                 stream_error_handler("speaker", liveness));
      if (s) {
        (void)(*s)->start();
        streams.push_back(std::move(*s));
      } else {
        out_error = "speaker: " + s.error().text;
      }
    }
    if (!out_error.empty()) {
      // Without this the voice would run silent while the log says the output opened.
      log::warn(kTarget, "{}", out_error);
      liveness->device_lost.store(true, std::memory_order_release);
    }
  }

  DeviceReport r;
  if (!mic_error.empty()) {
    r.error = mic_error;
  } else {
    r.mic_name = mic_name;
    r.out_name = out_name;
    r.out_channels = out_channels;
    r.mic_fallback = mic.missing;
    r.out_fallback = out.missing;
    r.out_rate = out_rate;
  }
  r.out_error = out_error;
  report(std::move(r));

  VoiceLoop loop({mic_ring, voice_ring, dub_ring, ref_ring, mic_bell}, *session, mic_rate, out_rate,
                 !streams.empty(), plugin_playing, qv_base::SystemClock::instance());
  loop.run(*stop);
  streams.clear();  // stops the callbacks before the rings and the session go
}

VoiceAudio::~VoiceAudio() {
  if (stop) stop->store(true, std::memory_order_release);
  if (thread.joinable()) thread.join();
}

std::expected<std::unique_ptr<VoiceAudio>, std::string> start_voice_audio(std::shared_ptr<VoiceSession> session,
                                                                          std::string mic, std::string output) {
  auto va = std::make_unique<VoiceAudio>();
  va->stop = std::make_shared<std::atomic<bool>>(false);
  va->liveness = std::make_shared<Liveness>();
  auto promise = std::make_shared<std::promise<DeviceReport>>();
  std::future<DeviceReport> future = promise->get_future();
  try {
    va->thread = std::thread([session, mic, output, liveness = va->liveness, stop = va->stop, promise] {
      qv_base::set_thread_name("qv-voice");
      try {
        voice_thread(session, mic, output, liveness, stop,
                     [promise](DeviceReport r) { promise->set_value(std::move(r)); });
      } catch (const std::exception& e) {
        std::fprintf(stderr, "thread qv-voice crashed: %s\n", e.what());
        std::abort();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("failed to start qv-voice: ") + e.what());
  }
  DeviceReport r;
  r.out_rate = 0;
  if (future.wait_for(std::chrono::microseconds(kReportWaitUs)) == std::future_status::ready) {
    DeviceReport got = future.get();
    if (!got.error.empty()) {
      log::warn(kTarget, "voice audio: {}", got.error);
      r.out_error = got.out_error;
    } else {
      r = std::move(got);
    }
  }
  va->mic_name = r.mic_name;
  // An output that could not be opened is not in use: the page and the watcher see none.
  va->out_name = r.out_error.empty() ? r.out_name : std::string();
  va->out_rate = r.out_rate;
  va->out_channels = r.out_channels;
  va->mic_missing = r.mic_fallback;
  va->out_missing = r.out_fallback;
  va->out_error = r.out_error;
  va->bluetooth = is_bluetooth_name(va->out_name);
  va->hands_free = is_hands_free(va->bluetooth, va->out_channels, va->out_rate, va->mic_name);
  const bool mic_bt = is_bluetooth_name(va->mic_name);
  log::info(kTarget, "audio output: {} ch, {} Hz, bluetooth {}, hands-free {}", va->out_channels, va->out_rate,
            va->bluetooth, va->hands_free);
  session->diag_event(
      "audio_out", fmt::format("channels {} rate {} bluetooth {} handsfree {} mic_bluetooth {}", va->out_channels,
                               va->out_rate, va->bluetooth, va->hands_free, mic_bt));
  return va;
}

}  // namespace qv_app::voice::audio
