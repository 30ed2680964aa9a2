// The relay link: its pure pieces (back-off, reason texts, close codes, handshake
// statuses, move frames, URL), and the live link against the local relay and proxy.
#include "qv_engine/net/link.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <thread>

#include "base/seams.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "testkit/relay.hpp"
#include "testkit/tls_ca.hpp"

namespace qv_engine::net {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Kind = CloseReason::Kind;

const std::string kDomain = QV_SERVICE_DOMAIN;

// ---------------------------------------------------------------- pure pieces

TEST(Backoff, StaysWithinEachStepAndReachesBothEnds) {
  struct Case {
    uint32_t attempt;
    int64_t lo_ms, hi_ms;
  };
  const Case kCases[] = {{0, 0, 0},       {1, 250, 312},    {2, 500, 625},           {3, 1000, 1250},
                         {4, 2000, 2500}, {90, 2000, 2500}, {UINT32_MAX, 2000, 2500}};
  std::mt19937 rng(7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attempt);
    int64_t seen_lo = INT64_MAX, seen_hi = INT64_MIN;
    for (int i = 0; i < 4000; ++i) {
      const int64_t ms = backoff(c.attempt, rng).count();
      ASSERT_GE(ms, c.lo_ms);
      ASSERT_LE(ms, c.hi_ms);
      seen_lo = std::min(seen_lo, ms);
      seen_hi = std::max(seen_hi, ms);
    }
    EXPECT_EQ(seen_lo, c.lo_ms);
    EXPECT_EQ(seen_hi, c.hi_ms);
  }
  EXPECT_EQ(backoff(0).count(), 0);
}

TEST(Backoff, TakesItsBaseWaitsFromTheLimits) {
  const std::array<std::chrono::milliseconds, 4> waits{8ms, 16ms, 32ms, 64ms};
  struct Case {
    uint32_t attempt;
    int64_t lo_ms, hi_ms;
  };
  const Case kCases[] = {{0, 0, 0}, {1, 8, 10}, {2, 16, 20}, {3, 32, 40}, {4, 64, 80}, {UINT32_MAX, 64, 80}};
  std::mt19937 rng(7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attempt);
    for (int i = 0; i < 200; ++i) {
      const int64_t ms = backoff(c.attempt, rng, waits).count();
      ASSERT_GE(ms, c.lo_ms);
      ASSERT_LE(ms, c.hi_ms);
    }
  }
  const int64_t own_ms = backoff(1, waits).count();  // the thread's own generator
  EXPECT_GE(own_ms, 8);
  EXPECT_LE(own_ms, 10);
}

using RK = Retry::Kind;

TEST(NextAttempt, FollowsTheRetryRules) {
  uint32_t full = 0;
  EXPECT_EQ(next_attempt(3, Retry{RK::kMoved, true, "moved to another relay"}, full).attempt, 0u);
  EXPECT_EQ(next_attempt(3, Retry{RK::kRead, true, "read: reset"}, full).attempt, 1u);
  EXPECT_EQ(next_attempt(3, Retry{RK::kHttp, false, "http 404"}, full).attempt, 4u);
  EXPECT_EQ(next_attempt(UINT32_MAX, Retry{RK::kDial, false, "tls timeout"}, full).attempt, UINT32_MAX);
  // The kind decides, not the text.
  EXPECT_EQ(next_attempt(3, Retry{RK::kToken, false, "token: room_full"}, full).attempt, 4u);
  EXPECT_EQ(next_attempt(3, Retry{RK::kToken, false, "up:x"}, full).attempt, 4u);
  EXPECT_EQ(full, 0u);
  // Room-full refusals count over the link's life, also across welcomed connections.
  const Retry room_full{RK::kRoomFull, false, "room_full"};
  uint32_t attempt = 0;
  for (int i = 1; i <= 20; ++i) {
    const RetryStep s = next_attempt(attempt, room_full, full);
    ASSERT_FALSE(s.session_full) << i;
    attempt = s.attempt;
    if (i == 10) attempt = next_attempt(attempt, Retry{RK::kClosed, true, "closed 4005"}, full).attempt;
  }
  EXPECT_TRUE(next_attempt(attempt, room_full, full).session_full);
}

TEST(WokeFromSleep, Cases) {
  struct Case {
    int64_t mono_ms, wall_ms;
    bool woke;
  };
  const Case kCases[] = {
      {1000, 1000, false},   {4999, 4999, false}, {5000, 5000, true},  // the monotonic clock jumped
      {1000, 5999, false},   {1000, 6000, true},                       // the wall clock ran ahead
      {1000, -60000, false},                                           // wall clock set back
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.mono_ms << " " << c.wall_ms);
    EXPECT_EQ(woke_from_sleep(c.mono_ms, c.wall_ms), c.woke);
  }
}

