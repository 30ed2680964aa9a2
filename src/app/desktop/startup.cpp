/*
 * Takes the process from its arguments to its exit status: it builds the App record, lends the
 * calling thread to a shell's event loop and takes everything down once the loop returns. One
 * Startup value on run_application's stack is the state shared by the hooks, which hold it by
 * reference, so it has to outlive the loop. The setup hook adds threads to it, and closing the
 * main window, an exit request and the exit itself all lead to quit_cleanup, which a flag on the
 * App lets through once. Tear-down follows dependency: service requests, start-up threads, shell,
 * background threads, runtime. The headless shell drives the same hooks from a poll loop.
 */
#include "app/desktop/startup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "app/core/applog.hpp"
#include "app/core/deeplink.hpp"
#include "app/core/e2e_key.hpp"
#include "app/core/keychain.hpp"
#include "app/session/lifecycle.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_platform/single.hpp"
#include "qv_platform/veil.hpp"

namespace qv_app::desktop {
namespace {

// The label on_window_event compares with; the headless shell puts the same one in its simulated
// close request, which would otherwise be ignored.
constexpr std::string_view kMainWindow = "main";

// Ends the process through abort(), so no destructor runs and no thread is joined. The crash
// record is written first for that reason. The length goes to fprintf explicitly because a
// string_view need not end in a zero byte.
[[noreturn]] void fatal(std::string_view what) {
  core::applog::write_crash_record(what);
  std::fprintf(stderr, "Quorvel Session: %.*s\n", int(what.size()), what.data());
  std::abort();
}

// What start-up hands the setup hook, and the threads it starts (joined at the end).
struct Startup {
  std::shared_ptr<core::App> app;
  // -1 means there is nothing to serve or close. The descriptor has one owner at a time: this
  // field until the setup hook takes it, then the "qv-single" thread.
  int listen_fd = -1;  // taken by the setup hook
  bool post_update = false;
  std::vector<qv_base::NamedThread> threads;
  BackgroundWork work;
};

// The service base of this build: the service's own domain over https.
std::string built_in_base() { return "https://" + std::string(qv_engine::policy::SERVICE_DOMAIN); }

// Runs `body` on a thread with an 8 MiB stack and waits for it.
void run_on_big_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  // The copy on the heap belongs to the new thread once pthread_create succeeds, and its
  // unique_ptr frees it; if creation fails, no thread takes it and it is deleted below.
  auto* task = new std::function<void()>(body);
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        qv_base::set_thread_name("qv-app-config");
        (*fn)();
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete task;
    fatal("unable to create thread with 8MiB stack");
  }
  // Waiting here is what lets callers pass a body that captures their locals by reference, as the
  // configuration step does with its result.
  pthread_join(thread, nullptr);
}

// Runs on the loop thread. An error return leaves the threads started so far in `st.threads`,
// where run_application still stops and joins them.
std::expected<void, std::string> setup_hook(Startup& st, std::shared_ptr<core::ShellHandle> handle) {
  core::App& app = *st.app;
  app.set_handle(handle);

  // The exchange leaves -1 behind, so run_application does not close a descriptor this thread is
  // serving. The thread uses `app` by reference; that holds because `st.app` is kept until after
  // the threads are joined.
  if (const int fd = std::exchange(st.listen_fd, -1); fd >= 0) {
    st.threads.emplace_back("qv-single", [fd, handle, &app](std::stop_token stop) {
      qv_platform::single::serve(fd, stop, [&](std::vector<std::string> args) {
        qv_base::log::info(core::kTarget, "second start handed over {} argument(s)", args.size());
        if (app.services.on_second_instance) app.services.on_second_instance(app, handle, std::move(args));
      });
    });
  }

  const core::Settings settings = app.settings_copy();
  const bool glass = handle->apply_window_glass(settings.window_glass);
  // The setting is a percentage and the shell takes a factor: 125 becomes 1.25. At 100 the factor
  // would be 1.0, so the call is left out.
  if (settings.text_size != 100) handle->set_zoom(kMainWindow, settings.text_size / 100.0);
  qv_base::log::info(core::kTarget, "window material: {}", glass ? "native glass" : "solid");

  if (app.services.applink_start) app.services.applink_start(app);
  // A thread that cannot be started is fatal, except the push-to-talk poller's, which is
  // the hook's error.
  const auto spawn = [&st](const char* name, std::function<void(std::stop_token)> body) {
    try {
      st.threads.emplace_back(name, std::move(body));
    } catch (const std::system_error&) {
      fatal("failed to spawn thread");
    }
  };
  // The stop token is dropped here, so a body started this way runs to its end and the join at
  // quit waits for it. An empty service starts no thread.
  const auto once = [&spawn](const char* name, std::function<void()> body) {
    if (body) spawn(name, [body](std::stop_token) { body(); });
  };
  once("qv-rec-repair", app.services.repair_recordings);
  once("qv-plugin-clean", app.services.remove_user_plugin_copies);
  if (st.work.update_check)
    spawn("qv-update-check", [fn = st.work.update_check, handle](std::stop_token stop) { fn(stop, handle); });
  if (st.work.ptt_poller) {
    try {
      st.threads.emplace_back("qv-ptt",
                              [fn = st.work.ptt_poller, app = st.app](std::stop_token stop) { fn(stop, app); });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("failed to start qv-ptt: ") + e.what());
    }
  }
  // Its wait ends at quit, which joins it; the rest of its work is left to the next start.
  if (app.services.pending_update_check)
    spawn("qv-update-pend", [fn = app.services.pending_update_check, post = st.post_update](std::stop_token stop) {
      fn(stop, post);
    });
  return {};
}

