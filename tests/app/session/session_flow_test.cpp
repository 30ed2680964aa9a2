// A user's way through the application, as a page takes it through the test kit's browser
// shell: sign in by pairing, list sessions, create one, join it on the relay, share the
// screen of a virtual X server, stop sharing, leave. The real dispatcher, commands, service
// client and session, against the local service and relay; only the page is stood in for,
// by a WebSocket client speaking the shell's page protocol.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/applog.hpp"
#include "app/desktop/async_commands.hpp"
#include "app/core/config.hpp"
#include "app/core/keychain.hpp"
#include "app/session/lifecycle.hpp"
#include "base/seams.hpp"
#include "app/home.hpp"
#include "app/service_app.hpp"
#include "app/page_socket.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/session/session.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"
#include "testkit/webshell/webshell.hpp"
#include "app/xvfb_display.hpp"

namespace qv_app {
namespace {

using Json = nlohmann::json;

using Page = qv_test::PageSocket;

// The shell's handle as the application sees it, over the browser shell.
class WebHandle final : public core::ShellHandle {
 public:
  explicit WebHandle(testkit::WebShell& web) : web_(web) {}
  bool emit(std::string_view event, std::string_view json) override {
    web_.emit(event, json);
    return true;
  }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}

 private:
  testkit::WebShell& web_;
};

class SessionFlow : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    ASSERT_TRUE(qv_test::open_display()) << "Xvfb did not start";
    core::applog::init(core::kVersion);
    service_.route_here();
    relay_.route_here();
    // The room names its first member host: only the host may share the screen.
    testkit::RelayPlan plan;
    plan.host = 1;
    relay_.set_default_plan(plan);
    app_ = qv_test::service_app(core::keychain::file_keychain(root() + "/keychain.json"));

    auto made = testkit::WebShell::start(
        {.assets = &config_->assets,
         .policy = config_->policy,
         .grants = &config_->grants,
         .handler = [this](shell::CommandCall& c) { return dispatcher_->invoke_handler(c); }});
    ASSERT_TRUE(made) << made.error();
    web_ = std::move(*made);
    dispatcher_ = std::make_unique<core::dispatch::Dispatcher>(*pool_, web_.get());
    app_->set_handle(std::make_shared<WebHandle>(*web_));
    ctx_ = desktop::program_context(app_, share_platform_.get(), &share_runner_, sound_platform_.get());
    app_->services.add(desktop::context_services(ctx_));
    ctx_->open_url = [this](const std::string& url) { opened_.push_back(url); };
    desktop::add_async_commands(*dispatcher_, ctx_);
  }
  void TearDown() override {
    session::leave_session(*app_);
    web_.reset();
    dispatcher_.reset();
    pool_.reset();
    app_->runtime->stop();
    qv_base::seams::reset();
    core::applog::shutdown();
    PrivateHome::TearDown();
  }

  std::expected<core::config::AppContext, std::string> config_ = core::config::app_context();
  testkit::Service service_;
  testkit::Relay relay_;
  std::shared_ptr<core::App> app_;
  std::unique_ptr<core::dispatch::TaskRunner> pool_ = core::dispatch::make_pool_runner(4);
  std::unique_ptr<core::dispatch::Dispatcher> dispatcher_;
  std::unique_ptr<testkit::WebShell> web_;
  std::unique_ptr<session::SharePlatform> share_platform_ = session::make_x11_share_platform({});
  session::ThreadShareRunner share_runner_;
  std::unique_ptr<voice::SoundPlatform> sound_platform_ = voice::make_linux_sound_platform();
  std::shared_ptr<session::CommandContext> ctx_;
  std::vector<std::string> opened_;
};

