// The compute backend over an engine (its loads, over pipes) and the 48 to 16 kHz filter.

#include "qv_engine/translate/lazy.hpp"

#include "qv_engine/translate/fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <numbers>

namespace qv_engine::translate::engine {
namespace {

using nlohmann::json;
using translate_test::PipeEngine;

// Gives six files with model.json and five without it: the voice detector plus the streaming
// model's own files.
std::vector<PackFile> stream_files(bool with_model_json) {
  std::vector<PackFile> files = {{"vad/silero_vad.onnx", "aa"}};
  for (const char* n : {"encoder.int8.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt", "model.json"}) {
    if (!with_model_json && std::string(n) == "model.json") continue;
    files.push_back({std::string("asr/nemotron-streaming/") + n, "bb"});
  }
  return files;
}

// The lines written since the engine's "hello", up to a marker line the test sends.
std::vector<json> written(PipeEngine& p, Engine& e) {
  // The marker follows earlier loads down the same pipe, so reading up to it collects them all and
  // cannot hang when nothing was written.
  e.send(R"({"cmd":"mark"})");
  std::vector<json> out;
  for (;;) {
    json j = p.command();
    if (j["cmd"] == "mark") return out;
    out.push_back(std::move(j));
  }
}

TEST(Lazy, LoadsEachNameOnceWithItsOwnIds) {
  PipeEngine p;
  ASSERT_EQ(p.line(), R"({"cmd":"hello"})");
  // The reference is taken before the pointer moves into the backend; the engine object itself
  // stays in place, so it remains usable while the backend lives.
  Engine& e = *p.engine;
  Lazy lazy(stream_files(true), std::move(p.engine));

  lazy.ensure(true, "en-ru");
  auto lines = written(p, e);
  ASSERT_EQ(lines.size(), 2u);
  // Load ids count up from 2^40 = 1,099,511,627,776. One call that needs both recognition and a
  // pair writes two loads with consecutive ids.
  EXPECT_EQ(lines[0]["id"], 1'099'511'627'776u);
  EXPECT_EQ(lines[0]["asr"], "asr/parakeet");
  EXPECT_EQ(lines[0]["vad"], "vad/silero_vad.onnx");
  EXPECT_EQ(lines[0]["mt"], json::object());
  EXPECT_EQ(lines[0]["files"].size(), 6u);
  EXPECT_EQ(lines[1]["id"], 1'099'511'627'777u);
  EXPECT_EQ(lines[1]["mt"], json({{"en-ru", "mt/en-ru"}}));
  EXPECT_FALSE(lines[1].contains("vad"));
  EXPECT_FALSE(lines[1].contains("asr"));

  lazy.ensure(true, "en-ru");  // nothing new, but the counter moves on
  EXPECT_TRUE(written(p, e).empty());
  lazy.ensure(false, "ru-en");
  lines = written(p, e);
  ASSERT_EQ(lines.size(), 1u);
  // Offsets 0 and 1 went to the first two loads and the repeated call used up 2 without writing,
  // so this load gets 3.
  EXPECT_EQ(lines[0]["id"], 1'099'511'627'776u + 2 + 1);
  EXPECT_EQ(lines[0]["mt"], json({{"ru-en", "mt/ru-en"}}));

  // Pairs are matched exactly: an unknown pair, or a known one with a trailing space, loads
  // nothing.
  lazy.ensure(false, "de-en");
  lazy.ensure(false, "en-ru ");
  EXPECT_TRUE(written(p, e).empty());

  EXPECT_TRUE(lazy.prefer_stream(true));
  // After the switch to streaming, recognition is loaded again under its streaming name, but the
  // voice detector is already loaded and is not repeated.
  lazy.ensure(true, std::nullopt);
  lines = written(p, e);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["asr_stream"], "asr/nemotron-streaming");
  EXPECT_FALSE(lines[0].contains("vad"));
  EXPECT_FALSE(lines[0].contains("asr"));
  EXPECT_FALSE(lazy.prefer_stream(false));
}

TEST(Lazy, StreamingNeedsAllFiveFiles) {
  EXPECT_TRUE(Lazy::files_have_stream(stream_files(true)));
  EXPECT_FALSE(Lazy::files_have_stream(stream_files(false)));
  EXPECT_FALSE(Lazy::files_have_stream({}));
  PipeEngine p;
  Lazy lazy(stream_files(false), std::move(p.engine));
  EXPECT_FALSE(lazy.prefer_stream(true));
}

TEST(Down3, TapsAndPhase) {
  Down3 d;
  const auto& t = d.taps();
  float sum = 0;
  for (float x : t) sum += x;
  // Taps that sum to 1 leave a constant signal at its own level.
  EXPECT_NEAR(sum, 1.0f, 1e-6);
  // The values fit a sinc cut at 7.2 kHz: the centre is near 2 * 7200 / 48000 = 0.3, and 10 taps
  // away the sinc's argument is 0.3 * 10 = 3, a zero.
  EXPECT_NEAR(t[15], 0.2995f, 5e-4);
  EXPECT_NEAR(t[5], 0.0f, 1e-7);
  EXPECT_NEAR(t[25], 0.0f, 1e-7);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(t[size_t(i)], t[size_t(30 - i)]);

  std::vector<int16_t> out;
  const float two[] = {0.1f, 0.2f};
  // One output needs three inputs, and the count carries over between calls: two samples give
  // nothing, an empty batch leaves the phase alone, and the third sample completes the group.
  d.process(two, out);
  EXPECT_TRUE(out.empty());
  d.process(std::span<const float>(), out);
  EXPECT_TRUE(out.empty());
  const float third[] = {0.3f};
  d.process(third, out);
  EXPECT_EQ(out.size(), 1u);
}

TEST(Down3, SettlesOnConstantsAndClamps) {
  struct Case {
    float in;
    int16_t want;
  };
  // Half scale is 0.5 * 32767 = 16383.5, expected as 16383. Inputs beyond full scale stop at 32767
  // on either side, so the negative limit is -32767, not -32768.
  for (const Case c : {Case{0.5f, 16383}, Case{2.0f, 32767}, Case{-2.0f, -32767}, Case{0.0f, 0}}) {
    SCOPED_TRACE(c.in);
    Down3 d;
    // 93 inputs make 31 outputs, and by the last one the 31-tap history holds only the constant.
    std::vector<float> in(93, c.in);
    std::vector<int16_t> out;
    d.process(in, out);
    ASSERT_EQ(out.size(), 31u);
    EXPECT_EQ(out.back(), c.want);
  }
}

// The filter's gain at a frequency, measured on a long tone after the history has filled.
double gain_db(double hz) {
  Down3 d;
  const int n = 48'000;
  std::vector<float> in(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) in[size_t(i)] = float(0.5 * std::sin(2 * std::numbers::pi * hz * i / 48'000.0));
  std::vector<int16_t> out;
  d.process(in, out);
  double in_e = 0, out_e = 0;
  // Skipping 300 inputs here and 100 outputs below drops the same stretch of time at 3 to 1, so
  // both averages cover the settled part of the tone.
  for (int i = 300; i < n; ++i) in_e += double(in[size_t(i)]) * in[size_t(i)];
  for (size_t i = 100; i < out.size(); ++i) out_e += (out[i] / 32767.0) * (out[i] / 32767.0);
  in_e /= (n - 300);
  out_e /= double(out.size() - 100);
  return 10 * std::log10(out_e / in_e);
}

TEST(Down3, FrequencySweep) {
  EXPECT_NEAR(gain_db(1000), 0.0, 0.1);
  // -6 dB is about half the amplitude, which is where such a filter has its cutoff.
  EXPECT_NEAR(gain_db(7200), -6.0, 1.0);
  // At the 16 kHz output rate a 10 kHz tone folds to 16 - 10 = 6 kHz. The gain counts all output
  // energy, whatever its frequency, so folded tones are measured too.
  for (double hz = 10'000; hz <= 24'000; hz += 250) {
    SCOPED_TRACE(hz);
    // Aliased into 0..8 kHz by the decimation; still at least 50 dB down (the 16-bit
    // rounding floor of a half-scale tone lies near -90 dB).
    EXPECT_LE(gain_db(hz), -50.0);
  }
}

}  // namespace
}  // namespace qv_engine::translate::engine