void on_window_event(Startup& st, const std::shared_ptr<core::ShellHandle>& handle, const WindowEvent& event) {
  // Closing another window does not end the program; only the main window's close request goes on
  // to the clean-up and the exit.
  if (event.label != kMainWindow || event.kind != WindowEvent::Kind::kCloseRequested) return;
  quit_cleanup(st.app);
  handle->exit(0);
}

void on_run_event(Startup& st, const std::shared_ptr<core::ShellHandle>& handle, const RunEvent& event) {
  switch (event.kind) {
    // An exit request is normally followed by kExit, whose second quit_cleanup then returns at
    // once; an exit that comes without a request still gets its clean-up there. The link file is
    // removed outside quit_cleanup, so that happens even when the clean-up ran earlier.
    case RunEvent::Kind::kExitRequested: quit_cleanup(st.app); break;
    case RunEvent::Kind::kExit:
      quit_cleanup(st.app);
      if (st.app->services.applink_remove_link_file) st.app->services.applink_remove_link_file();
      break;
    case RunEvent::Kind::kOpenedUrls:
      for (const std::string& url : event.urls)
        if (st.app->services.handle_deep_link) st.app->services.handle_deep_link(*st.app, handle, url);
      break;
    case RunEvent::Kind::kOther: break;
  }
}

}  // namespace

void quit_cleanup(const std::shared_ptr<core::App>& app, std::chrono::milliseconds upload_wait) {
  // The exchange both tests and sets the flag, so of two callers just one goes on. The later one
  // does not wait for the first to finish.
  if (!app || app->quit_started.exchange(true)) return;
  if (app->services.door_close_on_quit) app->services.door_close_on_quit(*app);
  // The door is closed before this test because that is wanted without a session too. With no
  // session the quit skips the pause and the upload.
  if (!app->current_session()) return;
  qv_base::log::info(core::kTarget, "quitting: leaving the session first");
  if (app->services.stop_sound_share) app->services.stop_sound_share(*app);
  const std::optional<core::DiagReport> report = session::leave_session(*app);
  std::this_thread::sleep_for(kQuitPause);  // resumes after signals
  if (!report || !app->services.diag_upload) return;
  // The upload runs on a thread of its own so that a service that does not answer holds
  // the quit no longer than the wait below; the App joins the thread when it ends.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  const bool started = app->background.launch("qv-diag-last", [app = app.get(), report = *report, done] {
    app->services.diag_upload(*app, report);
    done->set_value();
  });
  // If the launch failed, nothing would fulfil the promise and the wait would last its full time,
  // so `started` is tested first.
  if (started && finished.wait_for(upload_wait) != std::future_status::ready)
    qv_base::log::warn(core::kTarget, "quitting: the last diagnostics upload did not finish in {} ms",
                       upload_wait.count());
}

std::vector<std::string_view> wire_services(core::App& app, core::Services program,
                                            std::vector<core::Services> from_commands) {
  // Counts the sets, not their contents: one set with no entry filled still makes the required
  // entries count.
  const bool commands = !from_commands.empty();
  // The program's services go in first, so where a command module fills the same entry the
  // program's is the one kept.
  app.services = std::move(program);
  std::vector<std::string_view> twice;
  for (core::Services& part : from_commands)
    for (std::string_view name : app.services.add(std::move(part))) twice.push_back(name);
  if (!twice.empty())
    qv_base::log::error(core::kTarget, "services filled twice (the first kept): {}", fmt::join(twice, ", "));

  const std::vector<std::string_view> unwired = app.services.unwired();
  if (!unwired.empty())
    qv_base::log::info(core::kTarget, "services not wired in this start: {}", fmt::join(unwired, ", "));
  // With commands and an empty "stop_translator", that name is in `unwired` and is answered here;
  // without commands the answer is empty whatever is unwired.
  std::vector<std::string_view> missing;
  if (commands)
    for (std::string_view name : kRequiredWithCommands)
      if (std::ranges::find(unwired, name) != unwired.end()) missing.push_back(name);
  if (!missing.empty())
    qv_base::log::error(core::kTarget, "start-up: required services missing, their work is skipped: {}",
                        fmt::join(missing, ", "));
  return missing;
}