TEST(Up, MarksOnlyWelcomedReasons) {
  EXPECT_EQ(up(true, "closed"), "up:closed");
  EXPECT_EQ(up(false, "closed"), "closed");
  EXPECT_EQ((Retry{RK::kClosed, true, "closed"}.marked()), "up:closed");
}

TEST(LimitText, SecondsOrMilliseconds) {
  EXPECT_EQ(limit_text(std::chrono::seconds(4)), "4 s");
  EXPECT_EQ(limit_text(std::chrono::milliseconds(250)), "250 ms");
}

TEST(Urlencode, EscapesEverythingButUnreserved) {
  EXPECT_EQ(urlencode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(urlencode("a b/c?d=e&f+"), "a%20b%2Fc%3Fd%3De%26f%2B");
  EXPECT_EQ(urlencode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(urlencode(std::string("\0", 1)), "%00");
}

TEST(RelayWsUrl, AppendsItsQueryToAnExistingOne) {
  EXPECT_EQ(relay_ws_url("r1.x.net", 443, "/session/media", "t k", "c1", "&ver=0.4.12"),
            "wss://r1.x.net:443/session/media?token=t%20k&cid=c1&v=1&ver=0.4.12");
  EXPECT_EQ(relay_ws_url("r1.x.net", 443, "/session/media?room=5", "t", "c", ""),
            "wss://r1.x.net:443/session/media?room=5&token=t&cid=c&v=1");
  EXPECT_EQ(relay_ws_url("r1.x.net", 443, "/", "t", "c", "&mode=recv"),
            "wss://r1.x.net:443/?token=t&cid=c&v=1&mode=recv");
}

TEST(CloseOutcome, EachCode) {
  struct Case {
    uint16_t code;
    bool welcomed;
    Outcome want;
  };
  const Case kCases[] = {
      {1000, true, CloseReason::Left()},
      {4000, true, Retry{RK::kReplaced, false, "replaced"}},
      {4009, true, Retry{RK::kRoomFull, false, "room_full"}},
      {4010, false, CloseReason::Removed()},
      {4011, true, CloseReason::Ended()},
      {4012, false, Retry{RK::kMoved, true, "moved to another relay"}},
      {4005, true, Retry{RK::kClosed, true, "closed 4005"}},
      {4005, false, Retry{RK::kClosed, false, "closed 4005"}},
      {1005, true, Retry{RK::kClosed, true, "closed 1005"}},
      {1001, false, Retry{RK::kClosed, false, "closed 1001"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(close_outcome(c.code, c.welcomed), c.want);
  }
}

TEST(HandshakeOutcome, EachStatus) {
  EXPECT_EQ(handshake_outcome(401), Outcome(CloseReason::SignedOut()));
  EXPECT_EQ(handshake_outcome(403), Outcome(CloseReason::Removed()));
  EXPECT_EQ(handshake_outcome(409), Outcome(Retry{RK::kRoomFull, false, "room_full"}));
  EXPECT_EQ(handshake_outcome(410), Outcome(CloseReason::Ended()));
  EXPECT_EQ(handshake_outcome(404), Outcome(Retry{RK::kHttp, false, "http 404"}));
  EXPECT_EQ(handshake_outcome(500), Outcome(Retry{RK::kHttp, false, "http 500"}));
}

TEST(TokenOutcome, ByCode) {
  using Code = TokenError::Code;
  EXPECT_EQ(token_outcome({Code::kSignedOut, {}}), Outcome(CloseReason::SignedOut()));
  EXPECT_EQ(token_outcome({Code::kRemoved, {}}), Outcome(CloseReason::Removed()));
  EXPECT_EQ(token_outcome({Code::kEnded, {}}), Outcome(CloseReason::Ended()));
  EXPECT_EQ(token_outcome({Code::kOther, "network: down"}),
            Outcome(Retry{RK::kToken, false, "token: network: down"}));
  // Only the code ends the link; a text that reads like one is a retry.
  EXPECT_EQ(token_outcome({Code::kOther, "removed"}), Outcome(Retry{RK::kToken, false, "token: removed"}));
}

TEST(ParseMove, Cases) {
  const std::string ws2 = "wss://r2." + kDomain + "/session/ws";
  const std::string media2 = "wss://r2." + kDomain + "/session/media";
  struct Case {
    const char* name;
    Json frame;
    std::optional<Move> want;
  };
  const Case kCases[] = {
      {"ws", {{"t", "move"}, {"epoch", 7}, {"relay", "r2"}, {"ws", ws2}}, Move{"r2", 7, ws2}},
      {"media_becomes_ws", {{"t", "move"}, {"epoch", 7}, {"relay", "r2"}, {"media", media2}}, Move{"r2", 7, ws2}},
      {"other_media_unchanged",
       {{"t", "move"}, {"epoch", 1}, {"media", "wss://r2." + kDomain + "/m"}},
       Move{"", 1, "wss://r2." + kDomain + "/m"}},
      {"bad_relay_id_kept_empty", {{"t", "move"}, {"epoch", 2}, {"relay", "R2"}, {"ws", ws2}}, Move{"", 2, ws2}},
      {"long_relay_id",
       {{"t", "move"}, {"epoch", 2}, {"relay", std::string(17, 'a')}, {"ws", ws2}},
       Move{"", 2, ws2}},
      {"negative_epoch", {{"t", "move"}, {"epoch", -1}, {"ws", ws2}}, std::nullopt},
      {"fractional_epoch", {{"t", "move"}, {"epoch", 1.5}, {"ws", ws2}}, std::nullopt},
      {"string_epoch", {{"t", "move"}, {"epoch", "7"}, {"ws", ws2}}, std::nullopt},
      {"no_url", {{"t", "move"}, {"epoch", 7}}, std::nullopt},
      {"foreign_ws", {{"t", "move"}, {"epoch", 7}, {"ws", "wss://evil.example/session/ws"}}, std::nullopt},
      {"plain_ws", {{"t", "move"}, {"epoch", 7}, {"ws", "ws://r2." + kDomain + "/session/ws"}}, std::nullopt},
      {"good_ws_bad_media",
       {{"t", "move"}, {"epoch", 7}, {"ws", ws2}, {"media", "wss://evil.example/session/media"}},
       std::nullopt},
      {"not_move", {{"t", "moved"}, {"epoch", 7}, {"ws", ws2}}, std::nullopt},
      // The relay names the sender of a member's text it forwards: that is no move of its own.
      {"member_peer", {{"t", "move"}, {"epoch", 7}, {"ws", ws2}, {"peer", 2}}, std::nullopt},
      {"member_uid", {{"t", "move"}, {"epoch", 7}, {"ws", ws2}, {"uid", 102}}, std::nullopt},
      {"array", Json::array({1, 2}), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_move(c.frame);
    SCOPED_TRACE(c.frame.dump());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->relay, c.want->relay);
      EXPECT_EQ(got->epoch, c.want->epoch);
      EXPECT_EQ(got->ws, c.want->ws);
    }
  }
}

TEST(RxClass, ByKindByte) {
  EXPECT_EQ(rx_class(Bytes{0x4D, 1, 1}), kClassVoice);
  EXPECT_EQ(rx_class(Bytes{0x4D, 1, 2}), kClassVideo);
  EXPECT_EQ(rx_class(Bytes{0x4D, 1, 4}), kClassVideo);
  EXPECT_EQ(rx_class(Bytes{0x4D, 1, 5}), kClassSound);
  EXPECT_EQ(rx_class(Bytes{0x4D, 1, 12}), kClassOther);
  EXPECT_EQ(rx_class(Bytes{0x4D, 1}), kClassOther);
}

TEST(LinkStatsRtt, RingKeepsSixteenCappedAndSamplesSixtyFour) {
  LinkStats s;
  for (uint64_t i = 1; i <= 70; ++i) s.add_rtt(i == 70 ? 90000 : i);
  EXPECT_EQ(s.last_rtt_ms.load(), 90000u);
  const auto ring = s.rtt_ring();
  ASSERT_EQ(ring.size(), 16u);
  EXPECT_EQ(ring.front(), 55u);
  EXPECT_EQ(ring.back(), 60000u);
  const auto samples = s.take_rtt_samples();
  ASSERT_EQ(samples.size(), 64u);
  EXPECT_EQ(samples.back(), 64u);
  EXPECT_TRUE(s.take_rtt_samples().empty());
}

// ---------------------------------------------------------------- the live link

// A token source with scripted answers; the default answer names the local relay.
class FakeTokens final : public TokenSource {
 public:
  void get(GetDone done) override {
    std::expected<RelayToken, TokenError> r = RelayToken{url, "tok en/1"};
    {
      std::lock_guard lock(mutex_);
      ++gets;
      if (!script_.empty()) {
        r = std::move(script_.front());
        script_.pop_front();
      }
    }
    done(std::move(r));
  }
  uint64_t generation() const override { return generation_.load(); }
  std::pair<std::string, uint64_t> relay_info() const override { return {"r1", 1}; }
  bool moved(uint64_t epoch, const std::string& relay, const std::string& ws) override {
    std::lock_guard lock(mutex_);
    moves.push_back(Move{relay, epoch, ws});
    return true;
  }
  void refresh() override {
    refreshes.fetch_add(1);
    generation_.fetch_add(1);
  }
  void push(std::expected<RelayToken, TokenError> answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }
  void bump_generation() { generation_.fetch_add(1); }
  std::vector<Move> moves_seen() {
    std::lock_guard lock(mutex_);
    return moves;
  }

  std::string url = testkit::Relay::ws_url();
  std::atomic<int> refreshes{0};
  int gets = 0;

 private:
  mutable std::mutex mutex_;
  std::deque<std::expected<RelayToken, TokenError>> script_;
  std::vector<Move> moves;
  std::atomic<uint64_t> generation_{1};
};

class LiveLink : public ::testing::Test {
 protected:
  void SetUp() override { relay_.route_here(); }
  void TearDown() override { qv_base::seams::reset(); }

  // Keepalive ticks come every 100 ms and reconnections wait a tenth of the product's
  // back-off, step for step, so that what waits for a tick or a retry waits little; the
  // other limits are the product's unless a test shortens one.
  static LinkLimits fast() {
    LinkLimits limits{.tick = 100ms};
    for (auto& wait : limits.reconnect_waits) wait /= 10;
    return limits;
  }
  Link start(const std::string& proxy = "", LinkLimits limits = fast()) {
    return start_with(rt_, tokens_, "c 1", proxy, "&ver=0.4.12", qv_base::SystemClock::instance(), limits);
  }

  // The next event, waiting at most `cap` (a safety cap).
  static std::optional<Event> next(Link& link, std::chrono::milliseconds cap = 10s) {
    return link.events().pop_for(cap);
  }

  // Skips other events until one of type T arrives.
  template <class T>
  static std::optional<T> next_of(Link& link, std::chrono::milliseconds cap = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < give_up) {
      auto e = link.events().pop_for(
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now() + 1ms));
      if (!e) break;
      if (auto* t = std::get_if<T>(&e->item)) return std::move(*t);
    }
    return std::nullopt;
  }

  // Leaves and waits for the final Closed.
  static void leave_and_close(Link& link) {
    link.leave();
    auto closed = next_of<Event::Closed>(link);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, CloseReason::Left());
  }

  testkit::Relay relay_;
  runtime::Runtime rt_{"qv-rt", 2};
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
};

