// Two application cores in one live session, as the program wires them: each joins through
// the real join command against the local service and relay, with its voice audio on sound
// devices and its picture sink feeding a page channel. Ann shares the screen of a virtual X
// server and Bea's page channel receives pictures that decode; Bea is granted control and
// her click reaches Ann's injector (a recorder stands in for the X server's); Ann talks (a
// tone on her microphone) and Bea's speakers play it.
// Ann holding her Escape key takes control back.
//
// There is no sound card here. The devices are ALSA file devices over the null device whose
// files are named pipes: the test is the sound card's clock, feeding each microphone and
// draining each speaker 10 ms at a time, so the voice audio runs at the pace real devices
// would set (the null device alone runs as fast as it is read).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/voice/audio_watch.hpp"
#include "app/session/joining.hpp"
#include "app/live_room.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/video/video.hpp"
#include "app/paced_sound_card.hpp"
#include "temp_dir.hpp"
#include "testkit/relay.hpp"

namespace qv_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using qv_engine::proto::ButtonEvent;
using qv_engine::proto::InputEvent;
using testkit::Relay;

constexpr char kSid[] = "LiveWiringSession00001";  // 22 characters
constexpr uint32_t kRate = 44100;                  // the null device's default rate
constexpr uint32_t kChannels = 2;
constexpr double kToneHz = 440.0;