int run_application(std::vector<std::string> args, ShellParts parts, core::Services services,
                    BackgroundWork work) {
  for (const std::string& a : args) {
    // Checked before the log is opened, so the message goes to stderr alone.
    if (!qv_base::valid_utf8(a)) {
      std::fprintf(stderr, "Quorvel Session: a command-line argument is not valid UTF-8\n");
      return kExitBadArgument;
    }
  }

  core::applog::init(core::kVersion);
  core::applog::install_crash_handlers();
  qv_engine::signin::E2E_CLIENT.set(core::e2e_key::install_id());

  // Only the first argument after the program's name counts. Leaving before the single-instance
  // step means such a start neither hands its arguments to a running instance nor becomes the
  // primary one.
  if (args.size() >= 2 && (args[1] == "--run-setup" || args[1] == "--install-plugin")) return kExitSetupOnly;
  Startup st;
  st.work = std::move(work);
  for (const std::string& a : args) st.post_update = st.post_update || a == core::deeplink::kPostUpdate;

  namespace single = qv_platform::single;
  const single::Instance instance = single::acquire_in(single::user_base_dir(), args);
  if (std::holds_alternative<single::Forwarded>(instance)) {
    qv_base::log::info(core::kTarget, "another instance runs; handed it this start's arguments");
    return 0;
  }
  if (const auto* primary = std::get_if<single::Primary>(&instance)) st.listen_fd = primary->fd;
  // A lock error does not stop the start: `listen_fd` stays -1, no "qv-single" thread is made, and
  // later starts are not served by this one.
  if (const auto* error = std::get_if<single::LockError>(&instance))
    qv_base::log::warn(core::kTarget, "single instance off: {}", error->text);

  // OpenSSL 3 loads its default provider on first use; nothing to install here.
  core::Settings settings = core::load_settings();

  core::AppServices made;
  try {
    made.runtime = std::make_shared<qv_engine::runtime::Runtime>("qv-rt", 2);
  } catch (const std::exception&) {
    fatal("runtime");
  }
  auto api = qv_engine::signin::Api::with_base(built_in_base());
  if (!api) fatal("default base");
  made.api = std::move(*api);
  made.keychain = core::keychain::open_default();
  auto app = std::make_shared<core::App>(std::move(made));
  st.app = app;
  qv_base::log::info(core::kTarget, "keychain: {}", app->keychain->kind());
  // Read through `app`, since `made`, with the keychain in it, has been moved into the App by now.
  app->token = core::read_device_token(*app->keychain);
  app->settings = std::move(settings);
  core::save_settings(*app);
  {
    const core::Settings s = app->settings_copy();
    qv_platform::veil::set(s.veil_on ? s.veil : std::vector<std::string>{});
  }

  if (parts.build_config) {
    std::expected<void, std::string> config;
    // `config` is written on the other thread and read here; the join inside run_on_big_stack
    // orders the two.
    run_on_big_stack([&] { config = parts.build_config(); });
    if (!config) fatal("error while starting Quorvel Session: " + config.error());
  }
  auto shell = parts.make_shell
                   ? parts.make_shell(app)
                   : std::expected<std::unique_ptr<Shell>, std::string>(std::unexpected(std::string("no shell")));
  if (!shell) fatal("error while starting Quorvel Session: " + shell.error());
  // The App's services, filled here once the shell has brought its commands' own; what is
  // left empty is skipped. The join link and the diagnostics need them.
  wire_services(*app, std::move(services), (*shell)->command_services());
  if (app->services.parse_join_link) {
    // The first argument that parses as a join link wins and later ones are ignored. This has to
    // follow wire_services, which fills the parser.
    for (const std::string& a : args) {
      if (auto sid = app->services.parse_join_link(a)) {
        app->deep_link = std::move(*sid);
        break;
      }
    }
  }
  if (app->services.diag_start) app->services.diag_start(app);

  Shell::Hooks hooks;
  hooks.setup = [&st](std::shared_ptr<core::ShellHandle> h) { return setup_hook(st, std::move(h)); };
  hooks.window_event = [&st](const std::shared_ptr<core::ShellHandle>& h, const WindowEvent& e) {
    on_window_event(st, h, e);
  };
  hooks.run_event = [&st](const std::shared_ptr<core::ShellHandle>& h, const RunEvent& e) {
    on_run_event(st, h, e);
  };
  const int status = (*shell)->run(std::move(hooks));

  // The loop has ended: stop and join everything this start began. Service requests still
  // under way (a sign-out, the door's close, an upload, a page's call) get a short while
  // to reach the service, then they are stopped, so that no join below waits for a
  // service that does not answer.
  if (app->api) app->api->close_by(kQuitRequestGrace);
  // All threads are asked to stop before the first is joined, so they wind down side by side and
  // the quit takes about as long as the slowest, not the sum.
  for (auto& t : st.threads) t.request_stop();
  st.threads.clear();
  // Still set only if the setup hook never took it, for example when the headless shell fails to
  // make its pipe and returns before setup.
  if (st.listen_fd >= 0) ::close(st.listen_fd);
  shell->reset();
  // The application's own threads end before the runtime they may use stops. One stuck in
  // a call that never returns (a sound device that hangs) must not keep the quit from
  // ending: after the limit the process ends without it.
  if (!app->background.join_all_within(kQuitJoinLimit)) {
    qv_base::log::error(core::kTarget, "a thread is stuck in a call that does not return; ending without it");
    // _Exit skips destructors and exit handlers, which could otherwise wait for the stuck thread
    // or pull objects from under it.
    std::_Exit(status);
  }
  app->runtime->stop();
  qv_base::log::info(core::kTarget, "Quorvel Session ended with status {}", status);
  return status;
}

