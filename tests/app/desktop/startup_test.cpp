#include "app/desktop/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "app/core/applog.hpp"
#include "app/home.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_platform/veil.hpp"

extern char** environ;

namespace qv_app {
namespace {

using qv_app::testing::PrivateHome;

// A shell that runs the setup hook and then the events a test scripts; with `commands`, it
// hands start-up those services as its commands' own.
class ScriptedShell final : public desktop::Shell {
 public:
  struct Handle final : core::ShellHandle {
    std::vector<std::string>* notes;
    int exit_status = -1;
    bool emit(std::string_view e, std::string_view) override {
      notes->push_back("emit " + std::string(e));
      return true;
    }
    bool set_zoom(std::string_view label, double f) override {
      notes->push_back("zoom " + std::string(label) + " " + std::to_string(f));
      return true;
    }
    bool apply_window_glass(bool) override { return false; }
    void exit(int status) override {
      notes->push_back("exit " + std::to_string(status));
      exit_status = status;
    }
  };
  ScriptedShell(std::vector<std::string>* notes,
                std::vector<std::variant<desktop::WindowEvent, desktop::RunEvent>> script,
                std::vector<core::Services> commands = {})
      : notes_(notes), script_(std::move(script)), commands_(std::move(commands)) {}

  std::vector<core::Services> command_services() override { return std::move(commands_); }

  int run(Hooks hooks) override {
    auto handle = std::make_shared<Handle>();
    handle->notes = notes_;
    if (!hooks.setup(handle)) return 1;
    for (const auto& e : script_) {
      if (const auto* w = std::get_if<desktop::WindowEvent>(&e)) hooks.window_event(handle, *w);
      else hooks.run_event(handle, std::get<desktop::RunEvent>(e));
    }
    return handle->exit_status < 0 ? 7 : handle->exit_status;
  }

 private:
  std::vector<std::string>* notes_;
  std::vector<std::variant<desktop::WindowEvent, desktop::RunEvent>> script_;
  std::vector<core::Services> commands_;
};

class StartUp : public PrivateHome {
 protected:
  void TearDown() override {
    core::applog::shutdown();
    PrivateHome::TearDown();
  }
};

TEST_F(StartUp, OrderOfStartAndQuit) {
  // A stored text size the setup hook applies, and a veil list start-up hands on.
  spit(dir() + "/settings.json", R"({"text_size": 150, "veil": ["Signal", "signal"]})");
  std::mutex mutex;
  std::vector<std::string> main_notes;  // the main thread's, in order
  std::set<std::string> threads;        // the setup hook's threads, in any order
  std::shared_ptr<core::App> seen_app;
  bool post_update = false;
  size_t config_stack_bytes = 0;

  core::Services s;
  s.diag_start = [&](const std::shared_ptr<core::App>&) { main_notes.push_back("diag_start"); };
  s.applink_start = [&](core::App&) { main_notes.push_back("applink_start"); };
  s.door_close_on_quit = [&](core::App&) { main_notes.push_back("door_close_on_quit"); };
  s.applink_remove_link_file = [&] { main_notes.push_back("applink_remove_link_file"); };
  s.handle_deep_link = [&](core::App&, std::shared_ptr<core::ShellHandle>, std::string_view url) {
    main_notes.push_back("deep_link " + std::string(url));
  };
  s.parse_join_link = [](std::string_view a) -> std::optional<std::string> {
    if (a.starts_with("quorvel-session://join/")) return std::string(a.substr(23));
    return std::nullopt;
  };
  const auto note_thread = [&](std::string what) {
    std::lock_guard lock(mutex);
    threads.insert(std::move(what));
  };
  s.repair_recordings = [&] { note_thread("repair_recordings"); };
  s.remove_user_plugin_copies = [&] { note_thread("remove_user_plugin_copies"); };
  s.pending_update_check = [&](std::stop_token, bool post) {
    post_update = post;
    note_thread("pending_update_check");
  };
  desktop::BackgroundWork work;
  work.update_check = [&](std::stop_token, std::shared_ptr<core::ShellHandle>) { note_thread("update_check"); };
  work.ptt_poller = [&](std::stop_token stop, std::shared_ptr<core::App>) {
    note_thread("ptt_poller");
    std::mutex m;  // runs until the application ends
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
  };

  desktop::ShellParts parts;
  parts.build_config = [&]() -> std::expected<void, std::string> {
    main_notes.push_back("build_config");
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &config_stack_bytes);
    pthread_attr_destroy(&attr);
    return {};
  };
  parts.make_shell =
      [&](std::shared_ptr<core::App> app) -> std::expected<std::unique_ptr<desktop::Shell>, std::string> {
    main_notes.push_back("make_shell");
    seen_app = app;
    return std::make_unique<ScriptedShell>(
        &main_notes, std::vector<std::variant<desktop::WindowEvent, desktop::RunEvent>>{
                         desktop::RunEvent{desktop::RunEvent::Kind::kOpenedUrls, {"quorvel-session://join/B"}},
                         desktop::WindowEvent{"settings", desktop::WindowEvent::Kind::kCloseRequested},
                         desktop::WindowEvent{"main", desktop::WindowEvent::Kind::kCloseRequested},
                         desktop::RunEvent{desktop::RunEvent::Kind::kExitRequested, {}},
                         desktop::RunEvent{desktop::RunEvent::Kind::kExit, {}}});
  };

