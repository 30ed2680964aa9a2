// The translation engine's speed on this machine, with the tiny test models of
// testkit/packs/make_models.py (built into a scratch folder at start). The networks are
// trivial, so the figures are the engine's own work around them (features, tensors,
// decoding, search) plus the runtime's cost per run, not a real model's.
//
// - BM_MelVad: the live path on one core: rolling log-mel frames every 10 ms and speech
//   detection every 512 samples; "x_realtime" is audio seconds per second of CPU.
//   Target: at least 500 x real time.
// - BM_MelOffline: the offline features of 10 s of audio.
// - BM_Stream/<chunk ms>/<threads>: streaming recognition fed in 40 ms steps; "rtf" is
//   computing time over audio time (the chunk chooser's measure), "x_realtime" its inverse.
// - BM_Translate/<tokens>/<beams>: one sentence through the copying translator; the time
//   per iteration is the milliseconds per sentence.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/ort/ort.hpp"
#include "vt/mel.hpp"
#include "vt/mt.hpp"
#include "vt/stream_asr.hpp"
#include "vt/vad.hpp"

namespace {

struct Models {
  std::string pack;
  std::optional<ort::Env> env;
  Models() {
    char dir[] = "/tmp/qv-vt-bench-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    const std::string cmd =
        "/usr/bin/python3 " + std::string(QV_SOURCE_DIR) + "/testkit/packs/make_models.py " + dir;
    if (std::system(cmd.c_str()) != 0) std::abort();
    pack = std::string(dir) + "/pack";
    if (!ort::load(ort::default_library_path())) std::abort();
    env.emplace(std::move(*ort::Env::create("vt-bench")));
  }
  vt::ModelFiles folder(const std::string& name, std::initializer_list<const char*> files) const {
    vt::ModelFiles out;
    for (const char* f : files) {
      std::ifstream in(pack + "/" + name + "/" + f, std::ios::binary);
      out[f] = std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
};

const Models& models() {
  static const Models m;
  return m;
}

std::vector<float> speech(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0;
    x[i] = float(0.3 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                 0.05 * std::sin(2 * M_PI * 1230 * t));
  }
  return x;
}

void BM_MelVad(benchmark::State& state) {
  const Models& m = models();
  vt::Vad vad(*m.env, m.folder("vad", {"vad.onnx"}).at("vad.onnx"));
  const std::vector<float> audio = speech(16000);  // 1 s, fed in 32 ms windows
  vt::MelStream mel;
  std::array<float, vt::kMelBins> frame{};
  for (auto _ : state) {
    mel.reset();
    vad.reset();
    int done = 0;
    for (size_t w = 0; w + vt::Vad::kWindow <= audio.size(); w += vt::Vad::kWindow) {
      mel.push(audio.data() + w, vt::Vad::kWindow);
      for (; done < mel.ready(0); ++done) mel.frame(done, frame.data());
      benchmark::DoNotOptimize(
          vad.push(std::span<const float, vt::Vad::kWindow>(audio.data() + w, vt::Vad::kWindow)));
    }
  }
  const double seconds = double(audio.size() / vt::Vad::kWindow * vt::Vad::kWindow) / 16000.0;
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MelVad)->Unit(benchmark::kMillisecond);

void BM_MelOffline(benchmark::State& state) {
  const std::vector<float> audio = speech(160'000);
  for (auto _ : state) {
    int frames = 0;
    benchmark::DoNotOptimize(vt::melFeatures(audio.data(), audio.size(), &frames));
  }
  state.counters["x_realtime"] =
      benchmark::Counter(10.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MelOffline)->Unit(benchmark::kMillisecond);

void BM_Stream(benchmark::State& state) {
  const Models& m = models();
  const int chunkMs = int(state.range(0)), threads = int(state.range(1));
  vt::StreamAsr asr(
      *m.env,
      m.folder("asr_stream", {"encoder.int8.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt", "model.json"}),
      threads);
  const std::vector<float> audio = speech(16000 * 10);
  double computeMs = 0;
  for (auto _ : state) {
    asr.reset(chunkMs, asr.promptFor("en"));
    for (size_t pos = 0; pos < audio.size(); pos += 640) {  // 40 ms steps, as the engine feeds
      asr.push(audio.data() + pos, 640);
      double ms = 0;
      asr.process(ms);
      computeMs += ms;
    }
  }
  const double audioMs = 10'000.0 * double(state.iterations());
  state.counters["rtf"] = computeMs / audioMs;
  state.counters["x_realtime"] = audioMs / std::max(computeMs, 1e-9);
}
BENCHMARK(BM_Stream)
    ->ArgsProduct({{160, 320, 560}, {1, 2}})
    ->ArgNames({"chunk_ms", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Translate(benchmark::State& state) {
  const Models& m = models();
  const int tokens = int(state.range(0)), beams = int(state.range(1));
  vt::Mt mt(*m.env,
            m.folder("mt-en-ru", {"encoder.int8.onnx", "decoder.int8.onnx", "source.spm", "vocab.txt", "mt.json"}),
            1);
  std::string text;
  for (int i = 0; i + 1 < tokens; ++i) text += i % 2 ? " world" : " hello";  // one piece a word, then the end id
  for (auto _ : state) benchmark::DoNotOptimize(mt.translate(text, beams, 1));
}
BENCHMARK(BM_Translate)
    ->ArgsProduct({{10, 30, 60}, {4, 6}})
    ->ArgNames({"tokens", "beams"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
