// A session joined the way the application joins it: the device token, the token
// source over the local service's token call, and a relay that accepts only the
// service's relay tokens. Reconnects reuse a long-lived token; relay moves fetch anew.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "base/seams.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"
#include "qv_engine/signin/token_source.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"

namespace qv_engine::signin {
namespace {

using session::Session;
using testkit::Relay;
namespace fakes = session::fakes;
const std::string D(policy::SERVICE_DOMAIN);
const std::string kSid = "tksession-000000000007";

class Join : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.route_here();  // every relay host
    svc_.route_here();    // the service's own host, over the relay's catch-all route
    relay_.require_tokens();
    svc_.add_token("dev-token");
    svc_.add_session(R"({"sid":")" + kSid + R"(","title":"Band","role":"owner","live":true})");
    auto api = Api::with_base(testkit::Service::base_url());
    ASSERT_TRUE(api);
    api_ = *api;
  }
  void TearDown() override {
    if (session_) session_->leave();
    qv_base::seams::reset();
  }

  void join(std::shared_ptr<ApiTokens> tokens) {
    session::StartParams p;
    p.cid = "cid-join";
    auto s = Session::start(rt_, p, std::move(tokens), fakes_.neighbours(), published_.notifier());
    ASSERT_TRUE(s) << s.error().text;
    session_ = *s;
  }
  bool live() const { return session_->state().status == "live"; }

  Relay relay_;
  testkit::Service svc_;
  std::shared_ptr<Api> api_;
  runtime::Runtime rt_{"qv-rt", 2};
  fakes::Fakes fakes_;
  fakes::Published published_;
  std::shared_ptr<Session> session_;
};

TEST_F(Join, SessionJoinsReconnectsAndFollowsAMove) {
  auto tokens = ApiTokens::create(rt_, api_, kSid, "dev-token");
  join(tokens);
  ASSERT_TRUE(Relay::wait_until([&] { return live(); }));
  EXPECT_EQ(svc_.tokens_issued(), std::vector<std::string>{kSid});
  EXPECT_EQ(relay_.token_sessions(), std::vector<std::string>{kSid});
  ASSERT_EQ(relay_.targets().size(), 1u);
  EXPECT_TRUE(relay_.targets()[0].starts_with("/session/media?token=rt1.")) << relay_.targets()[0];
  EXPECT_EQ(tokens->relay_info(), std::make_pair(std::string("r1"), uint64_t(0)));

  // A dropped connection comes back with the cached token: an hour left is plenty.
  relay_.drop_all();
  ASSERT_TRUE(Relay::wait_until([&] { return relay_.token_sessions().size() == 2 && relay_.live() == 1; }));
  EXPECT_EQ(svc_.tokens_issued().size(), 1u);
  EXPECT_EQ(tokens->generation(), 0u);

  // The service moves the session to another relay: the move empties the cache, counts a
  // generation, and the link joins the new relay with a fresh token.
  svc_.set_relay(kSid, "r2", 1);
  relay_.send_text_all(
      nlohmann::json{{"t", "move"}, {"epoch", 1}, {"relay", "r2"}, {"ws", "wss://r2." + D + "/session/ws"}}
          .dump());
  ASSERT_TRUE(Relay::wait_until([&] { return relay_.token_sessions().size() == 3 && relay_.live() == 1; }));
  EXPECT_EQ(svc_.tokens_issued().size(), 2u);
  EXPECT_EQ(tokens->generation(), 1u);
  EXPECT_EQ(tokens->relay_info(), std::make_pair(std::string("r2"), uint64_t(1)));
  ASSERT_TRUE(Relay::wait_until([&] { return live(); }));
  const auto relays = known_relays("r2");
  EXPECT_NE(std::find(relays.begin(), relays.end(), relayq::KnownRelay{"r1", "wss://r1." + D + "/session/ws"}),
            relays.end());
}

TEST_F(Join, ShortLivedTokensAreFetchedForEachConnection) {
  svc_.set_token_ttl(600);  // not more than 600 s left: never reused
  auto tokens = ApiTokens::create(rt_, api_, kSid, "dev-token");
  join(tokens);
  ASSERT_TRUE(Relay::wait_until([&] { return live(); }));
  relay_.drop_all();
  ASSERT_TRUE(Relay::wait_until([&] { return relay_.token_sessions().size() == 2 && relay_.live() == 1; }));
  EXPECT_EQ(svc_.tokens_issued().size(), 2u);
}

TEST(RelayToken, OnlyLiveTokensOfTheServiceAreAccepted) {
  const std::string forged = "rt1." + kSid + ".99999999999.00";
  EXPECT_EQ(testkit::check_relay_token(forged, 0), std::nullopt);
  EXPECT_EQ(testkit::check_relay_token(testkit::issue_relay_token(kSid, 100), 100), std::nullopt);
  EXPECT_EQ(testkit::check_relay_token(testkit::issue_relay_token(kSid, 100), 99), kSid);
}

}  // namespace
}  // namespace qv_engine::signin
