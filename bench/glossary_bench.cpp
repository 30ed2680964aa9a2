// The built-in glossary and the number checks on one spoken sentence, as the translation
// worker runs them around each machine translation: an English source (prepare, pick among
// four hypotheses with the repair, missing terms), a Russian source (speech repair, prepare,
// restore) and the number and contact checks. Compilation is done before timing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qv_engine/translate/glossary.hpp"
#include "qv_engine/translate/numbers.hpp"

namespace {

namespace glossary = qv_engine::translate::glossary;
namespace numbers = qv_engine::translate::numbers;

const std::string kEn = "no cap, I love this kick, bounce the track and put more reverb on the snare at 120 BPM";
const std::vector<std::string> kHyps = {
    "честно, я люблю этот пинок, экспортируй трек и добавь больше отзвука на ловушку в темпе 120",
    "честно говоря, мне нравится этот удар, экспортируй трек и добавь реверба на малый барабан, темп 120",
    "я люблю эту бочку, экспортируй трек и добавь реверб на ловушку при 120",
    "честно, я люблю пинок, экспорт трека и больше реверберации на ловушке при темпе 120",
};
const std::string kRu = "Короче, бочка громче, а на малом барабане слишком много ревепа, давай 4-й такт заново";
const std::string kRuEn =
    "In short, the kik is louder, and there is too much revreb on the snare, let's redo bar 4";

void BM_EnglishSentence(benchmark::State& state) {
  const glossary::Glossary& g = glossary::builtin();
  for (auto _ : state) {
    std::string prepared = g.prepare_en(kEn);
    std::string picked = g.pick_en(kEn, kHyps);
    benchmark::DoNotOptimize(g.missing_en(kEn, picked));
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_EnglishSentence)->Unit(benchmark::kMicrosecond);

void BM_RussianSentence(benchmark::State& state) {
  const glossary::Glossary& g = glossary::builtin();
  for (auto _ : state) {
    std::string prepared = g.prepare_ru(kRu);
    benchmark::DoNotOptimize(prepared);
    benchmark::DoNotOptimize(g.restore_en(kRu, kRuEn));
  }
}
BENCHMARK(BM_RussianSentence)->Unit(benchmark::kMicrosecond);

void BM_NumberChecks(benchmark::State& state) {
  for (auto _ : state) {
    std::string clean = numbers::strip_new_contacts(kEn, kHyps[0]);
    benchmark::DoNotOptimize(numbers::same_meaning(kEn, clean));
  }
}
BENCHMARK(BM_NumberChecks)->Unit(benchmark::kMicrosecond);

void BM_CompileBuiltin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(glossary::Glossary::from_json(glossary::builtin_json()));
}
BENCHMARK(BM_CompileBuiltin)->Unit(benchmark::kMillisecond);

}  // namespace
