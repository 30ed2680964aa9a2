// The device checks' pure parts: the chime, the meter and the chime's callback.

#include "app/voice/devtest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qv_app::voice::devtest {
namespace {

namespace dev = qv_platform::audio_device;

// 48000 samples/s for 1.1 s gives 52800 samples, and 44100 gives 48510. The two zero ranges are
// the pause from 0.35 s to 0.6 s and the tail from 0.95 s to the end.
TEST(Chime, ShapeAt48k) {
  ASSERT_EQ(chime_len(48000), 52800u);
  ASSERT_EQ(chime_len(44100), 48510u);
  std::vector<float> s(chime_len(48000));
  chime(48000, 0, s);
  EXPECT_EQ(s[0], 0.0f);
  for (size_t i = 16800; i < 28800; ++i) ASSERT_EQ(s[i], 0.0f) << i;
  for (size_t i = 45600; i < s.size(); ++i) ASSERT_EQ(s[i], 0.0f) << i;
  // Full level from sample 960 (20 ms): the envelope is 1 there.
  const float t = 1000.0f / 48000.0f;
  EXPECT_FLOAT_EQ(s[1000], std::sin(t * 4146.9023f) * 0.125f);
  float peak = 0;
  for (float x : s) peak = std::max(peak, std::fabs(x));
  EXPECT_NEAR(peak, 0.125f, 1e-4);
  // A range is the same as the whole.
  std::vector<float> part(10);
  // The second argument is an offset into the whole chime. 30000 lies past the pause that ends at
  // 28800, so a renderer that ignored the offset would not match.
  chime(48000, 30000, part);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), s.begin() + 30000));
}

TEST(Meter, Cases) {
  struct Case {
    const char* name;
    float level_before;
    std::vector<float> f32;
    std::vector<int16_t> i16;
    float level_after;
  };
  const float inf = INFINITY, nan = NAN;
  const Case kCases[] = {
      {"full-scale 16-bit", 0.0f, {}, {0, -32768, 100}, 1.0f},
      {"1.5 is capped", 0.0f, {1.5f, -0.2f}, {}, 1.0f},
      {"quieter block decays by 0.85", 0.5f, {0.1f}, {}, 0.425f},
      {"louder block jumps", 0.5f, {0.1f, -0.9f}, {}, 0.9f},
      {"infinite and nan left out", 0.0f, {inf, nan, 0.25f}, {}, 0.25f},
      {"empty block", 0.4f, {}, {}, 0.34f},
      {"nan level takes the peak", nan, {0.3f}, {}, 0.3f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<float> level{c.level_before};
    std::vector<float> f = c.f32;
    std::vector<int16_t> i = c.i16;
    // The empty block has neither vector filled, so it goes through as kF32 with zero frames.
    const bool is16 = !i.empty();
    dev::Buffer b{.data = is16 ? static_cast<void*>(i.data()) : static_cast<void*>(f.data()),
                  .frames = is16 ? i.size() : f.size(),
                  .channels = 1,
                  .format = is16 ? dev::SampleFormat::kI16 : dev::SampleFormat::kF32};
    on_meter_data(level, b);
    // The level falls to 0.85 of itself unless the block's peak is higher: 0.5 becomes 0.425 over
    // a peak of 0.1, and 0.4 becomes 0.34 with no samples.
    EXPECT_FLOAT_EQ(level.load(), c.level_after);
  }
}

TEST(FillTone, OneSamplePerFrameOnEveryChannelThenSilence) {
  ToneState st;
  st.samples = std::make_shared<std::vector<float>>(std::vector<float>{0.5f, -1.5f, 0.25f});
  std::vector<float> f(8);
  fill_tone(st, {.data = f.data(), .frames = 4, .channels = 2, .format = dev::SampleFormat::kF32});
  EXPECT_EQ(f, (std::vector<float>{0.5f, 0.5f, -1.5f, -1.5f, 0.25f, 0.25f, 0.0f, 0.0f}));
  // The first call used up all three samples, so without this rewind the second would write only
  // silence.
  st.position = 0;
  std::vector<int16_t> i(6);
  fill_tone(st, {.data = i.data(), .frames = 3, .channels = 2, .format = dev::SampleFormat::kI16});
  // 0.5 * 32767 = 16383.5 and 0.25 * 32767 = 8191.75 lose their fractions. -1.5 stops at the
  // lowest 16-bit value, while the float output above passes it on unclamped.
  EXPECT_EQ(i, (std::vector<int16_t>{16383, 16383, -32768, -32768, 8191, 8191}));
}

}  // namespace
}  // namespace qv_app::voice::devtest