Bytes media(proto::Kind kind, size_t len) {
  Bytes b;
  proto::Header{.send_us = 5, .peer = 0, .seq = 1, .kind = uint8_t(kind)}.write(b);
  b.resize(std::max(len, b.size()), 0x55);
  return b;
}

TEST_F(LiveLink, ConnectsPingsCarriesTrafficAndLeaves) {
  Link link = start();
  auto welcome = next_of<Event::Welcome>(link);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->value->at("t"), "welcome");
  EXPECT_TRUE(link.stats()->connected.load());
  EXPECT_GE(link.stats()->socket.load(), 0);

  const auto targets = relay_.targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], "/session/media?token=tok%20en%2F1&cid=c%201&v=1&ver=0.4.12");

  // The first ping leaves at once and its pong gives a round trip.
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return !link.stats()->rtt_ring().empty(); }));
  EXPECT_GE(relay_.pings(), 1u);
  // On loopback the trip takes well under a millisecond; it still reads as one measured.
  EXPECT_GE(link.stats()->last_rtt_ms.load(), 1u);
  EXPECT_GT(link.stats()->tx_by_class[kClassOther].load(), 0u);

  link.sender().send(Lane::kControl, Bytes{'{', '"', 't', '"', ':', '"', 'h', 'i', '"', '}'});
  link.sender().send(Lane::kVoice, media(proto::Kind::kVoice, 60));
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return !relay_.binaries().empty() && !relay_.texts().empty(); }));
  EXPECT_EQ(relay_.texts().front(), R"({"t":"hi"})");
  EXPECT_EQ(relay_.binaries().front().size(), 60u);
  EXPECT_EQ(link.stats()->tx_by_class[kClassVoice].load(), 60u);
  EXPECT_EQ(link.stats()->tx_total.load(), 70u);

  leave_and_close(link);
  EXPECT_EQ(relay_.texts().back(), R"({"t":"leave"})");
  EXPECT_EQ(link.stats()->socket.load(), -1);
  EXPECT_FALSE(link.stats()->connected.load());
  EXPECT_FALSE(link.events().try_pop());  // nothing follows Closed
}

