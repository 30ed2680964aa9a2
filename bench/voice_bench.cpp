// The voice path per 20 ms block: the send side (echo canceller, preprocessor, Opus)
// and the receive mix with 1, 8 and 20 talkers. The reference for each is the bare
// Opus encode or decode of the same blocks, so the ratio shows what the path adds; the
// send side has a second reference (_ref_stages) doing the same work with the bare
// libraries: speexdsp's canceller and preprocessor on two 10 ms frames, then Opus.
//
// Where the send path's time goes (callgrind, one block, instructions): echo canceller
// 51 %, preprocessor (denoise, gain control, residual echo) 14 %, Opus 34 %, our own
// conversions, level and packet under 1 %. The 200 ms tail, the 10 ms frames and the
// encoder settings are fixed by the design, so the ratio to bare Opus is the cost of
// the cleaning itself; against the bare stages the path is level.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "qv_engine/proto/proto.hpp"
#include "qv_engine/audio/voice.hpp"
#include "testkit/bare_voice_dsp.hpp"

namespace {

using namespace qv_engine::voice;
constexpr int64_t kFrameUs = 20'000;

Block speechlike(size_t n) {
  Block b;
  for (size_t i = 0; i < kBlockSamples; ++i) {
    const double t = double(n * kBlockSamples + i) / 48000.0;
    b[i] = float(0.2 * std::sin(2 * std::numbers::pi * 180 * t) *
                     (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)) +
                 0.05 * std::sin(2 * std::numbers::pi * 1230 * t));
  }
  return b;
}

// The microphone blocks, made once so that making them is not timed.
const std::vector<Block>& blocks() {
  static const std::vector<Block> out = [] {
    std::vector<Block> b;
    for (size_t i = 0; i < 50; ++i) b.push_back(speechlike(i));
    return b;
  }();
  return out;
}

