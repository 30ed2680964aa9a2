/*
 * Runs an update install from the signed list on the service to the script handed to pkexec, with
 * the service, the pkexec program and the support folder supplied by the fixture. The tests
 * publish what the service offers, usually put the core in a room, then call the install directly
 * or through the dispatcher. Results are read from the reply, the files in the support folder and
 * the core's live slot. Success writes files and empties the slot; a refusal or failure has to
 * leave both untouched. One test runs the generated root script for real.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "app/update/commands.hpp"
#include "app/update/update_setup.hpp"
#include "base/seams.hpp"
#include "app/call_capture.hpp"
#include "app/update_fixture.hpp"
#include "app/joined_slot.hpp"

namespace qv_app::testing {
namespace {

using nlohmann::json;

class UpdateInstall : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    app_ = std::make_shared<core::App>(core::AppServices{.api = api_});
    ctx_ = std::make_shared<update::UpdateContext>();
    ctx_->app = app_;
    ctx_->env = env_;
    // The runner starts the program at this path, so no real administrator prompt appears. Tests
    // choose the outcome by changing the exit status of that program or by deleting it.
    ctx_->runner.pkexec = pkexec_;
    // The private folders of installs go here, away from other tests.
    fs::create_directories(root() + "/tmp");
    ::setenv("TMPDIR", (root() + "/tmp").c_str(), 1);
  }
  // The plugin entry is added before publishing so that the served list carries it; a successful
  // install leaves that 1.4.0 in plugin-version.txt.
  void publish_release(const std::string& package = "the 0.5.0 package") {
    auto l = list("0.5.0", package);
    l["plugin"] = {{"version", "1.4.0"}};
    publish(l);
    publish_package("0.5.0", package);
  }
  void join() { qv_app::testing::install_joined(*app_, "s-1", "Friday jam"); }
  // An empty slot counts as having left. That is also the state before join(), so the answer means
  // something only in a test that joined first.
  bool left() { return !app_->live_slot(); }
  // The support folder holds nothing of an install.
  void expect_no_traces() {
    EXPECT_FALSE(fs::exists(dir() + "/setup-offered-0.5.0"));
    EXPECT_FALSE(fs::exists(dir() + "/plugin-version.txt"));
    EXPECT_FALSE(fs::exists(dir() + "/rejoin.json"));
  }
  // No private folder of an install is left behind.
  static size_t private_folders() {
    // The system temp path follows TMPDIR, which SetUp points into the test's own root, so
    // installs running elsewhere do not change the count.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().starts_with("quorvel-update-")) ++n;
    return n;
  }

  std::shared_ptr<core::App> app_;
  std::shared_ptr<update::UpdateContext> ctx_;
};

TEST_F(UpdateInstall, VerifiedPackageGoesToTheRootScriptExactly) {
  const std::string package = "the 0.5.0 package";
  publish_release(package);
  join();
  const size_t before = private_folders();
  const auto r = update::update_install(*ctx_, true);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, R"({"status":"installing","version":"0.5.0"})");

  const std::string script = handed_script();
  const std::string head = "set -e; d=$(/usr/bin/mktemp -d /var/cache/quorvel-update.XXXXXX); /bin/cp '";
  ASSERT_TRUE(script.starts_with(head)) << script;
  // The folder name differs on each run, so the path is cut out of the script: it lies between the
  // quote that ends head and the next one.
  const size_t end = script.find('\'', head.size());
  const std::string path = script.substr(head.size(), end - head.size());
  EXPECT_TRUE(path.starts_with((fs::temp_directory_path() / "quorvel-update-").string())) << path;
  EXPECT_TRUE(path.ends_with("/QuorvelSession-0.5.0.deb")) << path;
  // The whole script is compared, so nothing extra can run as root unnoticed. It copies first and
  // then checks and installs the copy, so a later change to the user's file has no effect. With
  // set -e, a digest mismatch stops it before apt-get. The two spaces after the digest belong to
  // the line format that sha256sum -c reads.
  EXPECT_EQ(script, head + path + "' \"$d/u.deb\"; echo '" + sha256_of(package) +
                        "  '\"$d/u.deb\" | /usr/bin/sha256sum -c - >/dev/null; /usr/bin/apt-get install -y "
                        "\"$d/u.deb\" >/dev/null; /bin/rm -rf \"$d\"");
  EXPECT_FALSE(fs::exists(path));  // the private folder is gone
  EXPECT_EQ(private_folders(), before);

  EXPECT_EQ(slurp(dir() + "/setup-offered-0.5.0"), "1");
  EXPECT_EQ(slurp(dir() + "/plugin-version.txt"), "1.4.0");
  const json rejoin = json::parse(slurp(dir() + "/rejoin.json"));
  EXPECT_EQ(rejoin["sid"], "s-1");
  EXPECT_EQ(rejoin["title"], "Friday jam");
  EXPECT_EQ(rejoin["share"], false);
  EXPECT_TRUE(rejoin["ts"].is_number());
  EXPECT_TRUE(left());
}

TEST_F(UpdateInstall, CancelFailureAndNoPkexecLeaveEverythingAsItWas) {
  publish_release();
  join();
  const size_t before = private_folders();
  struct Case {
    int status;
    bool pkexec;
    std::string text;
  };
  // pkexec exits with 126 when the user dismisses the prompt; the plain 1 is a failed
  // administrator step. In the last case the 0 would mean success, so the error can come only from
  // the missing program.
  const Case cases[] = {{126, true, "Cancelled."},
                        {1, true, std::string(update::setup::kAdminFailed)},
                        {0, false, std::string(update::setup::kNoPkexec)}};
  // The single join() above serves all three cases: each failure has to keep the room, or the
  // left() check fails from then on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fake_pkexec(c.status);
    if (!c.pkexec) fs::remove(pkexec_);
    const auto r = update::update_install(*ctx_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(pkexec_ran(), c.pkexec);
    expect_no_traces();
    EXPECT_FALSE(left());
    EXPECT_EQ(private_folders(), before);
  }
}

TEST_F(UpdateInstall, RefusalsBeforeTheRootStep) {
  join();
  // Nothing published.
  service_.set("GET", "/session/updates/manifest.json", testkit::Reply{.status = 404, .body = "{}"});
  EXPECT_EQ(update::update_install(*ctx_, false).error().text, update::kNonePublishedText);
  service_.clear_scripts();

  // No package for this system: refused before any download.
  publish(list("0.5.0"));
  EXPECT_EQ(update::update_install(*ctx_, false).error().text, update::kNoInstallerText);
  // The list alone shows that there is no package, so no request for a .deb may have gone out.
  for (const auto& req : service_.requests()) EXPECT_FALSE(req.path.ends_with(".deb")) << req.path;

  // A package whose signature is not the list's key's.
  publish(list("0.5.0", "pkg"));
  serve("/session/updates/QuorvelSession-0.5.0.deb", "pkg");
  // The signature is valid for these bytes but made with a fresh key, so checking only that it is
  // well formed would let the package through.
  serve("/session/updates/QuorvelSession-0.5.0.deb.sig", qv_update::testing::sign(TestKey::make(true), "pkg"));
  EXPECT_NE(update::update_install(*ctx_, true).error().text.find("signature"), std::string::npos);

  // A package that is not the one the list names.
  publish_package("0.5.0", "pkh");
  // "pkh" is properly signed and as long as the listed "pkg", so neither the signature nor the
  // size gives it away; the digest does.
  EXPECT_NE(update::update_install(*ctx_, true).error().text.find("does not match"), std::string::npos);

  // One install at a time.
  publish_release();
  // The release is now fully valid, which leaves this flag as the only reason to refuse.
  ctx_->installing = true;
  EXPECT_EQ(update::update_install(*ctx_, true).error().text, update::kInstallRunningText);
  ctx_->installing = false;

  EXPECT_FALSE(pkexec_ran());
  expect_no_traces();
  EXPECT_FALSE(left());
}

TEST_F(UpdateInstall, InstallUpdateRefusesBadNamesAndUnsignedBytes) {
  const std::string bytes = "pkg";
  // Both bad names come with a good signature, so the name alone causes the refusal: the first has
  // the wrong ending, the second the right ending but a folder part.
  EXPECT_EQ(update::setup::install_update("QuorvelSession-0.5.0.pkg", qv_base::as_bytes(bytes), sign(bytes),
                                          "0.5.0", env_.key, ctx_->runner)
                .error(),
            "unexpected installer name");
  EXPECT_EQ(update::setup::install_update("../QuorvelSession-0.5.0.deb", qv_base::as_bytes(bytes), sign(bytes),
                                          "0.5.0", env_.key, ctx_->runner)
                .error(),
            "unexpected installer name");
  EXPECT_EQ(update::setup::install_update("QuorvelSession-0.5.0.deb", qv_base::as_bytes(bytes), sign(bytes),
                                          "0.5.0", std::nullopt, ctx_->runner)
                .error(),
            "updates are not set up in this build");
  EXPECT_FALSE(pkexec_ran());
}

// The root script itself, run with its system folders moved into the test's: it installs
// the package it copied, and refuses one whose copy no longer has the digest.
TEST_F(UpdateInstall, RootScriptChecksItsOwnCopy) {
  // The space and the quote in this folder name put the script's quoting to the test.
  const fs::path work = root() + "/it's here";
  fs::create_directories(work / "cache");
  const std::string package = "deb contents";
  spit((work / "QuorvelSession-0.5.0.deb").string(), package);
  const auto run = [&](const std::string& digest) {
    std::string s = update::setup::install_script(work / "QuorvelSession-0.5.0.deb", digest);
    // Replaces the first match only. The assertion fails the test if the script no longer contains
    // the text, since it would otherwise run against the real system folders.
    const auto swap = [&s](const std::string& from, const std::string& to) {
      const size_t at = s.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      s.replace(at, from.size(), to);
    };
    // The quoted folder followed by a bare slash still forms one shell word, so mktemp receives a
    // single template path.
    swap("/var/cache/", update::setup::shell_quote((work / "cache").string()) + "/");
    // Copying stands in for apt-get and needs no root: the script's last argument, its own u.deb,
    // ends up in the installed folder.
    swap("/usr/bin/apt-get install -y", "/bin/cp -t " + update::setup::shell_quote((work / "installed").string()));
    fs::create_directories(work / "installed");
    return qv_update::testing::run("/bin/sh -c " + update::setup::shell_quote(s));
  };
  // A quote inside single quotes is written by closing the string, adding an escaped quote and
  // opening it again.
  EXPECT_EQ(update::setup::shell_quote("it's"), "'it'\\''s'");
  // The wrong digest goes first, while the installed folder is still empty; after a good run the
  // missing file would prove nothing.
  EXPECT_NE(run(sha256_of("other contents")), 0);
  EXPECT_FALSE(fs::exists(work / "installed" / "u.deb"));
  EXPECT_EQ(run(sha256_of(package)), 0);
  EXPECT_EQ(slurp((work / "installed" / "u.deb").string()), package);
}

TEST_F(UpdateInstall, CommandsThroughTheDispatcher) {
  auto pool = core::dispatch::make_pool_runner(2);
  core::dispatch::Dispatcher d(*pool, nullptr);
  update::add_update_commands(d, ctx_);
  // Handlers answer from the pool, so the reply is waited for before it is read.
  const auto call = [&](const std::string& name, const std::string& args) {
    auto r = std::make_shared<qv_test::Replies>();
    auto c = qv_test::make_call(name, args, r);
    EXPECT_TRUE(d.invoke_handler(c));
    EXPECT_TRUE(r->wait_count(1));
    return r->only();
  };
  publish_release();
  join();
  // A missing, null or false rejoin all mean no return to the room. Each successful install
  // empties the slot, so the loop joins again for the next form.
  for (const std::string args : {"{}", R"({"rejoin":null})", R"({"rejoin":false})"}) {
    EXPECT_EQ(call("update_install", args),
              std::make_pair(true, std::string(R"({"status":"installing","version":"0.5.0"})")));
    EXPECT_FALSE(fs::exists(dir() + "/rejoin.json"));
    join();
  }
  // With no room to return to, asking for a rejoin still succeeds but writes no file.
  app_->take_live_slot();
  EXPECT_TRUE(call("update_install", R"({"rejoin":true})").first);
  EXPECT_FALSE(fs::exists(dir() + "/rejoin.json"));
  EXPECT_FALSE(call("update_install", R"({"rejoin":"yes"})").first);

  const auto check = call("update_check", "{}");
  ASSERT_TRUE(check.first);
  EXPECT_EQ(json::parse(check.second)["status"], "available");

  EXPECT_EQ(call("daw_running", "{}"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("plugin_copies", "{}"), std::make_pair(true, std::string("[]")));
  service_.set_compat(R"({"app_min":"0.4.0","plugin_min":"1.0.0","notes":"ok"})");
  EXPECT_EQ(json::parse(call("compat_info", "{}").second),
            json::parse(R"({"app":"0.4.12","app_min":"0.4.0","notes":"ok","plugin_min":"1.0.0"})"));
  // When the service fails, the command still succeeds and answers null.
  service_.set("GET", "/session/api/compat", testkit::Reply{.status = 503, .body = "{}"});
  EXPECT_EQ(call("compat_info", "{}"), std::make_pair(true, std::string("null")));
}

// After a successful install the old program quits and the installed one starts with the
// argument that makes it confirm the update; a failed install restarts nothing.
TEST_F(UpdateInstall, ASuccessfulInstallRestartsIntoTheNewProgram) {
  struct ExitHandle final : core::ShellHandle {
    std::atomic<int> exits{0};
    // Starts at -1 so that a real exit with 0 differs from no exit at all.
    std::atomic<int> status{-1};
    bool emit(std::string_view, std::string_view) override { return true; }
    bool set_zoom(std::string_view, double) override { return false; }
    bool apply_window_glass(bool) override { return false; }
    void exit(int s) override {
      status = s;
      ++exits;
    }
  };
  auto handle = std::make_shared<ExitHandle>();
  app_->set_handle(handle);
  std::mutex mu;
  std::vector<std::vector<std::string>> spawned;
  // Records the arguments instead of starting a process. The lock is there because the command may
  // run on a pool thread.
  ctx_->spawn = [&](const std::string&, const std::vector<std::string>& args) -> std::expected<void, std::string> {
    std::lock_guard lock(mu);
    spawned.push_back(args);
    return {};
  };
  auto pool = core::dispatch::make_pool_runner(2);
  core::dispatch::Dispatcher d(*pool, nullptr);
  update::add_update_commands(d, ctx_);
  const auto call = [&](const std::string& args) {
    auto r = std::make_shared<qv_test::Replies>();
    auto c = qv_test::make_call("update_install", args, r);
    EXPECT_TRUE(d.invoke_handler(c));
    EXPECT_TRUE(r->wait_count(1));
    return r->only();
  };

  fake_pkexec(1);  // the administrator step fails: nothing restarts
  publish_release();
  EXPECT_FALSE(call("{}").first);
  EXPECT_EQ(handle->exits.load(), 0);
  EXPECT_TRUE(spawned.empty());

  fake_pkexec(0);
  join();
  EXPECT_EQ(call(R"({"rejoin":true})"),
            std::make_pair(true, std::string(R"({"status":"installing","version":"0.5.0"})")));
  // Nothing waits here, so the spawn and the exit must both have happened before the reply
  // arrives.
  EXPECT_EQ(handle->exits.load(), 1);
  EXPECT_EQ(handle->status.load(), 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(spawned.size(), 1u);
  const std::vector<std::string>& args = spawned[0];
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[1], "--relaunch-after");
  EXPECT_EQ(args[2], std::to_string(::getpid()));
  EXPECT_EQ(args[3], "--post-update");
  // The new start, once this one is gone, sees exactly the post-update switch.
  std::vector<std::string> next = args;
  // The first callback reports the old process as gone, so the wait ends at once. The switch and
  // its process id are removed, taking the four arguments down to two.
  core::deeplink::wait_for_predecessor(
      next, [](int64_t) { return false; }, [] {});
  EXPECT_EQ(next, (std::vector<std::string>{args[0], "--post-update"}));
  EXPECT_TRUE(fs::exists(dir() + "/rejoin.json"));
  EXPECT_TRUE(left());
}

}  // namespace
}  // namespace qv_app::testing
