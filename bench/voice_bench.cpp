// The voice path per 20 ms block: the send side (echo canceller, preprocessor, Opus)
// and the receive mix with 1, 8 and 20 talkers. The reference for each is the bare
// Opus encode or decode of the same blocks, so the ratio shows what the path adds.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "qv_engine/proto/proto.hpp"
#include "qv_engine/audio/voice.hpp"

namespace {

using namespace qv_engine::voice;
constexpr int64_t kFrameUs = 20'000;

Block speechlike(size_t n) {
  Block b;
  for (size_t i = 0; i < kBlockSamples; ++i) {
    const double t = double(n * kBlockSamples + i) / 48000.0;
    b[i] = float(0.2 * std::sin(2 * std::numbers::pi * 180 * t) * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)) +
                 0.05 * std::sin(2 * std::numbers::pi * 1230 * t));
  }
  return b;
}

void BM_VoiceSend(benchmark::State& state) {
  VoiceTx tx(VoiceDsp(true, true, true), *OpusEnc::create(32000));
  const Block ref = speechlike(7);
  size_t n = 0;
  for (auto _ : state) {
    Block mic = speechlike(n++ % 50);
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
    Block mic = speechlike(n++ % 50);
    benchmark::DoNotOptimize(opus_encode_float(enc.get(), mic.data(), 960, out, sizeof out));
  }
}
BENCHMARK(BM_VoiceSend_ref)->Unit(benchmark::kMicrosecond);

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
      rx.push(t, uint32_t(i), uint64_t(i) * kFrameUs, qv_engine::proto::ByteView(p).subspan(20), now, uint64_t(i) * kFrameUs);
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
    for (auto* d : dec) benchmark::DoNotOptimize(opus_decode_float(d, p.data() + 20, int(p.size() - 20), out.data(), 960, 0));
    benchmark::DoNotOptimize(out.data());
  }
  for (auto* d : dec) opus_decoder_destroy(d);
}
BENCHMARK(BM_VoicePull_ref)->Arg(1)->Arg(8)->Arg(20)->Unit(benchmark::kMicrosecond);

// Not a timing: the latency the voice path adds by design, printed beside the figures.
struct LatencyNote {
  LatencyNote() {
    std::printf("voice latency added by the app: 20 ms packetisation + jitter target 60 ms (normal) / 40 ms "
                "(low delay) = 80 / 60 ms, plus 1 block of playout\n");
  }
} note;

}  // namespace
