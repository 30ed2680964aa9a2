// Speech synthesis with espeak-ng: 48 kHz mono, the peak bound, the rate and the 20 s cap.
// When the espeak-ng voice data is not installed the synthesis tests skip, saying why.

#include "qv_platform/tts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qv_platform::tts {
namespace {

float peak(const std::vector<float>& s) {
  float p = 0;
  for (float x : s) p = std::max(p, std::fabs(x));
  return p;
}

TEST(Tts, VoiceChoice) {
  EXPECT_EQ(voice_for("ru"), "ru");
  for (const char* l : {"RU", "ru-RU", "en", ""}) EXPECT_EQ(voice_for(l), "en-us") << l;
}

TEST(Tts, ResampleAndPeak) {
  std::vector<int16_t> tone(22'050);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = int16_t(26'214 * std::sin(2 * M_PI * 440 * double(i) / 22'050));
  const std::vector<float> out = to_48k(tone, 22'050);
  EXPECT_EQ(out.size(), 48'000u);
  EXPECT_LE(peak(out), 0.5f);
  EXPECT_GT(peak(out), 0.45f);  // 0.8 scaled down to 0.5

  std::vector<float> quiet = {0.4f, -0.2f, NAN};
  limit_peak(quiet);
  EXPECT_EQ(quiet[0], 0.4f);
  std::vector<float> loud = {0.8f, -0.4f, NAN};
  limit_peak(loud);
  EXPECT_FLOAT_EQ(loud[0], 0.5f);
  EXPECT_FLOAT_EQ(loud[1], -0.25f);
  EXPECT_TRUE(to_48k({}, 22'050).empty());
}

class Espeak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!synth_.has_voice("en") || !synth_.has_voice("ru"))
      GTEST_SKIP() << "the espeak-ng voices for en-us and ru are not installed (package espeak-ng-data)";
  }
  EspeakSynth synth_;
};

TEST_F(Espeak, SpeaksEnglishAndRussianAt48kHz) {
  for (const auto& [text, lang] : {std::pair{"Hello everyone, the mix sounds great.", "en"},
                                   std::pair{"Привет всем, звук отличный.", "ru"}}) {
    auto r = synth_.render(text, lang, 1.0f);
    ASSERT_TRUE(r.has_value()) << r.error();
    // More than half a second and less than ten of speech, at 48,000 samples a second.
    EXPECT_GT(r->size(), 24'000u) << lang;
    EXPECT_LT(r->size(), 480'000u) << lang;
    EXPECT_LE(peak(*r), 0.5f);
    EXPECT_GT(peak(*r), 0.01f);
  }
  EXPECT_TRUE(synth_.render("", "en", 1.0f).value().empty());
}

TEST_F(Espeak, FasterRateIsShorterAndLongSpeechIsCut) {
  const std::string text = "We recorded the vocals yesterday and mixed the drums today.";
  const auto normal = synth_.synth(text, "en", 1.0f);
  const auto fast = synth_.synth(text, "en", 1.25f);
  ASSERT_TRUE(normal && fast);
  EXPECT_LT(fast->size(), normal->size());
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += text + " ";
  const auto cut = synth_.synth(long_text, "en", 1.0f);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), size_t(kMaxSeconds) * kOutRateHz);
  EXPECT_GT(cut->size(), size_t(kMaxSeconds - 1) * kOutRateHz);
}

}  // namespace
}  // namespace qv_platform::tts
