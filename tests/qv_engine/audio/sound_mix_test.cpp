/*
 * Checks the mixer that plays other peers' shared sounds, and the output stage that carries its
 * ring to the device's rate. The fixture stands in for relay, mix thread and sound device at once:
 * messages go in, hand-made ticks mix them into the ring, and pulls empty it and note the peak.
 * Fake clock and media time move only when a test moves them, so those runs need no real waiting.
 * The two waiting tests at the end use a real second thread.
 */
#include "qv_engine/audio/sound_mix.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <stop_token>
#include <thread>

#include "qv_engine/audio/sound_message.hpp"
#include "qv_engine/proto/proto.hpp"

namespace qv_engine::musicsend {
namespace {

using daw::testing::sound_message;

// The mixer is declared last because it holds on to the clock and reads media_ms through `this`:
// members are destroyed in reverse order, so both outlive it.
struct MixerTest : ::testing::Test {
  qv_base::FakeClock clock;
  double media_ms = 0;
  // Runs on across peers and calls: after 40 frames from peer 5, peer 12 starts at 40, without the
  // start flag.
  uint32_t next_seq = 0;
  float heard = 0;  // the peak the device took since the last look
  SoundMixer mixer{clock, [this] { return media_ms; }};

  // Frames every 20 ms from `peer` with ticks every 4 ms between them.
  void play(uint32_t peer, int frames, int32_t level) {
    for (int i = 0; i < frames; ++i) {
      mixer.on_frame(peer, sound_message(0, next_seq++, level));
      for (int k = 0; k < 5; ++k) {
        mixer.tick_at(1024, media_ms);
        // Pull, media time and clock move by the same 4 ms, five times a frame, so the ring is
        // drained as fast as sound comes in.
        device_pull(192);  // 4 ms at 48 kHz
        media_ms += 4;
        clock.advance_us(4000);
      }
    }
  }
  void device_pull(size_t frames) {
    std::vector<float> out(2 * frames);
    const size_t n = mixer.ring()->pop(out, out.size());
    for (size_t i = 0; i < n; ++i) heard = std::max(heard, std::fabs(out[i]));
  }
  float ring_peak() {
    // Asks for kCap floats in one pop, to take whatever is still waiting before the peak is read.
    device_pull(daw::SpscRing::kCap / 2);
    const float p = heard;
    heard = 0;
    return p;
  }
};

TEST_F(MixerTest, OnlyAnnouncedSourcesPlayAndUnannouncedOnesExpire) {
  play(5, 40, 1 << 21);  // never announced
  EXPECT_EQ(ring_peak(), 0.0f);
  EXPECT_EQ(mixer.source_count(), 1u);
  clock.advance_us(5'000'000);
  mixer.tick_at(1024, media_ms);
  EXPECT_EQ(mixer.source_count(), 0u);

  // The control character and outer spaces go, leaving "Deck A". The space after \x01 also ends
  // the hex escape, which would otherwise swallow the A.
  ASSERT_TRUE(mixer.announce(12, true, "Twelve", "  Deck\x01 A "));
  ASSERT_TRUE(mixer.announce(7, true, std::string(80, 'n'), ""));
  play(12, 40, 1 << 21);  // a quarter of full scale
  EXPECT_NEAR(ring_peak(), 0.25f, 0.01f);
  const auto views = mixer.view_records();
  ASSERT_EQ(views.size(), 2u);
  // Views are ordered by peer, not by announcement: 12 was announced first.
  EXPECT_EQ(views[0].peer, 7u);
  EXPECT_EQ(views[0].name.size(), 64u);
  EXPECT_EQ(views[0].label, "Computer sound");
  EXPECT_EQ(views[1].peer, 12u);
  EXPECT_EQ(views[1].label, "Deck A");
  EXPECT_TRUE(views[1].playing);
  EXPECT_GT(views[1].level, 0.2f);
  EXPECT_EQ(session::view_text(mixer.views()[1]).substr(0, 11), R"({"peer":12,)");
  clock.advance_us(10'000'000);
  mixer.tick_at(1024, media_ms);
  EXPECT_EQ(mixer.source_count(), 2u);  // announced sources stay while silent
  EXPECT_TRUE(mixer.announce(12, false, "", ""));
  EXPECT_EQ(mixer.source_count(), 1u);
}

TEST_F(MixerTest, VolumesAreClampedKeptAndMute) {
  // Set before the source exists: the volume must be remembered until the announcement, clamped
  // from 3.0 to 2.0.
  mixer.set_volume(12, false, 3.0f);
  ASSERT_TRUE(mixer.announce(12, true, "Twelve", "Deck"));
  EXPECT_EQ(mixer.view_records()[0].volume, 2.0f);
  mixer.set_volume(12, false, 0.5f);
  play(12, 40, 1 << 21);
  EXPECT_NEAR(ring_peak(), 0.125f, 0.01f);
  mixer.set_volume(12, true, 0.5f);
  play(12, 10, 1 << 21);
  EXPECT_EQ(ring_peak(), 0.0f);
}

TEST_F(MixerTest, SixteenSourcesAtMost) {
  for (uint32_t p = 1; p <= 16; ++p) EXPECT_TRUE(mixer.announce(p, true, "m", "s"));
  EXPECT_FALSE(mixer.announce(17, true, "m", "s"));
  // A first frame can make a source too, so the limit has to hold on this path as well.
  mixer.on_frame(17, sound_message(0, 0, 1));
  EXPECT_EQ(mixer.source_count(), 16u);
}

TEST_F(MixerTest, TheProgramFeedTakesTheProgramGain) {
  auto feed = std::make_shared<program::Feed>(1, 1'000'000);
  feed->set_active(true);
  auto gains = std::make_shared<b2b::Gains>();
  gains->apply(nlohmann::json{{"on", true}, {"a", 12}, {"b", 7}, {"air", 7}}, 0);  // 12 is off air
  mixer.attach(feed, gains);
  ASSERT_TRUE(mixer.announce(12, true, "Twelve", "Deck"));
  play(12, 40, 1 << 21);
  EXPECT_EQ(ring_peak(), 0.0f);  // nor does the user hear it without cue
  std::vector<float> out(feed->queued(), 0.0f);
  EXPECT_EQ(feed->pull_add(out, 1.0f), 0.0f);
  // The mixer shares this object, so the change takes effect without attaching again.
  gains->cue = true;
  play(12, 20, 1 << 21);
  EXPECT_NEAR(ring_peak(), 0.25f, 0.01f);
}

TEST(SoundOutput, NothingToPlayAddsNothing) {
  auto ring = std::make_shared<daw::SpscRing>();
  SoundOutput out(ring, 44'100);
  std::vector<float> buf(2 * 600, 0.0f);
  EXPECT_FALSE(out.render_add(buf, 2));
  std::vector<float> tone(2 * 4800);
  for (size_t i = 0; i < 4800; ++i) tone[2 * i] = tone[2 * i + 1] = 0.5f;
  ring->push(tone);
  std::vector<float> mono(2000, 0.0f);
  EXPECT_TRUE(out.render_add(mono, 1));
  // Both channels hold 0.5, so a mono mix that averages them gives 0.5, while a plain sum would
  // give 1.0.
  EXPECT_NEAR(mono[1500], 0.5f, 0.01f);
  // One float cannot hold a stereo frame.
  std::vector<float> tiny(1, 0.0f);
  EXPECT_FALSE(out.render_add(tiny, 2));
}

}  // namespace
}  // namespace qv_engine::musicsend

namespace qv_engine::musicsend {
namespace {

// The mix thread's wait: with no source it holds until an announcement or a first frame
// makes one, and a stop request ends it; with a source it returns at once.
TEST_F(MixerTest, WaitForSourcesHoldsUntilASourceComes) {
  struct Case {
    const char* name;
    bool by_frame;
  };
  for (const Case c : {Case{"announcement", false}, Case{"first frame", true}}) {
    SCOPED_TRACE(c.name);
    // The first case leaves peer 9 behind, which would let the second wait return at once.
    mixer.clear_sources();
    std::atomic<bool> returned{false};
    std::jthread waiter([&](std::stop_token) {
      // An empty token can never be stopped, so only a new source can end this wait; a missed
      // wake-up would hang the join below.
      mixer.wait_for_sources(std::stop_token{});
      returned = true;
    });
    EXPECT_FALSE(returned.load());
    if (c.by_frame) mixer.on_frame(9, sound_message(0, 0, 1 << 20));
    else mixer.announce(9, true, "Ann", "Song");
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(mixer.source_count(), 1u);
    mixer.wait_for_sources(std::stop_token{});  // a source is there: no wait
  }
}

TEST_F(MixerTest, WaitForSourcesEndsOnStop) {
  std::stop_source stop;
  // The wait listens to `stop`, not to the thread's own token. The request may come before the
  // wait begins and must still end it.
  std::jthread waiter([&](std::stop_token) { mixer.wait_for_sources(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(mixer.source_count(), 0u);
}

}  // namespace
}  // namespace qv_engine::musicsend