  const int status = desktop::run_application(
      {"--post-update", "x", "quorvel-session://join/AAAA", "quorvel-session://join/BBBB"}, std::move(parts),
      std::move(s), std::move(work));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(main_notes, (std::vector<std::string>{"build_config", "make_shell", "diag_start", "zoom main 1.500000",
                                                  "applink_start", "deep_link quorvel-session://join/B",
                                                  "door_close_on_quit", "exit 0", "applink_remove_link_file"}));
  EXPECT_EQ(threads, (std::set<std::string>{"repair_recordings", "remove_user_plugin_copies",
                                            "pending_update_check", "update_check", "ptt_poller"}));
  EXPECT_TRUE(post_update);  // found in the program path's place too
  EXPECT_GE(config_stack_bytes, desktop::kConfigStackBytes);

  ASSERT_TRUE(seen_app);
  EXPECT_EQ(seen_app->deep_link, "AAAA");  // the first accepted link
  EXPECT_FALSE(seen_app->token);
  const core::Settings saved = *core::parse_settings_file(slurp(dir() + "/settings.json"));
  EXPECT_EQ(saved.cid.size(), 26u);
  EXPECT_EQ(saved, seen_app->settings_copy());
  EXPECT_EQ(qv_platform::veil::current(), std::vector<std::string>{"Signal"});
  ASSERT_TRUE(qv_engine::signin::E2E_CLIENT.get());
  EXPECT_EQ(qv_engine::signin::E2E_CLIENT.get()->size(), 43u);
  const std::string log = slurp(core::applog::log_path());
  EXPECT_NE(log.find("INFO  QuorvelSession: window material: solid"), std::string::npos);
  EXPECT_NE(log.find("INFO  QuorvelSession: Quorvel Session ended with status 0"), std::string::npos);
}

using ShellResult = std::expected<std::unique_ptr<desktop::Shell>, std::string>;

ShellResult no_display(std::shared_ptr<core::App>) { return std::unexpected(std::string("no display")); }

TEST_F(StartUp, AShellThatCannotBeBuiltIsFatal) {
  EXPECT_EXIT(
      {
        desktop::ShellParts parts;
        parts.make_shell = no_display;
        desktop::run_application({"prog"}, std::move(parts), {});
      },
      ::testing::KilledBySignal(SIGABRT), "error while starting Quorvel Session: no display");
  const std::string log = slurp(core::applog::log_path());
  EXPECT_NE(log.find(" CRASH in thread 'main': error while starting Quorvel Session: no display\n"),
            std::string::npos)
      << log;
}

// The App's services are the program's and those the shell's commands bring. A shell with
// commands that leaves a required one out, or brings one the program already has, is an
// error in the log; the program still runs, and the program's entry is the one kept.
TEST_F(StartUp, ServicesMissingOrFilledTwiceAreStartUpErrors) {
  std::vector<std::string> notes;
  core::Services program;
  program.door_close_on_quit = [&](core::App&) { notes.push_back("program's door close"); };
  core::Services sound;
  sound.stop_sound_share = [](core::App&) {};
  sound.restart_voice_audio = [](core::App&, std::string, std::string) {};
  core::Services door;
  door.door_close_on_quit = [&](core::App&) { notes.push_back("commands' door close"); };
  door.clipbuf_wipe = [] {};
  std::shared_ptr<core::App> seen_app;
  desktop::ShellParts parts;
  parts.make_shell =
      [&](std::shared_ptr<core::App> app) -> std::expected<std::unique_ptr<desktop::Shell>, std::string> {
    seen_app = app;
    return std::make_unique<ScriptedShell>(&notes,
                                           std::vector<std::variant<desktop::WindowEvent, desktop::RunEvent>>{
                                               desktop::RunEvent{desktop::RunEvent::Kind::kExit, {}}},
                                           std::vector<core::Services>{sound, door});
  };
  EXPECT_EQ(desktop::run_application({"prog"}, std::move(parts), std::move(program)), 7);
  EXPECT_EQ(notes, std::vector<std::string>{"program's door close"});
  ASSERT_TRUE(seen_app);
  EXPECT_TRUE(seen_app->services.stop_sound_share);
  EXPECT_TRUE(seen_app->services.clipbuf_wipe);
  const std::string log = slurp(core::applog::log_path());
  EXPECT_NE(
      log.find("QuorvelSession: start-up: required services missing, their work is skipped: stop_translator\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("QuorvelSession: services filled twice (the first kept): door_close_on_quit\n"),
            std::string::npos)
      << log;
}

TEST_F(StartUp, AQuitEndsThePendingUpdateCheckWithoutWaitingForIt) {
  std::atomic<bool> stopped_early{false};
  core::Services s;
  s.pending_update_check = [&](std::stop_token stop, bool) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The check's own wait; 60 s is only a cap so that a missed stop fails instead of hanging.
    cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
    stopped_early = stop.stop_requested();
  };
  desktop::ShellParts parts;
  parts.make_shell =
      [&](std::shared_ptr<core::App>) -> std::expected<std::unique_ptr<desktop::Shell>, std::string> {
    static std::vector<std::string> notes;
    return std::make_unique<ScriptedShell>(
        &notes, std::vector<std::variant<desktop::WindowEvent, desktop::RunEvent>>{
                    desktop::WindowEvent{"main", desktop::WindowEvent::Kind::kCloseRequested},
                    desktop::RunEvent{desktop::RunEvent::Kind::kExit, {}}});
  };
  EXPECT_EQ(desktop::run_application({"prog"}, std::move(parts), std::move(s)), 0);
  EXPECT_TRUE(stopped_early.load());
}

// ------------------------------------------------------------------------------------------
// The program itself, started as a child process in a private home.

class Program : public PrivateHome {
 protected:
  struct Child {
    pid_t pid = -1;
  };

