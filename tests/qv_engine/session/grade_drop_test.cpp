// The footer's grade after the relay link drops: the session decides from the link's typed
// reason (net::Event::Down's kind), and shows the reason's text without reading it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qv_engine/net/link.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"

namespace qv_engine::session {
namespace {

using RK = net::Retry::Kind;

// Each test starts from a session already welcomed as peer 4. `session` is declared after the
// clock, sender and fakes it is built from, so it lets go of its share before they are destroyed.
class GradeAfterDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    session = Session::assemble({}, fakes.neighbours(), published.notifier(), sender, clock);
    session->on_net_event(net::welcome_event(R"({"t":"welcome","peer":4})"));
  }
  // Runs one tick before reading the quality, with the two counters kept in the fixture from call
  // to call.
  QualityView tick() {
    session->tick(prev_sent, prev_received);
    return session->state().quality;
  }

  qv_base::FakeClock clock;
  net::Sender sender{clock};
  fakes::Fakes fakes;
  fakes::Published published;
  std::shared_ptr<Session> session;
  uint64_t prev_sent = 0;
  uint64_t prev_received = 0;
};

TEST_F(GradeAfterDrop, FollowsTheTypedReasonNotItsWords) {
  struct Case {
    const char* name;
    net::Event::Down down;
    const char* level;
    const char* words;
  };
  const char* kMoving = "Moving to a faster Quorvel server - back in a moment";
  const char* kLost = "Connection lost - reconnecting by itself";
  // Words and kind are crossed on purpose: kMoved grades "ok" even with other words, while kRead
  // and kClosed grade "down" although their text names a move.
  const Case kCases[] = {
      {"moved", {"moved to another relay", 0, RK::kMoved, true}, "ok", kMoving},
      {"moved, other words", {"in ein anderes Rechenzentrum verlegt", 0, RK::kMoved, true}, "ok", kMoving},
      {"moved before the welcome", {"moved to another relay", 0, RK::kMoved, false}, "ok", kMoving},
      {"read error naming a move", {"read: moved to another relay", 1, RK::kRead, true}, "down", kLost},
      {"close with the move's words", {"moved to another relay", 1, RK::kClosed, true}, "down", kLost},
      {"silent", {"no message for 10 s", 2, RK::kSilent, true}, "down", kLost},
  };
  // The rows share one session with no welcome in between, so each drop has to replace the grade
  // of the one before; the fourth row turns "ok" into "down".
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    session->on_net_event({c.down});
    // Read before the tick: the status and the stop reason must follow from the event alone.
    const UiState s = session->state();
    EXPECT_EQ(s.status, "reconnecting");
    EXPECT_EQ(s.stop_reason, c.down.reason);  // shown as the link gave it
    const QualityView q = tick();
    EXPECT_EQ(q.level, c.level);
    EXPECT_EQ(q.words, c.words);
  }
}

TEST_F(GradeAfterDrop, AMoveThenAnotherDropIsGradedAfresh) {
  session->on_net_event({net::Event::Down{"moved to another relay", 0, RK::kMoved, true}});
  EXPECT_EQ(tick().level, "ok");
  // Reconnects between the two drops; the mild grade of the move must not carry over to the
  // timeout that follows.
  session->on_net_event(net::welcome_event(R"({"t":"welcome","peer":4})"));
  session->on_net_event({net::Event::Down{"timeout", 1, RK::kSilent, true}});
  const QualityView q = tick();
  EXPECT_EQ(q.level, "down");
  EXPECT_EQ(q.words, "Connection lost - reconnecting by itself");
}

}  // namespace
}  // namespace qv_engine::session
