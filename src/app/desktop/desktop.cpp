/*
 * Builds the desktop program's shell and runs its main loop until it quits. Both public makers go
 * through make_desktop_shell, which loads the application context, constructs a DesktopShell and
 * calls start to create the windowing shell and wire all commands. Start-up then collects the
 * services and calls run, which opens the main window, runs the setup hook and enters the loop.
 * Page calls come in through the shell's handler to the dispatcher; window requests go out through
 * DesktopHandle, which moves them to the main thread.
 */
#include "app/desktop/desktop.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <thread>
#include <fmt/format.h>

#include "app/voice/commands.hpp"
#include "app/desktop/async_commands.hpp"
#include "app/chat/commands.hpp"
#include "app/session/control.hpp"
#include "app/desktop/app_commands.hpp"
#include "app/session/permissions.hpp"
#include "app/door/commands.hpp"
#include "app/record/commands.hpp"
#include "app/session/session_commands.hpp"
#include "app/translate/commands.hpp"
#include "app/update/commands.hpp"
#include "app/core/config.hpp"
#include "app/core/deeplink.hpp"
#include "app/core/dispatch.hpp"
#include "app/desktop/windows.hpp"
#include "qv_engine/session/session.hpp"
#include "base/log.hpp"
#include "qv_platform/veil.hpp"
#include "support/shell/shell.hpp"

namespace qv_app::desktop {
namespace {

constexpr std::string_view kTarget = "QuorvelSession::desktop";

// Lets code on any thread act on the windows. Requests that need an answer wait for it through
// on_main, while exit and present_window are only queued. The handle keeps a plain reference, so
// it must not be used once the shell is destroyed.
class DesktopHandle final : public core::ShellHandle {
 public:
  // Made on the shell's main thread, where the window requests run.
  explicit DesktopHandle(shell::Shell& sh) : sh_(sh), main_(std::this_thread::get_id()) {}
  bool emit(std::string_view event, std::string_view json) override {
    sh_.emit(event, json);
    return true;
  }
  bool set_zoom(std::string_view label, double factor) override {
    // The label is copied into the closure because a view could dangle if the work runs after the
    // wait was given up. A refused zoom and a timeout both come back as false.
    return on_main<bool>([&sh = sh_, label = std::string(label), factor] { return sh.set_zoom(label, factor); })
        .value_or(false);
  }
  // Linux has no native glass: the pages draw the solid material.
  bool apply_window_glass(bool) override { return false; }
  void exit(int status) override {
    sh_.run_on_main([&sh = sh_, status] { sh.quit(status); });
  }
  bool present_window(std::string_view label) override {
    // Only queued: the true returned below does not say that a window with this label exists.
    sh_.run_on_main([&sh = sh_, label = std::string(label)] { sh.present_window(label); });
    return true;
  }
  std::expected<core::WindowAnswer, std::string> window(std::string_view label,
                                                        const core::WindowOp& op) override {
    // The results are nested: an empty optional means the main thread did not answer in time,
    // while an error inside it means there is no such window. The two get different texts.
    auto done = on_main<std::expected<core::WindowAnswer, std::string>>(
        [&sh = sh_, label = std::string(label), op] { return window_now(sh, label, op); });
    if (!done) return std::unexpected(std::string("The window did not answer"));
    return std::move(*done);
  }

