/*
 * Checks that session commands reach the right session method with the right arguments, and how
 * they fail. A command parses its arguments first, then asks a lookup function for the current
 * session, then calls it and replies null. The session here turns calls into text, so a test
 * compares whole lists and notices an extra or reordered call. One table of commands serves two
 * tests, once with a session and once without.
 */
#include "app/session/session_commands.hpp"

#include <gtest/gtest.h>

#include "app/call_capture.hpp"

namespace {

using qv_app::session::LiveSession;
using qv_test::make_call;
using qv_test::ManualRunner;
using qv_test::Replies;

// Records each call as "method(args)".
class RecordingSession final : public LiveSession {
 public:
  std::vector<std::string> calls;
  void b2b_start(uint32_t p) override { calls.push_back("b2b_start(" + std::to_string(p) + ")"); }
  void b2b_stop() override { calls.push_back("b2b_stop()"); }
  void camera_off() override { calls.push_back("camera_off()"); }
  void deny_control(uint32_t p) override { calls.push_back("deny_control(" + std::to_string(p) + ")"); }
  void dismiss_hand(uint32_t p) override { calls.push_back("dismiss_hand(" + std::to_string(p) + ")"); }
  void dismiss_host_ask(uint32_t p) override { calls.push_back("dismiss_host_ask(" + std::to_string(p) + ")"); }
  void dismiss_note() override { calls.push_back("dismiss_note()"); }
  void grant_speak(int64_t u, bool a) override {
    // std::to_string has no bool overload, so a flag is promoted to int and appears as 1 or 0.
    calls.push_back("grant_speak(" + std::to_string(u) + "," + std::to_string(a) + ")");
  }
  void host_request() override { calls.push_back("host_request()"); }
  void lower_all_hands() override { calls.push_back("lower_all_hands()"); }
  void mute_all(bool on) override { calls.push_back("mute_all(" + std::to_string(on) + ")"); }
  void raise_hand(bool up) override { calls.push_back("raise_hand(" + std::to_string(up) + ")"); }
  void request_control() override { calls.push_back("request_control()"); }
  void request_keyframe() override { calls.push_back("request_keyframe()"); }
  void set_muted(bool m) override { calls.push_back("set_muted(" + std::to_string(m) + ")"); }
  void set_volume(uint32_t p, float v) override {
    // std::to_string prints a float with six decimals, so 0.5 reads back as "0.500000".
    calls.push_back("set_volume(" + std::to_string(p) + "," + std::to_string(v) + ")");
  }
  void stop_peer_sound(uint32_t p) override { calls.push_back("stop_peer_sound(" + std::to_string(p) + ")"); }
  void voice_permit(int64_t u, bool a) override {
    calls.push_back("voice_permit(" + std::to_string(u) + "," + std::to_string(a) + ")");
  }
  void set_b2b_cue(bool on) override { calls.push_back("set_b2b_cue(" + std::to_string(on) + ")"); }
  void notify_ui() override { calls.push_back("notify_ui()"); }
};

struct Fixture {
  ManualRunner runner;
  qv_app::core::dispatch::Dispatcher d{runner, nullptr};
  std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
  // The lookup reads this at the time of the call, so a test can join or leave after the commands
  // are registered.
  bool joined = true;
  Fixture() {
    // The lambda keeps a pointer to this fixture, so the fixture must stay where it was built.
    qv_app::session::add_session_commands(
        d, [this]() -> std::expected<std::shared_ptr<LiveSession>, qv_app::core::CommandError> {
          if (!joined) return std::unexpected(qv_app::core::CommandError::not_in_session());
          return session;
        });
  }
  // Nothing here drains the runner, so a command has to reply before invoke_handler returns. The
  // text is returned as raw JSON, so an error keeps its quotes.
  std::pair<bool, std::string> call(const std::string& name, const std::string& json) {
    auto r = std::make_shared<Replies>();
    auto c = make_call(name, json, r);
    // True holds for failing commands too: the failure arrives in the reply, not in this result.
    EXPECT_TRUE(d.invoke_handler(c));
    return r->only();
  }
};

// A command, its JSON arguments and the text the recording session should hold afterwards.
struct Case {
  const char* cmd;
  const char* args;
  const char* called;
};
// The uid 9007199254740993 is 2^53 + 1, which a double can't hold: passing through one would give
// ...992. The uid -3 checks that the sign is kept. One pair of names differs in word order: the
// command sound_stop_peer calls stop_peer_sound.
const Case kCases[] = {
    {"b2b_start", R"({"peer":4})", "b2b_start(4)"},
    {"b2b_stop", "{}", "b2b_stop()"},
    {"camera_off", "{}", "camera_off()"},
    {"deny_control", R"({"peer":5})", "deny_control(5)"},
    {"dismiss_hand", R"({"peer":6})", "dismiss_hand(6)"},
    {"dismiss_host_ask", R"({"peer":7})", "dismiss_host_ask(7)"},
    {"dismiss_note", "{}", "dismiss_note()"},
    {"grant_speak", R"({"uid":9007199254740993,"allow":true})", "grant_speak(9007199254740993,1)"},
    {"host_request", "{}", "host_request()"},
    {"lower_all_hands", "{}", "lower_all_hands()"},
    {"mute_all", R"({"on":true})", "mute_all(1)"},
    {"raise_hand", R"({"up":false})", "raise_hand(0)"},
    {"request_control", "{}", "request_control()"},
    {"request_keyframe", "{}", "request_keyframe()"},
    {"set_muted", R"({"muted":true})", "set_muted(1)"},
    {"set_volume", R"({"peer":2,"volume":0.5})", "set_volume(2,0.500000)"},
    {"sound_stop_peer", R"({"peer":9})", "stop_peer_sound(9)"},
    {"voice_permit", R"({"uid":-3,"allow":false})", "voice_permit(-3,0)"},
};

TEST(SessionCommands, EachCallsItsSessionMethodAndRepliesNull) {
  Fixture f;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cmd);
    // Cleared for each row, so the comparison below also fails if a command makes a second call.
    f.session->calls.clear();
    EXPECT_EQ(f.call(c.cmd, c.args), std::make_pair(true, std::string("null")));
    EXPECT_EQ(f.session->calls, std::vector<std::string>{c.called});
  }
  // The cue flag is stored, then the pages get a fresh state; twice means twice.
  f.session->calls.clear();
  // Not in the table because it makes two calls. Sending the same value again must not be skipped
  // as unchanged.
  f.call("b2b_cue", R"({"on":true})");
  f.call("b2b_cue", R"({"on":true})");
  EXPECT_EQ(f.session->calls,
            (std::vector<std::string>{"set_b2b_cue(1)", "notify_ui()", "set_b2b_cue(1)", "notify_ui()"}));
}