// The stand-in relay keeps only the latest of what it forwards, so that one serving a
// share for hours does not grow without end.
TEST_F(LiveLink, RelayRecordIsBounded) {
  Link link = start();
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  relay_.keep_record(150);
  for (size_t len : {40, 50, 60, 70}) {
    link.sender().send(Lane::kVoice, media(proto::Kind::kVoice, len));
    ASSERT_TRUE(testkit::Relay::wait_until([&] {
      const auto got = relay_.binaries();
      return !got.empty() && got.back().size() == len;
    }));
  }
  std::vector<size_t> kept;
  for (const auto& b : relay_.binaries()) kept.push_back(b.size());
  EXPECT_EQ(kept, (std::vector<size_t>{60, 70}));
  relay_.keep_record(0);
  EXPECT_TRUE(relay_.binaries().empty());
  EXPECT_TRUE(relay_.texts().empty());
  link.sender().send(Lane::kVoice, media(proto::Kind::kVoice, 40));
  leave_and_close(link);
  EXPECT_TRUE(relay_.binaries().empty());
  EXPECT_TRUE(relay_.texts().empty());
}

TEST_F(LiveLink, RelayStampsTheSendersPeerIdForOthers) {
  Link a = start();
  auto wa = next_of<Event::Welcome>(a);
  ASSERT_TRUE(wa);
  Link b = start();
  ASSERT_TRUE(next_of<Event::Welcome>(b));
  const uint32_t a_peer = wa->value->at("peer").get<uint32_t>();

  a.sender().send(Lane::kVoice, media(proto::Kind::kVoice, 40));
  auto got = next_of<Event::Media>(b);
  ASSERT_TRUE(got);
  const auto h = proto::Header::parse(got->bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->peer, a_peer);
  EXPECT_EQ(b.stats()->rx_by_class[kClassVoice].load(), 40u);
  leave_and_close(a);
  leave_and_close(b);
}