 private:
  // Runs on the main thread. The two questions return their answer directly; the other kinds only
  // set `ok`, and false becomes the "no such window" error.
  static std::expected<core::WindowAnswer, std::string> window_now(shell::Shell& sh, std::string_view label,
                                                                   const core::WindowOp& op) {
    const std::unexpected<std::string> missing(std::string("There is no such window"));
    core::WindowAnswer answer;
    const auto& r = op.rect;
    bool ok = false;
    switch (op.kind) {
      case core::WindowOp::kClose: ok = sh.close_window(label); break;
      case core::WindowOp::kMinimize: ok = sh.minimize_window(label); break;
      case core::WindowOp::kMaximize: ok = sh.set_maximized(label, true); break;
      case core::WindowOp::kUnmaximize: ok = sh.set_maximized(label, false); break;
      case core::WindowOp::kIsMaximized: {
        auto m = sh.is_maximized(label);
        if (!m) return missing;
        answer.maximized = *m;
        return answer;
      }
      case core::WindowOp::kReadBounds: {
        auto b = sh.window_bounds(label);
        if (!b) return missing;
        answer.bounds = *b;
        return answer;
      }
      case core::WindowOp::kSetBounds: ok = sh.set_window_bounds(label, r); break;
      // Sizes are read from the last two places of the rectangle, so {0, 0, 320, 200} means 320 by
      // 200 and the position is ignored. Only kSetBounds uses all four numbers.
      case core::WindowOp::kSetMinSize: ok = sh.set_min_size(label, r[2], r[3]); break;
      case core::WindowOp::kSetSize: ok = sh.set_size(label, r[2], r[3]); break;
      case core::WindowOp::kKeepAbove: ok = sh.set_keep_above(label, true); break;
      case core::WindowOp::kStopKeepAbove: ok = sh.set_keep_above(label, false); break;
      case core::WindowOp::kRequestAttention: ok = sh.request_attention(label); break;
    }
    if (!ok) return missing;
    return answer;
  }

  // Runs `work` on the main thread and waits for it: at once when called there, else
  // through the main loop for at most two seconds (empty when it did not run in time;
  // `work` owns what it reads, so running later is harmless).
  template <class T, class F>
  std::optional<T> on_main(F&& work) {
    // On the main thread the work must run directly: queueing it and then waiting would block the
    // very loop that has to run it, until the timeout.
    if (std::this_thread::get_id() == main_) return work();
    // Shared with the queued closure, so that a late run still finds a living promise after this
    // function has returned. It also keeps the closure copyable, which a promise by itself would
    // not.
    auto result = std::make_shared<std::promise<T>>();
    auto future = result->get_future();
    sh_.run_on_main([result, work = std::function<T()>(std::forward<F>(work))] { result->set_value(work()); });
    if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  shell::Shell& sh_;
  // Taken when the handle is built, so run must be called on the thread that runs the main loop.
  const std::thread::id main_;
};

// The web view's storage and caches live inside the application folder.
std::string webview_dir() {
  // An unknown application folder stays empty; appending to it would name "/webview" at the root
  // of the file system.
  const std::string base = core::support_dir();
  return base.empty() ? std::string() : base + "/webview";
}

// Owns what the commands reach: the runners, the platforms, the dispatcher and the shell. Many of
// these are passed on as raw pointers or references, so their order of destruction matters.
class DesktopShell final : public Shell {
 public:
  DesktopShell(core::config::AppContext ctx, std::shared_ptr<core::App> app, bool automation)
      : ctx_(std::move(ctx)),
        app_(std::move(app)),
        automation_(automation),
        runner_(core::dispatch::make_command_runner()),
        share_platform_(session::make_x11_share_platform([](const std::vector<std::string>& names) {
          // The current veil is read anew on each call, so a change to it counts from the next
          // question on.
          return qv_platform::veil::matches(qv_platform::veil::current(), names);
        })),
        share_runner_(std::make_unique<session::ThreadShareRunner>()),
        sound_platform_(voice::make_linux_sound_platform()) {}

  ~DesktopShell() override {
    sh_.reset();  // the windows first, then what their calls reach
    // Both runners are declared before the dispatcher and the sound platform, so by member order
    // they would be destroyed after them. Resetting them here ends them while those still exist.
    runner_.reset();
    share_runner_.reset();
  }

