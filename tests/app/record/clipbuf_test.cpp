// The evidence clip buffer: the sound mix of one output block, the microphone ring, the
// 30-second clip as ffprobe reads it, and the process-wide tap with its "qv-clip" thread
// (fed through a fake clock, so half a minute passes in no time).

#include "app/record/clipbuf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "qv_engine/rec/rec_helper.hpp"
#include "temp_dir.hpp"

namespace qv_app::record::clipbuf {
namespace {

constexpr int64_t kStepUs = 20'000;

// 20 ms of a stereo sine at `rate_hz`, with a quiet voice.
Audio tone(uint32_t rate_hz, int64_t step, uint16_t channels = 2) {
  const size_t n = rate_hz / 50;
  Audio a;
  a.channels = channels;
  a.rate_hz = rate_hz;
  a.mix.resize(n * channels);
  a.voices.assign(n, 0.05F);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(static_cast<size_t>(step) * n + i) / rate_hz;
    for (size_t c = 0; c < channels; ++c)
      a.mix[i * channels + c] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
  }
  return a;
}

// Real H.264 units of a moving picture, fed as the shared screen.
std::vector<Picture> screen_units(int n) {
  std::vector<Picture> out;
  for (auto& f : rec_test::encode_frames(n, 320, 180, 20)) out.push_back(Picture{0, 0, std::move(f.data)});
  return out;
}

TEST(ClipMix, StereoSumsClampsAndMicrophone) {
  struct Case {
    const char* what;
    std::vector<float> mic;
    Audio block;
    std::vector<float> want;
  };
  const Case kCases[] = {
      {"mono device gives both sides",
       {},
       Audio{{0.2F, -0.4F}, 1, {0.1F, 0.1F}, 48'000},
       {0.3F, 0.3F, -0.3F, -0.3F}},
      {"stereo plus voice", {}, Audio{{0.1F, 0.2F}, 2, {0.05F}, 48'000}, {0.15F, 0.25F}},
      {"loud sum clamps", {}, Audio{{0.8F, -0.8F}, 2, {0.5F}, 48'000}, {1.0F, -0.3F}},
      {"low sum clamps", {}, Audio{{-0.8F, -0.8F}, 2, {-0.5F}, 48'000}, {-1.0F, -1.0F}},
      {"mic runs out",
       {0.25F},
       Audio{{0.0F, 0.0F, 0.0F, 0.0F}, 2, {0.0F, 0.0F}, 48'000},
       {0.25F, 0.25F, 0.0F, 0.0F}},
      {"extra channels ignored", {}, Audio{{0.1F, 0.2F, 0.9F, 0.9F}, 4, {0.0F}, 48'000}, {0.1F, 0.2F}},
      {"fewer voices than frames", {}, Audio{{0.1F, 0.1F, 0.5F, 0.5F}, 2, {0.0F}, 48'000}, {0.1F, 0.1F}},
      {"zero channels read as one", {}, Audio{{0.4F}, 0, {0.0F}, 48'000}, {0.4F, 0.4F}},
  };
  for (const auto& c : kCases) {
    Buffer b(0);
    if (!c.mic.empty()) b.mic(Mic{c.mic});
    const std::vector<float> got = b.mix(c.block);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << c.what << " at " << i;
  }
}

TEST(ClipMix, MicrophoneWaitsAtMostOneSecondOfTheOutputRate) {
  struct Case {
    uint32_t rate_hz;
    size_t want;
  };
  for (const Case c : {Case{48'000, 48'000}, Case{16'000, 16'000}, Case{96'000, 96'000}}) {
    Buffer b(0);
    // One output block tells the ring its rate (it consumes none: its voices are empty).
    b.audio(Audio{{}, 2, {}, c.rate_hz}, 0);
    b.mic(Mic{std::vector<float>(c.rate_hz * 3 / 2, 0.1F)});
    EXPECT_EQ(b.mic_waiting(), c.want) << c.rate_hz;
    b.mic(Mic{std::vector<float>(10, 0.2F)});
    EXPECT_EQ(b.mic_waiting(), c.want) << "the oldest samples go first";
    // The newest samples are the ones kept.
    const Audio one{{0.0F, 0.0F}, 2, {0.0F}, c.rate_hz};
    for (size_t i = 0; i + 10 < c.want; ++i) (void)b.mix(one);
    EXPECT_NEAR(b.mix(one)[0], 0.2F, 1e-6);
  }
}

TEST(ClipBuffer, RatesOutsideTheRangeAddNoSound) {
  for (const uint32_t rate : {7'999U, 192'001U, 0U}) {
    // A usable block length; only the rate it is labelled with is out of range.
    Buffer c(0);
    for (int64_t s = 0; s < 50; ++s) {
      Audio a = tone(48'000, s);
      a.rate_hz = rate;
      c.audio(a, s * kStepUs);
    }
    EXPECT_EQ(c.sound_packets(), 0u) << rate;
    EXPECT_FALSE(c.clip(50 * kStepUs)) << rate;
  }
}

TEST(ClipBuffer, SoundIsCutInTwentyMillisecondPackets) {
  for (const uint32_t rate : {8'000U, 44'100U, 48'000U, 192'000U}) {
    Buffer b(0);
    for (int64_t s = 1; s <= 100; ++s) b.audio(tone(rate, s), s * kStepUs);
    // Two seconds of sound, less the resampler's lag of one input frame.
    EXPECT_GE(b.sound_packets(), 99u) << rate;
    EXPECT_LE(b.sound_packets(), 100u) << rate;
  }
}

TEST(ClipBuffer, ThirtySecondClipReadsAsH264AndOpus) {
  qv_test::TempDir dir;
  Buffer b(0);
  const std::vector<Picture> units = screen_units(40);
  // 35 seconds: sound every 20 ms, a screen picture every 100 ms, the tick as the thread runs it.
  int64_t now = 0;
  for (int64_t s = 1; s <= 35 * 50; ++s) {
    now = s * kStepUs;
    b.audio(tone(48'000, s), now);
    if (s % 5 == 0) b.picture(units[static_cast<size_t>(s / 5) % units.size()], now);
    b.tick(now);
  }
  const std::optional<Bytes> clip = b.clip(now);
  ASSERT_TRUE(clip);
  const std::string file = dir.path("clip.mp4");
  rec_test::write_file(file, *clip);

  const auto format = rec_test::probe_format(file);
  ASSERT_EQ(format.count("duration"), 1u) << "ffprobe rejects the clip";
  const double seconds = std::stod(format.at("duration"));
  EXPECT_GE(seconds, 27.5);
  EXPECT_LE(seconds, 30.5);
  const auto video = rec_test::probe_stream(file, 0);
  const auto audio = rec_test::probe_stream(file, 1);
  EXPECT_EQ(video.at("codec_name"), "h264");
  EXPECT_EQ(video.at("width"), "640");
  EXPECT_EQ(video.at("height"), "360");
  EXPECT_EQ(audio.at("codec_name"), "opus");
  EXPECT_EQ(audio.at("channels"), "2");
  EXPECT_EQ(audio.at("sample_rate"), "48000");
  // About 10 pictures a second over the kept window (whole key-frame groups are kept).
  EXPECT_GE(std::stoi(video.at("nb_read_frames")), 250);
  EXPECT_LE(std::stoi(video.at("nb_read_frames")), 320);

  b.wipe();
  EXPECT_FALSE(b.clip(now));
  EXPECT_EQ(b.sound_packets(), 0u);
  EXPECT_EQ(b.picture_groups(), 0u);
}

TEST(ClipBuffer, YoungBufferGivesWhatItHas) {
  qv_test::TempDir dir;
  Buffer b(0);
  int64_t now = 0;
  for (int64_t s = 1; s <= 5 * 50; ++s) {
    now = s * kStepUs;
    b.audio(tone(48'000, s), now);
    b.tick(now);
  }
  const auto clip = b.clip(now);
  ASSERT_TRUE(clip);
  const std::string file = dir.path("young.mp4");
  rec_test::write_file(file, *clip);
  const auto format = rec_test::probe_format(file);
  ASSERT_EQ(format.count("duration"), 1u);
  EXPECT_NEAR(std::stod(format.at("duration")), 5.0, 0.5);
}

// ---- the tap and the thread ----

Audio block_of(uint32_t rate_hz) { return tone(rate_hz, 0); }

TEST(ClipTap, OffDropsEverythingAndAnswersNothing) {
  wipe();
  EXPECT_FALSE(on());
  push(block_of(48'000));                                 // finds an empty slot
  EXPECT_FALSE(clip(std::chrono::milliseconds(10'000)));  // at once: nothing runs
  clear();
  wipe();  // a second wipe only clears the flag again
  EXPECT_FALSE(on());
}

// A report looks at the clip first and clears the buffer once the service has it.
TEST(ClipTap, ClearEmptiesTheRunningBuffer) {
  // The detached thread may outlive the test, even the process's static objects.
  static qv_base::FakeClock& clock = *new qv_base::FakeClock;
  ASSERT_TRUE(start(clock));
  EXPECT_TRUE(on());
  EXPECT_FALSE(start(clock)) << "only one qv-clip thread at a time";

  for (int i = 0; i < 100; ++i) {
    clock.advance_us(kStepUs);
    push(tone(48'000, i));
  }
  // Requests are answered in queue order, after everything pushed before them.
  const std::optional<Bytes> first = clip();
  ASSERT_TRUE(first);
  const std::optional<Bytes> again = clip();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "looking at the clip leaves the buffer as it was";
  clear();
  EXPECT_FALSE(clip()) << "clearing empties the buffer";
  EXPECT_TRUE(on()) << "and it keeps running";

  // The second report gets only what arrived since.
  for (int i = 0; i < 50; ++i) {
    clock.advance_us(kStepUs);
    push(tone(48'000, i));
  }
  const std::optional<Bytes> second = clip();
  ASSERT_TRUE(second);
  EXPECT_LT(second->size(), first->size());

  wipe();
  EXPECT_FALSE(on());
  EXPECT_FALSE(clip());
  EXPECT_TRUE(start(clock)) << "a wiped buffer can be turned on again";
  EXPECT_FALSE(clip()) << "and starts empty";
  wipe();
}

TEST(ClipTap, OutputAndPictureTapsFeedTheRunningBuffer) {
  static qv_base::FakeClock& clock = *new qv_base::FakeClock;  // outlives the detached thread
  ClipTaps taps;
  const std::vector<Picture> units = screen_units(2);
  // Off: nothing is built or queued.
  send_output(tone(48'000, 0).mix, 2, tone(48'000, 0).voices, 48'000);
  taps.screen(qv_app::session::ScreenUnit{.bytes = units[0].data, .key = true});
  ASSERT_TRUE(start(clock));
  EXPECT_FALSE(clip()) << "nothing came in while the buffer was off";
  for (int i = 0; i < 50; ++i) {
    clock.advance_us(kStepUs);
    const Audio a = tone(44'100, i);
    send_output(a.mix, 2, a.voices, 44'100);
  }
  taps.camera(3, qv_app::session::CameraChunk{.bytes = units[0].data, .key = true});
  // A block whose device sound is shorter than its voices is dropped, not read past its end.
  send_output(std::vector<float>(10, 0.1F), 2, std::vector<float>(960, 0.1F), 48'000);
  const std::optional<Bytes> got = clip();
  ASSERT_TRUE(got);
  EXPECT_GT(got->size(), 1000u);
  wipe();
}

}  // namespace
}  // namespace qv_app::record::clipbuf
