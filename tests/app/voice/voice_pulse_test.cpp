// The voice audio where a sound server runs: it opens the server's devices as the server's
// own client, and a tone played into the sink reaches the voice tick through the sink's
// monitor, which is the microphone here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "app/voice/audio.hpp"
#include "qv_platform/pulse.hpp"

namespace qv_app::voice {
namespace {

using namespace std::chrono_literals;

class ToneSession final : public audio::VoiceSession {
 public:
  void audio_tick_dub(std::span<const float, audio::kBlock> mic, const audio::Block*,
                      std::span<float, audio::kBlock> voices, std::span<float, audio::kBlock> dub) override {
    float p = 0;
    for (float x : mic) p = std::max(p, std::fabs(x));
    peak.store(std::max(peak.load(), p));
    ticks.fetch_add(1);
    std::fill(voices.begin(), voices.end(), 0.0f);
    std::fill(dub.begin(), dub.end(), 0.0f);
  }
  bool mic_live() const override { return true; }
  bool daw_plugin_playing() const override { return false; }
  void set_voice_out_queue_ms(uint64_t) override {}
  void diag_event(std::string_view, std::string_view) override {}
  std::atomic<uint64_t> ticks{0};
  std::atomic<float> peak{0};
};

TEST(VoicePulse, TheSoundServersMonitorIsHeardByTheVoiceTick) {
  std::string why;
  if (!qv_test::start_pulse(why)) GTEST_SKIP() << "no private sound server: " << why;
  unsetenv("PULSE_SINK");
  unsetenv("PULSE_SOURCE");
  auto session = std::make_shared<ToneSession>();
  auto va = audio::start_voice_audio(session, "", "");
  ASSERT_TRUE(va) << va.error();
  EXPECT_EQ((*va)->out_name, "Null Output");
  EXPECT_EQ((*va)->mic_name, "Monitor of Null Output");
  EXPECT_EQ((*va)->out_rate, 44'100u);
  EXPECT_EQ((*va)->out_channels, 2);
  qv_test::TonePlayer tone("org.example.tone", "Tone Maker", 1000.0);
  ASSERT_TRUE(tone.running());
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (session->peak.load() < 0.3f && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_GT(session->peak.load(), 0.3f);  // the player's sine, about 0.49 at its crest
  EXPECT_NE((*va)->liveness->out_ms.load(), 0u);
  EXPECT_NE((*va)->liveness->mic_ms.load(), 0u);
  va->reset();
}

}  // namespace
}  // namespace qv_app::voice