  // Kept apart from the constructor because creating the shell can fail and the reason has to be
  // returned. Must succeed before run is called.
  std::expected<void, std::string> start() {
    // Shell and dispatcher need each other. The handler therefore captures `this` and looks up
    // `dispatcher_` only when a call comes in; the dispatcher is made just below, and the main
    // window opens only in run.
    auto made =
        shell::Shell::create(shell::ShellConfig{.product_name = std::string(core::config::kProductName),
                                                .identifier = std::string(core::config::kIdentifier),
                                                .version = ctx_.version.to_string(),
                                                .assets = &ctx_.assets,
                                                .policy = ctx_.policy,
                                                .grants = &ctx_.grants,
                                                .icon_rgba = ctx_.window_icon_rgba,
                                                .icon_side = core::config::kIconSide,
                                                .data_dir = webview_dir(),
                                                .automation = automation_},
                             [this](shell::CommandCall& call) { return dispatcher_->invoke_handler(call); });
    if (!made) return std::unexpected(made.error());
    sh_ = std::move(*made);
    dispatcher_ = std::make_unique<core::dispatch::Dispatcher>(*runner_, sh_.get());
    voice::audio_commands::add_device_test_commands(*dispatcher_, app_);
    auto cctx = desktop::program_context(app_, share_platform_.get(), share_runner_.get(), sound_platform_.get());
    // Set after the context exists, since the callback is built from its share state. The callback
    // keeps that share state and not the context, which would otherwise hold itself alive.
    cctx->sync_windows = session_windows(cctx);
    services_.push_back(desktop::context_services(cctx));
    desktop::add_async_commands(*dispatcher_, cctx);
    record::add_recording_commands(*dispatcher_,
                                   record::program_rec_context(app_, voice::audio::current_output_rate));
    session::add_session_commands(*dispatcher_, session::app_session_source(app_));
    // One translation object serves the services, the translation commands and the update
    // commands, so all three work on the same state.
    const auto translation = translate::program_translation(app_);
    services_.push_back(translate::translation_services(translation));
    translate::add_translation_commands(*dispatcher_, translation);
    update::add_update_commands(*dispatcher_, update::program_updates(app_, translation));
    session::add_control_commands(*dispatcher_, session::program_control_context(app_));
    auto actx = desktop::program_app_context(app_);
    // Gives overlay_info the target the sharing side uses, so the pointer is measured against the
    // area actually being shared.
    actx->share_target = cctx->share->share_target;
    desktop::add_app_commands(*dispatcher_, actx);
    core::deeplink::add_deeplink_commands(*dispatcher_, app_, core::deeplink::spawn_self);
    session::permissions::add_permission_commands(
        *dispatcher_, session::permissions::program_perm_context(app_, perm_platform_.get()));
    chat::add_people_and_chat_commands(*dispatcher_, app_, chat::machine_file_deps(app_));
    door::add_door_commands(*dispatcher_, app_);
    services_.push_back(door::door_services());
    return {};
  }

  // Moves the list out, so it is meant for one call, after start has filled it.
  std::vector<core::Services> command_services() override { return std::move(services_); }

  // The remote-control and share windows, kept in step with the joined session's states.
  std::function<void(const qv_engine::session::UiState&)> session_windows(
      const std::shared_ptr<session::CommandContext>& cctx) {
    windows::Deps deps{.app = app_,
                       .shell = windows::shell_windows(*sh_),
                       .scheduler = windows::shell_scheduler(*sh_),
                       .target = cctx->share->share_target};
    deps.set_cursor = [share = cctx->share](bool visible) { session::set_share_cursor(*share, visible); };
    // Holds the App weakly: a grant that comes after the App is gone, or with no session joined,
    // does nothing.
    deps.grant = [weak = std::weak_ptr<core::App>(app_)](uint32_t peer, bool mouse_only) {
      if (auto app = weak.lock())
        if (auto s = app->current_session()) (*s)->allow_control_scoped(peer, mouse_only);
    };
    // Shared because a std::function may be copied; every copy then feeds the same controller and
    // its record of the windows.
    auto controller = std::make_shared<windows::Controller>(std::move(deps));
    return [controller](const qv_engine::session::UiState& state) { controller->on_state(state); };
  }