// The share of the tone in the last `window` samples, and their mean power. The tone's
// energy is measured block by block (Goertzel over 10 ms, a band about 100 Hz wide) so that
// the joins the voice path makes (jitter buffer, concealment, codec) do not count against
// it; white noise would give about 0.01, the bare tone 1.
std::pair<double, double> tone_share(const std::vector<float>& x, size_t window) {
  constexpr size_t kBlock = kRate / 100;
  if (x.size() < window || window < kBlock) return {0, 0};
  const double w = 2 * std::numbers::pi * kToneHz / kRate;
  double tone = 0, e = 0;
  for (size_t at = x.size() - window; at + kBlock <= x.size(); at += kBlock) {
    double s1 = 0, s2 = 0;
    for (size_t i = at; i < at + kBlock; ++i) {
      const double s0 = x[i] + 2 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s0;
      e += double(x[i]) * x[i];
    }
    tone += 2 * (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / double(kBlock);
  }
  if (e <= 0) return {0, 0};
  return {tone / e, e / double(window)};
}

// The injector a member's gate drives, recording what it is asked to perform.
struct InjectLog {
  std::mutex mutex;
  std::vector<InputEvent> events;        // guarded by mutex
  std::atomic<bool> escape_down{false};  // the local user's Escape key
  std::vector<InputEvent> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
};
class RecordingInjector final : public qv_engine::control::Injector {
 public:
  explicit RecordingInjector(std::shared_ptr<InjectLog> log) : log_(std::move(log)) {}
  void inject(const InputEvent& event) override {
    std::lock_guard lock(log_->mutex);
    log_->events.push_back(event);
  }
  bool local_escape_down() override { return log_->escape_down.load(); }

 private:
  std::shared_ptr<InjectLog> log_;
};

// The page's end of the picture channel: decodes every screen unit it is sent, in order.
class DecodingPage final : public session::PictureChannel {
 public:
  bool send(session::Bytes m) override {
    std::lock_guard lock(mutex_);
    if (m.size() < session::kScreenHeaderBytes || m[0] != 1) return true;
    const auto le16 = [&](size_t at) { return uint16_t(m[at] | m[at + 1] << 8); };
    const size_t damage = le16(6);
    if (m.size() < session::kScreenHeaderBytes + damage) return true;
    ++units_;
    const auto got =
        decoder_->decode(session::ByteView(m).subspan(session::kScreenHeaderBytes + damage), &rgba_, nullptr);
    if (!got) {
      ++errors_;
    } else if (*got) {
      ++pictures_;
      if (decoder_->width() == le16(2) && decoder_->height() == le16(4) && decoder_->width() > 0) ++sized_right_;
    }
    return true;
  }
  struct Counts {
    size_t units, pictures, errors, sized_right;
  };
  Counts counts() const {
    std::lock_guard lock(mutex_);
    return {units_, pictures_, errors_, sized_right_};
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<qv_engine::video::Decoder> decoder_ = *qv_engine::video::Decoder::create();
  session::Bytes rgba_;
  size_t units_ = 0, pictures_ = 0, errors_ = 0, sized_right_ = 0;
};

// A member with the injector its gate drives and its page's end of the picture channel.
struct Member : testing::LiveMember {
  std::shared_ptr<InjectLog> injected = std::make_shared<InjectLog>();
  std::shared_ptr<DecodingPage> channel = std::make_shared<DecodingPage>();
};

class LiveSession : public testing::LiveRoom {
 protected:
  void SetUp() override {
    open_room(kSid, "Live wiring", true);
    make_member(ann_, "tok-ann", "Ann", "qvtalk", "qvsink");
    make_member(bea_, "tok-bea", "Bea", "qvquiet", "qvheard");
  }

  void make_member(Member& m, const std::string& token, const std::string& name, const std::string& mic,
                   const std::string& output) {
    make(m, {.token = token,
             .name = name,
             .mic = mic,
             .output = output,
             .share = share_platform_.get(),
             .runner = &share_runner_,
             .sound = sound_platform_.get()});
    m.ctx->make_injector = [log = m.injected](qv_platform::ShareTarget) {
      return std::make_unique<RecordingInjector>(log);
    };
    session::video_channel(*m.ctx->pictures, m.channel, false);
  }

  // The relay's room logic speaks to everyone.
  void announce(const Json& message) { relay_.send_text_all(message.dump()); }

  qv_test::PacedSoundCard card_{
      {"sink", "heard"},
      kToneHz,
      "qv-live-alsa"};  // made before the members, gone after them: the devices keep their pace to the end
  std::unique_ptr<session::SharePlatform> share_platform_ = session::make_x11_share_platform({});
  session::ThreadShareRunner share_runner_;
  std::unique_ptr<voice::SoundPlatform> sound_platform_ = voice::make_linux_sound_platform();
  Member ann_, bea_;
};

TEST_F(LiveSession, ScreenControlAndVoiceCrossBetweenTwoApplications) {
  // Both join through the command; the first to arrive hosts.
  ASSERT_EQ(session::join(*ann_.ctx, kSid, "Live wiring"), core::dispatch::reply_null());
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().status == "live" && ann_.state().i_am_host; }));
  ASSERT_EQ(session::join(*bea_.ctx, kSid, "Live wiring"), core::dispatch::reply_null());
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().peers.size() == 2 && bea_.state().peers.size() == 2; }));
  const uint32_t bea = bea_.state().me;

  // Each join started its voice audio on the chosen devices.
  for (Member* m : {&ann_, &bea_}) {
    const auto voice = voice::audio_watch::voice_of(*m->app);
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->mic_name, m->app->settings.mic);
    EXPECT_EQ(voice->out_name, m->app->settings.output);
    EXPECT_EQ(voice->out_rate, kRate);
    EXPECT_EQ(voice->out_channels, kChannels);
  }

  // Ann shares the virtual display; Bea's page gets pictures that decode.
  ASSERT_EQ(session::start_share(*ann_.ctx, ""), core::dispatch::reply_null());
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.state().screen_on; }));
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.channel->counts().pictures >= 1; }, 30s));
  {
    const auto c = bea_.channel->counts();
    EXPECT_EQ(c.errors, 0u);
    EXPECT_EQ(c.sized_right, c.pictures);
  }
  EXPECT_EQ(ann_.channel->counts().units, 0u);  // the sharer's own page gets no pictures back

  // Bea asks for control, Ann grants it, the relay names Bea holder: her click reaches
  // Ann's injector.
  bea_.session()->request_control();
  ASSERT_TRUE(relay_heard("control_request"));
  announce({{"t", "control_request"}, {"peer", bea}, {"name", "Bea"}});
  ASSERT_TRUE(ann_.session()->allow_control_scoped(bea, false));
  ASSERT_TRUE(relay_heard("control_grant"));
  announce({{"t", "control"}, {"peer", bea}, {"name", "Bea"}});
  ASSERT_TRUE(
      Relay::wait_until([&] { return bea_.state().i_have_control && ann_.state().control_holder == bea; }));
  const std::vector<InputEvent> click = {ButtonEvent{0x4000, 0x2000, 0, true},
                                         ButtonEvent{0x4000, 0x2000, 0, false}};
  bea_.session()->send_input(click);
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.injected->copy().size() >= 2; }));
  EXPECT_EQ(ann_.injected->copy(), click);

  // Ann unmutes: the tone on her microphone plays on Bea's speakers.
  ann_.session()->set_muted(false);
  double share = 0, power = 0;
  const bool heard = Relay::wait_until(
      [&] {
        // One second: two and a half bursts with their pauses.
        std::tie(share, power) = tone_share(card_.heard(1), kRate);
        return share > 0.4 && power > 1e-4;
      },
      30s);
  EXPECT_TRUE(heard) << "tone share " << share << ", power " << power << ", samples " << card_.heard(1).size();

  // Leaving stops the share, the voice audio and the session.
  session::leave_current(*ann_.ctx);
  EXPECT_FALSE(voice::audio_watch::voice_of(*ann_.app));
  EXPECT_FALSE(ann_.ctx->share->share_target->get());
  {
    std::lock_guard lock(ann_.ctx->share->capture_mutex);
    EXPECT_FALSE(ann_.ctx->share->capture);
  }
  EXPECT_EQ(ann_.app->current_session().error(), core::CommandError::not_in_session());
}

