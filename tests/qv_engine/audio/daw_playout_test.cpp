/*
 * Exercises the path that plays received DAW frames on a device: a worker turns frames into
 * samples in a ring, and an output takes them out at the device's rate and adds them to the
 * device's buffer. The tests play both sides on one thread, handing frames and an invented time in
 * milliseconds to tick and calling render_add as a device would. Without a device the worker has
 * to empty the ring by its own clock. The reports of a plug-in's playout delay are parsed
 * separately at the end.
 */
#include "qv_engine/audio/daw_playout.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>

namespace qv_engine::daw {
namespace {

// Builds one received frame: the header, then the same 24-bit level, low byte first, for all
// samples. The level 1 << 20 used below is 0.125 of full scale.
Bytes pcm_frame(uint32_t seq, int32_t level) {
  Bytes f(kHeaderBytes);
  AudioFrameHeader{
      .codec = kCodecPcm, .flag = uint8_t(seq == 0), .stream = 9, .seq = seq, .position = uint64_t(seq) * 960}
      .write_to(f.data());
  for (size_t i = 0; i < kSamples; ++i) {
    f.push_back(uint8_t(level));
    f.push_back(uint8_t(level >> 8));
    f.push_back(uint8_t(level >> 16));
  }
  return f;
}

TEST(SpscRing, WrapsAndHoldsOneSecond) {
  SpscRing ring;
  std::vector<float> in(60'000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i);
  EXPECT_EQ(ring.push(in), 60'000u);
  EXPECT_EQ(ring.push(in), 36'000u);  // one slot stays empty
  EXPECT_EQ(ring.free(), 0u);
  std::vector<float> out(100'000);
  // The first 60,000 samples are the first push and the next 10,000 begin the second, which leaves
  // its samples 10,000 to 35,999, or 26,000, in the ring.
  EXPECT_EQ(ring.pop(out, 70'000), 70'000u);
  EXPECT_EQ(out[60'000], 0.0f);
  EXPECT_EQ(out[69'999], 9'999.0f);
  EXPECT_EQ(ring.push(in), 60'000u);  // wraps at the end of the buffer
  EXPECT_EQ(ring.pop(out, 100'000), 26'000u + 60'000u);
  EXPECT_EQ(out[26'000], 0.0f);
  EXPECT_EQ(out[26'000 + 59'999], 59'999.0f);
}

TEST(DawPlayout, FillTargetFollowsTheDevicePeriod) {
  Player p = player(8192, 44'100, 10);
  // 8192 device frames at 44.1 kHz last as long as 8916.6 at 48 kHz, hence 8917. The fill target
  // counts samples, two a frame, so 22,186 is about 231 ms.
  EXPECT_EQ(p.worker->period_frames(), 8917u);
  EXPECT_EQ(p.worker->fill_target(), 22'186u);
  EXPECT_EQ(p.worker->jitter.target_ms, 200);
  EXPECT_EQ(p.worker->jitter.max_target_ms, 800.0);
}

TEST(DawPlayout, OutputAddsTheRingAtTheDeviceRateAndSilenceWhenEmpty) {
  auto ring = std::make_shared<SpscRing>();
  auto cells = std::make_shared<PlayCells>();
  DawOutput out(ReceiveResampler(ring, 4096, 48'000), cells);
  // The buffer starts at 1.0 so that adding silence can be told from overwriting with zeros.
  std::vector<float> silent(1000, 1.0f);
  out.render_add(silent, 1, 1.0f);  // empty ring: silence, no wait
  for (float x : silent) EXPECT_FLOAT_EQ(x, 1.0f);
  EXPECT_EQ(cells->pulled.load(), 1000u);

  std::vector<float> stereo(2 * 20'000);
  for (size_t i = 0; i < 20'000; ++i) {
    stereo[2 * i] = 0.5f;
    stereo[2 * i + 1] = 0.3f;
  }
  ring->push(stereo);
  std::vector<float> mono(1000, 0.0f);
  out.render_add(mono, 1, 2.0f);  // chunks of 512 and 488 frames
  out.render_add(mono, 1, 2.0f);
  EXPECT_NEAR(mono[999], 2 * 0.4f * 2.0f, 0.02f);  // (L + R) / 2 x gain, twice
  std::vector<float> four(4 * 500, 0.0f);
  out.render_add(four, 4, 1.0f);
  EXPECT_NEAR(four[4 * 499], 0.5f, 0.01f);
  EXPECT_NEAR(four[4 * 499 + 1], 0.3f, 0.01f);
  EXPECT_EQ(four[4 * 499 + 2], 0.0f);
  EXPECT_EQ(cells->pulled.load(), 3500u);
}

TEST(DawPlayout, ConverterRestsOnlyWhileNothingComesAndPlaysWhatComesNext) {
  struct Case {
    const char* name;
    double device_rate;
  };
  for (const Case& c : {Case{"same rate", 48'000}, Case{"44.1 kHz device", 44'100}}) {
    SCOPED_TRACE(c.name);
    auto ring = std::make_shared<SpscRing>();
    ReceiveResampler rs(ring, 4096, c.device_rate);
    std::vector<float> l(100), r(100);
    EXPECT_FALSE(rs.resting());  // a new converter has not yet drained its history
    std::vector<float> stereo(2 * 4800, 0.5f);
    ring->push(stereo);
    // The sound plays out, then silence follows until the filter has forgotten it.
    bool heard = false;
    // At equal rates 4800 frames take 48 renders of 100; the cap of 400 stops a converter that
    // never rests from hanging the test.
    for (int i = 0; i < 400 && !rs.resting(); ++i) {
      rs.render(l, r, l.size());
      heard = heard || l[50] > 0.4f;
    }
    EXPECT_TRUE(heard);
    ASSERT_TRUE(rs.resting());
    EXPECT_EQ(l[99], 0.0f);  // the last render before resting was already silent
    rs.render(l, r, l.size());
    for (float x : l) EXPECT_EQ(x, 0.0f);
    // Sound that comes back wakes it at once and is played.
    ring->push(stereo);
    // The push alone ends the rest, before any render, so a caller that skips rendering while the
    // converter rests still notices new sound.
    EXPECT_FALSE(rs.resting());
    bool back = false;
    for (int i = 0; i < 20 && !back; ++i) {
      rs.render(l, r, l.size());
      back = l[99] > 0.4f && r[99] > 0.4f;
    }
    EXPECT_TRUE(back);
  }
}

// While nothing plays the worker leaves the ring empty, so the device's converter rests
// on silence; the first frames that play fill it to its target as before.
TEST(DawPlayout, NothingPlayingLeavesTheRingEmptyUntilSoundComes) {
  Player p = player(1024, 48'000, 10);
  std::vector<Bytes> frames;
  std::vector<float> device(2 * 480);
  double t = 0;
  // Frames come every 20 ms if seq is given, and the device takes 480 frames every 10 ms, which is
  // 48 kHz. t carries over between calls, so the second run continues at 1000.
  const auto run = [&](double until_ms, uint32_t* seq) {
    for (; t < until_ms; t += 2) {
      if (seq && std::fmod(t, 20) == 0) frames.push_back(pcm_frame((*seq)++, 1 << 20));
      if (std::fmod(t, 10) == 0) p.output->render_add(device, 2, 1.0f);
      p.worker->tick(frames, t);
    }
  };
  run(1000, nullptr);
  EXPECT_EQ(p.worker->stats().ring_ms, 0.0);
  EXPECT_FALSE(p.worker->stats().playing);
  uint32_t seq = 0;
  run(2000, &seq);
  EXPECT_TRUE(p.worker->stats().playing);
  EXPECT_NEAR(p.worker->stats().ring_ms, double(p.worker->fill_target()) * 0.5 / 48.0, 21.0);
  // device is never cleared and render_add adds to it, so only a lower bound fits here.
  EXPECT_GT(device[2 * 479], 0.05f);  // the frames' level reaches the device
}

TEST(DawPlayout, WorkerClocksItselfWithoutADevice) {
  Player p = player(1024, 48'000, 0);
  std::vector<Bytes> frames;
  uint32_t seq = 0;
  // 3 s bring 151 frames, while the ring holds one second, or 50 blocks; with no device pulling,
  // the worker itself has to make room.
  for (double t = 0; t <= 3000; t += 2) {
    if (std::fmod(t, 20) == 0) frames.push_back(pcm_frame(seq++, 1 << 20));
    p.worker->tick(frames, t);
    EXPECT_TRUE(frames.empty());
  }
  const PlayoutStats& s = p.worker->stats();
  EXPECT_TRUE(s.playing);
  EXPECT_EQ(s.codec, "PCM 24-bit");
  // Far more blocks were played than the ring can hold: the self-clock consumed them.
  EXPECT_GT(p.worker->jitter.decoded, 100u);
  EXPECT_NEAR(s.ring_ms, double(p.worker->fill_target()) * 0.5 / 48.0, 21.0);
  EXPECT_GT(s.playout_ms, s.ring_ms);
}

TEST(DawPlayout, StatisticsSecond) {
  Player p = player(1024, 48'000, 0);
  const auto first = nlohmann::json::parse(p.worker->every_second(0));
  EXPECT_EQ(first["kbps"], 0);
  EXPECT_EQ(first["loss"], 0.0);
  EXPECT_EQ(first["t"], "stat");
  EXPECT_EQ(first["targetMs"], 200);
  EXPECT_EQ(p.worker->every_second(1000).substr(0, 10), R"({"bufMs":0)");
}

TEST(PluginPlayout, AcceptsOnlyFreshValidReports) {
  const int64_t now = 1'700'000'000'000;
  // Doubled braces are fmt's escape for single ones. The delay goes in unquoted, so a case can
  // pass text that makes it a JSON string.
  const auto text = [](std::string_view sid, int64_t ts, std::string delay) {
    return fmt::format(R"({{"sid":"{}","ts":{},"delayMs":{}}})", sid, ts, delay);
  };
  EXPECT_EQ(dawlink::parse_plugin_playout(text("s1", now, "0"), "s1", now), 0.0);
  // Both limits are inclusive: an age of 3000 ms and a delay of 5000 ms still pass.
  EXPECT_EQ(dawlink::parse_plugin_playout(text("s1", now - 3000, "5000"), "s1", now), 5000.0);
  EXPECT_FALSE(dawlink::parse_plugin_playout(text("s1", now - 3001, "10"), "s1", now));
  EXPECT_FALSE(dawlink::parse_plugin_playout(text("s2", now, "10"), "s1", now));
  EXPECT_FALSE(dawlink::parse_plugin_playout(text("s1", now, "5000.5"), "s1", now));
  EXPECT_FALSE(dawlink::parse_plugin_playout(text("s1", now, "-1"), "s1", now));
  EXPECT_FALSE(dawlink::parse_plugin_playout(text("s1", now, "\"7\""), "s1", now));
  EXPECT_FALSE(dawlink::parse_plugin_playout(text("", now, "7"), "", now));
  std::string big = text("s1", now, "7");
  // Trailing spaces keep the JSON valid, so at 4097 bytes only the length can refuse it; one byte
  // less passes.
  big.append(4097 - big.size(), ' ');
  EXPECT_FALSE(dawlink::parse_plugin_playout(big, "s1", now));
  big.pop_back();
  EXPECT_EQ(dawlink::parse_plugin_playout(big, "s1", now), 7.0);
}

}  // namespace
}  // namespace qv_engine::daw
