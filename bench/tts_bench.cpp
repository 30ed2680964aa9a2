// The pages' polling of whether the English and Russian voices exist, as the translation
// status answers it: both checks once per call. The first answer is found before timing.
#include <benchmark/benchmark.h>

#include "qv_platform/tts.hpp"

namespace {

void BM_VoiceChecks(benchmark::State& state) {
  qv_platform::tts::EspeakSynth synth;
  (void)synth.has_voice("en");
  (void)synth.has_voice("ru");
  for (auto _ : state) {
    benchmark::DoNotOptimize(synth.has_voice("en"));
    benchmark::DoNotOptimize(synth.has_voice("ru"));
  }
}
BENCHMARK(BM_VoiceChecks);

}  // namespace
