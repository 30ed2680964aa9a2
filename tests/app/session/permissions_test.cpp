/*
 * Runs the permission commands against a scripted platform, a state file in a private home and a
 * hand-set clock. A command goes through the dispatcher to the shared context, which leads it to
 * the platform, the clock and the file; the tests then compare the JSON reply, the ordered
 * platform calls and the exact file text. The state file outlives a context, so building a new
 * context with another run id over the same file stands for restarting the program. What a row
 * says depends on the platform's answer together with the run in which the user was asked.
 */
#include "app/session/permissions.hpp"

#include <gtest/gtest.h>

#include "app/call_capture.hpp"
#include "app/home.hpp"

namespace qv_app {
namespace {

using nlohmann::json;
using qv_test::make_call;
using qv_test::ManualRunner;
using qv_test::Replies;
using session::permissions::PermissionState;

// A platform whose answers the test sets; it records what it is asked.
class FakePlatform final : public session::permissions::PermissionPlatform {
 public:
  session::permissions::PermissionDetail d{.microphone = PermissionState::kDenied,
                                           .camera = PermissionState::kNotDetermined,
                                           .screen = PermissionState::kDenied,
                                           .accessibility = PermissionState::kDenied};
  // Three answers matter: true makes the screen row "granted", false is reported as "refused" in
  // the diagnostics, and no value as "no answer".
  std::optional<bool> live = false;
  // Makes the caching of the live check visible: a repeated answer with an unchanged count came
  // from the cache.
  int live_queries = 0;
  std::vector<std::string> calls;
  session::permissions::PermissionDetail detail() override { return d; }
  void request(std::string_view kind) override { calls.push_back("request " + std::string(kind)); }
  std::optional<bool> screen_access_live() override {
    ++live_queries;
    return live;
  }
  void open_settings(std::string_view kind) override { calls.push_back("settings " + std::string(kind)); }
  // The reset command still replies null and carries on to its next step after this false.
  bool reset(std::string_view service) override {
    calls.push_back("reset " + std::string(service));
    return false;
  }
  std::string program_path() override { return "/opt/qv/QuorvelSession"; }
  bool post_event_preflight() override { return true; }
};

class Permissions : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    fresh_run("111");
  }
  // Replaces the context and the dispatcher but leaves the platform, the clock and the state file
  // alone, so what an earlier run wrote is read back under the new run id.
  void fresh_run(std::string run_id) {
    ctx_ = std::make_shared<session::permissions::PermContext>();
    ctx_->app = std::make_shared<core::App>();
    ctx_->platform = &platform_;
    ctx_->state_path = root() + "/perm-state.json";
    ctx_->run_id = std::move(run_id);
    // Reads the member at each call, so a test moves time forward by adding to now_ after the
    // commands are registered.
    ctx_->now_us = [this] { return now_; };
    ctx_->relaunch = [this] { platform_.calls.push_back("relaunch"); };
    d_ = std::make_unique<core::dispatch::Dispatcher>(runner_, nullptr);
    session::permissions::add_permission_commands(*d_, ctx_);
  }
  // The reply may come from a queued task, so the runner has to be drained before the reply is
  // read.
  std::pair<bool, std::string> call(const std::string& name, const std::string& args = "{}") {
    auto r = std::make_shared<Replies>();
    auto c = make_call(name, args, r);
    EXPECT_TRUE(d_->invoke_handler(c));
    runner_.run_tasks();
    auto reply = r->only();
    if (!reply.first) {  // a failure's text without its JSON quotes
      // Parsing without exceptions gives a discarded value on bad text; that is not a string, so
      // such a reply stays as it came.
      const json v = json::parse(reply.second, nullptr, false);
      if (v.is_string()) reply.second = v.get<std::string>();
    }
    return reply;
  }
  // Reduces the rows to id and state; the map sorts by id, so comparisons don't depend on row
  // order.
  std::map<std::string, std::string> states() {
    auto [ok, text] = call("permission_rows");
    EXPECT_TRUE(ok) << text;
    std::map<std::string, std::string> out;
    // Kept in a named variable because the loop below refers into it; iterating over a member of a
    // temporary could leave the range dangling.
    const json reply = json::parse(text);
    for (const auto& r : reply["rows"]) out[r["id"]] = r["state"];
    return out;
  }

