// The relay link's schedule of one connection on the fake clock: keepalive ticks, the
// silence limit, sleep detection, the pacing budget and its deadline, writer turns; and
// how the link reads and writes the relay's text frames.
#include "qv_engine/net/link_rules.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

#include "base/clock.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/net/net.hpp"
#include "qv_engine/net/policy.hpp"

namespace qv_engine::net {
namespace {

using namespace std::chrono_literals;
using Verdict = LinkSchedule::Tick::Verdict;

class Schedule : public ::testing::Test {
 protected:
  LinkSchedule::Tick tick() { return schedule.tick(clock.now_us(), clock.wall_ms()); }
  qv_base::FakeClock clock;
  LinkLimits limits;
  LinkSchedule schedule{limits, clock.now_us()};
};

TEST_F(Schedule, FirstPingAtOnceThenOneEachPeriod) {
  ASSERT_TRUE(schedule.tick_due(clock.now_us()));
  const auto first = tick();
  EXPECT_EQ(first.verdict, Verdict::kPing);
  EXPECT_EQ(first.ping_id, 1u);
  EXPECT_EQ(first.ts_ms, 0.0);
  EXPECT_EQ(schedule.wake_at_us(), clock.now_us() + 1'000'000);
  clock.advance_ms(999);
  EXPECT_FALSE(schedule.tick_due(clock.now_us()));
  clock.advance_ms(1);
  schedule.received(clock.now_us());
  ASSERT_TRUE(schedule.tick_due(clock.now_us()));
  const auto second = tick();
  EXPECT_EQ(second.ping_id, 2u);
  EXPECT_EQ(second.ts_ms, 1000.0);
  // A late tick is followed by one catching-up tick at once, then the period resumes.
  clock.advance_ms(2500);
  schedule.received(clock.now_us());
  EXPECT_EQ(tick().ping_id, 3u);
  ASSERT_TRUE(schedule.tick_due(clock.now_us()));
  EXPECT_EQ(tick().ping_id, 4u);
  EXPECT_EQ(schedule.wake_at_us(), clock.now_us() + 1'000'000);
}

TEST_F(Schedule, SilenceOfExactlyTheLimitStillPasses) {
  EXPECT_EQ(tick().verdict, Verdict::kPing);
  for (int i = 0; i < 4; ++i) {
    clock.advance_ms(1000);
    EXPECT_EQ(tick().verdict, Verdict::kPing) << i;  // 4 s without a message passes
  }
  clock.advance_ms(1);
  EXPECT_EQ(tick().verdict, Verdict::kSilent);
}

TEST_F(Schedule, SleepIsSeenByEitherClock) {
  EXPECT_EQ(tick().verdict, Verdict::kPing);
  // The wall clock ran 60 s while the monotonic clock stood (the machine slept).
  clock.advance_ms(1000);
  clock.set_wall_ms(clock.wall_ms() + 60'000);
  schedule.received(clock.now_us());
  EXPECT_EQ(tick().verdict, Verdict::kSlept);

  LinkSchedule other(limits, clock.now_us());
  EXPECT_EQ(other.tick(clock.now_us(), clock.wall_ms()).verdict, Verdict::kPing);
  clock.advance_ms(5000);  // the monotonic clock jumped
  other.received(clock.now_us());
  EXPECT_EQ(other.tick(clock.now_us(), clock.wall_ms()).verdict, Verdict::kSlept);

  // A wall clock set back says nothing.
  LinkSchedule third(limits, clock.now_us());
  EXPECT_EQ(third.tick(clock.now_us(), clock.wall_ms()).verdict, Verdict::kPing);
  clock.advance_ms(1000);
  clock.set_wall_ms(clock.wall_ms() - 3'600'000);
  third.received(clock.now_us());
  EXPECT_EQ(third.tick(clock.now_us(), clock.wall_ms()).verdict, Verdict::kPing);
}

TEST_F(Schedule, BudgetCapsAtFiftyMillisecondsOfTheRateOrSixteenKiB) {
  struct Case {
    uint64_t bps;
    double cap;
  };
  for (const Case c : {Case{8'000'000, 50'000}, Case{1'000'000, 16'384}}) {
    SCOPED_TRACE(c.bps);
    LinkSchedule s(limits, clock.now_us());
    clock.advance_ms(10'000);
    EXPECT_TRUE(s.refill(clock.now_us(), c.bps));
    EXPECT_DOUBLE_EQ(s.budget(), c.cap);
  }
}

TEST_F(Schedule, OnlyVideoSpendsTheBudgetAndAWaitFollowsIt) {
  constexpr uint64_t kBps = 8000;                       // 1000 bytes a second
  EXPECT_FALSE(schedule.refill(clock.now_us(), kBps));  // an empty budget holds media
  clock.advance_ms(2000);
  ASSERT_TRUE(schedule.refill(clock.now_us(), kBps));
  EXPECT_DOUBLE_EQ(schedule.budget(), 2000.0);
  schedule.charge(kClassOther, 5000);
  schedule.charge(kClassVoice, 5000);
  EXPECT_DOUBLE_EQ(schedule.budget(), 2000.0);
  schedule.charge(kClassVideo, 2500);  // may go below zero
  EXPECT_FALSE(schedule.refill(clock.now_us(), kBps));
  EXPECT_DOUBLE_EQ(schedule.budget(), -500.0);

  // Without waiting video no deadline is set; with it, the wait until the budget turns.
  schedule.hold(clock.now_us(), false, false);
  EXPECT_FALSE(schedule.deadline_due(clock.now_us() + 10'000'000));
  schedule.hold(clock.now_us(), false, true);
  EXPECT_EQ(schedule.deadline_us(), clock.now_us() + 500'000);
  clock.advance_ms(499);
  EXPECT_FALSE(schedule.deadline_due(clock.now_us()));
  clock.advance_ms(1);
  EXPECT_TRUE(schedule.deadline_due(clock.now_us()));
  schedule.clear_deadline();
  EXPECT_FALSE(schedule.deadline_due(clock.now_us()));
}

TEST_F(Schedule, DeadlineWaitsBetweenOneAndFiveHundredMilliseconds) {
  struct Case {
    double overdraft;
    int64_t wait_us;
  };
  const Case kCases[] = {{0.1, 1000}, {100, 100'000}, {10'000, 500'000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.overdraft);
    LinkSchedule s(limits, clock.now_us());
    s.refill(clock.now_us(), 8000);
    s.charge(kClassVideo, 0);
    // Overdraw by `overdraft` bytes at 1000 bytes a second.
    clock.advance_us(int64_t(c.overdraft * 1000));
    s.refill(clock.now_us(), 8000);
    s.charge(kClassVideo, size_t(c.overdraft * 2));
    s.hold(clock.now_us(), false, true);
    ASSERT_TRUE(s.deadline_us());
    EXPECT_EQ(*s.deadline_us() - clock.now_us(), c.wait_us);
  }
}

TEST(LinkScheduleTurns, EndAfterSixteenMessagesOrTwentyMilliseconds) {
  EXPECT_FALSE(LinkSchedule::turn_over(15, 0, 20'000));
  EXPECT_TRUE(LinkSchedule::turn_over(16, 0, 0));
  EXPECT_TRUE(LinkSchedule::turn_over(1, 0, 20'001));
}

TEST(RelayText, EachFrameIsReadAsWhatItIs) {
  using Kind = RelayText::Kind;
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string ws2 = "wss://r2." + std::string(policy::SERVICE_DOMAIN) + "/session/ws";
  const std::string good_move = R"({"t":"move","epoch":4,"relay":"r-2","ws":")" + ws2 + R"("})";
  const struct {
    std::string text;
    Kind kind;
  } cases[] = {
      {"not json", Kind::kDropped},
      {deep, Kind::kDropped},
      {R"({"t":"pong"})", Kind::kDropped},
      {R"({"t":"pong","ts":"12"})", Kind::kDropped},
      {R"({"t":"pong","ts":12.5})", Kind::kPong},
      {R"({"t":"welcome","peer":3})", Kind::kWelcome},
      {good_move, Kind::kMove},
      {R"({"t":"move","epoch":-1,"ws":")" + ws2 + R"("})", Kind::kBadMove},
      {R"({"t":"move","epoch":4,"ws":"wss://elsewhere.example/session/ws"})", Kind::kBadMove},
      {R"({"t":"chat","text":"hi"})", Kind::kOther},
      {R"({"t":7})", Kind::kOther},
      {R"([1,2])", Kind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(read_relay_text(c.text).kind, c.kind) << c.text;
  EXPECT_EQ(read_relay_text(R"({"t":"pong","ts":12.5})").pong_ts, 12.5);
  const RelayText move = read_relay_text(good_move);
  ASSERT_TRUE(move.move);
  EXPECT_EQ(move.move->epoch, 4u);
  EXPECT_EQ(move.move->relay, "r-2");
  EXPECT_EQ(move.move->ws, ws2);
  EXPECT_EQ(move_notice(*move.move).dump(), R"({"epoch":4,"relay":"r-2","t":"move"})");
}

// The link reads a welcome or a message once and passes that value on; the texts that are
// not passed on carry none.
TEST(RelayText, PassesOnTheValueItRead) {
  const struct {
    const char* text;
    bool has_value;
  } cases[] = {
      {R"({"t":"welcome","peer":3,"e2e":{"epoch":2}})", true},
      {R"({"t":"chat","text":"hi"})", true},
      {R"([1,2])", true},
      {R"({"t":"pong","ts":1})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const RelayText got = read_relay_text(c.text);
    ASSERT_EQ(got.value != nullptr, c.has_value);
    if (c.has_value) {
      EXPECT_EQ(*got.value, nlohmann::json::parse(c.text));
    }
  }
  const Event welcome = welcome_event(R"({"t":"welcome","peer":3})");
  const auto* w = std::get_if<Event::Welcome>(&welcome.item);
  ASSERT_TRUE(w && w->value);
  EXPECT_EQ(w->value->at("peer"), 3);
}

TEST(RelayText, PingAndRoundTrip) {
  EXPECT_EQ(ping_text(3, 2000.5), R"({"id":3,"t":"ping","ts":2000.5})");
  const struct {
    double since_open_ms, ts_ms;
    std::optional<uint64_t> rtt;
  } cases[] = {
      {2050.9, 2000.0, 51},  // rounded up
      {2050.0, 2000.0, 50},
      // A loopback trip under a millisecond is a measured trip, never the 0 of "none yet".
      {2000.3, 2000.0, 1},
      {2000.0, 2000.0, 1},
      {1000.0, 2000.0, std::nullopt},  // a "ts" from the future is no round trip
      {1e30, 0.0, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pong_rtt_ms(c.since_open_ms, c.ts_ms), c.rtt) << c.since_open_ms << " " << c.ts_ms;
}

}  // namespace
}  // namespace qv_engine::net
