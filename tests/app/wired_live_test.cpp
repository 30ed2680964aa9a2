// Hosting, sharing and the screen's quality as the running program carries them: two
// application cores, each with the page commands the program installs, join one room on
// the local service and relay. Ann shares the screen of a virtual X server. The checks are
// what the relay (and so the other member) receives and what the pages are told.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/async_commands.hpp"
#include "app/commands/control.hpp"
#include "app/commands/joining.hpp"
#include "app/commands/session_commands.hpp"
#include "app/core/applog.hpp"
#include "app/core/dispatch.hpp"
#include "app/live/share.hpp"
#include "base/seams.hpp"
#include "call_capture.hpp"
#include "home.hpp"
#include "quiet_handle.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"
#include "xvfb_display.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredHostingSession001";  // 22 characters

struct Member {
  std::shared_ptr<App> app;
  std::shared_ptr<commands::CommandContext> ctx;
  std::unique_ptr<dispatch::TaskRunner> pool;
  std::unique_ptr<dispatch::Dispatcher> dispatcher;

  // A page command, answered.
  qv_test::DispatchCaller page() const { return {dispatcher.get()}; }
  std::shared_ptr<qv_engine::session::Session> session() const { return app->current_session().value(); }
  qv_engine::session::UiState state() const {
    auto s = app->current_session();
    return s ? (*s)->state() : qv_engine::session::UiState{};
  }
};

class WiredLive : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    ASSERT_TRUE(qv_test::open_display()) << "Xvfb did not start";
    applog::init(kVersion);
    service_.route_here();
    relay_.route_here();
    relay_.stamp_text_sender(true);
    plan(1, "musician");  // the first member to join hosts
    service_.add_session(Json{{"sid", kSid}, {"title", "Wired hosting"}}.dump());
    make(ann_, "tok-ann", "Ann");
    make(bea_, "tok-bea", "Bea");
  }
  void TearDown() override {
    for (Member* m : {&ann_, &bea_}) {
      m->dispatcher.reset();
      m->pool.reset();
      commands::leave_current(*m->ctx);
      m->app->runtime->stop();
    }
    qv_base::seams::reset();
    applog::shutdown();
    PrivateHome::TearDown();
  }

  // The relay's answer to the next connections: who hosts and the newcomer's role.
  void plan(uint32_t host, const std::string& role) {
    testkit::RelayPlan p;
    p.host = host;
    p.role = role;
    relay_.set_default_plan(p);
  }

  // A core with the page commands the program installs for the session and its sharing.
  void make(Member& m, const std::string& token, const std::string& name) {
    service_.add_token(token);
    m.app = std::make_shared<App>();
    m.app->runtime = std::make_shared<qv_engine::runtime::Runtime>("qv-rt", 2);
    m.app->api = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value();
    m.app->token = DeviceToken{token, name, name};
    m.app->set_handle(std::make_shared<testing::QuietHandle>());
    m.ctx = commands::program_context(m.app, share_platform_.get(), &share_runner_, nullptr);
    m.ctx->start_voice = nullptr;  // no sound devices here
    m.pool = dispatch::make_pool_runner(2);
    m.dispatcher = std::make_unique<dispatch::Dispatcher>(*m.pool, nullptr);
    commands::add_async_commands(*m.dispatcher, m.ctx);
    commands::add_session_commands(*m.dispatcher, commands::app_session_source(m.app));
    commands::add_control_commands(*m.dispatcher, commands::program_control_context(m.app));
  }

  void join(Member& m) {
    EXPECT_TRUE(m.page().ok("join", {{"sid", kSid}, {"title", "Wired hosting"}}).is_null());
    ASSERT_TRUE(Relay::wait_until([&] { return m.state().status == "live"; }));
  }

  // The JSON objects of one type that reached the relay, in order.
  std::vector<Json> relay_got(std::string_view type) const {
    std::vector<Json> out;
    for (const std::string& text : relay_.texts()) {
      const Json j = Json::parse(text, nullptr, false);
      if (j.is_object() && j.value("t", "") == type) out.push_back(j);
    }
    return out;
  }
  bool capturing(const Member& m) const {
    std::lock_guard lock(m.ctx->share->capture_mutex);
    return m.ctx->share->capture != nullptr;
  }

  testkit::Service service_;
  Relay relay_;
  std::unique_ptr<SharePlatform> share_platform_ = make_x11_share_platform({});
  Member ann_, bea_;
  // Made after the members and gone before them: its share threads, which may hold a
  // member's session, are joined while the members' runtimes still exist.
  ThreadShareRunner share_runner_;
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
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().me == first_me + 1 && ann_.state().status == "live"; }, 30s));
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
// empty): her page still names the screen she shares, and the share goes on announced.
TEST_F(WiredLive, AReconnectKeepsTheHostsOwnScreenLabel) {
  join(ann_);
  const uint32_t first_me = ann_.state().me;
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("screen").empty(); }));
  const std::string label = relay_got("screen")[0].value("label", "");
  ASSERT_FALSE(label.empty());
  ASSERT_EQ(ann_.state().screen_label, label);

  plan(first_me + 1, "musician");
  relay_.drop_all();
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().me == first_me + 1 && ann_.state().status == "live"; }, 30s));
  ann_.session()->raise_hand(true);
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("hand").empty(); }));
  const auto s = ann_.state();
  EXPECT_TRUE(s.sharing);
  EXPECT_EQ(s.screen_label, label);
  const std::vector<Json> screens = relay_got("screen");
  ASSERT_GE(screens.size(), 2u);
  EXPECT_EQ(screens.back().value("label", ""), label);
}

TEST_F(WiredLive, TheScreenQualityChosenBeforeJoiningHolds) {
  ann_.app->settings.quality = qv_engine::video::Quality::kSharp;
  join(ann_);
  // The footer names the preference with the first full tick.
  ASSERT_TRUE(Relay::wait_until([&] { return !ann_.state().quality.mode.empty(); }));
  EXPECT_EQ(ann_.state().quality.mode, "sharp");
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

}  // namespace
}  // namespace qv_app
