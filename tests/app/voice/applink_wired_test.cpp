// The application link as the program starts it (applink::start with the application's
// state), answered against the local service: the plug-in's token, state and sessions
// requests, the end-to-end refusal and how the service's failures reach the plug-in; and
// the plug-in's own report as the page's plug-in status shows it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/update/commands.hpp"
#include "app/core/app.hpp"
#include "app/core/dispatch.hpp"
#include "app/core/plugin_seen.hpp"
#include "app/voice/applink.hpp"
#include "base/seams.hpp"
#include "app/call_capture.hpp"
#include "app/home.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/daw_client.hpp"
#include "testkit/service.hpp"

namespace qv_app {
namespace {

using Json = nlohmann::json;

// Both ids have the same 22-character shape, so a request for either passes the link's check of
// the sid, and the answers differ only by what the service holds for each session.
constexpr char kSid[] = "WiredAppLinkSession001";  // 22 characters
constexpr char kE2eSid[] = "WiredAppLinkSession002";

// Runs the whole path for each test: a plug-in client sends one request line to the link, the link
// answers from the application's state and its Api, and the Api talks to the local service. The
// client knows only the port and secret from the link file, as a real plug-in would.
class WiredAppLink : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    service_.route_here();
    service_.add_token("dev-token-1");
    service_.set_me(R"({"uid":7,"name":"Ada Test","handle":"ada"})");
    service_.add_session(Json{{"sid", kSid}, {"title", "Friday jam"}, {"role", "host"}}.dump());
    service_.add_session(Json{{"sid", kE2eSid}, {"title", "Sealed"}, {"role", "member"}}.dump());
    // Only the token answer of this session carries the end-to-end mark; its entry in the session
    // list above does not.
    service_.set_token_extra(kE2eSid, R"({"e2e":"required"})");
    app_ = std::make_shared<core::App>(
        core::AppServices{.api = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value()});
    // Must equal the token registered with the service above. It is set without token_mutex
    // because the link, whose requests read it, has not started yet.
    app_->token = core::DeviceToken{"dev-token-1", "Ada Test", "ada"};
    voice::applink::start(*app_);
    auto link = testkit::DawClient::read_link_file(dir());
    // A fatal failure here ends SetUp with client_ still empty; gtest then skips the test body, so
    // ask never dereferences an empty client.
    ASSERT_TRUE(link) << link.error();
    client_.emplace(*link);
  }
  void TearDown() override {
    voice::applink::remove_app_link_file();
    qv_base::seams::reset();
    PrivateHome::TearDown();
  }
  // A connection closed without a reply becomes the string "closed", and an unreadable reply
  // becomes a discarded value instead of an exception. Neither equals a status object, so
  // comparisons with one fail.
  Json ask(const std::string& request) {
    const auto reply = client_->request(request);
    if (!reply) return Json("closed");
    return Json::parse(*reply, nullptr, false);
  }

  testkit::Service service_;
  std::shared_ptr<core::App> app_;
  std::optional<testkit::DawClient> client_;
};

TEST_F(WiredAppLink, TokenStateAndSessionsComeFromTheService) {
  const Json state = ask(R"({"op":"state"})");
  EXPECT_EQ(state["status"], 200);
  EXPECT_EQ(state["body"]["signedIn"], true);
  EXPECT_EQ(state["body"]["user"]["name"], "Ada Test");
  EXPECT_EQ(state["body"]["app"], "0.4.12");

  const Json token = ask(Json{{"op", "token"}, {"sid", kSid}}.dump());
  ASSERT_EQ(token["status"], 200) << token.dump();
  EXPECT_TRUE(token["body"]["token"].is_string());
  EXPECT_FALSE(token["body"]["token"].get<std::string>().empty());
  EXPECT_TRUE(token["body"]["exp"].is_number_integer());
  EXPECT_EQ(token["body"]["e2e"], "");
  EXPECT_EQ(token["body"]["ws"], "wss://r1." + std::string(qv_engine::policy::SERVICE_DOMAIN) + "/session/ws");
  // Exactly one token was issued, for the sid asked about: the state request before it must not
  // have fetched one.
  EXPECT_EQ(service_.tokens_issued(), std::vector<std::string>{kSid});

  const Json sessions = ask(R"({"op":"sessions"})");
  ASSERT_EQ(sessions["status"], 200) << sessions.dump();
  EXPECT_EQ(sessions["body"]["user"]["name"], "Ada Test");
  std::vector<std::string> sids;
  for (const Json& s : sessions["body"]["sessions"]) sids.push_back(s.value("sid", ""));
  // Looks only for kSid, because the service also holds the encrypted session and the order of the
  // list is not part of the check.
  EXPECT_NE(std::find(sids.begin(), sids.end(), kSid), sids.end()) << sessions.dump();
}

