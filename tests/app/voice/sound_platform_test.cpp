// The sound share's platform on a private sound server: the list of applications playing,
// a capture that fills the share's ring with the chosen application's tone, and what is
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/session/context.hpp"
#include "qv_engine/audio/sound_send.hpp"
#include "qv_platform/pulse.hpp"
#include "testkit/relay.hpp"

namespace qv_app::voice {
namespace {

TEST(LinuxSoundPlatform, SharesAnApplicationsToneIntoTheRing) {
  std::string why;
  if (!qv_test::start_pulse(why)) GTEST_SKIP() << "no private sound server: " << why;
  auto platform = voice::make_linux_sound_platform();
  EXPECT_TRUE(platform->access());
  qv_test::TonePlayer tone("org.example.tone", "Tone Maker", 1000.0);
  ASSERT_TRUE(tone.running()) << "paplay did not start";
  ASSERT_TRUE(testkit::Relay::wait_until([&] {
    auto apps = platform->apps();
    return apps && std::any_of(apps->begin(), apps->end(), [](const voice::AudioApp& a) {
             return a.id == "org.example.tone" && a.name == "Tone Maker";
           });
  }));

  auto ring = std::make_shared<voice::SoundRing>(0.5f);
  EXPECT_FLOAT_EQ(ring->input()->gain.load(), 0.5f);
  auto capture = platform->start(voice::SoundTarget{.app = "org.example.tone"}, ring);
  ASSERT_TRUE(capture.has_value()) << capture.error();
  // A tenth of a second of sound waits in the ring for the session's sender.
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return ring->input()->queued() >= 9600; }));
  std::vector<float> block(9600, 0.0f);
  EXPECT_GT(ring->input()->take_add(block), 0.1f) << "the tone did not reach the ring";
  capture->reset();  // dropping the capture stops it

  // The whole computer's mix would carry this program's own playback of the room.
  auto computer = platform->start(voice::SoundTarget{.computer = true}, ring);
  ASSERT_FALSE(computer.has_value());
  EXPECT_EQ(computer.error(), "Sharing the whole computer's sound is not available on this system; pick an app");
  auto gone = platform->start(voice::SoundTarget{.app = "org.example.nothing"}, ring);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "that app is not running any more");
}

TEST(LinuxSoundPlatform, WithoutASoundServerTheListIsEmpty) {
  const char* before = std::getenv("PULSE_SERVER");
  const std::string saved = before ? before : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/qv-no-server", 1);
  auto platform = voice::make_linux_sound_platform();
  auto apps = platform->apps();
  ASSERT_TRUE(apps.has_value());
  EXPECT_TRUE(apps->empty());
  auto c =
      platform->start(voice::SoundTarget{.app = "org.example.tone"}, std::make_shared<voice::SoundRing>(1.0f));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "no sound server is running");
  if (before) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace qv_app::voice
