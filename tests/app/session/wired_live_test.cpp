// Hosting, sharing and the screen's quality as the running program carries them: two
// application cores, each with the page commands the program installs, join one room on
// the local service and relay. Ann shares the screen of a virtual X server. The checks are
// what the relay (and so the other member) receives and what the pages are told.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/async_commands.hpp"
#include "app/session/live/picture.hpp"
#include "app/session/live/share.hpp"
#include "app/voice/audio.hpp"
#include "app/call_capture.hpp"
#include "app/counting_page.hpp"
#include "app/held_limits.hpp"
#include "app/live_room.hpp"
#include "app/watched_share_platform.hpp"
#include "base/clock.hpp"
#include "qv_engine/session/session.hpp"
#include "testkit/relay.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredHostingSession001";  // 22 characters

using Member = testing::LiveMember;

using testing::CountingPage;

// The machine's screen capture; a hook runs inside the next start, once its capture runs.
class HookedSharePlatform final : public testing::WatchedSharePlatform {
 public:
  std::function<void()> on_start;  // the next start's, once

 private:
  std::unique_ptr<qv_platform::Capture> started(std::unique_ptr<qv_platform::Capture> c) override {
    if (auto hook = std::exchange(on_start, nullptr)) hook();
    return c;
  }
};

// The process's clock, moved on by the test: a minute passes at once.
class SkippingClock final : public qv_base::Clock {
 public:
  int64_t now_us() const override { return qv_base::SystemClock::instance().now_us() + skipped_us_.load(); }
  int64_t wall_ms() const override {
    return qv_base::SystemClock::instance().wall_ms() + skipped_us_.load() / 1000;
  }
  void skip_ms(int64_t ms) { skipped_us_ += ms * 1000; }

 private:
  std::atomic<int64_t> skipped_us_{0};
};

class WiredLive : public testing::LiveRoom {
 protected:
  void SetUp() override {
    open_room(kSid, "Wired hosting", true);
    make(ann_, setup("tok-ann", "Ann"));
    make(bea_, setup("tok-bea", "Bea"));
  }

  // A member with the page commands the program installs for the session and its
  // sharing, and no sound devices.
  testing::MemberSetup setup(const std::string& token, const std::string& name) {
    return page_sharer(token, name, share_platform_.get(), &share_runner_);
  }

  bool capturing(const Member& m) const {
    std::lock_guard lock(m.ctx->share->capture_mutex);
    return m.ctx->share->capture != nullptr;
  }

  std::unique_ptr<HookedSharePlatform> share_platform_ = std::make_unique<HookedSharePlatform>();
  SkippingClock clock_;  // the sessions that read it are left in TearDown, before it goes
  Member ann_, bea_;
  // Made after the members and gone before them: its share threads, which may hold a
  // member's session, are joined while the members' runtimes still exist.
  session::ThreadShareRunner share_runner_;
};

TEST_F(WiredLive, StoppingHostingEndsTheShareBeforeTheRoleGoes) {
  join(ann_);
  ASSERT_TRUE(ann_.state().i_am_host);
  join(bea_);
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.state().screen_on; }));

  EXPECT_TRUE(ann_.page().ok("host_release").is_null());
  // Ann's page shows the share ended at once, not when the relay names someone else.
  ASSERT_TRUE(Relay::wait_until([&] { return !ann_.state().sharing; }));
  EXPECT_FALSE(capturing(ann_));
  // The viewers hear of the end, and only then the relay of the release.
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("host_release").empty(); }));
  std::vector<std::string> order;
  for (const std::string& text : relay_.texts()) {
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_object() && (j.value("t", "") == "host_release" || j == Json{{"t", "screen"}, {"on", false}})) {
      order.push_back(j.value("t", ""));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"screen", "host_release"}));
  EXPECT_TRUE(Relay::wait_until([&] { return !bea_.state().screen_on; }));
}

TEST_F(WiredLive, AReconnectAnnouncesTheShareAsItWas) {
  join(ann_);
  const uint32_t first_me = ann_.state().me;
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("screen").empty(); }));
  Json first = relay_got("screen")[0];
  ASSERT_TRUE(first.value("on", false));
  ASSERT_GT(first.value("w", 0), 0);
  ASSERT_FALSE(first.value("label", "").empty());

  // The connection drops; the relay welcomes Ann back (a new peer id) as its host.
  plan(first_me + 1, "musician");
  relay_.drop_all();
  ASSERT_TRUE(
      Relay::wait_until([&] { return ann_.state().me == first_me + 1 && ann_.state().status == "live"; }, 30s));
  // A message queued after the welcome marks the point by which the relay has heard
  // everything the welcome sent.
  ann_.session()->raise_hand(true);
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("hand").empty(); }));
  const std::vector<Json> screens = relay_got("screen");
  ASSERT_GE(screens.size(), 2u);
  // Every announcement is the share as it was started (a dark screen may add its pause).
  for (Json j : screens) {
    j.erase("paused");
    EXPECT_EQ(j, first);
  }
  EXPECT_TRUE(ann_.state().sharing);
}

