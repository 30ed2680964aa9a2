/*
 * Checks a tempo meter fed with synthetic clicks, the gain plan that hands the program from one of
 * two performers to the other, and a mixing helper that ramps its gain. The meter turns 48 kHz
 * stereo into 5 ms values, and an estimate depends on how many of them it holds. Gain plans carry
 * their lengths in milliseconds, while apply and the queries take the current time in
 * microseconds, so a fade is tested at chosen instants without waiting. Each apply replaces the
 * plan before it.
 */
#include "qv_engine/audio/b2b.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <numbers>
#include <vector>

namespace qv_engine::b2b {
namespace {

using nlohmann::json;

// A short click every `period_frames` stereo frames over `seconds`, pushed in 20 ms blocks.
void push_clicks(TempoMeter& m, size_t period_frames, double seconds, size_t offset_frames = 0) {
  // Rounded because 1199 * 0.005 s may land just under 287760 frames, and truncation would lose
  // the frame that completes the last 5 ms value.
  const size_t total = size_t(std::llround(seconds * 48000));
  std::vector<float> block(1920);
  for (size_t start = 0; start < total; start += 960) {
    const size_t n = std::min<size_t>(960, total - start);
    block.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
      const size_t f = start + i + offset_frames;
      const float v = (f % period_frames) < 48 ? 0.9f : 0.0f;  // 1 ms burst
      block[2 * i] = block[2 * i + 1] = v;
    }
    m.push_stereo(block);
  }
}

TEST(TempoMeter, SilenceAndShortHistoryGiveNoEstimate) {
  TempoMeter m;
  std::vector<float> zeros(1920, 0.0f);
  // 700 blocks of 20 ms make 2800 values, but the history stops at 2400, which is 12 s.
  for (int i = 0; i < 700; ++i) m.push_stereo(zeros);
  EXPECT_EQ(m.history_len(), 2400u);
  EXPECT_FALSE(m.estimate());

  TempoMeter clicks;
  push_clicks(clicks, 24000, 1199 * 0.005);
  EXPECT_EQ(clicks.history_len(), 1199u);
  EXPECT_FALSE(clicks.estimate());
  // One more 5 ms value reaches the 1200, or 6 s, at which an estimate appears, even though this
  // value is silent.
  std::vector<float> one_block(480, 0.0f);  // 240 stereo frames
  clicks.push_stereo(one_block);
  EXPECT_EQ(clicks.history_len(), 1200u);
  EXPECT_TRUE(clicks.estimate());
}

TEST(TempoMeter, CountsFramesIntoFiveMillisecondValues) {
  TempoMeter m;
  // 479 frames fill one value of 240 and leave 239 counted towards the next, which a single
  // further frame completes.
  std::vector<float> s(479 * 2 + 1, 0.1f);  // the odd trailing sample is ignored
  m.push_stereo(s);
  EXPECT_EQ(m.history_len(), 1u);
  EXPECT_EQ(m.count(), 239u);
  m.push_stereo(std::vector<float>(2, 0.1f));
  EXPECT_EQ(m.history_len(), 2u);
  EXPECT_EQ(m.count(), 0u);
}

TEST(TempoMeter, ClicksAt120AreMeasuredAs120) {
  TempoMeter m;
  push_clicks(m, 24000, 12.0);
  const auto est = m.estimate();
  ASSERT_TRUE(est);
  EXPECT_DOUBLE_EQ(est->bpm, 120.0);
  EXPECT_GT(est->confidence, 0.9f);
  EXPECT_GE(est->since_beat_ms, 5.0);
  EXPECT_LE(est->since_beat_ms, 500.0);
}

TEST(TempoMeter, ClicksAt200AreReadAtTwoBeats) {
  TempoMeter m;
  // A click every 300 ms is 200 a minute; the meter takes two periods as the beat, 60 / 0.6 s =
  // 100.
  push_clicks(m, 14400, 12.0);  // 300 ms
  const auto est = m.estimate();
  ASSERT_TRUE(est);
  EXPECT_DOUBLE_EQ(est->bpm, 100.0);
}

TEST(Gains, SteadyAndInvalidPlans) {
  Gains g;
  g.apply(json{{"on", true}, {"a", 5}, {"b", 7}, {"air", 5}}, 0);
  // The performer on air passes at full gain and the other is muted; 9 is neither a nor b, so the
  // plan leaves it at 1.
  EXPECT_EQ(g.program(5, 0), 1.0f);
  EXPECT_EQ(g.program(7, 0), 0.0f);
  EXPECT_EQ(g.program(9, 0), 1.0f);
  EXPECT_TRUE(g.is_dj(7));
  EXPECT_FALSE(g.is_dj(9));

  const json bad[] = {
      {{"on", true}, {"a", 5}, {"b", 5}, {"air", 5}},
      {{"on", true}, {"a", 5}, {"b", 7}, {"air", 9}},
      {{"on", true}, {"a", 0}, {"b", 7}, {"air", 7}},
      {{"on", true}, {"a", 3000000000u}, {"b", 7}, {"air", 7}},
      {{"on", true}, {"a", -5}, {"b", 7}, {"air", 7}},
      {{"on", true}, {"a", 5.5}, {"b", 7}, {"air", 7}},
      json::parse(R"({"on":true,"a":5e0,"b":7,"air":7})"),
      json::parse(R"({"on":true,"a":-5,"b":7,"air":7})"),
      {{"on", false}, {"a", 5}, {"b", 7}, {"air", 5}},
      json::array(),
  };
  for (const json& m : bad) {
    // A valid plan comes first, under which 7 is muted, so a gain of 1 afterwards shows that the
    // bad plan switched the mode off instead of being ignored.
    g.apply(json{{"on", true}, {"a", 5}, {"b", 7}, {"air", 5}}, 0);
    g.apply(m, 0);
    EXPECT_EQ(g.program(7, 0), 1.0f) << m.dump();
    EXPECT_EQ(g.view(0), FadeView{}) << m.dump();
  }
  // A "to" that is the air or no performer leaves the plan steady.
  for (const json& to : {json(5), json(9), json("7")}) {
    g.apply(json{{"on", true}, {"a", 5}, {"b", 7}, {"air", 5}, {"to", to}, {"fade_ms", 1000}}, 0);
    const FadeView v = g.view(0);
    EXPECT_TRUE(v.on);
    EXPECT_EQ(v.to, 0u);
    EXPECT_EQ(v.air, 5u);
  }
}

TEST(Gains, FadeRunsEqualPowerAndEnds) {
  Gains g;
  const int64_t t0 = 1'000'000'000;
  // The fade starts at t0 + 1 s and ends at t0 + 5 s. At t0 + 2 s a quarter is done, progress 250
  // of 1000, and a quarter of pi / 2 is the pi / 8 used below.
  g.apply(json{{"on", true}, {"a", 5}, {"b", 7}, {"air", 5}, {"to", 7}, {"in_ms", 1000}, {"fade_ms", 4000}}, t0);
  EXPECT_EQ(g.program(5, t0 + 500'000), 1.0f);
  EXPECT_EQ(g.program(7, t0 + 500'000), 0.0f);
  EXPECT_EQ(g.view(t0 + 400'000).starts_in_ms, 600u);
  const double pi8 = std::numbers::pi / 8;
  EXPECT_NEAR(g.program(5, t0 + 2'000'000), std::cos(pi8), 1e-5);
  EXPECT_NEAR(g.program(7, t0 + 2'000'000), std::sin(pi8), 1e-5);
  const FadeView mid = g.view(t0 + 2'000'000);
  EXPECT_EQ(mid.progress, 250u);
  EXPECT_EQ(mid.to, 7u);
  EXPECT_EQ(mid.fade_ms, 4000u);
  const FadeView end = g.view(t0 + 5'000'000);
  EXPECT_EQ(end.air, 7u);
  EXPECT_EQ(end.to, 0u);
  EXPECT_EQ(g.program(7, t0 + 5'000'000), 1.0f);
  EXPECT_EQ(g.program(5, t0 + 5'000'000), 0.0f);

  // A late message joins the fade three quarters done; clamps apply.
  g.apply(json{{"on", true}, {"a", 5}, {"b", 7}, {"air", 5}, {"to", 7}, {"done_ms", 3000}, {"fade_ms", 4000}}, t0);
  EXPECT_EQ(g.view(t0).progress, 750u);
  g.apply(json{{"on", true}, {"a", 5}, {"b", 7}, {"air", 5}, {"to", 7}, {"in_ms", -5}, {"fade_ms", 500000}}, t0);
  EXPECT_EQ(g.view(t0).fade_ms, 120000u);
  EXPECT_EQ(g.view(t0).starts_in_ms, 0u);
  // A zero-length fade ends at its start.
  g.apply(json{{"on", true}, {"a", 5}, {"b", 7}, {"air", 5}, {"to", 7}, {"fade_ms", 0}}, t0);
  EXPECT_EQ(g.program(7, t0), 1.0f);
  EXPECT_EQ(g.view(t0).air, 7u);
}

TEST(Gains, CueKeepsBothPerformersAudibleLocally) {
  Gains g;
  g.apply(json{{"on", true}, {"a", 5}, {"b", 7}, {"air", 5}}, 0);
  g.cue = true;
  EXPECT_EQ(g.listen(7, 0), 1.0f);
  EXPECT_EQ(g.program(7, 0), 0.0f);
  EXPECT_EQ(g.listen(9, 0), 1.0f);
  g.cue = false;
  EXPECT_EQ(g.listen(7, 0), 0.0f);
}

TEST(AddRamped, RampsAcrossTheInputBlock) {
  std::vector<float> out(1920, 0.0f), in(1920, 1.0f);
  // Frame i gets g0 + (g1 - g0) * (i + 1) / n, so the first of 960 frames is already one step down
  // and the last reaches g1. n counts input frames, not output frames.
  add_ramped(out, in, 1.0f, 0.0f);
  EXPECT_FLOAT_EQ(out[0], 959.0f / 960.0f);
  EXPECT_FLOAT_EQ(out[1], 959.0f / 960.0f);
  EXPECT_FLOAT_EQ(out[1918], 0.0f);

  std::vector<float> out2(1920, 0.0f), half(960, 1.0f);
  add_ramped(out2, half, 0.0f, 1.0f);
  EXPECT_FLOAT_EQ(out2[958], 1.0f);  // frame 479 reaches g1
  EXPECT_FLOAT_EQ(out2[960], 0.0f);  // frames past the input are untouched
}

}  // namespace
}  // namespace qv_engine::b2b
