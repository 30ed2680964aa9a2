// Sessions on the local relay: the tasks and threads of a live session, its state text,
// and two members who see each other and talk.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <filesystem>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/seams.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/relay_tokens.hpp"
#include "qv_engine/session/session_fakes.hpp"
#include "qv_engine/audio/voice.hpp"
#include "testkit/relay.hpp"

namespace qv_engine::session {
namespace {

using testkit::Relay;

using fakes::RelayTokens;

// Names of this process's threads that a session starts.
size_t session_threads() {
  // Reads the thread names Linux lists for the whole process, so 0 means that no session at all
  // has such a thread left. A thread that ends between the listing and the read yields an empty
  // name and is not counted, and neither is one that has not named itself yet.
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "qv-sound-mix" || name == "qv-encoder") ++n;
  }
  return n;
}

// The session is declared last and so destroyed first, while the fakes and the notifier's target
// that it points at still exist.
struct Member {
  fakes::Fakes fakes;
  fakes::Published published;
  std::shared_ptr<Session> session;
  // The published statuses with runs of the same one folded together: live, live, reconnecting,
  // live gives live, reconnecting, live. It takes the lock because the session's threads may be
  // adding copies meanwhile.
  std::vector<std::string> statuses() {
    std::lock_guard lock(published.mutex);
    std::vector<std::string> out;
    for (const UiState& s : published.copies) {
      // The full tick publishes every 500 ms, "connecting" included; the changes after
      // joining are what these tests follow.
      if (s.status == "connecting") continue;
      if (out.empty() || out.back() != s.status) out.push_back(s.status);
    }
    return out;
  }
};

class LiveSession : public ::testing::Test {
 protected:
  void SetUp() override { relay.route_here(); }
  // The redirection to the local relay lives in global seams, which would otherwise carry over
  // into the next test.
  void TearDown() override { qv_base::seams::reset(); }

  void join(Member& m, std::string cid) {
    StartParams p;
    p.cid = std::move(cid);
    // A dropped link comes back after a tenth of the product's back-off.
    for (auto& wait : p.link_limits.reconnect_waits) wait /= 10;
    auto s = Session::start(rt, p, tokens, m.fakes.neighbours(), m.published.notifier());
    // ASSERT_TRUE leaves only this helper, not the test that called it, so after a failed start
    // the caller carries on with a null session.
    ASSERT_TRUE(s) << s.error().text;
    m.session = *s;
  }

  Relay relay;
  runtime::Runtime rt{"qv-rt", 2};
  std::shared_ptr<RelayTokens> tokens = std::make_shared<RelayTokens>();
};

// A dispatcher command's task: leaves and says whether it resumed on a runtime thread.
boost::asio::awaitable<void> leave_from_task(std::shared_ptr<Session> s, runtime::Runtime& rt,
                                             std::promise<bool>& left) {
  // The session is taken by value, so the coroutine frame keeps it alive across the suspension;
  // the runtime and the promise are references and must outlive the task.
  co_await s->leave_async();
  left.set_value(rt.on_io_thread());
}

TEST_F(LiveSession, LeaveAsyncFromATaskTakesEverythingDown) {
  Member a;
  join(a, "cid-a");
  ASSERT_TRUE(Relay::wait_until([&] { return a.session->state().status == "live"; }));
  std::promise<bool> left;
  // Detached, so the promise is the only sign that the task got through. Waiting on its future
  // below also keeps the local promise alive until the task has set it.
  boost::asio::co_spawn(rt.io(), leave_from_task(a.session, rt, left), boost::asio::detached);
  EXPECT_TRUE(left.get_future().get());  // resumed on the runtime, after leave() returned
  EXPECT_EQ(a.session->state().status, "stopped");
  EXPECT_EQ(session_threads(), 0u);
}