TEST_F(LiveLink, CloseCodesEndOrRetryAsTheyMean) {
  struct Case {
    std::optional<uint16_t> code;  // none: a close frame without a code
    std::optional<CloseReason> closed;
    std::string down;
    uint32_t attempt = 0;
    Retry::Kind kind = Retry::Kind::kClosed;  // the typed reason beside the text
    bool was_up = false;
  };
  const Case kCases[] = {
      {1000, CloseReason::Left(), "", 0},
      {4010, CloseReason::Removed(), "", 0},
      {4011, CloseReason::Ended(), "", 0},
      {4000, std::nullopt, "replaced", 1, Retry::Kind::kReplaced, false},
      {4009, std::nullopt, "room_full", 1, Retry::Kind::kRoomFull, false},
      {4005, std::nullopt, "closed 4005", 1, Retry::Kind::kClosed, true},
      {std::nullopt, std::nullopt, "closed 1005", 1, Retry::Kind::kClosed, true},
      {4012, std::nullopt, "moved to another relay", 0, Retry::Kind::kMoved, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code ? int(*c.code) : -1);
    Link link = start();
    ASSERT_TRUE(next_of<Event::Welcome>(link));
    const int refreshes = tokens_->refreshes.load();
    if (c.code) relay_.close_all(*c.code);
    else relay_.close_all_without_code();
    auto e = next(link);
    ASSERT_TRUE(e);
    if (c.closed) {
      auto* closed = std::get_if<Event::Closed>(&e->item);
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->reason, *c.closed);
      continue;
    }
    auto* down = std::get_if<Event::Down>(&e->item);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->reason, c.down);
    EXPECT_EQ(down->attempt, c.attempt);
    EXPECT_EQ(down->kind, c.kind);
    EXPECT_EQ(down->was_up, c.was_up);
    EXPECT_EQ(tokens_->refreshes.load() - refreshes, c.code == 4012 ? 1 : 0);
    EXPECT_EQ(link.stats()->reconnects.load(), 1u);
    ASSERT_TRUE(next_of<Event::Welcome>(link));  // it came back
    leave_and_close(link);
  }
}

TEST_F(LiveLink, HandshakeStatusesEndOrRetry) {
  struct Case {
    unsigned status;
    std::optional<CloseReason> closed;
    std::string down;
  };
  const Case kCases[] = {
      {401, CloseReason::SignedOut(), ""}, {403, CloseReason::Removed(), ""}, {410, CloseReason::Ended(), ""},
      {404, std::nullopt, "http 404"},     {409, std::nullopt, "room_full"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    relay_.push_plan({.refuse_status = c.status});
    Link link = start();
    auto e = next(link);
    ASSERT_TRUE(e);
    if (c.closed) {
      auto* closed = std::get_if<Event::Closed>(&e->item);
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->reason, *c.closed);
      continue;
    }
    auto* down = std::get_if<Event::Down>(&e->item);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->reason, c.down);
    EXPECT_EQ(down->attempt, 1u);
    ASSERT_TRUE(next_of<Event::Welcome>(link));
    leave_and_close(link);
  }
}

TEST_F(LiveLink, BacksOffLongerForEachFailureBeforeAWelcome) {
  for (int i = 0; i < 3; ++i) relay_.push_plan({.refuse_status = 404});
  const LinkLimits limits = fast();
  Link link = start("", limits);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (uint32_t want = 1; want <= 3; ++want) {
    auto down = next_of<Event::Down>(link);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->attempt, want);
    at.push_back(std::chrono::steady_clock::now());
  }
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  const auto done = std::chrono::steady_clock::now();
  // Lower bounds only: each wait is at least its step's base, and the steps grow as the
  // product's do.
  const auto& waits = limits.reconnect_waits;
  EXPECT_LT(waits[0], waits[1]);
  EXPECT_LT(waits[1], waits[2]);
  EXPECT_GE(at[1] - at[0], waits[0]);
  EXPECT_GE(at[2] - at[1], waits[1]);
  EXPECT_GE(done - at[2], waits[2]);
  leave_and_close(link);
}