// The relay's welcome after a reconnect knows nothing of Ann's share (its screen record is
// empty): her page still names the screen she shares and its size, and the share goes on
// announced.
TEST_F(WiredLive, AReconnectKeepsTheHostsOwnScreenLabel) {
  join(ann_);
  const uint32_t first_me = ann_.state().me;
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("screen").empty(); }));
  const Json first = relay_got("screen")[0];
  const std::string label = first.value("label", "");
  const uint32_t w = first.value("w", 0u);
  const uint32_t h = first.value("h", 0u);
  ASSERT_FALSE(label.empty());
  ASSERT_GT(w, 0u);
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().screen_label == label; }));
  EXPECT_EQ(ann_.state().screen_w, w);
  EXPECT_EQ(ann_.state().screen_h, h);

  plan(first_me + 1, "musician");
  relay_.drop_all();
  ASSERT_TRUE(
      Relay::wait_until([&] { return ann_.state().me == first_me + 1 && ann_.state().status == "live"; }, 30s));
  ann_.session()->raise_hand(true);
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("hand").empty(); }));
  const auto s = ann_.state();
  EXPECT_TRUE(s.sharing);
  EXPECT_TRUE(s.screen_on);
  EXPECT_EQ(s.screen_label, label);
  EXPECT_EQ(s.screen_w, w);
  EXPECT_EQ(s.screen_h, h);
  const std::vector<Json> screens = relay_got("screen");
  ASSERT_GE(screens.size(), 2u);
  EXPECT_EQ(screens.back().value("label", ""), label);
}

// A still shared screen is sharpened for the viewer: her session tells the sharer that it
// draws refinement tiles, the sharer's encoder sends them once the picture stops changing,
// and they reach the viewer's page behind the pictures.
TEST_F(WiredLive, AStillScreenReachesTheViewersPageSharpened) {
  auto page = std::make_shared<CountingPage>();
  session::video_channel(*bea_.ctx->pictures, page, false);
  join(ann_);
  join(bea_);
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return page->of_kind(1) >= 1; }, 30s)) << "no picture reached the page";
  EXPECT_TRUE(Relay::wait_until([&] { return page->biggest_refine() > 64; }, 30s))
      << page->of_kind(4) << " refinement messages, the biggest " << page->biggest_refine() << " bytes";
  EXPECT_EQ(page->of_kind(3), 0u) << "no camera is on";
}

TEST_F(WiredLive, TheScreenQualityChosenBeforeJoiningHolds) {
  ann_.app->settings.quality = qv_engine::video::Quality::kSharp;
  join(ann_);
  // The footer names the preference with the first full tick.
  ASSERT_TRUE(Relay::wait_until([&] { return !ann_.state().quality.mode.empty(); }));
  EXPECT_EQ(ann_.state().quality.mode, "sharp");
}

// The program mix looks for the local DAW application also when the voice devices take
// long to open: the loop that captures it runs once the joined session is in place, not
// before. Here the room names Ann its DAW host and a viewer watches, so the mix wants the
// DAW; this machine lists no DAW application, which the mix shows as unavailable.
TEST_F(WiredLive, TheDawCaptureLooksForTheDawWhenTheVoiceDevicesOpenSlowly) {
  relay_.set_roster(R"([{"peer":1,"uid":101,"host":true,"name":"Ann"}])");
  ann_.ctx->start_voice =
      [](const std::shared_ptr<qv_engine::session::Session>&, const std::string&,
         const std::string&) -> std::expected<std::unique_ptr<voice::audio::VoiceAudio>, std::string> {
    std::this_thread::sleep_for(1500ms);  // a device that takes its time, then fails
    return std::unexpected(std::string("no sound device"));
  };
  join(ann_);
  relay_.send_text_all(Json{{"t", "watchers"}, {"n", 1}}.dump());
  const auto local = [&] {
    const auto p = ann_.state().program;
    return p ? p->daw_local : qv_engine::session::CaptureState::kIdle;
  };
  EXPECT_TRUE(Relay::wait_until([&] {
    ann_.session()->notify_ui();
    return local() == qv_engine::session::CaptureState::kUnavailable;
  })) << "daw_local "
      << qv_engine::session::text_of(local());
}

