// The application link of a core in an encrypted room, as the program starts it: DAW
// plug-ins watch the session's end-to-end link over the link until the watch endpoint is
// full, and the plug-in's short requests (state, token, transport) are still answered
// beside them, the transport reaching the other member.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/session/live/e2e_links.hpp"
#include "app/voice/applink.hpp"
#include "app/e2e_room.hpp"
#include "qv_e2e/local.hpp"
#include "qv_engine/e2e/e2e_link.hpp"
#include "qv_engine/e2e/e2e_watch.hpp"
#include "testkit/daw_client.hpp"
#include "testkit/watch_client.hpp"

namespace qv_app {
namespace {

using Json = nlohmann::json;

constexpr char kSid[] = "WiredAppLinkWatches001";  // 22 characters

class WiredAppLinkWatch : public testing::E2eRoom {
 protected:
  void SetUp() override {
    E2eRoom::SetUp();
    open_room(kSid, "Sealed jam");
    testkit::RelayPlan plan;
    plan.e2e = true;
    plan.host = 1;  // the first member to join hosts
    relay_.set_default_plan(plan);
  }
  void TearDown() override {
    watching_.clear();
    close_room();
    voice::applink::remove_app_link_file();
    E2eRoom::TearDown();
  }
  // A plug-in that watches the room of `sid` through the link of `link`.
  std::unique_ptr<testkit::WatchClient> watch(const testkit::LinkFile& link, const std::string& sid) {
    auto c =
        std::make_unique<testkit::WatchClient>(testkit::WatchClient::connect_loopback(link.port), link.secret);
    if (!c->send_request(qv_e2e::local::hex(c->np()), ",\"secret\":\"" + link.secret + "\"")) return nullptr;
    if (!c->read_app_proof() || !c->send_proof() || !c->send_hello("receive", sid)) return nullptr;
    return c;
  }
  Json ask(const testkit::DawClient& client, const std::string& request) {
    const auto reply = client.request(request);
    if (!reply) return Json("closed");
    return Json::parse(*reply, nullptr, false);
  }

  // Reads the watcher's lines up to its last wipe.
  static bool wiped(testkit::WatchClient& w) {
    while (const auto line = w.next_not_ping())
      if (*line == R"({"t":"wipe"})") return true;
    return false;
  }

  std::vector<std::unique_ptr<testkit::WatchClient>> watching_;
};

TEST_F(WiredAppLinkWatch, ShortRequestsAreServedWhileTheWatchBudgetIsFull) {
  meet("Sealed jam");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(run_until([&] { return ann_.session()->state().i_am_host; }));
  testing::RoomMember& host = ann_;
  testing::RoomMember& other = bea_;

  voice::applink::start(*host.app);
  const auto link = testkit::DawClient::read_link_file(dir());
  ASSERT_TRUE(link) << link.error();
  const auto e2e = session::session_e2e_link(host.session());
  ASSERT_TRUE(e2e);

  // Twice the link's own eight: every one of them watches the room.
  for (size_t i = 0; i < qv_engine::e2e_watch::kMaxWatches; ++i) {
    watching_.push_back(watch(*link, kSid));
    ASSERT_TRUE(watching_.back()) << "watch " << i << " was not admitted";
  }
  ASSERT_TRUE(
      testkit::Relay::wait_until([&] { return e2e->watcher_count() == qv_engine::e2e_watch::kMaxWatches; }));
  EXPECT_EQ(qv_engine::e2e_watch::active_watches(), qv_engine::e2e_watch::kMaxWatches);
  // One more watch is turned away by the watch endpoint's own limit, before any proof.
  EXPECT_FALSE(watch(*link, kSid));

  const testkit::DawClient plugin(*link);
  for (int i = 0; i < 3 * int(voice::applink::kMaxConnections); ++i) {
    const Json state = ask(plugin, R"({"op":"state"})");
    ASSERT_EQ(state["status"], 200) << "request " << i << ": " << state.dump();
    EXPECT_EQ(state["body"]["sid"], kSid);
    EXPECT_EQ(state["body"]["title"], "Sealed jam");
    EXPECT_EQ(state["body"]["signedIn"], true);
  }
  const Json token = ask(plugin, Json{{"op", "token"}, {"sid", kSid}, {"e2e", 2}}.dump());
  ASSERT_EQ(token["status"], 200) << token.dump();
  EXPECT_EQ(token["body"]["e2e"], "required");
  EXPECT_FALSE(token["body"]["token"].get<std::string>().empty());

  EXPECT_EQ(ask(plugin, R"({"op":"transport","bpm":123,"ppq":8,"playing":true,"num":3,"den":4})"),
            Json({{"status", 200}}));
  ASSERT_TRUE(run_until([&] {
    const auto t = other.session()->state().transport;
    return t && t->bpm == 123;
  }));
  const auto t = other.session()->state().transport;
  EXPECT_TRUE(t->playing);
  EXPECT_EQ(t->num, 3u);

  // The watchers are still there, and the session's end lets every one of them go.
  EXPECT_EQ(e2e->watcher_count(), qv_engine::e2e_watch::kMaxWatches);
  session::leave_current(*host.ctx);
  for (auto& w : watching_) EXPECT_TRUE(wiped(*w));
}

}  // namespace
}  // namespace qv_app