  // The dispatcher is built on the runner and the context points at the platform, so both are
  // declared first and destroyed after their users.
  ManualRunner runner_;
  FakePlatform platform_;
  std::shared_ptr<session::permissions::PermContext> ctx_;
  std::unique_ptr<core::dispatch::Dispatcher> d_;
  // In microseconds: the start value is 1000 s, and the 3 s cache limit is 3'000'000.
  int64_t now_ = 1'000'000'000;
};

// The success reply of a command that has nothing to return.
const std::pair<bool, std::string> kNull{true, "null"};

TEST_F(Permissions, RowsFromThePlatformAndWhatWasAsked) {
  auto [ok, text] = call("permission_rows");
  ASSERT_TRUE(ok);
  // The platform already says denied for the microphone, the screen and accessibility, yet the
  // rows say "not_yet": a refusal doesn't count until the user has been asked.
  EXPECT_EQ(text, R"({"intro_done":false,"platform":"linux","rows":[)"
                  R"({"id":"microphone","note":"","state":"not_yet"},{"id":"camera","note":"","state":"not_yet"},)"
                  R"({"id":"screen","note":"","state":"not_yet"},{"id":"control","note":"","state":"not_yet"}]})");

  EXPECT_EQ(call("permission_request", R"({"id":"accessibility"})"), kNull);  // not an id: nothing
  EXPECT_TRUE(platform_.calls.empty());
  EXPECT_EQ(call("permission_request", R"({"id":"control"})"), kNull);
  EXPECT_EQ(call("permission_request", R"({"id":"screen"})"), kNull);
  EXPECT_EQ(platform_.calls, (std::vector<std::string>{"request control", "request screen"}));
  // Each ask is stored with the id of the run that made it, which later tells a restart from a
  // real refusal.
  EXPECT_EQ(slurp(ctx_->state_path), R"({"asked":{"control":"111","screen":"111"}})");
  // Both were asked in run 111 and are denied, but they differ: the screen shows "restart" while
  // its ask belongs to the current run, and control shows "denied" at once.
  EXPECT_EQ(states(),
            (std::map<std::string, std::string>{
                {"camera", "not_yet"}, {"control", "denied"}, {"microphone", "not_yet"}, {"screen", "restart"}}));

  // The next run: a screen still refused is "denied".
  fresh_run("222");
  now_ += 10'000'000;
  EXPECT_EQ(states()["screen"], "denied");
  // ... unless the live check finds it works; within 3 s the cached answer serves.
  fresh_run("333");
  platform_.live = true;
  // Zeroed so that the counts below cover this run alone.
  platform_.live_queries = 0;
  EXPECT_EQ(states()["screen"], "granted");
  // At 2'999'999 µs the old "granted" still serves although the live answer is now false; one
  // microsecond more reaches 3'000'000 and asks again.
  now_ += 2'999'999;
  platform_.live = false;
  EXPECT_EQ(states()["screen"], "granted");
  EXPECT_EQ(platform_.live_queries, 1);
  now_ += 1;
  EXPECT_EQ(states()["screen"], "denied");
  EXPECT_EQ(platform_.live_queries, 2);
}

TEST_F(Permissions, StateFileKeepsOtherKeysAndSurvivesBadContent) {
  // Valid JSON, but an array and not an object, so the next ask starts a fresh file.
  spit(ctx_->state_path, "[1,2]");
  EXPECT_EQ(call("permission_request", R"({"id":"camera"})"), kNull);
  EXPECT_EQ(slurp(ctx_->state_path), R"({"asked":{"camera":"111"}})");
  spit(ctx_->state_path, R"({"asked":{"microphone":5},"keep":[1]})");
  EXPECT_EQ(states()["microphone"], "not_yet");  // an entry that is not text
  EXPECT_EQ(call("permission_intro_done"), kNull);
  // The odd microphone entry and the unrelated "keep" are written back unchanged; object keys come
  // out in alphabetical order.
  EXPECT_EQ(slurp(ctx_->state_path), R"({"asked":{"microphone":5},"intro":true,"keep":[1]})");
  EXPECT_EQ(json::parse(call("permission_rows").second)["intro_done"], true);

  EXPECT_EQ(call("open_permission_settings", R"({"kind":"accessibility"})"), kNull);
  EXPECT_EQ(call("open_permission_settings", R"({"kind":"camera"})"), kNull);
  // Kinds are case-sensitive: this one replies null but reaches no platform call.
  EXPECT_EQ(call("open_permission_settings", R"({"kind":"Screen"})"), kNull);
  // The list was not cleared, so it starts with the camera request made near the top of the test.
  EXPECT_EQ(platform_.calls,
            (std::vector<std::string>{"request camera", "settings accessibility", "settings camera"}));
  // Opening the accessibility settings counts as asking for control in run 111, while opening the
  // camera settings records nothing.
  EXPECT_EQ(json::parse(slurp(ctx_->state_path))["asked"], json::parse(R"({"control":"111","microphone":5})"));
}