TEST_F(LiveLink, WelcomedConnectionRetriesAfterTheFirstStep) {
  Link link = start();
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  relay_.drop_all();  // no close frame: the stream just ends
  auto down = next_of<Event::Down>(link);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->reason, "closed");
  EXPECT_EQ(down->attempt, 1u);
  EXPECT_EQ(down->kind, Retry::Kind::kClosed);
  EXPECT_TRUE(down->was_up);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, fast().reconnect_waits[0]);
  leave_and_close(link);
}

TEST_F(LiveLink, TokenErrorsEndOrRetryWithoutDialling) {
  tokens_->push(std::unexpected(TokenError{TokenError::Code::kRemoved, {}}));
  Link link = start();
  auto closed = next_of<Event::Closed>(link);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, CloseReason::Removed());
  EXPECT_EQ(relay_.requests(), 0u);

  tokens_->push(std::unexpected(TokenError{TokenError::Code::kOther, "network: unreachable"}));
  Link again = start();
  auto down = next_of<Event::Down>(again);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->reason, "token: network: unreachable");
  EXPECT_EQ(down->attempt, 1u);
  EXPECT_EQ(down->kind, Retry::Kind::kToken);
  EXPECT_FALSE(down->was_up);
  ASSERT_TRUE(next_of<Event::Welcome>(again));
  leave_and_close(again);
}

TEST_F(LiveLink, RefusedRelayUrlIsFinal) {
  tokens_->url = "ws://r1." + kDomain + "/session/media";
  Link link = start();
  auto closed = next_of<Event::Closed>(link);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, CloseReason::Other("host r1." + kDomain + ":80 not allowed"));
}

TEST_F(LiveLink, FollowsARelayMoveAtOnce) {
  Link link = start();
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  // A move the link cannot accept is dropped and the connection stays.
  relay_.send_text_all(R"({"t":"move","epoch":-3,"ws":"wss://r2.)" + kDomain + R"(/session/ws"})");
  relay_.send_text_all(R"({"t":"note"})");
  auto note = next(link);
  ASSERT_TRUE(note);
  ASSERT_TRUE(std::holds_alternative<Event::Message>(note->item));
  EXPECT_EQ(std::get<Event::Message>(note->item).value->dump(), R"({"t":"note"})");

  const std::string ws2 = "wss://r2." + kDomain + "/session/ws";
  relay_.send_text_all(Json{{"t", "move"}, {"epoch", 9}, {"relay", "r2"}, {"ws", ws2}}.dump());
  auto notice = next(link);
  ASSERT_TRUE(notice);
  ASSERT_TRUE(std::holds_alternative<Event::Message>(notice->item));
  EXPECT_EQ(std::get<Event::Message>(notice->item).value->dump(), R"({"epoch":9,"relay":"r2","t":"move"})");
  auto down = next(link);
  ASSERT_TRUE(down);
  ASSERT_TRUE(std::holds_alternative<Event::Down>(down->item));
  EXPECT_EQ(std::get<Event::Down>(down->item).reason, "moved to another relay");
  EXPECT_EQ(std::get<Event::Down>(down->item).attempt, 0u);
  EXPECT_EQ(std::get<Event::Down>(down->item).kind, Retry::Kind::kMoved);
  const auto moves = tokens_->moves_seen();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].epoch, 9u);
  EXPECT_EQ(moves[0].ws, ws2);
  ASSERT_TRUE(next_of<Event::Welcome>(link));

  // A renewed token answer moves the link the same way, at the next keepalive tick.
  tokens_->bump_generation();
  auto again = next_of<Event::Down>(link);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reason, "moved to another relay");
  EXPECT_EQ(again->attempt, 0u);
  EXPECT_EQ(again->kind, Retry::Kind::kMoved);
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  leave_and_close(link);
}