TEST_F(LiveSession, TwoMembersSeeEachOtherAndTalk) {
  Member a, b;
  join(a, "cid-a");
  // Waiting for the first member before the second joins fixes the order in which the relay sees
  // them.
  ASSERT_TRUE(Relay::wait_until([&] { return a.session->state().status == "live"; }));
  join(b, "cid-b");
  ASSERT_TRUE(Relay::wait_until(
      [&] { return a.session->state().peers.size() == 2 && b.session->state().peers.size() == 2; }));
  // Each copy is one moment of the state, so the checks below do not mix values from different
  // ticks.
  const UiState sa = a.session->state();
  const UiState sb = b.session->state();
  EXPECT_NE(sa.me, 0u);
  EXPECT_NE(sa.me, sb.me);
  for (const UiState* s : {&sa, &sb}) {
    size_t mine = 0;
    // The peer list includes the member itself, which is why two members wait for a size of 2.
    // Exactly one entry may carry its own number.
    for (const PeerView& p : s->peers) mine += p.peer == s->me;
    EXPECT_EQ(mine, 1u);
  }

  a.session->send_point(100, 200, "1:2");
  ASSERT_TRUE(Relay::wait_until([&] { return !b.session->state().points.empty(); }));
  EXPECT_EQ(b.session->state().points[0].x, 100);
  EXPECT_EQ(b.session->state().points[0].tag, "1:2");
  b.session->send_control({{"t", "watchers"}, {"n", 3}});
  ASSERT_TRUE(Relay::wait_until([&] { return a.session->state().watchers == 3; }));

  // The relay also heard what each said, keys in byte order.
  const auto texts = relay.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"t":"point","tag":"1:2","x":100,"y":200})"), texts.end());

  b.session->leave();
  a.session->leave();
  EXPECT_EQ(a.session->state().status, "stopped");
  EXPECT_EQ(a.session->state().stop_reason, "You left the session");
  // The history shows that no reconnect slipped in between going live and leaving.
  EXPECT_EQ(a.statuses(), (std::vector<std::string>{"live", "stopped"}));
  EXPECT_EQ(session_threads(), 0u);
}

TEST_F(LiveSession, LoopsRunUntilLeaveAndNothingOutlivesIt) {
  Member m;
  join(m, "cid-m");
  // The threads name themselves as they begin.
  EXPECT_TRUE(Relay::wait_until([] { return session_threads() == 2; }));
  ASSERT_TRUE(Relay::wait_until([&] { return m.session->state().status == "live"; }));
  ASSERT_TRUE(
      Relay::wait_until([&] { return m.session->full_ticks() >= 2 && m.session->media_intervals() >= 2; }));
  // With no picture on its way the media loop rests instead of looking every 5 ms (200
  // times a second): a few looks a second at most, however slow the machine.
  const uint64_t looks = m.session->media_intervals();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(m.session->media_intervals() - looks, 8u);
  // The mixer thread writes ticks, so the count is read under the fake's mutex.
  ASSERT_TRUE(Relay::wait_until([&] {
    std::lock_guard lock(m.fakes.mixer->mutex);
    return m.fakes.mixer->ticks > 2;
  }));
  // Watches the session without keeping it alive, so that it can expire once the test's own
  // reference goes.
  std::weak_ptr<Session> weak = m.session;
  m.session->leave();
  // Checked at once, without polling: both threads must have ended by the time leave() returns.
  EXPECT_EQ(session_threads(), 0u);
  EXPECT_TRUE(m.fakes.program->stopped);
  m.session.reset();
  // Every task has dropped its reference: the session is gone with the last one.
  EXPECT_TRUE(Relay::wait_until([&] { return weak.expired(); }));
}

TEST_F(LiveSession, ReconnectsAfterADrop) {
  Member m;
  join(m, "cid-r");
  ASSERT_TRUE(Relay::wait_until([&] { return m.session->state().status == "live"; }));
  relay.drop_all();
  // Looks at the published history instead of the current state, because a short "reconnecting"
  // could begin and end between two polls.
  ASSERT_TRUE(Relay::wait_until([&] {
    const auto s = m.statuses();
    return s.size() >= 3 && s[1] == "reconnecting" && s.back() == "live";
  }));
  m.session->leave();
  EXPECT_EQ(m.statuses().back(), "stopped");
}