// ---------------------------------------------------------------------------------------
// The headless shell.

namespace {

// A signal handler gets no context argument, so the pipe's write end has to be reachable from file
// scope. It is -1 while no headless loop runs.
int g_signal_fd = -1;  // written by the signal handler

class HeadlessHandle final : public core::ShellHandle {
 public:
  HeadlessHandle() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HeadlessHandle() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  bool emit(std::string_view event, std::string_view) override {
    qv_base::log::info(core::kTarget, "headless: event \"{}\"", event);
    return true;
  }
  bool set_zoom(std::string_view, double) override { return true; }
  bool apply_window_glass(bool) override { return false; }  // no native glass here
  void exit(int status) override {
    // The status is stored before the flag, so a loop that sees the flag set also reads the right
    // status. The write then wakes a poll that is already waiting; an eventfd takes exactly eight
    // bytes, hence the uint64_t.
    status_.store(status);
    exit_asked_.store(true);
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }
  int wake_fd() const { return wake_fd_; }
  bool exit_asked() const { return exit_asked_.load(); }
  int status() const { return status_.load(); }

 private:
  int wake_fd_;
  std::atomic<bool> exit_asked_{false};
  std::atomic<int> status_{0};
};

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(bool close_at_once) : close_at_once_(close_at_once) {}

  int run(Hooks hooks) override {
    auto handle = std::make_shared<HeadlessHandle>();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    g_signal_fd = pipe_fds[1];
    struct sigaction sa {};
    // The handler does nothing but write a byte, because write() may be called from a signal
    // handler while logging or locking may not. The pipe is non-blocking, so a full one cannot
    // hang the handler.
    sa.sa_handler = [](int) {
      const char b = 1;
      (void)!::write(g_signal_fd, &b, 1);
    };
    sigemptyset(&sa.sa_mask);
    struct sigaction old_term {
    }, old_int{};
    ::sigaction(SIGTERM, &sa, &old_term);
    ::sigaction(SIGINT, &sa, &old_int);

    int status = 0;
    if (auto ok = hooks.setup(handle); !ok) {
      qv_base::log::error(core::kTarget, "setup failed: {}", ok.error());
      status = 1;
    } else {
      qv_base::log::info(core::kTarget, "headless: running");
      // With the hooks of run_application this call cleans up and calls exit(0) on the handle
      // before it returns, so the loop below ends without polling once.
      if (close_at_once_)
        hooks.window_event(handle, {std::string(kMainWindow), WindowEvent::Kind::kCloseRequested});
      while (!handle->exit_asked()) {
        pollfd fds[2] = {{handle->wake_fd(), POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
        // A signal usually interrupts the poll itself, which then fails with EINTR. Trying again
        // is enough: the handler's byte is in the pipe, so the next poll returns at once.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) {
          hooks.run_event(handle, {RunEvent::Kind::kExitRequested, {}});
          break;
        }
      }
      // A signal alone gives status 0; a status passed to exit() takes precedence.
      status = handle->exit_asked() ? handle->status() : 0;
    }
    // Sent after a failed setup as well, so the clean-up and the link file's removal happen on
    // that path too. The old signal handlers come back before the pipe is closed, so a late signal
    // cannot write to a closed descriptor.
    hooks.run_event(handle, {RunEvent::Kind::kExit, {}});
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    g_signal_fd = -1;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return status;
  }

 private:
  bool close_at_once_;
};

}  // namespace

std::unique_ptr<Shell> headless_shell(bool close_at_once) {
  return std::make_unique<HeadlessShell>(close_at_once);
}

}  // namespace qv_app::desktop