// A file nested far deeper than any the commands write is bad content like any other:
// the rows are answered and the next ask writes a fresh file, where copying the state
// used to overflow the stack.
TEST_F(Permissions, DeeplyNestedStateFileIsBadContent) {
  const size_t depth = 100'000;
  spit(ctx_->state_path,
       R"({"asked":{"camera":"1"},"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  auto [ok, text] = call("permission_rows");
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::parse(text)["rows"].size(), 4u);
  EXPECT_EQ(call("permission_request", R"({"id":"camera"})"), kNull);
  // Nothing is salvaged from the bad file: the earlier camera entry "1" gives way to this run's
  // id, and "deep" is gone.
  EXPECT_EQ(slurp(ctx_->state_path), R"({"asked":{"camera":"111"}})");
}

TEST_F(Permissions, ResetForgetsTheAskAndRestartsForTheScreen) {
  // Unlike a request, a reset with an unknown id fails, and it must not create the state file.
  EXPECT_EQ(call("reset_screen_permission", R"({"id":"speaker"})"),
            (std::pair<bool, std::string>{false, "unknown permission"}));
  EXPECT_FALSE(std::filesystem::exists(ctx_->state_path));
  call("permission_request", R"({"id":"screen"})");
  call("permission_request", R"({"id":"camera"})");
  platform_.calls.clear();
  // Without an id the screen is meant. Its reset covers two services and ends in a relaunch, and
  // its ask leaves the file while the camera's stays.
  EXPECT_EQ(call("reset_screen_permission"), kNull);
  EXPECT_EQ(platform_.calls, (std::vector<std::string>{"reset ScreenCapture", "reset AudioCapture", "relaunch"}));
  EXPECT_EQ(slurp(ctx_->state_path), R"({"asked":{"camera":"111"}})");
  platform_.calls.clear();
  EXPECT_EQ(call("reset_screen_permission", R"({"id":"camera"})"), kNull);
  // The camera is asked again straight after its reset, with no relaunch, so its entry is back
  // under the same run id.
  EXPECT_EQ(platform_.calls, (std::vector<std::string>{"reset Camera", "request camera"}));
  EXPECT_EQ(slurp(ctx_->state_path), R"({"asked":{"camera":"111"}})");
}

TEST_F(Permissions, StatusAndDoctor) {
  platform_.d.screen = PermissionState::kGranted;
  EXPECT_EQ(call("permissions_status"),
            (std::pair<bool, std::string>{true, R"({"required":true,"screen":true,"accessibility":false})"}));
  call("permission_request", R"({"id":"control"})");
  auto [ok, text] = call("perm_diagnostics");
  ASSERT_TRUE(ok) << text;
  const json r = json::parse(text);
  EXPECT_EQ(r["bundle"], "/opt/qv/QuorvelSession");
  EXPECT_EQ(r["signature_valid"], false);
  // The platform's detail says the screen is granted while the live check says no; the diagnostics
  // report the live answer separately.
  EXPECT_EQ(r["screen_live"], "refused");
  EXPECT_EQ(r["microphone"], "Denied");
  EXPECT_EQ(r["camera"], "NotDetermined");
  EXPECT_EQ(r["asked"], json::parse(R"({"control":"111"})"));
  EXPECT_EQ(r["pid"], ::getpid());
  // Pins the number of fields, so adding or dropping one not compared above also fails here.
  EXPECT_EQ(r.size(), 20u);
  platform_.live.reset();
  EXPECT_EQ(json::parse(call("perm_diagnostics").second)["screen_live"], "no answer");
}

TEST(LinuxPermissions, NothingNeedsAGrant) {
  auto p = session::permissions::make_linux_permissions();
  const auto d = p->detail();
  EXPECT_EQ(d.microphone, PermissionState::kNotNeeded);
  EXPECT_EQ(d.camera, PermissionState::kNotNeeded);
  // Either state is accepted, since neither leaves the user anything to grant.
  for (PermissionState s : {d.screen, d.accessibility})
    EXPECT_TRUE(s == PermissionState::kGranted || s == PermissionState::kNotNeeded);
  EXPECT_FALSE(p->reset("ScreenCapture"));
}

}  // namespace
}  // namespace qv_app