  int run(Hooks hooks) override {
    auto handle = std::make_shared<DesktopHandle>(*sh_);
    // Stays 1 when the main window or the setup hook fails; only a loop that really ran replaces
    // it.
    int status = 1;
    windows::place_beside_others(ctx_.main);  // not on top of another start's window
    if (!sh_->open_window(ctx_.main)) {
      qv_base::log::error(kTarget, "the main window could not be opened");
    } else if (auto ok = hooks.setup(handle); !ok) {
      qv_base::log::error(kTarget, "setup failed: {}", ok.error());
    } else {
      // SIGTERM and SIGINT end the application as a quit from the menu would.
      struct Quit {
        // Points at locals of run without owning them, which holds because both signal sources are
        // removed before the block ends.
        Shell::Hooks* hooks;
        std::shared_ptr<DesktopHandle> handle;
        shell::Shell* sh;
      } quit{&hooks, handle, sh_.get()};
      // The plus sign turns the lambda into the plain function pointer GLib expects. GLib calls it
      // from the main loop and not inside the signal handler, so it may take locks and allocate
      // memory.
      auto on_signal = +[](gpointer p) -> gboolean {
        auto* q = static_cast<Quit*>(p);
        // The exit request is delivered before the quit, so the hooks can react while the shell is
        // still running.
        q->hooks->run_event(q->handle, {RunEvent::Kind::kExitRequested, {}});
        q->sh->quit(0);
        // Keeps the source installed: a second signal comes here again instead of killing the
        // process, and the ids removed below are still valid.
        return G_SOURCE_CONTINUE;
      };
      const guint term = g_unix_signal_add(SIGTERM, on_signal, &quit);
      const guint intr = g_unix_signal_add(SIGINT, on_signal, &quit);
      status = sh_->run();
      g_source_remove(term);
      g_source_remove(intr);
    }
    // Sent on every path, also when the window or the setup failed, so clean-up in the hook must
    // cope with a start that did not finish.
    hooks.run_event(handle, {RunEvent::Kind::kExit, {}});
    return status;
  }

 private:
  core::config::AppContext ctx_;
  std::shared_ptr<core::App> app_;
  bool automation_ = false;
  std::unique_ptr<core::dispatch::TaskRunner> runner_;
  std::unique_ptr<session::SharePlatform> share_platform_;
  std::unique_ptr<session::ThreadShareRunner> share_runner_;
  std::unique_ptr<voice::SoundPlatform> sound_platform_;
  std::unique_ptr<session::permissions::PermissionPlatform> perm_platform_ =
      session::permissions::make_linux_permissions();
  std::unique_ptr<core::dispatch::Dispatcher> dispatcher_;
  std::unique_ptr<shell::Shell> sh_;
  std::vector<core::Services> services_;  // handed to start-up once
};

// If start fails, the partly wired shell is destroyed on return and only the error text reaches
// the caller.
std::expected<std::unique_ptr<Shell>, std::string> make_desktop_shell(std::shared_ptr<core::App> app,
                                                                      bool automation) {
  auto ctx = core::config::app_context();
  if (!ctx) return std::unexpected(ctx.error());
  auto desktop = std::make_unique<DesktopShell>(std::move(*ctx), std::move(app), automation);
  if (auto ok = desktop->start(); !ok) return std::unexpected(ok.error());
  return desktop;
}

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> desktop_shell(std::shared_ptr<core::App> app) {
  return make_desktop_shell(std::move(app), false);
}

std::expected<std::unique_ptr<Shell>, std::string> automated_desktop_shell(std::shared_ptr<core::App> app) {
  return make_desktop_shell(std::move(app), true);
}

bool automation_requested(const std::vector<std::string>& args) {
#ifdef QV_TEST_SEAMS
  // Matches the exact argument at any position in the list.
  return std::ranges::find(args, std::string_view("--automation")) != args.end();
#else
  (void)args;
  // Without the test build switch the flag has no effect, whatever the arguments say.
  return false;
#endif
}

}  // namespace qv_app::desktop
