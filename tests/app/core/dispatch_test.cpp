/*
 * Drives the command dispatcher from an incoming call to its reply, mostly with a ManualRunner so
 * that the test decides when tasks run and when time limits pass. A call goes through
 * invoke_handler, which refuses unknown names; the arguments are read next, then the body set for
 * that command runs, and its result or failure becomes the reply recorded in Replies. Some
 * commands answer inside invoke_handler, others only once the runner runs their task. The rule
 * behind most tests is that a call taken by the dispatcher gets exactly one reply, whatever
 * happens to its body. The last two tests use real threaded runners instead.
 */
#include "app/core/dispatch.hpp"
#include "base/commit_gate.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "app/call_capture.hpp"
#include "app/core/config.hpp"

namespace {

using qv_app::core::dispatch::Args;
using qv_app::core::dispatch::Dispatcher;
using qv_app::core::dispatch::Env;
using qv_app::core::dispatch::Kind;
using qv_app::core::dispatch::Result;
using qv_test::make_call;
using qv_test::ManualRunner;
using qv_test::Replies;

// The runner is declared before the dispatcher that is built on it, so it is constructed first and
// destroyed last.
struct Fixture {
  ManualRunner runner;
  Dispatcher d{runner, nullptr};

  // Calls `name` with `json`; runs any task it spawned; returns the one reply.
  std::pair<bool, std::string> call(const std::string& name, const std::string& json) {
    // Time limits are not fired here. Those of timed commands pile up in runner.timers over
    // several calls, so a test that fires them must know what is still pending.
    auto r = std::make_shared<Replies>();
    auto c = make_call(name, json, r);
    EXPECT_TRUE(d.invoke_handler(c)) << name;
    runner.run_tasks();
    return r->only();
  }
};

TEST(CommandTable, HoldsEveryCommandOnceWithItsKind) {
  const auto table = qv_app::core::dispatch::command_table();
  EXPECT_EQ(table.size(), 144u);
  size_t sync = 0;
  std::set<std::string_view> names;
  for (const auto& s : table) {
    // The comparison adds 1 for a synchronous command and 0 for any other.
    sync += s.kind == Kind::kSync;
    names.insert(s.name);
    // These bounds are matched by the unknown-name test below, which tries names shorter than 4
    // and longer than 24 characters.
    EXPECT_GE(s.name.size(), 4u);
    EXPECT_LE(s.name.size(), 24u);
  }
  EXPECT_EQ(sync, 85u);
  // The set drops repeats, so equal sizes here and above prove that no name occurs twice in the
  // table.
  EXPECT_EQ(names.size(), 144u);
  // The main window is granted exactly the commands the dispatcher knows.
  const auto& granted = qv_app::core::config::main_commands();
  // A command added to only one of the two lists fails here, whichever one it is.
  EXPECT_EQ(std::set<std::string_view>(granted.begin(), granted.end()), names);
}

// No bodies are set and every call sends an empty object, so many of the replies are failures.
// Only their number is checked, not their content.
TEST(Dispatch, EveryNameRoutesAndIsAnsweredOnce) {
  Fixture f;
  for (const auto& spec : qv_app::core::dispatch::command_table()) {
    SCOPED_TRACE(std::string(spec.name));
    auto r = std::make_shared<Replies>();
    auto c = make_call(std::string(spec.name), "{}", r);
    ASSERT_TRUE(f.d.invoke_handler(c));
    f.runner.run_tasks();
    EXPECT_EQ(r->count(), 1u);
  }
  f.runner.fire_timers();  // the limits of commands that already answered add nothing
}

TEST(Dispatch, UnknownNamesAreLeftToTheShell) {
  Fixture f;
  // "Join", "join " and " join" have a permitted length and must be refused by their characters,
  // so matching neither ignores case nor trims spaces. "joi" is a mere beginning of a real name.
  for (const char* name :
       {"Join", "join ", " join", "joi", "", "a_name_that_is_far_too_long_to_be_one", "shell:event:listen"}) {
    SCOPED_TRACE(name);
    auto r = std::make_shared<Replies>();
    auto c = make_call(name, "{}", r);
    // Returning false promises that the call was left untouched, which the next two checks confirm
    // from the responder and from the recorder.
    EXPECT_FALSE(f.d.invoke_handler(c));
    EXPECT_FALSE(c.responder.replied());  // still the shell's to answer
    EXPECT_EQ(r->count(), 0u);
  }
}

TEST(Dispatch, ArgumentFailures) {
  Fixture f;
  int ran = 0;
  // Stands in for every body used below, so a call that got past argument reading would be noticed
  // through `ran`.
  auto count = [&ran](Env&, const Args&) -> Result {
    ++ran;
    return "null";
  };
  for (const char* n : {"deny_control", "set_unread", "send_point", "set_view_need", "allow_control",
                        "video_channel", "set_volume", "grant_speak", "device_test_level", "translate_set"})
    f.d.set_body(n, count);
  struct Case {
    const char* cmd;
    const char* json;
    // Written as plain text; the comparison below turns it into a JSON string first.
    const char* error;
  };
  // Arguments are read in the order of the command's spec and the first failure wins: with both
  // `peer` and `mouseOnly` bad, `peer` is named. `__CHANNEL__:+7` is accepted as a channel, which
  // is why that row fails on the next argument instead. A string that is not a valid channel gets
  // a message without the usual prefix, while a value of another type gets the usual one.
  // 4294967296 is one more than a u32 holds, and 1.0 is refused for a u32 although it is whole. A
  // list as the whole body has no keys, so the key counts as missing.
  const Case kCases[] = {
      {"deny_control", "{}",
       "invalid args `peer` for command `deny_control`: command deny_control missing required key peer"},
      {"deny_control", R"({"peer":true})",
       "invalid args `peer` for command `deny_control`: invalid type: boolean `true`, expected u32"},
      {"deny_control", R"({"peer":"7"})",
       "invalid args `peer` for command `deny_control`: invalid type: string \"7\", expected u32"},
      {"deny_control", R"({"peer":null})",
       "invalid args `peer` for command `deny_control`: invalid type: unit value, expected u32"},
      {"deny_control", R"({"peer":4294967296})",
       "invalid args `peer` for command `deny_control`: invalid value: integer `4294967296`, expected u32"},
      {"deny_control", R"({"peer":[1]})",
       "invalid args `peer` for command `deny_control`: invalid type: sequence, expected u32"},
      {"deny_control", R"([7])",
       "invalid args `peer` for command `deny_control`: command deny_control missing required key peer"},
      // A body that is not JSON is said as such, not as a missing key.
      {"deny_control", R"({"peer":)", "invalid args `peer` for command `deny_control`: the payload is not JSON"},
      {"deny_control", "peer=7", "invalid args `peer` for command `deny_control`: the payload is not JSON"},
      {"set_unread", R"({"count":-1})",
       "invalid args `count` for command `set_unread`: invalid value: integer `-1`, expected u32"},
      {"send_point", R"({"x":1.5,"y":1})",
       "invalid args `x` for command `send_point`: invalid type: floating point `1.5`, expected u32"},
      {"send_point", R"({"x":1.0,"y":1})",
       "invalid args `x` for command `send_point`: invalid type: floating point `1.0`, expected u32"},
      {"set_view_need", R"({"w":1,"h":2,"view":[1,2,3]})",
       "invalid args `view` for command `set_view_need`: invalid length 3, expected an array of length 4"},
      {"set_view_need", R"({"w":1,"h":2,"view":[1,2,3,4,5]})",
       "invalid args `view` for command `set_view_need`: invalid length 5, expected fewer elements in array"},
      {"set_view_need", R"({"w":1,"h":2,"view":[1,2,"3",4]})",
       "invalid args `view` for command `set_view_need`: invalid type: string \"3\", expected f64"},
      {"set_view_need", R"({"w":1,"h":2,"view":{}})",
       "invalid args `view` for command `set_view_need`: invalid type: map, expected an array of length 4"},
      {"allow_control", R"({"peer":-5,"mouseOnly":"x"})",
       "invalid args `peer` for command `allow_control`: invalid value: integer `-5`, expected u32"},
      {"allow_control", R"({"peer":5,"mouseOnly":"x"})",
       "invalid args `mouseOnly` for command `allow_control`: invalid type: string \"x\", expected a boolean"},
      {"video_channel", R"({"channel":"abc","softwareDecode":false})",
       "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
      {"video_channel", R"({"channel":"__CHANNEL__:4294967296","softwareDecode":false})",
       "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
      {"video_channel", R"({"channel":"__CHANNEL__:-1","softwareDecode":false})",
       "invalid channel value `__CHANNEL__:-1`, expected a string in the `__CHANNEL__:ID` format"},
      {"video_channel", R"({"channel":{},"softwareDecode":false})",
       "invalid args `channel` for command `video_channel`: invalid type: map, expected a string"},
      {"video_channel", R"({"channel":"__CHANNEL__:+7"})",
       "invalid args `softwareDecode` for command `video_channel`: command video_channel missing required key "
       "softwareDecode"},
      {"set_volume", R"({"volume":0.5})",
       "invalid args `peer` for command `set_volume`: command set_volume missing required key peer"},
      {"translate_set", R"({"patch":{"quality":"a","quality":"b"}})",
       "invalid args `patch` for command `translate_set`: duplicate field `quality`"},
      {"translate_set", R"({"patch":7})",
       "invalid args `patch` for command `translate_set`: invalid type: integer `7`, expected struct TrPatch"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.json);
    // Going through the fixture also runs queued tasks, so `ran` covers asynchronous commands as
    // well as synchronous ones.
    const auto [ok, v] = f.call(c.cmd, c.json);
    EXPECT_FALSE(ok);
    EXPECT_EQ(v, qv_app::core::dispatch::reply_text(c.error));
  }
  EXPECT_EQ(ran, 0) << "no body runs after an argument failure";
}

TEST(Dispatch, ArgumentsReachTheBody) {
  Fixture f;
  std::vector<std::string> seen;
  // The index is the argument's position in the command's spec, not in the JSON: 0 is peer, 1
  // mouseOnly, 2 forSession. The optional flags are written as t, f or - so that false and absent
  // stay distinct.
  f.d.set_body("allow_control", [&](Env&, const Args& a) -> Result {
    seen.push_back(std::to_string(a.u32(0)) + "/" + (a.flag_opt(1) ? (*a.flag_opt(1) ? "t" : "f") : "-") + "/" +
                   (a.flag_opt(2) ? (*a.flag_opt(2) ? "t" : "f") : "-"));
    return "null";
  });
  f.d.set_body("grant_speak", [&](Env&, const Args& a) -> Result {
    seen.push_back(std::to_string(a.i64(0)) + "/" + (a.flag(1) ? "t" : "f"));
    return "null";
  });
  f.d.set_body("sound_volume", [&](Env&, const Args& a) -> Result {
    // std::to_string prints six decimals, so a volume of 2 shows as 2.000000. The call sends it as
    // an integer, which an f32 argument accepts.
    seen.push_back(std::to_string(a.u32(0)) + "/" + std::to_string(a.f32(1)) + "/" + (a.flag(2) ? "t" : "f"));
    return "null";
  });
  f.d.set_body("set_view_need", [&](Env&, const Args& a) -> Result {
    seen.push_back(a.rect_opt(2) ? "view" : "none");
    return "null";
  });
  f.d.set_body("settings_set", [&](Env&, const Args& a) -> Result {
    seen.push_back(a.json(0));
    return "null";
  });
  EXPECT_TRUE(f.call("allow_control", R"({"peer":3})").first);
  // Null for an optional argument reads as absent, and the unknown key `app` is ignored, so this
  // gives the same "3/-/-" as the call before it.
  EXPECT_TRUE(f.call("allow_control", R"({"peer":3,"mouseOnly":null,"app":"ignored"})").first);
  EXPECT_TRUE(f.call("allow_control", R"({"peer":3,"mouseOnly":true,"forSession":false})").first);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Reading the id through one would
  // give ...992 and fail the comparison.
  EXPECT_TRUE(f.call("grant_speak", R"({"uid":9007199254740993,"allow":true})").first);
  EXPECT_TRUE(f.call("sound_volume", R"({"peer":1,"volume":2,"muted":false})").first);
  EXPECT_TRUE(f.call("set_view_need", R"({"w":1,"h":1,"view":null})").first);
  EXPECT_TRUE(f.call("set_view_need", R"({"w":1,"h":1,"view":[0,0.5,1,1]})").first);
  // The body gets the value as JSON text written anew with sorted keys: b then a goes in, a then b
  // comes out.
  EXPECT_TRUE(f.call("settings_set", R"({"settings":{"b":1,"a":[true]}})").first);
  EXPECT_EQ(seen, (std::vector<std::string>{"3/-/-", "3/-/-", "3/t/f", "9007199254740993/t", "1/2.000000/f",
                                            "none", "view", R"({"a":[true],"b":1})"}));
}

TEST(Dispatch, RawBodies) {
  Fixture f;
  f.d.set_body("app_info", [](Env&, const Args&) -> Result { return R"({"version":"0.4.12"})"; });
  std::string got_headers;
  // A body that takes raw bytes reads them and the headers from the environment rather than from
  // the arguments.
  f.d.set_body("send_camera", [&](Env& env, const Args&) -> Result {
    got_headers = env.call.headers.at("x-key") + std::to_string(env.call.body.size());
    return "null";
  });
  f.d.set_body("deny_control", [](Env&, const Args&) -> Result { return "null"; });
  struct Case {
    const char* cmd;
    bool ok;
    std::string reply;
  };
  // A bytes payload is an error only for a command that needs a key. app_info declares none, so
  // the three bytes do it no harm, and send_camera is meant to receive them.
  const Case kCases[] = {
      {"deny_control", false,
       qv_app::core::dispatch::reply_text("invalid args `peer` for command `deny_control`: command deny_control "
                                          "expected a value for key peer but the IPC call used a bytes payload")},
      {"app_info", true, R"({"version":"0.4.12"})"},
      {"send_camera", true, "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cmd);
    auto r = std::make_shared<Replies>();
    auto call = qv_test::make_raw_call(c.cmd, {1, 2, 3}, r);
    call.headers["x-key"] = "1";
    ASSERT_TRUE(f.d.invoke_handler(call));
    // No task is run before this check, so all three commands must have answered within
    // invoke_handler.
    EXPECT_EQ(r->only(), std::make_pair(c.ok, c.reply));
  }
  // The header "1" followed by the body's size 3.
  EXPECT_EQ(got_headers, "13");
}

TEST(Dispatch, ReplyForms) {
  using namespace qv_app::core::dispatch;
  EXPECT_EQ(reply_null(), "null");
  // The largest u32 must not turn negative or into an exponent.
  EXPECT_EQ(reply_u32(4294967295u), "4294967295");
  EXPECT_EQ(reply_text("a \"b\"\n"), R"("a \"b\"\n")");
  // The shortest text that reads back as the same float is wanted; widening to double first would
  // print 0.10000000149011612.
  EXPECT_EQ(reply_f32(0.1f), "0.1");
  // The fraction is kept, so a whole float still looks like a float.
  EXPECT_EQ(reply_f32(1.0f), "1.0");
  // JSON has no way to write NaN or infinity, so both become null.
  EXPECT_EQ(reply_f32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(reply_f32(-std::numeric_limits<float>::infinity()), "null");
}

TEST(Dispatch, ExactlyOneReplyOnFailuresOfTheBody) {
  Fixture f;
  // The three bodies show the forms of failure. A fault in host_ask is reported under the
  // command's name, one in leave under the label "Leaving", and neither lets the text "boom"
  // through. A failure that the body returns itself keeps its own words.
  f.d.set_body("host_ask", [](Env&, const Args&) -> Result { throw std::runtime_error("boom"); });
  f.d.set_body("rec_status", [](Env&, const Args&) -> Result { return std::unexpected("not in a session"); });
  f.d.set_body("leave", [](Env&, const Args&) -> Result { throw std::runtime_error("boom"); });
  EXPECT_EQ(f.call("host_ask", "{}"),
            std::make_pair(false, std::string(R"("host_ask failed - please try again")")));
  EXPECT_EQ(f.call("rec_status", "{}"), std::make_pair(false, std::string(R"("not in a session")")));
  EXPECT_EQ(f.call("leave", "{}"), std::make_pair(false, std::string(R"("Leaving failed - please try again")")));
  // The arguments are valid here, so the call gets as far as finding that no body was set.
  EXPECT_EQ(f.call("join", R"({"sid":"s1"})"),
            std::make_pair(false, std::string(R"("join is not available in this build")")));
  // Untimed commands: the fault's own description, or null where the page reads "unknown".
  f.d.set_body("list_sessions", [](Env&, const Args&) -> Result { throw std::runtime_error("boom"); });
  f.d.set_body("plugin_copies", [](Env&, const Args&) -> Result { throw std::runtime_error("boom"); });
  EXPECT_EQ(f.call("list_sessions", "{}"),
            std::make_pair(false, std::string(R"("task list_sessions ended by a fault: boom")")));
  EXPECT_EQ(f.call("plugin_copies", "{}"), std::make_pair(true, std::string("null")));
  // join still has no body, yet the argument error is what the page sees: arguments are checked
  // before the body is looked for.
  EXPECT_EQ(f.call("join", R"({})"),
            std::make_pair(
                false,
                std::string(R"("invalid args `sid` for command `join`: command join missing required key sid")")));
  // `sid` is complete and comes before the break, but the payload has to parse as a whole before
  // any key is looked up.
  EXPECT_EQ(
      f.call("join", R"({"sid":"s1","title":)"),
      std::make_pair(false, std::string(R"("invalid args `sid` for command `join`: the payload is not JSON")")));
}

// Each failure reaches the page with its kind beside its unchanged text: the body's own
// kind, the general one for a bare text, an argument error, a missing body and a fault,
// and "timeout" for a limit that passed.
TEST(Dispatch, EveryFailureCarriesItsKind) {
  Fixture f;
  f.d.set_body("rec_status", [](Env&, const Args&) -> Result {
    return std::unexpected(qv_app::core::CommandError::not_in_session());
  });
  f.d.set_body("invites_list", [](Env&, const Args&) -> Result {
    return std::unexpected(qv_app::core::CommandError::signed_out());
  });
  f.d.set_body("diag_recent",
               [](Env&, const Args&) -> Result { return std::unexpected(std::string("no log yet")); });
  f.d.set_body("host_ask", [](Env&, const Args&) -> Result { throw std::runtime_error("boom"); });
  f.d.set_body("members", [](Env&, const Args&) -> Result { throw std::runtime_error("boom"); });
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    // The quotes are part of the expected reply, since a failure text is sent as a JSON string.
    const char* text;  // as JSON
    const char* kind;
  };
  // The two typed errors keep a kind of their own; the other rows end in "failed", whether the
  // text came from the body or from the dispatcher.
  const Case kCases[] = {
      {"sync_not_in_session", "rec_status", "{}", R"("not in a session")", "not_in_session"},
      {"async_signed_out", "invites_list", "{}", R"("signed_out")", "signed_out"},
      {"bare_text", "diag_recent", "{}", R"("no log yet")", "failed"},
      {"sync_fault", "host_ask", "{}", R"("host_ask failed - please try again")", "failed"},
      {"timed_fault", "members", "{}", R"("Loading people failed - please try again")", "failed"},
      {"argument", "deny_control", "{}",
       R"("invalid args `peer` for command `deny_control`: command deny_control missing required key peer")",
       "failed"},
      {"not_built", "join", R"({"sid":"s1"})", R"("join is not available in this build")", "failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<Replies>();
    auto call = make_call(c.command, c.args, r);
    ASSERT_TRUE(f.d.invoke_handler(call));
    f.runner.run_tasks();
    EXPECT_EQ(r->only(), std::make_pair(false, std::string(c.text)));
    EXPECT_EQ(r->only_kind(), c.kind);
  }
  // Drops limits still pending from the cases above, so that the next fire_timers concerns only
  // the call made below.
  f.runner.timers.clear();

  auto r = std::make_shared<Replies>();
  auto call = make_call("leave", "{}", r);
  ASSERT_TRUE(f.d.invoke_handler(call));
  // The task is still queued at this point. leave has no body here, but the limit answers first
  // and that failure never shows.
  f.runner.fire_timers();
  EXPECT_EQ(r->only(), std::make_pair(false, std::string(R"("Leaving is not answering - please try again")")));
  EXPECT_EQ(r->only_kind(), "timeout");

  // A success carries no kind.
  auto ok = std::make_shared<Replies>();
  // Replaces the failing body set earlier in this test; the last body set for a name is the one
  // that runs.
  f.d.set_body("diag_recent", [](Env&, const Args&) -> Result { return std::string("null"); });
  auto good = make_call("diag_recent", "{}", ok);
  ASSERT_TRUE(f.d.invoke_handler(good));
  EXPECT_EQ(ok->only(), std::make_pair(true, std::string("null")));
  EXPECT_EQ(ok->only_kind(), "");
}

TEST(Dispatch, AFaultOfAnyKindIsAnsweredNotFatal) {
  Fixture f;
  // An int is not a std::exception and has no what(), so it passes any handler for std::exception.
  // The four commands cover the different answers to a fault: the command's name, its label, the
  // description, which here becomes "a fault of unknown kind", and null as a success.
  for (const char* name : {"host_ask", "leave", "list_sessions", "compat_info"})
    f.d.set_body(name, [](Env&, const Args&) -> Result { throw 42; });
  EXPECT_EQ(f.call("host_ask", "{}"),
            std::make_pair(false, std::string(R"("host_ask failed - please try again")")));
  EXPECT_EQ(f.call("leave", "{}"), std::make_pair(false, std::string(R"("Leaving failed - please try again")")));
  EXPECT_EQ(
      f.call("list_sessions", "{}"),
      std::make_pair(false, std::string(R"("task list_sessions ended by a fault: a fault of unknown kind")")));
  EXPECT_EQ(f.call("compat_info", "{}"), std::make_pair(true, std::string("null")));
}

TEST(Dispatch, TimeLimitAnswersOnceAndDropsTheLateResult) {
  Fixture f;
  f.d.set_body("leave", [](Env&, const Args&) -> Result { return "null"; });
  auto r = std::make_shared<Replies>();
  auto c = make_call("leave", "{}", r);
  ASSERT_TRUE(f.d.invoke_handler(c));
  // The limit is armed by invoke_handler itself, before the task has run, so time spent waiting in
  // the queue counts against it.
  ASSERT_EQ(f.runner.timers.size(), 1u);
  EXPECT_EQ(f.runner.timers[0].first, 8);
  f.runner.fire_timers();  // the limit passes before the task gets to run
  EXPECT_EQ(r->only(), std::make_pair(false, std::string(R"("Leaving is not answering - please try again")")));
  f.runner.run_tasks();  // the late result goes nowhere
  // Counting matters here: a second reply would be the error, whatever it said.
  EXPECT_EQ(r->count(), 1u);
}

TEST(Dispatch, ATimedCommandThatAnsweredNotAnsweringNeverRuns) {
  Fixture f;
  // Shared by both calls in this test, so the final value of 1 belongs to the second call alone.
  int ran = 0;
  f.d.set_body("leave", [&](Env&, const Args&) -> Result {
    ++ran;
    return "null";
  });
  auto r = std::make_shared<Replies>();
  auto c = make_call("leave", "{}", r);
  ASSERT_TRUE(f.d.invoke_handler(c));
  // Firing before run_tasks puts the limit ahead of the body. The task must notice on starting
  // that its call was already answered and skip the body, because leaving has an effect beyond the
  // reply.
  f.runner.fire_timers();  // the limit passes while the task still waits for a thread
  f.runner.run_tasks();
  EXPECT_EQ(ran, 0);  // no late leave after the page was told it did not answer
  EXPECT_EQ(r->only(), std::make_pair(false, std::string(R"("Leaving is not answering - please try again")")));

  // A body that has started runs to its end even when the limit passes meanwhile.
  auto r2 = std::make_shared<Replies>();
  auto c2 = make_call("leave", "{}", r2);
  ASSERT_TRUE(f.d.invoke_handler(c2));
  // The order is reversed here: the body finishes and answers first, and the limit that fires
  // afterwards changes nothing.
  f.runner.run_tasks();
  f.runner.fire_timers();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(r2->only(), std::make_pair(true, std::string("null")));
}

// A started timed body claims the right to make its effect: a claim after the limit
// passed fails (the page was told the command is not answering), a claim before it holds
// the limit off and the body's own answer is the page's.
TEST(Dispatch, ATimedBodyClaimsItsEffectBeforeTheLimitOrNever) {
  Fixture f;
  std::vector<bool> claims;
  bool claim_first = false;
  // Firing the limit from inside the body places it at an exact point of the run, without threads
  // or waiting. The flag is captured by reference, so one body serves both rounds of the loop.
  f.d.set_body("leave", [&](Env&, const Args&) -> Result {
    if (claim_first) claims.push_back(qv_base::claim_commit());
    f.runner.fire_timers();  // the limit passes while the body works
    if (!claim_first) claims.push_back(qv_base::claim_commit());
    return "null";
  });
  for (const bool first : {false, true}) {
    SCOPED_TRACE(first ? "claimed first" : "limit first");
    claim_first = first;
    auto r = std::make_shared<Replies>();
    auto c = make_call("leave", "{}", r);
    ASSERT_TRUE(f.d.invoke_handler(c));
    f.runner.run_tasks();
    // The claim must succeed exactly in the round where it came before the limit, and the reply
    // must agree with it: success when claimed, "not answering" when the limit won. A body
    // therefore has to claim before its lasting effect and give up that effect if the claim fails.
    EXPECT_EQ(claims.back(), first);
    EXPECT_EQ(r->only(),
              first ? std::make_pair(true, std::string("null"))
                    : std::make_pair(false, std::string(R"("Leaving is not answering - please try again")")));
  }
  // An untimed body has no limit to race: its claim always holds.
  f.d.set_body("join", [&](Env&, const Args&) -> Result {
    // Both halves must hold: the claim is granted and the call does not count as expired.
    claims.push_back(qv_base::claim_commit() && !qv_base::commit_expired());
    return "null";
  });
  auto r = std::make_shared<Replies>();
  auto c = make_call("join", R"({"sid":"a"})", r);
  ASSERT_TRUE(f.d.invoke_handler(c));
  f.runner.run_tasks();
  EXPECT_TRUE(claims.back());
}

TEST(Dispatch, ACallDroppedUnansweredStillGetsItsReply) {
  // Declared outside the block so that the recorder outlives the runner and can still be read
  // afterwards.
  auto r = std::make_shared<Replies>();
  {
    ManualRunner runner;
    Dispatcher d(runner, nullptr);
    auto c = make_call("join", R"({"sid":"a"})", r);
    // Only queues the task. At the end of the block the runner is destroyed with the task inside,
    // and letting go of the unanswered call is what produces the reply; without it the page would
    // wait forever.
    ASSERT_TRUE(d.invoke_handler(c));
    // The runner goes away (application exit) with the task never run.
  }
  EXPECT_EQ(r->only(), std::make_pair(false, std::string(R"("Command join gave no answer")")));
}

TEST(Dispatch, PoolRunnerRunsAsynchronousBodies) {
  auto runner = qv_app::core::dispatch::make_pool_runner(2);
  Dispatcher d(*runner, nullptr);
  d.set_body("share_thumb",
             [](Env&, const Args& a) -> Result { return qv_app::core::dispatch::reply_text(a.text(0)); });
  auto r = std::make_shared<Replies>();
  auto c = make_call("share_thumb", R"({"id":"x"})", r);
  ASSERT_TRUE(d.invoke_handler(c));
  // The body runs on another thread, so the test must wait for the reply before it looks at it.
  ASSERT_TRUE(r->wait_count(1));
  runner.reset();  // the pending limit is dropped with the runner; the reply stays single
  EXPECT_EQ(r->only(), std::make_pair(true, std::string(R"("x")")));
}

// The application's runner: bodies that block for long (an install waiting for the
// password, uploads, joins) never hold up a quick command behind them.
TEST(Dispatch, BlockedBodiesDoNotHoldUpOtherCommands) {
  auto runner = qv_app::core::dispatch::make_command_runner();
  Dispatcher d(*runner, nullptr);
  // Guards `release` and `blocked`, which the bodies and the test thread both use.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int blocked = 0;
  // Each body reports that it has started, then holds its thread until `release` is set. Waiting
  // gives up the mutex, so the other bodies can enter and the count can reach twelve. One
  // condition variable serves both directions, hence notify_all: waking a single waiter could pick
  // another blocked body instead of the test.
  const auto block = [&](Env&, const Args&) -> Result {
    std::unique_lock lock(mu);
    ++blocked;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return "null";
  };
  d.set_body("update_install", block);
  d.set_body("plugin_install", block);
  d.set_body("chat_upload_chunk", block);
  d.set_body("leave", [](Env&, const Args&) -> Result { return "null"; });
  constexpr int kBlocked = 12;
  std::vector<std::shared_ptr<Replies>> held;
  for (int i = 0; i < kBlocked; ++i) {
    auto r = std::make_shared<Replies>();
    // The remainder spreads the twelve calls evenly, four to each command.
    const char* name = i % 3 == 0 ? "update_install" : i % 3 == 1 ? "plugin_install" : "chat_upload_chunk";
    auto c = make_call(name, "{}", r);
    // EXPECT is used from here on, because an ASSERT would return early, skip the release below
    // and leave the started bodies waiting.
    EXPECT_TRUE(d.invoke_handler(c));
    held.push_back(r);
  }
  {
    std::unique_lock lock(mu);
    // A safety cap only: every blocked body gets a thread of its own at once.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return blocked == kBlocked; }));
  }
  auto r = std::make_shared<Replies>();
  auto c = make_call("leave", "{}", r);
  // All twelve bodies are still held at this point, so a reply can arrive only if leave gets a
  // thread without waiting for one of them.
  EXPECT_TRUE(d.invoke_handler(c));
  EXPECT_TRUE(r->wait_count(1));
  EXPECT_EQ(r->only(), std::make_pair(true, std::string("null")));
  {
    // Set under the mutex, so that a body which has just found `release` false cannot go to sleep
    // after the notification and miss it.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The bodies use the mutex, the condition variable and the flags by reference, so the test waits
  // for all their replies before those locals go out of scope.
  for (auto& h : held) EXPECT_TRUE(h->wait_count(1));
}

}  // namespace
