// The sound of the evidence clip through the taps: the user's own microphone (the voice
// loop's blocks, converted to the output rate and mixed in) and the output callback's
// blocks (which carry the rate; a device's first two channels make the clip's sides).
// The clip's Opus track is decoded with ffmpeg and the tones measured in it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

#include "app/voice/audio.hpp"
#include "app/record/clipbuf.hpp"
#include "base/clock.hpp"
#include "qv_engine/rec/rec_helper.hpp"
#include "temp_dir.hpp"
#include "tone_meter.hpp"

namespace qv_app {
namespace {

constexpr int64_t kStepUs = 20'000;
constexpr double kToneHz = 1'000.0;

// A session that hands back no voices: the clip's sound is the microphone alone.
class QuietSession final : public voice::audio::VoiceSession {
 public:
  void audio_tick_dub(std::span<const float, voice::audio::kBlock>, const voice::audio::Block*,
                      std::span<float, voice::audio::kBlock> voices,
                      std::span<float, voice::audio::kBlock> dub) override {
    std::fill(voices.begin(), voices.end(), 0.0F);
    std::fill(dub.begin(), dub.end(), 0.0F);
  }
  bool mic_live() const override { return live; }
  bool daw_plugin_playing() const override { return false; }
  void set_voice_out_queue_ms(uint64_t) override {}
  void diag_event(std::string_view, std::string_view) override {}
  bool live = true;
};

// The devices of one call: a microphone at 48 kHz feeding the voice loop, and a stereo
// output at `out_rate_hz` whose callback renders 20 ms at a time.
class Devices {
 public:
  explicit Devices(uint32_t out_rate_hz)
      : rings_{std::make_shared<voice::audio::SampleRing>(24'000),
               std::make_shared<voice::audio::SampleRing>(out_rate_hz),
               std::make_shared<voice::audio::SampleRing>(out_rate_hz),
               std::make_shared<voice::audio::SampleRing>(out_rate_hz)},
        loop_(rings_, session, voice::audio::kDefaultRate, out_rate_hz, false,
              std::make_shared<std::atomic<bool>>(false), clock_),
        out_(out_rate_hz, 2, std::make_shared<voice::audio::Liveness>(), rings_.voice, rings_.dub, rings_.ref,
             std::make_shared<std::atomic<bool>>(false)),
        out_block_(size_t(out_rate_hz / 50) * 2) {}

  // 20 ms: the microphone's samples (a tone, or silence), one voice step, one output period.
  void round(bool tone) {
    std::array<float, voice::audio::kBlock> mic{};
    for (float& x : mic) {
      if (tone) x = float(0.3 * std::sin(2 * std::numbers::pi * kToneHz * double(sample_) / 48'000.0));
      ++sample_;
    }
    rings_.mic->push(mic);
    std::atomic<bool> stop{false};
    ASSERT_TRUE(loop_.step(stop));
    voice::audio::fill_output(out_, out_block_, clock_.now_us());
  }

  QuietSession session;

 private:
  qv_base::FakeClock clock_;
  voice::audio::VoiceLoop::Rings rings_;
  voice::audio::VoiceLoop loop_;
  voice::audio::OutputState out_;
  std::vector<float> out_block_;
  uint64_t sample_ = 0;
};

// The clip's sound as 48 kHz samples, decoded by ffmpeg: the left side, and whether the
// right side was the same throughout (the microphone is on both sides alike).
struct Decoded {
  std::vector<float> left, right;
  bool sides_alike = true;
};
Decoded decode_sound(const qv_base::Bytes& clip) {
  qv_test::TempDir dir;
  const std::string in = dir.path("clip.mp4"), out = dir.path("sound.f32");
  rec_test::write_file(in, clip);
  if (!rec_test::run("ffmpeg -nostdin -v error -y -i '" + in + "' -map 0:a:0 -ac 2 -ar 48000 -f f32le '" + out +
                     "'"))
    return {};
  std::ifstream f(out, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  Decoded d;
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    d.left.push_back(samples[i]);
    d.right.push_back(samples[i + 1]);
    if (std::fabs(samples[i] - samples[i + 1]) > 0.02F) d.sides_alike = false;
  }
  return d;
}

struct Level {
  double rms = 0;
  double tone_share = 0;  // the tone's part of the energy
};
Level measure(std::span<const float> x) {
  const qv_test::ToneEnergy t = qv_test::tone_energy(x, kToneHz);
  return Level{x.empty() ? 0 : std::sqrt(t.total / double(x.size())), t.total > 0 ? t.tone / t.total : 0};
}

// The detached "qv-clip" thread may outlive the test, even the process's statics.
qv_base::FakeClock& clip_clock() {
  static qv_base::FakeClock& clock = *new qv_base::FakeClock;
  return clock;
}

// `seconds` of rounds; after each the test waits until the buffer has handled everything
// queued (a clip request is answered in queue order), then moves the clip's clock on.
void run_rounds(Devices& d, double seconds, bool tone) {
  for (int i = 0; i < int(seconds * 50); ++i) {
    d.round(tone);
    (void)record::clipbuf::clip();
    clip_clock().advance_us(kStepUs);
  }
}

TEST(ClipMicrophone, TheUsersToneIsInTheClip) {
  struct Case {
    uint32_t out_rate_hz;
    bool live;
    bool want_tone;
  };
  for (const Case c : {Case{44'100, true, true}, Case{48'000, true, true}, Case{96'000, true, true},
                       Case{44'100, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.out_rate_hz << (c.live ? " live" : " muted"));
    record::clipbuf::wipe();
    ASSERT_TRUE(record::clipbuf::start(clip_clock()));
    Devices d(c.out_rate_hz);
    d.session.live = c.live;
    run_rounds(d, 3.0, true);
    const std::optional<qv_base::Bytes> clip = record::clipbuf::clip();
    record::clipbuf::wipe();
    ASSERT_TRUE(clip);
    const Decoded sound = decode_sound(*clip);
    ASSERT_GT(sound.left.size(), 48'000u * 2) << "ffmpeg reads two seconds and more";
    EXPECT_TRUE(sound.sides_alike);
    // The last two seconds: past the encoder's start and the resampler's lag.
    const Level level = measure(std::span<const float>(sound.left).last(48'000 * 2));
    if (c.want_tone) {
      EXPECT_GT(level.tone_share, 0.9) << "a clean tone at the microphone's pitch";
      EXPECT_NEAR(level.rms, 0.3 / std::numbers::sqrt2, 0.03) << "at the microphone's level";
    } else {
      EXPECT_LT(level.rms, 1e-3) << "a muted microphone is silence";
    }
  }
}

TEST(ClipMicrophone, NothingIsTakenWhileTheBufferIsOff) {
  record::clipbuf::wipe();
  Devices d(48'000);
  run_rounds(d, 1.0, true);  // the tone is spoken while no buffer runs
  ASSERT_TRUE(record::clipbuf::start(clip_clock()));
  run_rounds(d, 1.5, false);
  const std::optional<qv_base::Bytes> clip = record::clipbuf::clip();
  record::clipbuf::wipe();
  ASSERT_TRUE(clip);
  const Decoded sound = decode_sound(*clip);
  ASSERT_GT(sound.left.size(), 48'000u);
  EXPECT_LT(measure(sound.left).rms, 1e-3) << "the tone spoken before the buffer ran is not in it";
}

TEST(ClipMicrophone, BlocksAreConvertedToTheOutputRateWithoutSeams) {
  struct Case {
    uint32_t out_rate_hz;
    size_t blocks;
  };
  for (const Case c : {Case{44'100, 25}, Case{16'000, 30}, Case{96'000, 10}}) {
    SCOPED_TRACE(c.out_rate_hz);
    record::clipbuf::Buffer b(0);
    b.audio(record::clipbuf::Audio{{}, 2, {}, c.out_rate_hz}, 0);  // tells the rate, consumes nothing
    for (size_t k = 0; k < c.blocks; ++k) {
      std::vector<float> block(voice::audio::kBlock);
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = float(0.5 * std::sin(2 * std::numbers::pi * 500.0 * double(k * block.size() + i) / 48'000.0));
      b.mic(record::clipbuf::Mic{std::move(block), voice::audio::kDefaultRate});
    }
    // 20 ms per block at the output rate, give or take the resampler's one frame of lag.
    const size_t want = c.blocks * c.out_rate_hz / 50;
    EXPECT_NEAR(double(b.mic_waiting()), double(want), 1.0);
    // The mix takes them at that rate: a 500 Hz sine read back at the output rate has no
    // jump where one block met the next.
    const size_t n = b.mic_waiting();
    const record::clipbuf::Audio out{std::vector<float>(n * 2, 0.0F), 2, std::vector<float>(n, 0.0F),
                                     c.out_rate_hz};
    const std::vector<float> mixed = b.mix(out);
    const double max_step = 2 * std::numbers::pi * 500.0 / double(c.out_rate_hz) * 0.5 * 1.05;
    for (size_t i = 1; i < n; ++i) ASSERT_LE(std::fabs(mixed[i * 2] - mixed[(i - 1) * 2]), max_step) << i;
    EXPECT_EQ(mixed[1], mixed[0]) << "both sides";
  }
}

TEST(ClipOutputTap, ASixChannelDeviceGivesItsFirstTwoChannels) {
  record::clipbuf::wipe();
  ASSERT_TRUE(record::clipbuf::start(clip_clock()));
  constexpr size_t kChannels = 6, kFrames = 480;  // 10 ms periods
  std::vector<float> block(kFrames * kChannels);
  const std::vector<float> voices(kFrames, 0.0F);
  uint64_t sample = 0;
  for (int round = 0; round < 250; ++round) {
    for (size_t i = 0; i < kFrames; ++i, ++sample) {
      const float tone = float(0.3 * std::sin(2 * std::numbers::pi * kToneHz * double(sample) / 48'000.0));
      for (size_t c = 0; c < kChannels; ++c) block[i * kChannels + c] = c == 0 ? tone : c == 1 ? 0.0F : 0.9F;
    }
    record::clipbuf::send_output(block, uint16_t(kChannels), voices, 48'000);
    (void)record::clipbuf::clip();
    clip_clock().advance_us(kStepUs / 2);
  }
  const std::optional<qv_base::Bytes> clip = record::clipbuf::clip();
  record::clipbuf::wipe();
  ASSERT_TRUE(clip);
  const Decoded sound = decode_sound(*clip);
  ASSERT_GT(sound.left.size(), 48'000u * 2);
  const Level left = measure(std::span<const float>(sound.left).last(48'000 * 2));
  const Level right = measure(std::span<const float>(sound.right).last(48'000 * 2));
  EXPECT_GT(left.tone_share, 0.9);
  EXPECT_NEAR(left.rms, 0.3 / std::numbers::sqrt2, 0.03);
  EXPECT_LT(right.rms, 1e-3) << "the second channel is silent; the others are not heard";
}

// A block pushed without a rate is taken as it is; one at a rate no device has is dropped.
TEST(ClipMicrophone, UnlabelledBlocksAreTakenAsTheyAreAndStrangeRatesDropped) {
  record::clipbuf::Buffer b(0);
  b.audio(record::clipbuf::Audio{{}, 2, {}, 44'100}, 0);
  b.mic(record::clipbuf::Mic{std::vector<float>(100, 0.1F), 0});
  EXPECT_EQ(b.mic_waiting(), 100u);
  for (const uint32_t rate : {7'999U, 192'001U}) b.mic(record::clipbuf::Mic{std::vector<float>(960, 0.1F), rate});
  EXPECT_EQ(b.mic_waiting(), 100u);
}

}  // namespace
}  // namespace qv_app
