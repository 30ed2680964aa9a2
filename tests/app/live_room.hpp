#pragma once
// The room of the live tests: application cores joining one session on the local service
// and relay, each wired as the program wires it (its command context, and when the test
// asks, the page commands on a dispatcher of its own). A fixture derives from LiveRoom,
// opens the room in its SetUp and makes its members there; TearDown leaves every member
// made, stops their runtimes and puts the process back as it was.
//
// Members live in the deriving fixture, so that the fixture chooses what outlives them
// (a sound card made first and gone last; share threads made after them and gone first).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/async_commands.hpp"
#include "app/session/control.hpp"
#include "app/session/joining.hpp"
#include "app/record/commands.hpp"
#include "app/session/session_commands.hpp"
#include "app/core/applog.hpp"
#include "app/core/dispatch.hpp"
#include "app/session/live/share.hpp"
#include "base/seams.hpp"
#include "call_capture.hpp"
#include "home.hpp"
#include "quiet_handle.hpp"
#include "service_app.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"
#include "xvfb_display.hpp"

namespace qv_app::testing {

// One member: its application core, its command context and, when made with pages, the
// page commands the program installs for the session, its sharing, its control and its
// recording.
struct LiveMember {
  std::shared_ptr<core::App> app;
  std::shared_ptr<session::CommandContext> ctx;
  std::unique_ptr<core::dispatch::TaskRunner> pool;
  std::unique_ptr<core::dispatch::Dispatcher> dispatcher;
  std::shared_ptr<record::RecContext> rec;  // the recording commands' context

  // A page command, answered.
  qv_test::DispatchCaller page() const { return {dispatcher.get()}; }
  std::shared_ptr<qv_engine::session::Session> session() const { return app->current_session().value(); }
  // The session's state; an empty one while no session runs.
  qv_engine::session::UiState state() const {
    auto s = app->current_session();
    return s ? (*s)->state() : qv_engine::session::UiState{};
  }
};

// How a member is made. Platforms and runners are owned by the fixture and outlive it.
struct MemberSetup {
  std::string token;
  std::string name;
  std::string mic;  // the chosen sound devices; empty: the settings' own
  std::string output;
  session::SharePlatform* share = nullptr;
  session::ShareRunner* runner = nullptr;
  voice::SoundPlatform* sound = nullptr;
  std::shared_ptr<core::ShellHandle> handle;  // the pages' end of the core's events; empty: a quiet one
  bool voice = true;                          // false: no voice audio is started (no sound devices here)
  bool pages = false;                         // with the page commands on a dispatcher of its own
};

class LiveRoom : public PrivateHome {
 protected:
  // The local service and relay routed here, forwarded texts stamped with their sender,
  // the first member to join hosting, and the session listed on the service.
  void open_room(std::string_view sid, std::string_view title, bool display = false) {
    sid_ = sid;
    title_ = title;
    PrivateHome::SetUp();
    if (display) {
      ASSERT_TRUE(qv_test::open_display()) << "Xvfb did not start";
    }
    core::applog::init(core::kVersion);
    service_.route_here();
    relay_.route_here();
    relay_.stamp_text_sender(true);
    plan(1, "musician");
    service_.add_session(nlohmann::json{{"sid", sid}, {"title", title}}.dump());
  }

  void TearDown() override {
    for (LiveMember* m : members_) {
      m->dispatcher.reset();
      m->pool.reset();
      if (!m->ctx) continue;
      // A camera left running goes before the session it sends into.
      if (m->ctx->camera) m->ctx->camera->sender.reset();
      session::leave_current(*m->ctx);
      m->app->runtime->stop();
    }
    qv_base::seams::reset();
    core::applog::shutdown();
    PrivateHome::TearDown();
  }

  // The relay's answer to the next connections: who hosts and the newcomer's role.
  void plan(uint32_t host, const std::string& role) {
    testkit::RelayPlan p;
    p.host = host;
    p.role = role;
    relay_.set_default_plan(p);
  }

  void make(LiveMember& m, const MemberSetup& how) {
    members_.push_back(&m);
    service_.add_token(how.token);
    m.app = qv_test::service_app();
    m.app->token = core::DeviceToken{how.token, how.name, how.name};
    if (!how.mic.empty()) m.app->settings.mic = how.mic;
    if (!how.output.empty()) m.app->settings.output = how.output;
    m.app->set_handle(how.handle ? how.handle : std::make_shared<QuietHandle>());
    m.ctx = desktop::program_context(m.app, how.share, how.runner, how.sound);
    m.app->services.add(desktop::context_services(m.ctx));
    if (!how.voice) m.ctx->start_voice = nullptr;
    // A dropped link comes back after a tenth of the program's back-off.
    for (auto& wait : m.ctx->session_limits.link.reconnect_waits) wait /= 10;
    if (!how.pages) return;
    m.pool = core::dispatch::make_pool_runner(2);
    m.dispatcher = std::make_unique<core::dispatch::Dispatcher>(*m.pool, nullptr);
    desktop::add_async_commands(*m.dispatcher, m.ctx);
    session::add_session_commands(*m.dispatcher, session::app_session_source(m.app));
    session::add_control_commands(*m.dispatcher, session::program_control_context(m.app));
    m.rec = record::program_rec_context(m.app, voice::audio::current_output_rate);
    // The local relay confirms at once; a loaded machine may still take long to pass it on.
    m.rec->confirm_wait_us = 60'000'000;
    record::add_recording_commands(*m.dispatcher, m.rec);
  }

  // A member with the page commands the program installs for the session and its sharing
  // (through `share` and `runner`), and no sound devices.
  static MemberSetup page_sharer(const std::string& token, const std::string& name, session::SharePlatform* share,
                                 session::ShareRunner* runner) {
    return {.token = token, .name = name, .share = share, .runner = runner, .voice = false, .pages = true};
  }

  // Joins the room through the member's page and waits until the session is live.
  void join(LiveMember& m) {
    EXPECT_TRUE(m.page().ok("join", {{"sid", sid_}, {"title", title_}}).is_null());
    ASSERT_TRUE(testkit::Relay::wait_until([&] { return m.state().status == "live"; }));
  }

  // The JSON objects of one type that reached the relay, in order.
  std::vector<nlohmann::json> relay_got(std::string_view type) const {
    std::vector<nlohmann::json> out;
    for (const std::string& text : relay_.texts()) {
      const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_object() && j.value("t", "") == type) out.push_back(j);
    }
    return out;
  }
  // Waits until a message of that type reached the relay.
  bool relay_heard(std::string_view type) const {
    return testkit::Relay::wait_until([&] { return !relay_got(type).empty(); });
  }

  testkit::Service service_;
  testkit::Relay relay_;

 private:
  std::vector<LiveMember*> members_;
  std::string sid_, title_;
};

}  // namespace qv_app::testing