TEST_F(WiredAppLink, AnEncryptedSessionsTokenNeedsAnEncryptingPlugIn) {
  // A plug-in that cannot encrypt is refused with 426 and nothing else.
  EXPECT_EQ(ask(Json{{"op", "token"}, {"sid", kE2eSid}}.dump()), Json({{"status", 426}}));
  // Level 1 is refused just like a missing e2e field; 2 is the level that gets a token.
  EXPECT_EQ(ask(Json{{"op", "token"}, {"sid", kE2eSid}, {"e2e", 1}}.dump()), Json({{"status", 426}}));
  const Json token = ask(Json{{"op", "token"}, {"sid", kE2eSid}, {"e2e", 2}}.dump());
  ASSERT_EQ(token["status"], 200) << token.dump();
  EXPECT_EQ(token["body"]["e2e"], "required");
}

TEST_F(WiredAppLink, RefusalsAndServiceFailuresBecomeStatuses) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string request;
    int status;
  };
  const std::string token_path = std::string("/session/api/sessions/") + kSid + "/token";
  // The returned setup runs long after this call has ended, so it keeps its own copies of the code
  // and the path; a reference to code would dangle by then.
  const auto fail_token = [&](int code) {
    return [this, token_path, code] {
      service_.set("POST", token_path, testkit::Reply{.status = code, .body = "{}"});
    };
  };
  const Case kCases[] = {
      {"a sid of the wrong shape", [] {}, R"({"op":"token","sid":"../x"})", 400},
      {"a missing sid", [] {}, R"({"op":"token"})", 400},
      {"an unknown op", [] {}, R"({"op":"mystery"})", 400},
      {"a session the service does not know", [] {}, R"({"op":"token","sid":"UnknownSession00000001"})", 404},
      {"removed from the session", fail_token(403), Json{{"op", "token"}, {"sid", kSid}}.dump(), 403},
      {"the session has ended", fail_token(410), Json{{"op", "token"}, {"sid", kSid}}.dump(), 410},
      {"the service is down", fail_token(503), Json{{"op", "token"}, {"sid", kSid}}.dump(), 503},
      {"an answer that is not a token",
       [this, token_path] {
         service_.set("POST", token_path, testkit::Reply{.status = 200, .body = R"({"token":7})"});
       },
       Json{{"op", "token"}, {"sid", kSid}}.dump(), 502},
      {"the service no longer knows the device", fail_token(401), Json{{"op", "token"}, {"sid", kSid}}.dump(),
       401},
      {"sessions while the service is down",
       [this] { service_.set("GET", "/session/api/sessions", testkit::Reply{.status = 500, .body = "{}"}); },
       R"({"op":"sessions"})", 500},
  };
  // The order carries a check. The sessions case expects 500 right after the device was refused
  // with 401, which holds only if that refusal left the application signed in, since a signed-out
  // one answers sessions with 401.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Drops the reply scripted by the previous case, so that each case meets the service's normal
    // answers plus its own failure.
    service_.clear_scripts();
    c.setup();
    // Compares the whole answer, so a refusal that carried a body beside its status would fail
    // too.
    EXPECT_EQ(ask(c.request), Json({{"status", c.status}}));
  }
  // Signed out: no token and no sessions, the state says so.
  service_.clear_scripts();
  {
    // The link is running by now and answers on another thread, so the token is changed under its
    // mutex.
    std::lock_guard lock(app_->token_mutex);
    app_->token.reset();
  }
  EXPECT_EQ(ask(Json{{"op", "token"}, {"sid", kSid}}.dump()), Json({{"status", 401}}));
  EXPECT_EQ(ask(R"({"op":"sessions"})"), Json({{"status", 401}}));
  EXPECT_EQ(ask(R"({"op":"state"})")["body"]["signedIn"], false);
}

}  // namespace
}  // namespace qv_app

namespace qv_app {
namespace {

TEST_F(WiredAppLink, APlugInsReportIsThePagesLoadedPlugIn) {
  // The last report is kept for the whole process, not per application, so one left by an earlier
  // test would break the null check below.
  core::applink::forget_plugin_seen_for_test();
  auto pool = core::dispatch::make_pool_runner(1);
  // Declared after the pool it runs on, so it is destroyed before the pool.
  core::dispatch::Dispatcher dispatcher(*pool, nullptr);
  update::add_update_commands(dispatcher, update::program_updates(app_, nullptr));
  const qv_test::DispatchCaller page{&dispatcher};

  const Json before = page.ok("plugin_status", Json::object());
  EXPECT_TRUE(before["seen_ms"].is_null()) << before.dump();
  EXPECT_EQ(before["loaded"], "");

  // The plug-in in a DAW reports itself with its first request.
  ASSERT_EQ(ask(R"({"op":"state","client":{"daw":"REAPER","mode":"send","ver":"1.2.0"}})")["status"], 200);
  const Json now = page.ok("plugin_status", Json::object());
  EXPECT_EQ(now["loaded"], "1.2.0") << now.dump();
  EXPECT_EQ(now["daw"], "REAPER");
  EXPECT_EQ(now["mode"], "send");
  EXPECT_TRUE(now["seen_ms"].is_number_integer());
  // The service's minimum, as the page knows it, makes that plug-in too old.
  const Json old = page.ok("plugin_status", Json{{"min", "1.3.0"}});
  EXPECT_EQ(old["advice"], "too_old") << old.dump();
  EXPECT_EQ(old["restart_daw"], false);
  core::applink::forget_plugin_seen_for_test();
}

}  // namespace
}  // namespace qv_app
