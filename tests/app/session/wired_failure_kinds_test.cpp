// Failed commands as the page receives them: a core with the page commands the program
// installs, carried by the test kit's browser shell, against the local service and relay;
// the page is stood in for by a client of the shell's page socket. Each rejection brings
// its text, unchanged, and beside it the kind the pages decide on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/chat/commands.hpp"
#include "app/core/config.hpp"
#include "app/call_capture.hpp"
#include "app/live_room.hpp"
#include "app/page_socket.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/files.hpp"
#include "testkit/webshell/webshell.hpp"

namespace qv_app {
namespace {

using Json = nlohmann::json;
using Page = qv_test::PageSocket;

constexpr char kSid[] = "WiredFailureKinds00001";  // 22 characters

class WiredFailureKinds : public testing::LiveRoom {
 protected:
  void SetUp() override {
    open_room(kSid, "Failure kinds");
    ASSERT_TRUE(config_) << config_.error();
    make(ada_, {.token = "tok-ada", .name = "Ada", .voice = false, .pages = true});
    // The people and chat commands, as the program adds them beside the session's.
    chat::add_people_and_chat_commands(*ada_.dispatcher, ada_.app, chat::machine_file_deps(ada_.app));
    auto made = testkit::WebShell::start(
        {.assets = &config_->assets,
         .policy = config_->policy,
         .grants = &config_->grants,
         .handler = [this](shell::CommandCall& c) { return ada_.dispatcher->invoke_handler(c); }});
    ASSERT_TRUE(made) << made.error();
    web_ = std::move(*made);
  }
  void TearDown() override {
    web_.reset();  // no call reaches the dispatcher after this
    LiveRoom::TearDown();
  }

  std::expected<core::config::AppContext, std::string> config_ = core::config::app_context();
  testing::LiveMember ada_;
  std::unique_ptr<testkit::WebShell> web_;
};

// The service no longer knows the device: the page is told "signed_out" as the kind, the
// account is forgotten here, and every later command that needs it fails the same way
// without asking the service. A failure of any other sort stays the general kind.
TEST_F(WiredFailureKinds, ASignedOutAnswerReachesThePageAsItsKind) {
  Page page(web_->port(), "main");
  ASSERT_TRUE(page.call("list_sessions").first);
  const Page::Reply bad_sid = page.reply("members", {{"sid", "not-a-session-id"}});
  EXPECT_FALSE(bad_sid.ok);
  EXPECT_EQ(bad_sid.value, "bad session id");
  EXPECT_EQ(bad_sid.kind, "failed");

  service_.push("GET", "/session/api/sessions", {.status = 401, .body = R"({"error":"signed_out"})"});
  const Page::Reply listed = page.reply("list_sessions");
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.value, "signed_out");  // the text the pages have always been given
  EXPECT_EQ(listed.kind, "signed_out");
  EXPECT_FALSE(ada_.app->current_token());

  const size_t asked = service_.requests().size();
  struct Case {
    const char* command;
    Json args;
  };
  const Case kCases[] = {
      {"list_sessions", Json::object()}, {"inbox_poll", Json::object()}, {"members", {{"sid", kSid}}},
      {"chat_list", {{"sid", kSid}}},    {"join", {{"sid", kSid}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    const Page::Reply r = page.reply(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "signed_out");
    EXPECT_EQ(r.kind, "signed_out");
  }
  EXPECT_EQ(service_.requests().size(), asked);
}

// Outside a session the commands that act on it say so by kind; once joined they work, and
// after leaving they say so again.
TEST_F(WiredFailureKinds, OutsideASessionTheSessionCommandsSayNotInSession) {
  Page page(web_->port(), "main");
  struct Case {
    const char* command;
    Json args;
  };
  const Case kCases[] = {
      {"raise_hand", {{"up", true}}},
      {"b2b_hand", {{"bars", 4}}},
      {"rec_start", {{"picture", false}, {"stems", true}}},
      {"members", Json::object()},
  };
  const auto expect_outside = [&] {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.command);
      const Page::Reply r = page.reply(c.command, c.args);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, "not in a session");
      EXPECT_EQ(r.kind, "not_in_session");
    }
  };
  expect_outside();