TEST_F(LiveLink, BadInputFromTheRelayIsDroppedOrEndsTheConnection) {
  Link link = start();
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  relay_.send_text_all("not json {");
  relay_.send_text_all(std::string(100, '[') + std::string(100, ']'));  // too deep to pass on
  relay_.send_text_all(R"({"t":"pong"})");                              // no time stamp
  relay_.send_text_all(R"({"t":"pong","ts":"x"})");
  relay_.send_text_all(R"({"t":"pong","ts":1e15})");  // from the future: no round trip
  relay_.send_text_all(R"([1,2])");
  relay_.send_binary_all({0x4D});
  auto msg = next(link);
  ASSERT_TRUE(msg);
  ASSERT_TRUE(std::holds_alternative<Event::Message>(msg->item));
  EXPECT_EQ(std::get<Event::Message>(msg->item).value->dump(), "[1,2]");
  for (uint32_t rtt : link.stats()->rtt_ring()) EXPECT_GE(rtt, 1u);  // only measured trips
  auto short_media = next(link);
  ASSERT_TRUE(short_media);
  ASSERT_TRUE(std::holds_alternative<Event::Media>(short_media->item));
  EXPECT_EQ(std::get<Event::Media>(short_media->item).bytes, Bytes{0x4D});

  // A masked frame from the relay is a protocol error: the connection ends and retries.
  relay_.send_raw_all({0x81, 0x82, 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2});
  auto down = next_of<Event::Down>(link);
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->reason.starts_with("read: ")) << down->reason;
  EXPECT_EQ(down->attempt, 1u);
  ASSERT_TRUE(next_of<Event::Welcome>(link));

  // An unmasked frame that no message needs is over the message limit.
  relay_.send_binary_all(Bytes(256 * 1024 + 1, 0x4D));
  auto big = next_of<Event::Down>(link);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->reason, "read: message too big");
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  leave_and_close(link);
}

TEST_F(LiveLink, ConnectsThroughTheProxy) {
  testkit::ConnectProxy proxy;
  Link link = start(proxy.setting());
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("CONNECT r1." + kDomain + ":443 HTTP/1.1\r\n")) << seen[0];
  leave_and_close(link);

  proxy.push_plan({.reply = "HTTP/1.1 403 Forbidden\r\n\r\n"});
  Link refused = start(proxy.setting());
  auto down = next_of<Event::Down>(refused);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->reason, "proxy refused: HTTP/1.1 403 Forbidden");
  EXPECT_EQ(down->attempt, 1u);
  ASSERT_TRUE(next_of<Event::Welcome>(refused));
  leave_and_close(refused);
}

TEST_F(LiveLink, UntrustedOrMisnamedCertificatesRetryAndNeverPass) {
  // Without the test CA the relay's certificate is not trusted.
  qv_base::seams::reset();
  qv_base::seams::set_route("*", 443, {"127.0.0.1", relay_.port()});
  {
    Link link = start();
    auto down = next_of<Event::Down>(link);
    ASSERT_TRUE(down);
    EXPECT_TRUE(down->reason.starts_with("tls: ")) << down->reason;
    EXPECT_EQ(relay_.requests(), 0u);
    link.leave();
    auto closed = next_of<Event::Closed>(link);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, CloseReason::Left());
  }
  // With it, a name the certificate does not carry is still refused.
  relay_.route_here();
  tokens_->url = "wss://a.b." + kDomain + "/session/media";
  Link link = start();
  auto down = next_of<Event::Down>(link);
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->reason.starts_with("tls: ")) << down->reason;
  EXPECT_EQ(relay_.requests(), 0u);
  link.leave();
  ASSERT_TRUE(next_of<Event::Closed>(link));
}

TEST_F(LiveLink, PacesVideoButNotControl) {
  Link link = start();
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  // 1000 bytes a second: the 16384-byte burst leaves at once, then about one message a
  // second, so the video cannot all have left before the control text however slow the
  // machine is.
  link.sender().pace_bps().store(8000);
  constexpr size_t kMsgs = 40, kLen = 1000;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kMsgs; ++i) link.sender().send(Lane::kScreen, media(proto::Kind::kScreen, kLen));
  link.sender().send(Lane::kControl, Bytes{'[', ']'});
  // Control text is not held back behind the paced video.
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return !relay_.texts().empty(); }));
  const size_t video_sent = relay_.binaries().size();
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Never ahead of the budget: the burst, what the rate allows in the time taken, and the
  // one message that may take the budget below zero.
  EXPECT_LE(double(video_sent * kLen), 16384.0 + elapsed_s * 1000.0 + double(kLen)) << elapsed_s;
  EXPECT_LT(video_sent, kMsgs);
  // Unpaced, the rest leaves at the writer's next turn. Video that waited past its due
  // time (a writer slower than 250 ms, as on a loaded machine) is thrown away whole
  // instead, and the sender says so; either way what left is what was counted.
  link.sender().pace_bps().store(0);
  ASSERT_TRUE(testkit::Relay::wait_until(
      [&] { return relay_.binaries().size() == kMsgs || link.sender().video_discarded().load(); }));
  if (link.sender().video_discarded().load()) {
    ASSERT_TRUE(testkit::Relay::wait_until(
        [&] { return link.stats()->tx_by_class[kClassVideo].load() == relay_.binaries().size() * kLen; }));
    EXPECT_LT(relay_.binaries().size(), kMsgs);
  } else {
    ASSERT_TRUE(
        testkit::Relay::wait_until([&] { return link.stats()->tx_by_class[kClassVideo].load() == kMsgs * kLen; }));
  }
  leave_and_close(link);
}