  Child start(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"HOME=" + root(), "XDG_RUNTIME_DIR=" + root() + "/run"};
    for (const char* pass : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    for (auto& e : extra_env) env.push_back(std::move(e));
    args.insert(args.begin(), QV_APP_PROGRAM);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child c;
    EXPECT_EQ(::posix_spawn(&c.pid, QV_APP_PROGRAM, nullptr, nullptr, argv.data(), envp.data()), 0);
    return c;
  }
  // The exit status, or 1000 + signal.
  static int wait(Child c) {
    int status = 0;
    if (::waitpid(c.pid, &status, 0) != c.pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  int run(std::vector<std::string> args, std::vector<std::string> env = {"QV_HEADLESS_QUIT=1"}) {
    return wait(start(std::move(args), std::move(env)));
  }
  std::string log_file() const { return dir() + "/logs/quorvel-session.log"; }
  std::string log() const { return slurp(log_file()); }
  // Waits until the log holds `text` (a safety cap of 60 s: the program runs under the
  // sanitizers on a shared machine).
  bool wait_for_log(std::string_view text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(Program, StartsAndQuitsHeadless) {
  ASSERT_EQ(run({}, {"QV_HEADLESS_QUIT=1", "HTTPS_PROXY=http://me:secret@proxy:3128"}), 0);
  const std::string text = log();
  for (const char* line : {"INFO  QuorvelSession::applog: Quorvel Session 0.4.12 starting on linux",
                           "INFO  QuorvelSession: keychain: file", "INFO  QuorvelSession: window material: solid",
                           "INFO  QuorvelSession: Quorvel Session ended with status 0"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // Without windows there are no commands, so no session whose end needs their services.
  EXPECT_EQ(text.find("required services missing"), std::string::npos);

  const std::string settings = slurp(dir() + "/settings.json");
  const auto s = core::parse_settings_file(settings);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cid.size(), 26u);
  EXPECT_EQ(s->proxy, "http://proxy:3128");  // the credentials stay out of the file
  for (const auto& [path, mode] :
       std::vector<std::pair<std::string, unsigned>>{{dir(), 0700},
                                                     {dir() + "/logs", 0700},
                                                     {log_file(), 0600},
                                                     {dir() + "/settings.json", 0600},
                                                     {dir() + "/e2e-install-id", 0600}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(mode_of(path), mode);
  }

  // A second start keeps the client id and the installation id.
  const std::string install_id = slurp(dir() + "/e2e-install-id");
  ASSERT_EQ(run({}), 0);
  EXPECT_EQ(core::parse_settings_file(slurp(dir() + "/settings.json"))->cid, s->cid);
  EXPECT_EQ(slurp(dir() + "/e2e-install-id"), install_id);
}

// Quitting right after start does not wait for the start-up update step: it has not run,
// so the version memory is not written yet (the next start writes it).
TEST_F(Program, AQuitRightAfterStartLeavesThePendingUpdateStepUndone) {
  ASSERT_EQ(run({}), 0);
  EXPECT_NE(log().find("INFO  QuorvelSession: Quorvel Session ended with status 0"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/update-memory.json"));
}

TEST_F(Program, SetupSwitchesAndBadArguments) {
  EXPECT_EQ(run({"--install-plugin"}), 2);
  EXPECT_EQ(run({"--run-setup", "more"}), 2);
  EXPECT_EQ(run({"x", "--install-plugin"}), 0);  // only as the first argument
  EXPECT_EQ(run({"bad\xff"}), 101);
}

TEST_F(Program, SecondStartHandsOverItsArguments) {
  Child first = start({});
  ASSERT_TRUE(wait_for_log("INFO  QuorvelSession: headless: running"));
  EXPECT_EQ(run({"quorvel-session://join/AAAAAAAAAAAAAAAAAAAAAA", ""}, {}), 0);
  EXPECT_TRUE(wait_for_log("INFO  QuorvelSession: second start handed over 3 argument(s)"));
  // The running program takes the forwarded join link.
  EXPECT_TRUE(wait_for_log("INFO  QuorvelSession: deep link: join request"));
  EXPECT_NE(log().find("INFO  QuorvelSession: another instance runs; handed it this start's arguments"),
            std::string::npos);
  ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
  EXPECT_EQ(wait(first), 0);
  EXPECT_NE(log().find("INFO  QuorvelSession: Quorvel Session ended with status 0"), std::string::npos);
}

}  // namespace
}  // namespace qv_app