TEST_F(WiredLive, AHostAskLeavesWithTheMemberWhoAsked) {
  plan(1, "owner");
  join(ann_);
  plan(1, "musician");
  join(bea_);
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().peers.size() == 2; }));
  const uint32_t bea = bea_.state().me;

  // Bea asks from her page; the relay passes the ask to the owner, whose page lists it.
  EXPECT_TRUE(bea_.page().ok("host_ask").is_null());
  ASSERT_TRUE(Relay::wait_until([&] {
    const auto asks = ann_.state().host_asks;
    return asks.size() == 1 && asks[0].peer == bea;
  }));

  // Bea leaves: the owner's list forgets her ask with the next tick.
  EXPECT_TRUE(bea_.page().ok("leave").is_null());
  EXPECT_TRUE(Relay::wait_until([&] { return ann_.state().host_asks.empty(); }));
  EXPECT_EQ(ann_.state().peers.size(), 1u);
}

// A share whose capture starts only after the page was told the start is not answering
// shares nothing: the capture is stopped, no share is announced, and the page's state
// shows none. Nothing of it comes later.
TEST_F(WiredLive, AShareStartAnsweredAsNotAnsweringSharesNothing) {
  join(ann_);
  join(bea_);
  testing::HeldLimits limits;
  core::dispatch::Dispatcher late(limits, nullptr);
  desktop::add_async_commands(late, ann_.ctx);
  share_platform_->on_start = [&] { limits.fire_all(); };  // the limit passes meanwhile
  const auto [ok, reply] = qv_test::DispatchCaller{&late}.call("start_share", {{"monitor", ""}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, Json("Starting the screen share is not answering - please try again").dump());
  limits.finish();  // the start's end
  EXPECT_FALSE(capturing(ann_));
  EXPECT_FALSE(ann_.ctx->share->share_target->get());
  // A message sent after the start ended marks what the room has heard by then.
  ann_.session()->raise_hand(true);
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("hand").empty(); }));
  for (const Json& j : relay_got("screen")) EXPECT_FALSE(j.value("on", false)) << j.dump();
  EXPECT_FALSE(ann_.state().sharing);
  EXPECT_FALSE(bea_.state().screen_on);

  // The page can share afresh.
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.state().screen_on; }));
}

// A host ask the owner does not answer ends after a minute on the owner's page, and the
// asker's own "asked" mark ends with it; the members stay in the room.
TEST_F(WiredLive, AHostAskEndsAfterAMinute) {
  // The relay keeps the room as the service's does: it tells the asker whom the ask reached.
  relay_.keep_room([](const std::string&) { return std::optional<testkit::RelayMember>(); });
  SkippingClock& clock = clock_;
  for (Member* m : {&ann_, &bea_}) {
    m->ctx->session_clock = &clock;
    // The links read the same clock: the skipped minute is no silence and no sleep.
    m->ctx->session_limits.link.silence = std::chrono::minutes(10);
    m->ctx->session_limits.link.sleep_jump = std::chrono::minutes(10);
  }
  plan(1, "owner");
  join(ann_);
  plan(1, "musician");
  join(bea_);
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().peers.size() == 2; }));
  const uint32_t ann = ann_.state().me, bea = bea_.state().me;

  EXPECT_TRUE(bea_.page().ok("host_ask").is_null());
  ASSERT_TRUE(Relay::wait_until([&] {
    const auto asks = ann_.state().host_asks;
    return asks.size() == 1 && asks[0].peer == bea;
  }));
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.state().host_asked; }));

  // Half a minute on, the ask still stands.
  clock.skip_ms(30'000);
  ann_.session()->notify_ui();
  EXPECT_EQ(ann_.state().host_asks.size(), 1u);

  clock.skip_ms(31'000);
  EXPECT_TRUE(Relay::wait_until([&] { return ann_.state().host_asks.empty(); }));
  EXPECT_TRUE(Relay::wait_until([&] { return !bea_.state().host_asked; }));
  EXPECT_EQ(ann_.state().me, ann) << "no reconnect on the way";
  EXPECT_EQ(bea_.state().me, bea);
  EXPECT_EQ(ann_.state().peers.size(), 2u);
}

}  // namespace
}  // namespace qv_app