TEST_F(SessionFlow, SignInCreateJoinShareLeave) {
  Page page(web_->port(), "main");

  // Sign in: the page shows the code, the service approves, the next poll signs in.
  auto [started, code] = page.call("signin_start");
  ASSERT_TRUE(started) << code;
  EXPECT_FALSE(code["user_code"].get<std::string>().empty());
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_EQ(page.call("signin_poll").second, Json({{"status", "pending"}}));
  service_.add_token("flow-token");
  service_.approve_pairing({.device_token = "flow-token", .name = "Ada Test", .handle = "ada"});
  EXPECT_EQ(page.call("signin_poll").second["status"], "approved");

  // The lobby: the list, a new session, the list again.
  auto [listed, list] = page.call("list_sessions");
  ASSERT_TRUE(listed) << list;
  const size_t before = list["sessions"].size();
  auto [created, session] = page.call("session_create", {{"title", "Friday jam"}});
  ASSERT_TRUE(created) << session;
  const std::string sid = session["sid"];
  EXPECT_EQ(session["title"], "Friday jam");
  list = page.call("list_sessions").second;
  ASSERT_EQ(list["sessions"].size(), before + 1);

  // Join: the session goes live on the relay.
  EXPECT_EQ(page.call("join", {{"sid", sid}, {"title", "Friday jam"}}), std::make_pair(true, Json(nullptr)));
  page.wait_state([](const Json& s) { return s["status"] == "live"; });
  // Two connections: the session's own link and its receive-only DAW link.
  EXPECT_TRUE(testkit::Relay::wait_until([&] { return relay_.live() == 2; }));
  {
    const auto slot = app_->live_slot();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->joined.id, sid);
  }

  // Share the virtual display: the capture runs and its picture reaches the preview.
  auto [listed_screens, screens] = page.call("list_monitors");
  ASSERT_TRUE(listed_screens) << screens;
  ASSERT_FALSE(screens.empty());
  EXPECT_FALSE(screens[0]["window"].get<bool>());
  EXPECT_EQ(page.call("start_share", {{"monitor", ""}}), std::make_pair(true, Json(nullptr)));
  EXPECT_TRUE(testkit::Relay::wait_until([&] { return !page.call("share_preview").second.is_null(); }));
  EXPECT_EQ(page.call("stop_share"), std::make_pair(true, Json(nullptr)));
  {
    std::lock_guard lock(ctx_->share->capture_mutex);
    EXPECT_FALSE(ctx_->share->capture);
  }

  // Two joins at once, of the same session: one after the other, and each leaves the one
  // before it, so one session's two relay connections stay.
  const uint64_t a = page.send("join", {{"sid", sid}});
  const uint64_t b = page.send("join", {{"sid", sid}});
  EXPECT_EQ(page.wait_reply(a), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(page.wait_reply(b), std::make_pair(true, Json(nullptr)));
  EXPECT_TRUE(testkit::Relay::wait_until([&] { return relay_.live() == 2; }));
  // The connections counted may still be the first join's on their way out: the relay
  // ends the session once the current one is in the room.
  ASSERT_TRUE(testkit::Relay::wait_until([&] {
    auto current = app_->current_session();
    return current && (*current)->state().status == "live";
  }));

  // The relay ends the session: from then on it is not reported as joined, before and
  // after the page leaves it.
  EXPECT_EQ(page.call("auth_status").second["joined"], Json(sid));
  relay_.close_all(4011);
  EXPECT_TRUE(testkit::Relay::wait_until([&] { return (*app_->current_session())->state().status == "stopped"; }));
  EXPECT_EQ(page.call("auth_status").second["joined"], Json(nullptr));

  // Leave: the relay connection ends, the application holds no session.
  EXPECT_EQ(page.call("leave"), std::make_pair(true, Json(nullptr)));
  EXPECT_TRUE(testkit::Relay::wait_until([&] { return relay_.live() == 0; }));
  EXPECT_EQ(app_->current_session().error(), core::CommandError::not_in_session());
  EXPECT_EQ(page.call("stop_share"), std::make_pair(false, Json("not in a session")));
}

}  // namespace
}  // namespace qv_app