TEST_F(LiveSession, FailedStartLeavesNothingRunning) {
  Member m;
  StartParams p;
  // The last argument makes the voice encoder; here it fails in place of a real Opus error, so the
  // start has to give up and pass the text on unchanged.
  auto s = Session::start(rt, p, tokens, m.fakes.neighbours(), m.published.notifier(),
                          [](bool) -> std::expected<std::unique_ptr<voice::VoiceTx>, std::string> {
                            return std::unexpected(std::string("opus encoder: -3"));
                          });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "opus encoder: -3");
  EXPECT_EQ(session_threads(), 0u);
  EXPECT_EQ(relay.requests(), 0u);  // no link was started, so no ghost member
  EXPECT_EQ(m.published.count(), 0u);
  // The neighbours were handed over before the failure, so a failed start still has to stop the
  // program mix and leave the DAW link.
  EXPECT_TRUE(m.fakes.program->stopped);
  EXPECT_TRUE(m.fakes.daw->left);
}

TEST_F(LiveSession, WithoutDawLinkOptionNoneIsUsed) {
  Member m;
  StartParams p;
  p.open_daw = false;
  // The link claims a connected, playing plugin, so the false below can only come from the session
  // ignoring it. For the same reason leaving must not touch it, and `left` stays false.
  m.fakes.daw->view = DawLink::Ui{.connected = true, .plugin_playing = true};
  auto s = Session::start(rt, p, tokens, m.fakes.neighbours(), m.published.notifier());
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->daw_plugin_playing());
  (*s)->leave();
  EXPECT_FALSE(m.fakes.daw->left);
}

}  // namespace
}  // namespace qv_engine::session

namespace qv_engine::session {
namespace {

// Runs without relay or runtime: the session is assembled by hand on a fake clock and fed the
// link's events directly, in the order a connection would produce them.
TEST(SessionNetEvents, CloseTexts) {
  struct Case {
    net::CloseReason reason;
    const char* text;
  };
  // The fixed reasons map to the session's own wording, while Other passes its text through to the
  // user as it is.
  const Case kCases[] = {
      {net::CloseReason::Left(), "You left the session"},
      {net::CloseReason::Removed(), "You were removed from this session"},
      {net::CloseReason::Ended(), "The session has ended"},
      {net::CloseReason::SignedOut(), "You were signed out - sign in with Quorvel again"},
      {net::CloseReason::Other("Session is full"), "Session is full"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    qv_base::FakeClock clock;
    fakes::Fakes f;
    fakes::Published published;
    auto s = Session::assemble({}, f.neighbours(), published.notifier(), net::Sender(clock), clock);
    s->on_net_event(net::welcome_event(R"({"t":"welcome","peer":4})"));
    s->on_net_event(net::message_event(R"({"t":"watchers","n":2})"));
    // Text that does not parse must be dropped without throwing and without disturbing the state,
    // so the watcher count from the message before is still 2.
    s->on_net_event(net::message_event("not json"));
    EXPECT_EQ(s->state().watchers, 2u);
    // Going down first shows that a close replaces "reconnecting" with the final "stopped", and
    // that the reason shown is the close's and not "timeout".
    s->on_net_event({net::Event::Down{"timeout", 1}});
    EXPECT_EQ(s->state().status, "reconnecting");
    s->on_net_event({net::Event::Closed{c.reason}});
    EXPECT_EQ(s->state().status, "stopped");
    EXPECT_EQ(s->state().stop_reason, c.text);
    EXPECT_EQ(published.copies.back().status, "stopped");
  }
}

TEST(SessionNetEvents, MediaGoesToTheSink) {
  qv_base::FakeClock clock;
  fakes::Fakes f;
  std::vector<Bytes> got;
  Neighbours n = f.neighbours();
  // Set on the copied record before assembling, as the session takes its neighbours at that point.
  // The bytes must arrive whole and once, with no welcome needed first.
  n.on_media = [&](Bytes b) { got.push_back(std::move(b)); };
  auto s = Session::assemble({}, n, {}, net::Sender(clock), clock);
  s->on_net_event({net::Event::Media{Bytes{1, 2, 3}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace qv_engine::session
