// The session's state has one owner: a change from any other thread trips the debug
// check, and a started session's commands from an application thread run on its strand,
// in the order they were given.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/seams.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/relay_tokens.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"
#include "testkit/relay.hpp"

namespace qv_engine::session {
namespace {

using nlohmann::json;
using testkit::Relay;

#ifndef NDEBUG
TEST(SessionOwner, AChangeFromAForeignThreadTripsTheCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qv_base::FakeClock clock;
  fakes::Fakes f;
  auto session = Session::assemble({}, f.neighbours(), {}, net::Sender(clock), clock);
  // This thread touches the session first and so owns it.
  session->on_net_event(net::welcome_event(R"({"t":"welcome","peer":1,"peers":[{"peer":1,"uid":10}]})"));
  session->set_muted(false);

  struct Case {
    const char* name;
    std::function<void(Session&)> change;
  };
  const Case kCases[] = {
      {"state_change", [](Session& s) { s.set_muted(true); }},
      {"note", [](Session& s) { s.dismiss_note(); }},
      {"send_only", [](Session& s) { s.raise_hand(true); }},
      {"volume", [](Session& s) { s.set_volume(2, 0.5f); }},
      {"relay_event", [](Session& s) { s.on_net_event(net::message_event(R"({"t":"watchers","n":3})")); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          std::thread foreign([&] { c.change(*session); });
          foreign.join();
        },
        "called outside the owning sequence");
  }
  // The owner itself goes on undisturbed.
  session->set_muted(true);
  EXPECT_TRUE(session->state().muted);
}
#endif

TEST(SessionOwner, AStartedSessionsCommandsLandOnItsStrandInOrder) {
  Relay relay;
  relay.route_here();
  runtime::Runtime rt{"qv-rt", 2};
  auto tokens = std::make_shared<fakes::RelayTokens>();
  fakes::Fakes f;
  std::mutex mutex;
  std::vector<bool> published_on_runtime;  // per copy: handed out on a runtime thread
  std::vector<UiState> copies;
  StartParams p;
  p.cid = "cid-owner";
  auto started = Session::start(rt, p, tokens, f.neighbours(), [&](const UiState& s) {
    std::lock_guard lock(mutex);
    published_on_runtime.push_back(rt.on_io_thread());
    copies.push_back(s);
  });
  ASSERT_TRUE(started) << started.error().text;
  auto session = *started;
  ASSERT_TRUE(Relay::wait_until([&] { return session->state().status == "live"; }));

  // An application thread: every command returns at once; the strand applies them.
  std::thread app([&] {
    session->set_muted(false);
    session->raise_hand(true);
    session->set_volume(7, 1.5f);
    session->set_muted(true);
    session->raise_hand(false);
  });
  app.join();
  const auto sent = [&](std::string_view t) {
    std::vector<json> out;
    for (const std::string& text : relay.texts()) {
      json j = json::parse(text, nullptr, false);
      if (j.is_object() && j.value("t", "") == t) out.push_back(std::move(j));
    }
    return out;
  };
  ASSERT_TRUE(Relay::wait_until([&] { return sent("hand").size() == 2; }));
  ASSERT_TRUE(Relay::wait_until([&] { return session->state().muted; }));
  // The welcome's "muted" first, then the two changes in the order given.
  const auto states = sent("voice_state");
  ASSERT_GE(states.size(), 3u);
  EXPECT_FALSE(states[states.size() - 2]["muted"].get<bool>());
  EXPECT_TRUE(states.back()["muted"].get<bool>());
  EXPECT_EQ(sent("hand")[0]["up"], true);
  EXPECT_EQ(sent("hand")[1]["up"], false);
  EXPECT_FLOAT_EQ(f.voice->volumes.at(7), 1.5f);
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(copies.empty());
    for (bool on_runtime : published_on_runtime) EXPECT_TRUE(on_runtime);
  }
  session->leave();
  qv_base::seams::reset();
}

}  // namespace
}  // namespace qv_engine::session
