// The room watch, one round at a time on a fake clock, against the local service (the
// session's token answers and quality reports) and the local relay (the probes), and the
// relay probe on its own.
#include "app/door/door.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <nlohmann/json.hpp>

#include "app/core/applog.hpp"
#include "app/desktop/async_commands.hpp"
#include "app/core/keychain.hpp"
#include "app/call_capture.hpp"
#include "app/core/app.hpp"
#include "app/record/clipbuf.hpp"
#include "app/session/lifecycle.hpp"
#include "base/seams.hpp"
#include "app/home.hpp"
#include "app/quiet_handle.hpp"
#include "app/service_app.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/token.hpp"
#include "qv_engine/signin/token_source.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"
#include "app/joined_slot.hpp"

namespace qv_app::door {
namespace {

using Json = nlohmann::json;
namespace relayq = qv_engine::relayq;

// Drives the watch's rounds by hand and checks what each one does. The fixture joins an app to a
// session on the local service and hands the watch a fake room and a fake clock. A test then moves
// time, changes the room, the rules or the scripted answers, and reads the outcome from the
// round's result, the reports the service received, the clip buffer and the token generation. One
// test instead runs the program's own watch through the join command in real time. The last tests
// need no watch: they call the relay probe and its time calculation directly.
const std::string kSid = "tksession-000000000001";
const std::string kToken = "dev-token-1";
// Built from kSid, so it must stay below it: objects at namespace scope in one file are
// initialised in order of definition.
const std::string kQualityPath = "/session/api/sessions/" + kSid + "/quality";
const std::string D(qv_engine::policy::SERVICE_DOMAIN);

// A listening socket that never accepts nor speaks: TCP connects, TLS never completes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one at bind and tests
    // cannot collide on a fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // Reads back the port the kernel chose; len goes in as the buffer size and comes back as the
    // address size.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // A port where nothing listens any more.
  static uint16_t closed() {
    // The port is copied out before the local listener's destructor closes the socket, so a later
    // connection to it is refused instead of hanging.
    SilentListener l;
    return l.port();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Answers from public fields that a test changes between rounds. The defaults describe a live room
// with a good connection.
class FakeRoom final : public WatchedRoom {
 public:
  bool alive() override { return alive_; }
  bool stopped() override { return stopped_; }
  std::optional<relayq::Sample> quality() override { return sample_; }
  int64_t host_uid() override { return host_; }

  bool alive_ = true;
  bool stopped_ = false;
  // The order is jitter, loss, round trip: 12 ms, 0.5 % and 40 ms, as the first expected report
  // shows.
  std::optional<relayq::Sample> sample_ = relayq::Sample{12, 0.5, 40};
  int64_t host_ = 77;
};

class RoomWatch : public testing::PrivateHome {
 public:
  void SetUp() override {
    PrivateHome::SetUp();
    core::applog::init(core::kVersion);
    // The clip buffer belongs to the process, not to the fixture, so it is wiped here and again in
    // TearDown to keep one test's state out of the next.
    record::clipbuf::wipe();
    service_.route_here();
    service_.add_token(kToken);
    service_.add_session(Json{{"sid", kSid}, {"title", "Night drive"}}.dump());
    app_ = qv_test::service_app(core::keychain::file_keychain(root() + "/keychain.json"));
    app_->token = core::DeviceToken{kToken, "Ada Test", "ada"};
    qv_app::testing::install_joined(*app_, kSid, "Night drive");
    tokens_ = qv_engine::signin::ApiTokens::create(*app_->runtime, app_->api, kSid, kToken);
  }
  void TearDown() override {
    record::clipbuf::wipe();
    // The runtime stops while the test routes still stand, so work left on it does not run against
    // reset routes.
    app_->runtime->stop();
    qv_base::seams::reset();
    core::applog::shutdown();
    PrivateHome::TearDown();
  }
  // Drops the cached token answer and fetches the current one.
  void fetch_rules(const Json& extra) {
    service_.set_token_extra(kSid, extra.dump());
    tokens_->refresh();
    // The callback writes to a local by reference, which holds because the wait below does not
    // return before the callback has run.
    std::promise<bool> fetched;
    tokens_->get([&](auto r) { fetched.set_value(r.has_value()); });
    ASSERT_TRUE(fetched.get_future().get());
  }
  // The watch owns the fake room and room_ only borrows it, so room_ is valid while the latest
  // watch lives. The clock is shared by all watches of a test and keeps its time from one to the
  // next.
  Watch make_watch(ClipSwitch clip = clip_switch()) {
    auto room = std::make_unique<FakeRoom>();
    room_ = room.get();
    return Watch(app_, kSid, tokens_, std::move(room), std::move(clip), clock_);
  }
  // One second passes, then a round.
  bool tick(Watch& w) {
    // Time moves before the round, so a new watch's first round is at 1 s and its fifth at 5 s,
    // when the first report is due.
    clock_.advance_ms(1000);
    return w.round();
  }
  // Parses the service's whole request log again at each call, in order of arrival. Tests that
  // make several watches therefore compare against an earlier count.
  std::vector<Json> reports() {
    std::vector<Json> out;
    for (const auto& r : service_.requests())
      if (r.method == "POST" && r.path == kQualityPath) out.push_back(Json::parse(r.body));
    return out;
  }

  testkit::Service service_;
  std::shared_ptr<core::App> app_;
  std::shared_ptr<qv_engine::signin::ApiTokens> tokens_;
  qv_base::FakeClock clock_;
  FakeRoom* room_ = nullptr;
};

TEST_F(RoomWatch, ClipBufferRunsExactlyWhileTheRoomIsADoorRoom) {
  Watch w = make_watch();
  // Rules unknown: nothing changes.
  ASSERT_TRUE(tick(w));
  EXPECT_FALSE(record::clipbuf::on());

  // The watch shares tokens_ with the fixture, so a newly fetched answer takes effect in its next
  // round.
  fetch_rules({{"open_door", true}});
  ASSERT_TRUE(tick(w));
  EXPECT_TRUE(record::clipbuf::on());
  EXPECT_FALSE(record::clipbuf::start()) << "one qv-clip thread at a time";
  ASSERT_TRUE(tick(w));
  EXPECT_TRUE(record::clipbuf::on());

  fetch_rules({{"open_door", false}});
  ASSERT_TRUE(tick(w));
  EXPECT_FALSE(record::clipbuf::on()) << "no longer a door room: wiped";

  fetch_rules({{"open_door", true}});
  ASSERT_TRUE(tick(w));
  EXPECT_TRUE(record::clipbuf::on());
}

TEST_F(RoomWatch, StopsWhenTheSessionGoesAndWipesUnlessRejoined) {
  struct Case {
    const char* what;
    std::function<void(RoomWatch&)> change;
    bool wiped;
  };
  const Case kCases[] = {
      {"session gone", [](RoomWatch& t) { t.room_->alive_ = false; }, false},
      {"session stopped", [](RoomWatch& t) { t.room_->stopped_ = true; }, false},
      {"left", [](RoomWatch& t) { t.app_->take_live_slot(); }, true},
      {"another session",
       [](RoomWatch& t) { qv_app::testing::install_joined(*t.app_, "tksession-000000000009", ""); }, true},
  };
  for (const Case& c : kCases) {
    // An earlier case may have emptied or replaced the joined session, so each case starts by
    // installing it again.
    qv_app::testing::install_joined(*app_, kSid, "");
    int wipes = 0;
    Watch w = make_watch(ClipSwitch{[] { return true; }, [&wipes] { ++wipes; }});
    ASSERT_TRUE(tick(w)) << c.what;
    // Must follow make_watch: the first two changes act on the room that the new watch owns.
    c.change(*this);
    EXPECT_FALSE(tick(w)) << c.what;
    // The wipe is decided by the app's current session. The first two cases leave kSid joined and
    // count 0 wipes; the last two have it gone or replaced and count 1.
    w.finish();
    // The same session still current (a new join of it has its own watch) keeps the buffer.
    EXPECT_EQ(wipes, c.wiped ? 1 : 0) << c.what;
  }
}

TEST_F(RoomWatch, ReportsQualityEveryFiveSeconds) {
  // The first report still carries epoch 0, because no answer had arrived before it was sent.
  service_.set_relay(kSid, "r1", 1);  // the service's answers name a newer relay epoch
  Watch w = make_watch();
  for (int s = 1; s <= 4; ++s) ASSERT_TRUE(tick(w));
  EXPECT_TRUE(reports().empty());
  ASSERT_TRUE(tick(w));  // 5 s
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0],
            (Json{{"epoch", 0}, {"host_uid", 77}, {"jitter_ms", 12}, {"loss_pct", 0.5}, {"rtt_ms", 40}}));
  for (int s = 6; s <= 9; ++s) ASSERT_TRUE(tick(w));
  EXPECT_EQ(reports().size(), 1u);
  ASSERT_TRUE(tick(w));  // 10 s
  EXPECT_EQ(reports().size(), 2u);

