// The audio-device watcher, the device restart and the push-to-talk poller, on a fake
// clock with stand-ins for the voice audio's start.

#include "app/voice/audio_watch.hpp"

#include <gtest/gtest.h>

#include "qv_engine/net/net.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"

namespace qv_app::voice::audio_watch {
namespace {

namespace fakes = qv_engine::session::fakes;
using qv_engine::session::Session;

// A voice audio without a thread, with a given liveness.
std::unique_ptr<audio::VoiceAudio> fake_voice(uint64_t out_ms,
                                              std::shared_ptr<std::atomic<bool>>* stop_out = nullptr) {
  auto va = std::make_unique<audio::VoiceAudio>();
  va->stop = std::make_shared<std::atomic<bool>>(false);
  va->liveness = std::make_shared<audio::Liveness>();
  va->liveness->out_ms = out_ms;
  va->out_name = "Speakers";
  va->mic_name = "Mic";
  if (stop_out) *stop_out = va->stop;
  return va;
}

class Watch : public ::testing::Test {
 protected:
  std::shared_ptr<Session> new_session() {
    return Session::assemble({}, fakes_.neighbours(), {}, qv_engine::net::Sender(clock_), clock_);
  }
  // As a leave and a join do: the old slot is closed, a new one holds `s`.
  void set_current(std::shared_ptr<Session> s) {
    if (auto old = app.take_live_slot()) old->left = true;
    if (!s) return;
    auto slot = std::make_shared<core::LiveSlot>();
    slot->session = std::move(s);
    app.set_live_slot(slot);
  }
  void set_voice(std::unique_ptr<audio::VoiceAudio> va) { app.live_slot()->voice = std::move(va); }
  Deps deps() {
    Deps d;
    d.device_present = [](bool, std::string_view) { return false; };
    d.default_name = [](bool) { return std::nullopt; };
    d.stopped = [](const Session&) { return false; };
    d.diag_event = [this](Session&, std::string_view kind, std::string_view detail) {
      events.push_back(std::string(kind) + " " + std::string(detail));
    };
    d.clock = &loop_clock;
    return d;
  }

  // The watcher's clock starts a second after the stamps' base, as in a running process.
  Watch() { loop_clock.advance_us(audio::clock_base_us() + 1'000'000 - loop_clock.now_us()); }

  core::App app;
  qv_base::FakeClock loop_clock;
  std::vector<std::string> events;

 private:
  qv_base::FakeClock clock_;
  fakes::Fakes fakes_;
};

TEST(ReopenPacer, BacksOffWhileTheFaultLastsAndStartsOver) {
  ReopenPacer p;
  std::vector<int> reopened_s;
  for (int t = 0; t <= 130; t += 2)
    if (p.on_reason(int64_t(t) * 1'000'000)) reopened_s.push_back(t);
  EXPECT_EQ(reopened_s, (std::vector<int>{0, 2, 6, 14, 30, 62, 122, 124, 128}));
  // 60 quiet seconds after the last reopen: the next fault is retried after 2 s again.
  ReopenPacer q;
  for (int t : {0, 2, 6}) ASSERT_TRUE(q.on_reason(int64_t(t) * 1'000'000));
  q.on_quiet(66'000'000);
  EXPECT_TRUE(q.on_reason(67'000'000));
  EXPECT_TRUE(q.on_reason(69'000'000));
}

TEST_F(Watch, StalledSpeakersReopenAtOnceThenAfter2And4s) {
  auto session = new_session();
  set_current(session);
  set_voice(fake_voice(1));
  std::stop_source stop;
  std::vector<int64_t> starts_ms;
  Deps d = deps();
  const int64_t t0 = loop_clock.now_us();
  d.start = [&](const std::shared_ptr<Session>& s, const std::string&,
                const std::string&) -> std::expected<std::unique_ptr<audio::VoiceAudio>, std::string> {
    EXPECT_EQ(s, session);
    starts_ms.push_back((loop_clock.now_us() - t0) / 1000);
    if (starts_ms.size() == 3) stop.request_stop();
    return fake_voice(1);  // the new output never calls back either
  };
  audio_watch(app, session, d, stop.get_token());
  EXPECT_EQ(starts_ms, (std::vector<int64_t>{2000, 4000, 8000}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "audio_reopen speakers stopped");
  EXPECT_TRUE(voice_of(app));
}

TEST_F(Watch, EndsWithoutReopenOnceTheSessionIsLeft) {
  auto session = new_session();
  set_current(session);
  set_voice(fake_voice(1));
  set_current(nullptr);
  Deps d = deps();
  bool started = false;
  d.start = [&](auto&&...) -> std::expected<std::unique_ptr<audio::VoiceAudio>, std::string> {
    started = true;
    return fake_voice(0);
  };
  const int64_t t0 = loop_clock.now_us();
  audio_watch(app, session, d);
  EXPECT_FALSE(started);
  EXPECT_EQ(loop_clock.now_us() - t0, 2'000'000);
}

TEST_F(Watch, RestartKeepsTheNewVoiceOnlyForTheCurrentSession) {
  for (const bool left_meanwhile : {false, true}) {
    SCOPED_TRACE(left_meanwhile);
    auto session = new_session();
    set_current(session);
    std::shared_ptr<std::atomic<bool>> old_stop, new_stop;
    set_voice(fake_voice(0, &old_stop));
    Deps d = deps();
    d.start = [&](auto&&...) -> std::expected<std::unique_ptr<audio::VoiceAudio>, std::string> {
      if (left_meanwhile) set_current(new_session());  // the user left and joined another
      return fake_voice(0, &new_stop);
    };
    restart_voice_audio(app, "Mic", "Speakers", d);
    EXPECT_TRUE(old_stop->load());  // the old voice audio was stopped first
    EXPECT_EQ(new_stop->load(), left_meanwhile);
    EXPECT_EQ(voice_of(app) != nullptr, !left_meanwhile);
    app.live_slot()->voice.reset();
  }
}

TEST_F(Watch, PushToTalk) {
  auto session = new_session();
  set_current(session);
  std::vector<bool> told;
  std::string key_read;
  bool down = false;
  PttDeps d{.key_down =
                [&](std::string_view key) {
                  key_read = std::string(key);
                  return down;
                },
            .set_held =
                [&](Session& s, bool held) {
                  EXPECT_EQ(&s, session.get());
                  told.push_back(held);
                }};
  app.settings.ptt = true;
  app.settings.ptt_key = "f14";
  bool held = false;
  held = ptt_pass(app, d, held);
  down = true;
  held = ptt_pass(app, d, held);
  held = ptt_pass(app, d, held);
  down = false;
  held = ptt_pass(app, d, held);
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  EXPECT_EQ(key_read, "f14");
  // Turning push-to-talk off while the key is held tells nothing.
  down = true;
  held = ptt_pass(app, d, held);
  app.settings.ptt = false;
  held = ptt_pass(app, d, held);
  EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(held);
  // An unknown key name watches the right Alt key.
  app.settings.ptt = true;
  app.settings.ptt_key = "caps";
  ptt_pass(app, d, held);
  EXPECT_EQ(key_read, "right_alt");
}

}  // namespace
}  // namespace qv_app::voice::audio_watch
