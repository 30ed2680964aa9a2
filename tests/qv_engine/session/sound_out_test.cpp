// The session's side of shared sounds: received sound messages go to the sound mixer and
// the playback the output callback gets plays them; the shorter-delay switch reaches the
// pages' state.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "qv_engine/audio/sound_message.hpp"
#include "qv_engine/audio/sound_mix.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/net/net.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"

namespace qv_engine::session {
namespace {

using daw::testing::sound_message;
using nlohmann::json;

class SoundOut : public ::testing::Test {
 protected:
  void make(bool with_mixer) {
    Neighbours n = fakes.neighbours();
    n.mixer = with_mixer ? mixer : nullptr;
    session = Session::assemble({}, n, published.notifier(), sender, clock);
    json w = {{"t", "welcome"},
              {"peer", 1},
              {"host", 1},
              {"peers", json::array({{{"peer", 1}, {"uid", 101}, {"name", "a"}, {"talk", true}},
                                     {{"peer", 2}, {"uid", 102}, {"name", "b"}, {"talk", true}}})}};
    session->on_net_event(net::welcome_event(w.dump()));
  }
  // Sound from `peer` for `frames` x 20 ms, the mixer ticking and the device taking
  // 4 ms at a time; the loudest sample the device played.
  float play(uint32_t peer, int frames, musicsend::SoundOutput& out) {
    float peak = 0;
    std::vector<float> device(2 * 192);
    for (int i = 0; i < frames; ++i) {
      session->on_media(sound_message(peer, seq++, 1 << 21));
      for (int k = 0; k < 5; ++k) {
        mixer->tick_at(1024, media_ms);
        std::fill(device.begin(), device.end(), 0.0f);
        out.render_add(device, 2);
        for (float x : device) peak = std::max(peak, std::fabs(x));
        media_ms += 4;
        clock.advance_us(4000);
      }
    }
    return peak;
  }

  qv_base::FakeClock clock;
  double media_ms = 0;
  uint32_t seq = 0;
  net::Sender sender{clock};
  fakes::Fakes fakes;
  fakes::Published published;
  std::shared_ptr<musicsend::SoundMixer> mixer =
      std::make_shared<musicsend::SoundMixer>(clock, [this] { return media_ms; });
  std::shared_ptr<Session> session;
};

TEST_F(SoundOut, ReceivedSoundOfAnAnnouncedMemberIsPlayed) {
  make(true);
  auto out = session->music_output(48000);
  ASSERT_TRUE(out);
  EXPECT_EQ(play(2, 40, *out), 0.0f);  // not announced: dropped
  ASSERT_TRUE(mixer->announce(2, true, "b", "Deck"));
  EXPECT_NEAR(play(2, 60, *out), 0.25f, 0.02f);  // a quarter of full scale
  EXPECT_FALSE(session->music_output(0));
}

TEST_F(SoundOut, NoMixerNoPlaybackAndShorterDelayReachesThePages) {
  make(false);
  session->on_media(sound_message(2, 0, 1 << 21));  // nowhere to go: dropped
  EXPECT_FALSE(session->music_output(48000));
  EXPECT_FALSE(session->state().low_delay);
  session->set_low_delay(true);
  EXPECT_TRUE(session->state().low_delay);
  EXPECT_TRUE(published.copies.back().low_delay);
  session->set_low_delay(false);
  EXPECT_FALSE(session->state().low_delay);
}

// The voice step feeds the program mix: the voices as heard, and the cleaned microphone
// only while the member transmits (silence while muted).
TEST_F(SoundOut, TheVoiceStepFeedsTheProgramMix) {
  Neighbours n = fakes.neighbours();
  session = Session::assemble({}, n, published.notifier(), sender, clock);
  json w = {{"t", "welcome"},
            {"peer", 1},
            {"host", 1},
            {"talk", true},
            {"peers", json::array({{{"peer", 1}, {"uid", 101}, {"name", "a"}, {"talk", true}}})}};
  session->on_net_event(net::welcome_event(w.dump()));
  voice::Block mic;
  Session::AudioOut out;
  mic.fill(0.5f);
  session->audio_tick_dub(mic, nullptr, out);  // joined muted
  session->set_muted(false);
  mic.fill(0.5f);
  session->audio_tick_dub(mic, nullptr, out);
  std::lock_guard lock(fakes.program->voice_mutex);
  ASSERT_EQ(fakes.program->voice_steps.size(), 2u);
  EXPECT_EQ(fakes.program->voice_steps[0], std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(fakes.program->voice_steps[1], std::make_pair(0.0f, 0.5f));  // no voice processing here
}

// The cue switch reaches the gains; the session's end stops the own shared sound.
TEST_F(SoundOut, CueReachesTheGainsAndTheEndStopsTheOwnSound) {
  make(true);
  session->set_b2b_cue(true);
  session->set_b2b_cue(false);
  EXPECT_EQ(fakes.gains->cues, (std::vector<bool>{true, false}));

  struct Sound final : SoundSend {
    int stops = 0;
    void stop() override { ++stops; }
    void announce() override { ++announced; }
    int announced = 0;
    qv_engine::session::SenderView view() override { return {}; }
    std::optional<SoundTempo> tempo() override { return std::nullopt; }
  };
  auto sound = std::make_shared<Sound>();
  ASSERT_TRUE(
      session->start_sound([sound]() -> std::expected<std::shared_ptr<SoundSend>, std::string> { return sound; }));
  // Every roster the relay sends has the sound announced again.
  session->on_control(json{{"t", "peers"},
                           {"peers", json::array({{{"peer", 1}, {"uid", 101}, {"name", "a"}},
                                                  {{"peer", 3}, {"uid", 103}, {"name", "c"}}})}});
  EXPECT_EQ(sound->announced, 1);
  session->on_closed("The session has ended");
  EXPECT_EQ(sound->stops, 1);
  EXPECT_EQ(session->my_sound(), nullptr);
}

}  // namespace
}  // namespace qv_engine::session