TEST(SessionCommands, WithoutASessionOrWithBadArguments) {
  Fixture f;
  f.joined = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cmd);
    // The arguments are the valid ones from the table, so the session lookup is what fails here.
    EXPECT_EQ(f.call(c.cmd, c.args), std::make_pair(false, std::string(R"("not in a session")")));
  }
  EXPECT_EQ(f.call("b2b_cue", R"({"on":false})"), std::make_pair(false, std::string(R"("not in a session")")));
  // A bad argument wins over the missing session.
  EXPECT_EQ(f.call("set_volume", R"({"volume":1})").second,
            R"("invalid args `peer` for command `set_volume`: command set_volume missing required key peer")");
  // 4294967296 is 2^32, one more than a u32 holds. It must be refused by name, not wrapped round
  // to peer 0.
  EXPECT_EQ(
      f.call("deny_control", R"({"peer":4294967296})").second,
      R"("invalid args `peer` for command `deny_control`: invalid value: integer `4294967296`, expected u32")");
  // With a session present again, the failure below can come from the argument alone: "yes" is
  // text, not a boolean.
  f.joined = true;
  EXPECT_EQ(f.call("set_muted", R"({"muted":"yes"})").first, false);
  // The list was never cleared in this test, so this covers the calls made without a session as
  // well.
  EXPECT_TRUE(f.session->calls.empty()) << "no session method runs after a bad argument";
}

}  // namespace