void BM_VoiceSend(benchmark::State& state) {
  VoiceTx tx(VoiceDsp(true, true, true), *OpusEnc::create(32000));
  const Block ref = speechlike(7);
  size_t n = 0;
  for (auto _ : state) {
    Block mic = blocks()[n++ % 50];
    auto p = tx.process(mic, ref, true, n * kFrameUs);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_VoiceSend)->Unit(benchmark::kMicrosecond);

void BM_VoiceSend_ref(benchmark::State& state) {
  auto enc = *OpusEnc::create(32000);
  uint8_t out[1275];
  size_t n = 0;
  for (auto _ : state) {
    Block mic = blocks()[n++ % 50];
    benchmark::DoNotOptimize(opus_encode_float(enc.get(), mic.data(), 960, out, sizeof out));
  }
}
BENCHMARK(BM_VoiceSend_ref)->Unit(benchmark::kMicrosecond);

// The bare libraries with the same settings: canceller (200 ms tail) and preprocessor on
// two 10 ms frames, then Opus.
void BM_VoiceSend_ref_stages(benchmark::State& state) {
  testkit::BareVoiceDsp dsp(true, true);
  auto enc = *OpusEnc::create(32000);
  const Block ref = speechlike(7);
  uint8_t out[1275];
  size_t n = 0;
  for (auto _ : state) {
    Block mic = blocks()[n++ % 50];
    dsp.process(mic, ref);
    benchmark::DoNotOptimize(opus_encode_float(enc.get(), mic.data(), 960, out, sizeof out));
  }
}
BENCHMARK(BM_VoiceSend_ref_stages)->Unit(benchmark::kMicrosecond);

// Talkers' packets, prepared once.
std::vector<qv_engine::proto::Bytes> packets(size_t count) {
  VoiceTx tx(VoiceDsp(false, false, false), *OpusEnc::create(32000));
  const Block ref{};
  std::vector<qv_engine::proto::Bytes> out;
  for (size_t i = 0; i < count; ++i) {
    Block b = speechlike(i);
    out.push_back(*tx.process(b, ref, true, i * kFrameUs));
  }
  return out;
}

void BM_VoicePull(benchmark::State& state) {
  const size_t talkers = size_t(state.range(0));
  static const auto pk = packets(500);
  VoiceRx rx(false);
  int64_t now = 0;
  size_t i = 0;
  Block out;
  for (auto _ : state) {
    const auto& p = pk[i % pk.size()];
    const auto h = qv_engine::proto::Header::parse(p);
    for (uint32_t t = 0; t < talkers; ++t)
      rx.push(t, uint32_t(i), uint64_t(i) * kFrameUs, qv_engine::proto::ByteView(p).subspan(20), now,
              uint64_t(i) * kFrameUs);
    rx.pull(now, uint64_t(i) * kFrameUs, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(h);
    now += kFrameUs;
    ++i;
  }
}
BENCHMARK(BM_VoicePull)->Arg(1)->Arg(8)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_VoicePull_ref(benchmark::State& state) {
  const size_t talkers = size_t(state.range(0));
  static const auto pk = packets(500);
  std::vector<OpusDecoder*> dec;
  for (size_t t = 0; t < talkers; ++t) dec.push_back(opus_decoder_create(48000, 1, nullptr));
  Block out;
  size_t i = 0;
  for (auto _ : state) {
    const auto& p = pk[i++ % pk.size()];
    for (auto* d : dec)
      benchmark::DoNotOptimize(opus_decode_float(d, p.data() + 20, int(p.size() - 20), out.data(), 960, 0));
    benchmark::DoNotOptimize(out.data());
  }
  for (auto* d : dec) opus_decoder_destroy(d);
}
BENCHMARK(BM_VoicePull_ref)->Arg(1)->Arg(8)->Arg(20)->Unit(benchmark::kMicrosecond);

// Not a timing: the delay the receive path adds, simulated on a fake timeline with the
// real jitter buffer. A talker sends a packet every 20 ms; the network adds none, or 10 to
// 30 ms drawn evenly (fixed seed); the receiver pulls every 20 ms at each of 20 tick phases
// (0 to 19 ms after the send cadence) and the figure is send-to-play (the played frame's
// delay, network transit included) over 30 s after the first 5 s, mean and worst.
struct PlayoutDelay {
  double mean_ms = 0, max_ms = 0, target_ms = 0;
  uint64_t concealed = 0;
};

PlayoutDelay simulate_playout(bool low_delay, double jitter_ms) {
  const auto pk = packets(50);
  PlayoutDelay r;
  double sum = 0, target_sum = 0;
  size_t n = 0;
  constexpr uint32_t kFrames = 1750;  // 35 s
  for (int phase_ms = 0; phase_ms < 20; ++phase_ms) {
    std::mt19937 rng(uint32_t(phase_ms) + 1);
    std::uniform_real_distribution<double> spread(0, jitter_ms);
    const double base_ms = jitter_ms > 0 ? 10.0 : 0.0;
    struct Arrival {
      int64_t at_us;
      uint32_t seq;
    };
    std::vector<Arrival> arrivals;
    for (uint32_t s = 0; s < kFrames; ++s)
      arrivals.push_back({int64_t(s) * kFrameUs + int64_t((base_ms + spread(rng)) * 1000), s});
    std::sort(arrivals.begin(), arrivals.end(),
              [](const Arrival& a, const Arrival& b) { return a.at_us < b.at_us; });
    VoiceRx rx(low_delay);
    Block out;
    size_t next = 0;
    for (int64_t t = phase_ms * 1000; t < int64_t(kFrames) * kFrameUs; t += kFrameUs) {
      for (; next < arrivals.size() && arrivals[next].at_us <= t; ++next) {
        const auto& p = pk[arrivals[next].seq % pk.size()];
        rx.push(1, arrivals[next].seq, uint64_t(arrivals[next].seq) * kFrameUs,
                qv_engine::proto::ByteView(p).subspan(20), arrivals[next].at_us, uint64_t(arrivals[next].at_us));
      }
      rx.pull(t, uint64_t(t), out);
      if (t < 5'000'000) continue;
      const TalkerStats st = rx.stats().front();
      sum += st.delay_ms;
      target_sum += st.target_ms;
      r.max_ms = std::max(r.max_ms, st.delay_ms);
      ++n;
    }
    r.concealed += rx.stats().front().concealed;
  }
  r.mean_ms = sum / double(n);
  r.target_ms = target_sum / double(n);
  return r;
}

struct LatencyNote {
  LatencyNote() {
    // The audio layer opens each device with the host's default low-latency buffer; the
    // figure takes 256 frames at 48 kHz on both sides, as the voice audio benchmark does.
    constexpr double kDeviceBufferMs = 256.0 / 48.0;
    std::printf("voice send-to-play (jitter buffer, network included; mean / worst over tick phases):\n");
    for (const bool low : {false, true}) {
      for (const double jitter : {0.0, 20.0}) {
        const PlayoutDelay d = simulate_playout(low, jitter);
        // Mouth to ear, mean per sample: the input device's buffer, the wait for the rest
        // of the 20 ms block (10 ms on average), send-to-play, half an output period in
        // the voice queue on average, and the output device's buffer.
        const double mouth_to_ear_ms = kDeviceBufferMs + 10.0 + d.mean_ms + kDeviceBufferMs / 2 + kDeviceBufferMs;
        std::printf(
            "  %-10s network %-8s target %5.1f ms: send-to-play %5.1f / %5.1f ms, concealed %llu; "
            "mouth-to-ear %5.1f ms (device buffers %.2f ms each side)\n",
            low ? "low delay" : "normal", jitter > 0 ? "10-30 ms" : "0 ms", d.target_ms, d.mean_ms, d.max_ms,
            static_cast<unsigned long long>(d.concealed), mouth_to_ear_ms, kDeviceBufferMs);
      }
    }
  }
} note;

}  // namespace