TEST_F(LiveLink, CloseFrameDecidesWhateverAConcurrentWriteReports) {
  struct Case {
    uint16_t code;
    std::optional<CloseReason> closed;  // none: a retry "moved to another relay"
  };
  const Case kCases[] = {
      {1000, CloseReason::Left()},
      {4010, CloseReason::Removed()},
      {4011, CloseReason::Ended()},
      {4012, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // The relay closes and ends the stream as the first ping arrives, while the writer is
    // still busy with the queued traffic, so a write fails under the close.
    relay_.push_plan({.close_on_ping = c.code});
    const int refreshes = tokens_->refreshes.load();
    Link link = start();
    for (int i = 0; i < 32; ++i) link.sender().send(Lane::kAppData, Bytes(64 * 1024, 0x4D));
    if (c.closed) {
      auto closed = next_of<Event::Closed>(link);
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->reason, *c.closed);
      continue;
    }
    auto down = next_of<Event::Down>(link);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->reason, "moved to another relay");
    EXPECT_EQ(down->attempt, 0u);
    EXPECT_EQ(tokens_->refreshes.load() - refreshes, 1);
    ASSERT_TRUE(next_of<Event::Welcome>(link));
    leave_and_close(link);
  }
}

TEST_F(LiveLink, LeaveDuringBackoffStillEndsTheLink) {
  relay_.push_plan({.refuse_status = 404});
  relay_.push_plan({.refuse_status = 404});
  // The grace only caps how long the late connection may take; a loaded machine must not
  // decide whether the leave is delivered. The leave's own grace is far shorter than the
  // second back-off step, so the leave falls into that wait and not into the next
  // connection's handshake.
  LinkLimits limits = fast();
  limits.late_leave_grace = 30s;
  limits.leave_grace = 10ms;
  limits.reconnect_waits[1] = LinkLimits{}.reconnect_waits[1];
  Link link = start("", limits);
  ASSERT_TRUE(next_of<Event::Down>(link));
  ASSERT_TRUE(next_of<Event::Down>(link));  // now waiting the second step
  link.leave();
  auto closed = next_of<Event::Closed>(link);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, CloseReason::Left());
  // The next connection carried the queued leave and the relay closed it normally.
  const auto texts = relay_.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), R"({"t":"leave"})");
}

TEST_F(LiveLink, LeaveThatTheRelayIgnoresEndsAtTheStopSignal) {
  relay_.push_plan({.answer_leave = false});
  Link link = start();
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  const auto t0 = std::chrono::steady_clock::now();
  leave_and_close(link);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return !relay_.texts().empty(); }));
  EXPECT_EQ(relay_.texts().back(), R"({"t":"leave"})");
}

TEST_F(LiveLink, WriteThatCannotFinishIsCutAfterItsLimit) {
  relay_.push_plan({.read = false});
  LinkLimits limits = fast();
  limits.write = 300ms;
  Link link = start("", limits);
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  // More than the loopback socket buffers hold, so a write blocks for good.
  for (int i = 0; i < 64; ++i) link.sender().send(Lane::kAppData, Bytes(200 * 1024, 0x4D));
  auto down = next_of<Event::Down>(link);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->reason, "write stalled 300 ms");
  EXPECT_EQ(down->attempt, 1u);
  leave_and_close(link);
}

TEST_F(LiveLink, SilentRelayEndsAWelcomedConnection) {
  relay_.push_plan({.answer_pings = false});
  LinkLimits limits = fast();
  limits.silence = 400ms;
  Link link = start("", limits);
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  auto down = next_of<Event::Down>(link);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->reason, "no traffic for 400 ms");
  EXPECT_EQ(down->attempt, 1u);
  leave_and_close(link);
}

TEST_F(LiveLink, UnansweredHandshakeTimesOut) {
  relay_.push_plan({.never_answer = true});
  LinkLimits limits = fast();
  limits.ws_handshake = 300ms;
  Link link = start("", limits);
  auto down = next_of<Event::Down>(link);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->reason, "handshake timeout");
  ASSERT_TRUE(next_of<Event::Welcome>(link));
  leave_and_close(link);
}

}  // namespace
}  // namespace qv_engine::net

namespace qv_engine::net {
namespace {

TEST(EventQueueWaker, CalledAfterEachPushUntilRemoved) {
  EventQueue q;
  int woken = 0;
  q.set_waker([&] {
    ++woken;
    EXPECT_TRUE(q.try_pop());  // the item is there when the waker runs, and no lock is held
  });
  q.push(Event{Event::Media{{1, 2, 3}}});
  q.push(Event{Event::Media{{4}}});
  EXPECT_EQ(woken, 2);
  q.set_waker(nullptr);
  q.push(Event{Event::Media{{5}}});
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(q.try_pop());
}

}  // namespace
}  // namespace qv_engine::net