  EXPECT_EQ(page.call("join", {{"sid", kSid}, {"title", "Failure kinds"}}), std::make_pair(true, Json(nullptr)));
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return ada_.state().status == "live"; }));
  EXPECT_EQ(page.call("raise_hand", {{"up", true}}), std::make_pair(true, Json(nullptr)));
  ASSERT_TRUE(relay_heard("hand"));

  EXPECT_EQ(page.call("leave"), std::make_pair(true, Json(nullptr)));
  expect_outside();
}

// The service's refusals reach the page as what happened, whatever its words: the invite
// or request is no longer there, the session has ended. The text stays the one the page
// shows.
TEST_F(WiredFailureKinds, AServiceRefusalReachesThePageAsWhatHappened) {
  Page page(web_->port(), "main");
  constexpr char kGoneSid[] = "WiredFailureKinds00002";
  service_.push("POST", std::string("/session/api/invites/") + kSid + "/accept",
                {.status = 410, .body = R"({"error":"ended"})"});
  service_.push("POST", std::string("/session/api/invites/") + kSid + "/decline",
                {.status = 404, .body = R"({"error":"no_invite","message":"Withdrawn a moment ago."})"});
  struct Case {
    const char* name;
    const char* command;
    Json args;
    const char* text;
    const char* kind;
  };
  const Case kCases[] = {
      {"no_invite",
       "invite_answer",
       {{"sid", kGoneSid}, {"accept", true}},
       "That invite is no longer there.",
       "gone"},
      {"no_request",
       "contact_answer",
       {{"uid", 77}, {"action", "accept"}},
       "That request is no longer there.",
       "gone"},
      {"ended", "invite_answer", {{"sid", kSid}, {"accept", true}}, "This session has ended.", "ended"},
      {"own_words", "invite_answer", {{"sid", kSid}, {"accept", false}}, "Withdrawn a moment ago.", "gone"},
      {"other_refusal",
       "contact_request",
       {{"handle", "nobody-here"}},
       "Nobody on Quorvel has that handle.",
       "failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Page::Reply r = page.reply(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.text);
    EXPECT_EQ(r.kind, c.kind);
  }
}

// An upload's failures say whether another try can help: a blocked kind of file never
// reaches the service; a slice whose answer broke off is a network failure (the page
// sends it again); a file the service no longer has is gone (the page starts over).
TEST_F(WiredFailureKinds, AnUploadsFailuresSayWhetherToTryAgain) {
  Page page(web_->port(), "main");
  const auto chunk = [&](const std::string& fid) {
    auto r = std::make_shared<qv_test::Replies>();
    auto c = qv_test::make_raw_call("chat_upload_chunk", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, r);
    c.headers = {{"x-fid", fid}, {"x-offset", "0"}};
    EXPECT_TRUE(ada_.dispatcher->invoke_handler(c));
    EXPECT_TRUE(r->wait_count(1));
    return std::make_pair(r->only(), r->only_kind());
  };

  const size_t asked = service_.requests().size();
  const Page::Reply blocked = page.reply(
      "chat_upload_start", {{"sid", kSid}, {"name", "setup.exe"}, {"size", 10}, {"sha256", std::string(64, 'a')}});
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.value, qv_engine::signin::chat::kBlockedFileText);
  EXPECT_EQ(blocked.kind, "blocked");
  EXPECT_EQ(service_.requests().size(), asked) << "refused before it reaches the service";

  const auto [ok, started] = page.call(
      "chat_upload_start", {{"sid", kSid}, {"name", "a.wav"}, {"size", 10}, {"sha256", std::string(64, 'a')}});
  ASSERT_TRUE(ok) << started.dump();
  const std::string fid = started["file"]["id"];

  service_.cut_chunk_answers(1);
  const std::string domain(qv_engine::policy::SERVICE_DOMAIN);
  EXPECT_EQ(chunk(fid),
            std::make_pair(std::make_pair(false, Json("No connection to " + domain + " right now.").dump()),
                           std::string("network")));
  EXPECT_EQ(chunk("tkfile-9999"),
            std::make_pair(std::make_pair(false, Json(domain + " answered 404").dump()), std::string("gone")));
}

}  // namespace
}  // namespace qv_app