// The local user's Escape, held for the hold limit (shortened here), takes remote control
// back through the gate the join command built: the relay hears the revoke and both pages
// show who took control back.
using WiredControl = LiveSession;

TEST_F(WiredControl, TheHostsHeldEscapeTakesControlBack) {
  ann_.ctx->session_limits.escape_hold_us = 100'000;
  ASSERT_EQ(session::join(*ann_.ctx, kSid, "Live wiring"), core::dispatch::reply_null());
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().status == "live" && ann_.state().i_am_host; }));
  ASSERT_EQ(session::join(*bea_.ctx, kSid, "Live wiring"), core::dispatch::reply_null());
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().peers.size() == 2 && bea_.state().peers.size() == 2; }));
  const uint32_t bea = bea_.state().me;
  ASSERT_EQ(session::start_share(*ann_.ctx, ""), core::dispatch::reply_null());
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.state().screen_on; }));

  bea_.session()->request_control();
  ASSERT_TRUE(relay_heard("control_request"));
  announce({{"t", "control_request"}, {"peer", bea}, {"name", "Bea"}});
  ASSERT_TRUE(ann_.session()->allow_control_scoped(bea, false));
  ASSERT_TRUE(relay_heard("control_grant"));
  announce({{"t", "control"}, {"peer", bea}, {"name", "Bea"}});
  ASSERT_TRUE(
      Relay::wait_until([&] { return bea_.state().i_have_control && ann_.state().control_holder == bea; }));
  EXPECT_TRUE(relay_got("control_revoke").empty());

  ann_.injected->escape_down = true;
  ASSERT_TRUE(relay_heard("control_revoke"));
  EXPECT_EQ(relay_got("control_revoke")[0].value("reason", ""), "esc");
  ann_.injected->escape_down = false;

  announce({{"t", "control"}, {"peer", 0}, {"reason", "esc"}});
  ASSERT_TRUE(Relay::wait_until([&] { return !bea_.state().i_have_control && ann_.state().control_holder == 0; }));
  // This relay never named the host to Bea, so her note names the host as she knows it.
  EXPECT_TRUE(bea_.state().control_note.ends_with(" took control back")) << bea_.state().control_note;
  EXPECT_EQ(ann_.state().control_note, "You took control back from Bea");
}

}  // namespace
}  // namespace qv_app
