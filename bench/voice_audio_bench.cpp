// The voice audio's loop per 20 ms block: the microphone callback's downmix, the frame
// loop's tick into the real voice path (echo canceller, Opus encode, jitter buffer,
// decode) and the output callback's mix. The reference is the bare voice path on the same
// blocks, so the ratio shows what the device loop adds in CPU.
//
// Before the timings, a simulation on a device timeline (256-frame buffers at 48 kHz on
// both sides) prints the latency the loop adds: from a microphone buffer's arrival to the
// packet, and from the packet's tick to the output buffer that plays it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <numbers>

#include "app/voice/audio.hpp"
#include "qv_engine/audio/voice.hpp"

namespace {

using namespace qv_app::voice::audio;
namespace voice = qv_engine::voice;
namespace dev = qv_platform::audio_device;
constexpr int64_t kFrameUs = 20'000;

float speech(size_t i) {
  const double t = double(i) / 48000.0;
  return float(0.2 * std::sin(2 * std::numbers::pi * 180 * t) *
               (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)));
}

// The session's voice path behind the seam: each tick encodes the microphone and plays the
// packet straight back as one talker.
class LoopbackSession final : public VoiceSession {
 public:
  LoopbackSession() : tx_(voice::VoiceDsp(true, true, true), *voice::OpusEnc::create(32000)), rx_(false) {}
  void audio_tick_dub(std::span<const float, kBlock> mic, const Block* reference, std::span<float, kBlock> voices,
                      std::span<float, kBlock> dub) override {
    std::copy(mic.begin(), mic.end(), mic_.begin());
    const Block zeros{};
    auto p = tx_.process(mic_, reference ? *reference : zeros, true, uint64_t(n_) * kFrameUs);
    const int64_t now = n_ * kFrameUs;
    if (p)
      rx_.push(1, uint32_t(n_), uint64_t(n_) * kFrameUs, qv_base::ByteView(*p).subspan(20), now, uint64_t(now));
    rx_.pull(now, uint64_t(now), voices);
    std::fill(dub.begin(), dub.end(), 0.0f);
    ++n_;
  }
  bool mic_live() const override { return true; }
  bool daw_plugin_playing() const override { return false; }
  void set_voice_out_queue_ms(uint64_t) override {}
  void diag_event(std::string_view, std::string_view) override {}

 private:
  voice::VoiceTx tx_;
  voice::VoiceRx rx_;
  voice::Block mic_{};
  int64_t n_ = 0;
};

void BM_VoiceAudioBlock(benchmark::State& state) {
  LoopbackSession session;
  qv_base::FakeClock clock;
  auto live = std::make_shared<Liveness>();
  VoiceLoop::Rings rings{std::make_shared<SampleRing>(24000), std::make_shared<SampleRing>(2880),
                         std::make_shared<SampleRing>(2880), std::make_shared<SampleRing>(24000)};
  auto plugin = std::make_shared<std::atomic<bool>>(false);
  VoiceLoop loop(rings, session, 48000, 48000, true, plugin, clock);
  OutputState out_state(48000, 2, live, rings.voice, rings.dub, rings.ref, plugin);
  std::vector<float> device_in(960 * 2), mono(960), device_out(960 * 2);
  std::atomic<bool> stop{false};
  size_t i = 0;
  for (auto _ : state) {
    for (size_t f = 0; f < 960; ++f) device_in[2 * f] = device_in[2 * f + 1] = speech(i++);
    const size_t n = downmix({device_in.data(), 960, 2, dev::SampleFormat::kF32}, mono);
    on_mic_data(*live, *rings.mic, std::span<const float>(mono.data(), n), clock.now_us());
    loop.step(stop);
    fill_output(out_state, device_out, clock.now_us());
    benchmark::DoNotOptimize(device_out.data());
  }
}
BENCHMARK(BM_VoiceAudioBlock)->Unit(benchmark::kMicrosecond);

void BM_VoiceAudioBlock_ref(benchmark::State& state) {
  LoopbackSession session;
  Block mic{}, voices{}, dub{};
  size_t i = 0;
  for (auto _ : state) {
    for (size_t f = 0; f < 960; ++f) mic[f] = speech(i++);
    session.audio_tick_dub(mic, nullptr, voices, dub);
    benchmark::DoNotOptimize(voices.data());
  }
}
BENCHMARK(BM_VoiceAudioBlock_ref)->Unit(benchmark::kMicrosecond);

// The loop's added latency on a device timeline; the tick's own CPU time comes on top.
struct LatencySimulation {
  LatencySimulation() {
    constexpr double kRate = 48000, kBuf = 256;  // frames per device buffer
    constexpr double kPeriod = kBuf / kRate;
    constexpr double kPoll = 0.002;                // the loop looks at the microphone every 2 ms
    constexpr double kOutPhase = 0.37 * kPeriod;   // the two devices' clocks are not aligned
    constexpr size_t kCap = 2880;                  // 60 ms of voices
    std::deque<double> mic_arrivals, voice_ticks;  // one timestamp per sample
    double in_sum = 0, out_sum = 0;
    size_t in_n = 0, out_n = 0, dropped = 0;
    double t_poll = 0;
    size_t next_mic = 1, next_out = 0;
    for (int step = 0; step < 200000; ++step) {
      const double t_mic = next_mic * kPeriod, t_out = next_out * kPeriod + kOutPhase;
      const double t_next_poll = t_poll + kPoll;
      const double t = std::min({t_mic, t_out, t_next_poll});
      if (t > 60.0) break;
      if (t == t_mic) {
        for (int s = 0; s < kBuf; ++s) mic_arrivals.push_back(t);
        ++next_mic;
      } else if (t == t_out) {
        while (voice_ticks.size() > kCap) {
          voice_ticks.pop_front();
          ++dropped;
        }
        for (int s = 0; s < kBuf && !voice_ticks.empty(); ++s) {
          if (t > 1.0) out_sum += t - voice_ticks.front(), ++out_n;
          voice_ticks.pop_front();
        }
        ++next_out;
      } else {
        t_poll = t;
        while (mic_arrivals.size() >= kBlock) {  // a frame is there: tick at once
          for (size_t s = 0; s < kBlock; ++s) {
            if (t > 1.0) in_sum += t - mic_arrivals.front(), ++in_n;
            mic_arrivals.pop_front();
            voice_ticks.push_back(t);
          }
        }
      }
    }
    std::printf(
        "voice audio loop latency (256-frame device buffers, 48 kHz): device block -> packet %.2f ms, "
        "packet -> device block %.2f ms (mean per sample, plus the tick's CPU time below); "
        "%zu samples trimmed\n",
        1000 * in_sum / double(in_n), 1000 * out_sum / double(out_n), dropped);
  }
} simulation;

}  // namespace
