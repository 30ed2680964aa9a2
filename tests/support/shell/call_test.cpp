/*
 * Checks that a call is answered exactly once and that route_call picks who answers. Each
 * responder hands its reply to a callback that appends to a list in the test, so the list shows
 * both what was answered and how often. Those callbacks hold the list by reference, so it must
 * outlive the responders.
 */
#include "support/shell/call.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

namespace {

struct Log {
  std::vector<std::pair<bool, std::string>> got;
};

// The failure kind, the callback's third argument, is dropped here, so a log shows only success
// and value.
shell::CommandCall call_of(const std::string& name, const std::string& window, Log& log) {
  return shell::CommandCall{.name = name,
                            .caller = {.window = window},
                            .responder = shell::Responder(name, [&log](bool ok, std::string v, std::string) {
                              log.got.emplace_back(ok, std::move(v));
                            })};
}

TEST(Responder, FirstReplyWinsAndADroppedCallIsAnswered) {
  Log log;
  {
    shell::Responder r("x", [&](bool ok, std::string v, std::string) { log.got.emplace_back(ok, v); });
    // Both handles share one reply: after r resolves, watch reports it and its own reject returns
    // false.
    shell::Responder watch = r.another_handle();
    EXPECT_FALSE(r.replied());
    EXPECT_TRUE(r.resolve("1"));
    EXPECT_TRUE(watch.replied());
    EXPECT_FALSE(watch.reject("late"));
    EXPECT_FALSE(r.resolve("2"));
  }
  {
    shell::Responder dropped("y", [&](bool ok, std::string v, std::string) { log.got.emplace_back(ok, v); });
  }
  {
    shell::Responder moved("z", [&](bool ok, std::string v, std::string) { log.got.emplace_back(ok, v); });
    // Had the moved-from responders replied when destroyed, the list would hold further entries
    // for z.
    shell::Responder to(std::move(moved));
    // join comes before the log is read, so the other thread's entry is in place. reject turns
    // plain text into a JSON string, while resolve passes its value on as it is.
    std::thread([r = std::move(to)]() mutable { r.reject("a \"quoted\"\ntext"); }).join();
  }
  EXPECT_EQ(log.got,
            (std::vector<std::pair<bool, std::string>>{
                {true, "1"}, {false, R"("Command y gave no answer")"}, {false, R"("a \"quoted\"\ntext")"}}));
}

// A failure's kind travels beside its text; the shell's own failures and a reject that
// names none are the general kind; a success has none.
TEST(Responder, AFailureCarriesItsKind) {
  std::vector<std::tuple<bool, std::string, std::string>> got;
  const auto deliver = [&](bool ok, std::string v, std::string kind) { got.emplace_back(ok, v, kind); };
  shell::Responder("a", deliver).reject("signed_out", "signed_out");
  shell::Responder("b", deliver).reject("no");
  shell::Responder("c", deliver).reject("no", "");
  shell::Responder("d", deliver).resolve("1");
  { shell::Responder dropped("e", deliver); }
  EXPECT_EQ(got, (std::vector<std::tuple<bool, std::string, std::string>>{
                     {false, R"("signed_out")", "signed_out"},
                     {false, R"("no")", "failed"},
                     {false, R"("no")", "failed"},
                     {true, "1", ""},
                     {false, R"("Command e gave no answer")", "failed"}}));
}

TEST(RouteCall, GrantsFirstThenShellOperationsOrTheHandler) {
  shell::Grants g;
  g.allow("known", "main");
  g.allow("unserved", "main");
  g.allow("shell:event:listen", "main");
  g.allow("shell:window:nothing", "main");
  int handled = 0, ops = 0;
  // Returning false passes the call on: shell:window:nothing is granted but taken by neither
  // function, so it ends as not found.
  const shell::ShellOps op = [&](shell::CommandCall& c) {
    if (c.name != "shell:event:listen") return false;
    ++ops;
    c.responder.resolve("null");
    return true;
  };
  const shell::CommandHandler handler = [&](shell::CommandCall& c) {
    if (c.name != "known") return false;
    ++handled;
    // Four commands are granted above, but the call carries just the one grant that matches it.
    EXPECT_EQ(c.grants.size(), 1u);
    c.responder.resolve("7");
    return true;
  };
  struct Case {
    const char* name;
    const char* window;
    bool builtin;
    std::pair<bool, std::string> reply;
  };
  // The third case differs from the first only in builtin being false, and that alone refuses the
  // call.
  const Case kCases[] = {
      {"known", "main", true, {true, "7"}},
      {"known", "other", true, {false, R"("Command known not allowed by ACL")"}},
      {"known", "main", false, {false, R"("Command known not allowed by ACL")"}},
      {"never", "main", true, {false, R"("Command never not allowed by ACL")"}},
      {"unserved", "main", true, {false, R"("Command unserved not found")"}},
      {"shell:event:listen", "main", true, {true, "null"}},
      {"shell:window:nothing", "main", true, {false, R"("Command shell:window:nothing not found")"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.window);
    Log log;
    shell::route_call(g, c.builtin, call_of(c.name, c.window, log), op, handler);
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_EQ(log.got[0], c.reply);
  }
  // Three cases name known, but the two refused ones never reach the handler.
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(ops, 1);
}

TEST(Grants, GlobPatternsAndRefusals) {
  shell::Grants g;
  g.allow("a", "control-*");
  // A deny outweighs an allow whose pattern also matches: control-edge fits control-* and is still
  // refused.
  g.deny("a", "control-edge");
  EXPECT_TRUE(g.check("a", "control-banner", true));
  EXPECT_FALSE(g.check("a", "control-edge", true));
  EXPECT_FALSE(g.check("a", "main", true));
  shell::allow_set(g, shell::OpSet::kEvent, "main");
  EXPECT_TRUE(g.check("shell:event:emit_to", "main", true));
  EXPECT_EQ(shell::ops_of(shell::OpSet::kEvent).size(), 4u);
}

}  // namespace