  // Without a sample no report is made; the next try is 5 s later.
  room_->sample_.reset();
  // The try at 15 s finds no sample and sends nothing, yet it uses up its turn: the next report
  // comes at 20 s, not as soon as a sample is back.
  for (int s = 11; s <= 15; ++s) ASSERT_TRUE(tick(w));
  EXPECT_EQ(reports().size(), 2u);
  room_->sample_ = relayq::Sample{std::nullopt, 0.0, 30};
  room_->host_ = -1;
  for (int s = 16; s <= 20; ++s) ASSERT_TRUE(tick(w));
  ASSERT_EQ(reports().size(), 3u);
  // The relay epoch is the one the service's last answer named.
  EXPECT_EQ(reports()[2], (Json{{"epoch", 1}, {"loss_pct", 0.0}, {"rtt_ms", 30}})) << "no host, no jitter";
}

TEST_F(RoomWatch, FollowsTheServiceAnswers) {
  struct Case {
    int status;
    bool goes_on;
    int next_after_s;  // seconds to the next report; 0 when the watch ends
  };
  // A server error keeps the usual 5 s pace, 429 stretches it to 10 s and 404 to ten minutes,
  // while 401, 403 and 410 end the watch.
  const Case kCases[] = {
      {200, true, 5},  {500, true, 5},  {429, true, 10}, {404, true, 600},
      {403, false, 0}, {410, false, 0}, {401, false, 0},
  };
  for (const Case& c : kCases) {
    service_.clear_scripts();
    Watch w = make_watch();
    for (int s = 1; s <= 4; ++s) ASSERT_TRUE(tick(w));
    const size_t before = reports().size();
    // Scripted after four quiet rounds, so the report of the fifth takes this answer.
    service_.push("POST", kQualityPath, testkit::Reply{c.status, "{}"});
    EXPECT_EQ(tick(w), c.goes_on) << c.status;
    ASSERT_EQ(reports().size(), before + 1) << c.status;
    if (!c.goes_on) continue;
    // Stops one second short: for 404 that is 599 rounds without a report, and the 600th sends
    // one.
    for (int s = 1; s < c.next_after_s; ++s) ASSERT_TRUE(tick(w));
    EXPECT_EQ(reports().size(), before + 1) << c.status << ": too early";
    ASSERT_TRUE(tick(w));
    EXPECT_EQ(reports().size(), before + 2) << c.status;
  }
}

TEST_F(RoomWatch, SignedOutEndsTheWatchAndANetworkFailureDoesNot) {
  Watch w = make_watch();
  for (int s = 1; s <= 4; ++s) ASSERT_TRUE(tick(w));
  const uint16_t port = service_.port();
  // Sends the service's host to a closed port, so the report fails at the connection and never
  // enters the request log.
  qv_base::seams::set_route(D, 443, {"127.0.0.1", SilentListener::closed()});
  EXPECT_TRUE(tick(w)) << "no answer: the next report follows";
  qv_base::seams::set_route(D, 443, {"127.0.0.1", port});
  for (int s = 1; s <= 4; ++s) ASSERT_TRUE(tick(w));
  EXPECT_TRUE(tick(w));
  // Only the report at 10 s arrived; the one at 5 s was lost and is not sent again.
  EXPECT_EQ(reports().size(), 1u);
  app_->token.reset();
  // Signing out is noticed when the next report is due, so four more rounds still succeed.
  for (int s = 1; s <= 4; ++s) ASSERT_TRUE(tick(w));
  EXPECT_FALSE(tick(w)) << "signed out";
}

TEST_F(RoomWatch, RelayMoveIsFollowed) {
  fetch_rules(Json::object());
  Watch w = make_watch();
  for (int s = 1; s <= 4; ++s) ASSERT_TRUE(tick(w));
  const uint64_t generation = tokens_->generation();
  service_.push(
      "POST", kQualityPath,
      testkit::Reply{
          200,
          Json{{"epoch", 5}, {"relay", "r7"}, {"moved", true}, {"ws", "wss://r7." + D + "/session/ws"}}.dump()});
  ASSERT_TRUE(tick(w));
  EXPECT_GT(tokens_->generation(), generation) << "the link reconnects";
  const auto known = qv_engine::signin::known_relays("");
  EXPECT_NE(std::find_if(known.begin(), known.end(), [](const auto& r) { return r.id == "r7"; }), known.end());

  // An answer without a move changes nothing.
  const uint64_t after = tokens_->generation();
  // Five rounds take in one more report, so the ordinary answer is really processed before the
  // generation is compared.
  for (int s = 1; s <= 5; ++s) ASSERT_TRUE(tick(w));
  EXPECT_EQ(tokens_->generation(), after);
}

TEST_F(RoomWatch, PoorConnectionProbesOtherRelaysAtOnce) {
  testkit::Relay relay;
  relay.route_here();     // every other host of the domain
  service_.route_here();  // the service's own host stays the service's
  // Only remembered relays can be expected among the probes, so two are made known before the
  // connection turns poor.
  qv_engine::signin::remember_relay("r2", "wss://r2." + D + "/session/ws");
  qv_engine::signin::remember_relay("r3", "wss://r3." + D + "/session/ws");

  Watch w = make_watch();
  for (int s = 1; s <= 5; ++s) ASSERT_TRUE(tick(w));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_FALSE(reports()[0].contains("probes")) << "a good connection probes nothing";

  room_->sample_ = relayq::Sample{std::nullopt, 0.0, 300};  // poor: 300 ms round trip
  for (int s = 1; s <= 5; ++s) ASSERT_TRUE(tick(w));
  ASSERT_EQ(reports().size(), 2u);
  // On this non-const temporary a missing key yields null rather than undefined behaviour, so the
  // assertion below can print the report.
  const Json probes = reports()[1]["probes"];
  ASSERT_TRUE(probes.is_array()) << reports()[1].dump();
  std::set<std::string> seen;
  for (const Json& p : probes) {
    EXPECT_EQ(p["ok"], true) << p.dump();
    EXPECT_LT(p["handshake_ms"].get<uint32_t>(), 4000u);
    seen.insert(p["relay"].get<std::string>());
  }
  // Checks that both are present, not that they are alone, since other relays may be remembered
  // too.
  EXPECT_TRUE(seen.count("r2") && seen.count("r3")) << probes.dump();
  EXPECT_EQ(relay.requests(), 0u) << "a probe sends nothing over its connection";

  room_->sample_ = relayq::Sample{std::nullopt, 5.0, 20};  // poor: 5 % loss
  for (int s = 1; s <= 5; ++s) ASSERT_TRUE(tick(w));
  // The fake clock has moved just 5 s since the probes in the second report.
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_FALSE(reports()[2].contains("probes")) << "relays probed less than a minute ago are not due";
}

// The program's own watch on a joined session: it reads the live session's quality and
// reports it to the service; leaving ends it.
TEST_F(RoomWatch, JoinedSessionIsWatchedAndItsQualityReported) {
  testkit::Relay relay;
  relay.route_here();
  service_.route_here();
  // SetUp installed a joined session; the slot is emptied so that the join command fills it
  // itself.
  app_->take_live_slot();
  app_->set_handle(std::make_shared<testing::QuietHandle>());
  auto pool = core::dispatch::make_pool_runner(2);
  auto dispatcher = std::make_unique<core::dispatch::Dispatcher>(*pool, nullptr);
  std::unique_ptr<voice::SoundPlatform> sound = voice::make_linux_sound_platform();
  auto ctx = desktop::program_context(app_, nullptr, nullptr, sound.get());
  app_->services.add(desktop::context_services(ctx));
  ctx->start_voice = {};    // no sound devices
  ctx->make_injector = {};  // nothing is shared
  // Rounds and reports come far sooner than the program's 1 s and 5 s.
  ctx->watch_timing = {.round = std::chrono::milliseconds(50), .quality_every_us = 300'000};
  desktop::add_async_commands(*dispatcher, ctx);

  auto replies = std::make_shared<qv_test::Replies>();
  auto call = qv_test::make_call("join", Json{{"sid", kSid}}.dump(), replies);
  ASSERT_TRUE(dispatcher->invoke_handler(call));
  // The handler answers from the worker pool, so the reply has to be waited for.
  ASSERT_TRUE(replies->wait_count(1));
  ASSERT_EQ(replies->only(), std::make_pair(true, std::string("null")));
  auto session = app_->current_session();
  ASSERT_TRUE(session);

  auto room = watched(*session);
  EXPECT_TRUE(room->alive());
  EXPECT_FALSE(room->stopped());
  EXPECT_TRUE(testkit::Relay::wait_until([&] { return room->quality().has_value(); }));
  EXPECT_TRUE(testkit::Relay::wait_until([&] { return !reports().empty(); }, std::chrono::seconds(30)))
      << "the watch reports soon after the join";
  // Only the presence of the fields is checked, because their values come from a live connection.
  const Json first = reports().at(0);
  EXPECT_TRUE(first.contains("rtt_ms") && first.contains("loss_pct") && first.contains("epoch")) << first.dump();

  session::leave_session(*app_);
  EXPECT_FALSE(record::clipbuf::on());
  // Drops the test's own reference; while it is held the session stays alive and the wait below
  // could not succeed.
  session->reset();
  EXPECT_TRUE(testkit::Relay::wait_until([&] { return !room->alive(); })) << "the watch keeps no session alive";
  // The dispatcher was built on a reference to the pool, so it goes first.
  dispatcher.reset();
  pool.reset();
}

// ---- the probe ----

TEST_F(RoomWatch, ProbeOutcomes) {
  testkit::Relay relay;
  relay.route_here();
  SilentListener silent;
  qv_base::seams::set_route("silent." + D, 443, {"127.0.0.1", silent.port()});
  qv_base::seams::set_route("refused." + D, 443, {"127.0.0.1", SilentListener::closed()});
  struct Case {
    const char* url;
    bool ok;
    std::chrono::milliseconds limit = kProbeLimit;
  };
  const Case kCases[] = {
      {"wss://r2.quorvel-relay.test/session/ws", false},  // not the service's domain
      {"https://r2.DOMAIN/session/ws", false},
      {"ws://r2.DOMAIN/session/ws", false},  // never in the clear
      {"wss://refused.DOMAIN/session/ws", false},
      {"wss://silent.DOMAIN/session/ws", false, std::chrono::milliseconds(200)},  // after its limit
      {"wss://r2.DOMAIN/session/ws", true},
  };
  for (const Case& c : kCases) {
    std::string url = c.url;
    // The table holds plain literals, so the domain is filled in here. The first row has no
    // placeholder and stays outside the domain.
    if (auto at = url.find("DOMAIN"); at != std::string::npos) url.replace(at, 6, D);
    const ProbeResult r = probe_relay(*app_->runtime, "r2", url, "", c.limit);
    EXPECT_EQ(r.relay, "r2");
    EXPECT_EQ(r.ok, c.ok) << url;
    // A failed probe reports 0 ms, so ok must be read before the time: 0 alone could also be a
    // very fast handshake.
    if (!c.ok) EXPECT_EQ(r.handshake_ms, 0u) << url;
    else EXPECT_LT(r.handshake_ms, 4000u);
  }
  EXPECT_EQ(relay.requests(), 0u);
}

TEST(ProbeTime, WholeMillisecondsCapped) {
  struct Case {
    int64_t start_us, end_us;
    uint32_t want;
  };
  // Part milliseconds are dropped (1'500 us gives 1), a clock that ran backwards gives 0, and the
  // cap is met at exactly 60 s. In the last row the true difference does not fit in int64_t, so a
  // plain signed subtraction would overflow.
  const Case kCases[] = {
      {0, 0, 0},
      {0, 999, 0},
      {0, 1'500, 1},
      {5'000, 4'000, 0},
      {0, 59'999'999, 59'999},
      {0, 60'000'000, 60'000},
      {0, INT64_MAX, 60'000},
      {INT64_MIN + 1, INT64_MAX, 60'000},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(elapsed_ms(c.start_us, c.end_us), c.want) << c.start_us << " " << c.end_us;
}

}  // namespace
}  // namespace qv_app::door
