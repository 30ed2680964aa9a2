// Recording as the running program carries it: two application cores with the page
// commands the program installs join one room on the local service and relay. The owner
// records through the page's command; the other member's session shows who records until
// the recording stops, and the files come back in the stop's reply. A member who may not
// record is told so and the room hears nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/async_commands.hpp"
#include "app/commands/joining.hpp"
#include "app/commands/recording.hpp"
#include "app/core/applog.hpp"
#include "app/core/dispatch.hpp"
#include "app/live/recording.hpp"
#include "base/seams.hpp"
#include "call_capture.hpp"
#include "home.hpp"
#include "quiet_handle.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"

namespace qv_app {
namespace {

using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredRecording00000001";  // 22 characters

struct Member {
  std::shared_ptr<App> app;
  std::shared_ptr<commands::CommandContext> ctx;
  std::unique_ptr<dispatch::TaskRunner> pool;
  std::unique_ptr<dispatch::Dispatcher> dispatcher;

  qv_test::DispatchCaller page() const { return {dispatcher.get()}; }
  qv_engine::session::UiState state() const {
    auto s = app->current_session();
    return s ? (*s)->state() : qv_engine::session::UiState{};
  }
  // The peers the session shows as recording.
  std::vector<uint32_t> recording() const {
    std::vector<uint32_t> out;
    for (const auto& m : state().recording) out.push_back(m.peer);
    return out;
  }
};

class WiredRecording : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    applog::init(kVersion);
    service_.route_here();
    relay_.route_here();
    testkit::RelayPlan p;
    p.role = "musician";
    relay_.set_default_plan(p);
    // The relay keeps the room as the service's does and announces who records. The first
    // member to connect (Ann) owns the session, the next is a musician.
    relay_.keep_room([seen = std::make_shared<std::atomic<int>>(0)](const std::string&) {
      const bool first = seen->fetch_add(1) == 0;
      return std::optional<testkit::RelayMember>(testkit::RelayMember{
          .uid = first ? 101 : 102, .name = first ? "Ann" : "Bea", .role = first ? "owner" : "musician"});
    });
    service_.add_session(Json{{"sid", kSid}, {"title", "Wired recording"}}.dump());
    make(ann_, "tok-ann", "Ann");
    make(bea_, "tok-bea", "Bea");
  }
  void TearDown() override {
    for (Member* m : {&ann_, &bea_}) {
      {
        std::lock_guard lock(m->app->recording_mutex);
        if (m->app->recording) recorder::stop(*m->app->recording);
      }
      m->dispatcher.reset();
      m->pool.reset();
      commands::leave_current(*m->ctx);
      m->app->runtime->stop();
    }
    qv_base::seams::reset();
    applog::shutdown();
    PrivateHome::TearDown();
  }

  void make(Member& m, const std::string& token, const std::string& name) {
    service_.add_token(token);
    m.app = std::make_shared<App>();
    m.app->runtime = std::make_shared<qv_engine::runtime::Runtime>("qv-rt", 2);
    m.app->api = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value();
    m.app->token = DeviceToken{token, name, name};
    m.app->set_handle(std::make_shared<testing::QuietHandle>());
    m.ctx = commands::program_context(m.app, nullptr, nullptr, nullptr);
    m.ctx->start_voice = nullptr;  // no sound devices here
    m.pool = dispatch::make_pool_runner(2);
    m.dispatcher = std::make_unique<dispatch::Dispatcher>(*m.pool, nullptr);
    commands::add_async_commands(*m.dispatcher, m.ctx);
    commands::add_recording_commands(*m.dispatcher, commands::program_rec_context(m.app));
  }
  void join(Member& m) {
    EXPECT_TRUE(m.page().ok("join", {{"sid", kSid}, {"title", "Wired recording"}}).is_null());
    ASSERT_TRUE(Relay::wait_until([&] { return m.state().status == "live"; }));
  }

  testkit::Service service_;
  Relay relay_;
  Member ann_, bea_;
};

TEST_F(WiredRecording, TheRoomSeesWhoRecordsUntilTheRecordingStops) {
  join(ann_);
  join(bea_);
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().my_role == "owner" && bea_.state().peers.size() == 2; }));
  const uint32_t ann_id = ann_.state().me;

  // A member who is neither owner, co-host nor host may not record.
  ASSERT_EQ(bea_.state().my_role, "musician");
  const auto [refused_ok, refused] = bea_.page().call("rec_start", {{"picture", false}, {"stems", false}});
  EXPECT_FALSE(refused_ok);
  EXPECT_NE(refused.find("Only the owner, co-hosts and the host can record."), std::string::npos) << refused;

  const Json started = ann_.page().ok("rec_start", {{"picture", false}, {"stems", false}, {"stamp", "wired"}});
  ASSERT_TRUE(started.is_object()) << started.dump();
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.recording() == std::vector<uint32_t>{ann_id}; }));
  EXPECT_TRUE(ann_.state().my_rec);

  const Json stopped = ann_.page().ok("rec_stop");
  ASSERT_TRUE(stopped.is_object()) << stopped.dump();
  EXPECT_EQ(stopped.value("error", "?"), "");
  ASSERT_FALSE(stopped["files"].empty()) << stopped.dump();
  for (const Json& f : stopped["files"]) EXPECT_TRUE(std::filesystem::exists(f.get<std::string>())) << f;
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.recording().empty(); }));
  EXPECT_FALSE(ann_.state().my_rec);
}

}  // namespace
}  // namespace qv_app
