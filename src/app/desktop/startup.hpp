#pragma once
// startup: the application's entry. run_application() prepares everything that needs no
// window, in this order: log file and crash records, the installation identifier, the
// "--run-setup"/"--install-plugin" exit, the single-instance lock, settings, the
// asynchronous runtime, the service client, the keychain, the `App` record made with
// them, the device token, the first save of the settings, the veil list, the generated
// configuration (on a thread with an 8 MiB stack), the shell, the App's services (the
// program's own and those the shell's commands brought, filled in one place and checked),
// the join link among the arguments, the diagnostics uploader; then it hands the calling
// thread to the shell's event loop. setup_hook() starts what needs the running shell.
// Quitting (main-window close, exit requested, exit) runs quit_cleanup() once.
//
// The shell sits behind `Shell`: the desktop shell in the real program, a headless one
// (headless_shell) until then and in tests.
//
// Threads: run_application on the process's main thread; the hooks on the shell's loop
// thread (the same). Every thread started here is joined before run_application returns.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app.hpp"

namespace qv_app::desktop {

inline constexpr int kExitSetupOnly = 2;
inline constexpr int kExitBadArgument = 101;
inline constexpr size_t kConfigStackBytes = 8 * 1024 * 1024;
// quit_cleanup's pause between leaving and the last diagnostics upload, and its bound on
// that upload (the service may not answer; quitting must not hang on it).
inline constexpr std::chrono::milliseconds kQuitPause{250};
inline constexpr std::chrono::milliseconds kLastUploadWait{5000};
// How long service requests still under way when the loop has ended (a sign-out, the
// door's close, an upload) may go on before they are stopped and their threads joined.
inline constexpr std::chrono::milliseconds kQuitRequestGrace{2000};
// How long the quit waits for the application's own threads once their requests are cut off.
inline constexpr std::chrono::milliseconds kQuitJoinLimit{10'000};

struct WindowEvent {
  enum class Kind { kCloseRequested, kOther };
  std::string label;
  Kind kind = Kind::kOther;
};

struct RunEvent {
  enum class Kind { kExitRequested, kExit, kOpenedUrls, kOther };
  Kind kind = Kind::kOther;
  std::vector<std::string> urls;  // kOpenedUrls
};

// The web-view shell as start-up builds and runs it.
class Shell {
 public:
  struct Hooks {
    // Called once on the loop thread after the first windows exist; an error is the
    // shell's to handle.
    std::function<std::expected<void, std::string>(std::shared_ptr<core::ShellHandle>)> setup;
    std::function<void(const std::shared_ptr<core::ShellHandle>&, const WindowEvent&)> window_event;
    std::function<void(const std::shared_ptr<core::ShellHandle>&, const RunEvent&)> run_event;
  };
  virtual ~Shell() = default;
  // Runs the event loop on the calling thread until the application exits; the status.
  virtual int run(Hooks hooks) = 0;
  // The services its commands brought, one set per module, for start-up to put in the
  // App. None when the shell carries no commands: then no session can be joined, and
  // nothing that a session's end needs is required.
  virtual std::vector<core::Services> command_services() { return {}; }
};

// How the program builds its shell.
struct ShellParts {
  // Builds the generated configuration (windows, content policy, grants); run on its own
  // thread with an 8 MiB stack. Empty: nothing to build.
  std::function<std::expected<void, std::string>()> build_config;
  // Builds the shell around the App record.
  std::function<std::expected<std::unique_ptr<Shell>, std::string>(std::shared_ptr<core::App>)> make_shell;
};

// Work the setup hook starts on threads of its own; each watches its stop token and is
// joined when the application ends. Empty entries are skipped.
struct BackgroundWork {
  std::function<void(std::stop_token, std::shared_ptr<core::ShellHandle>)> update_check;
  std::function<void(std::stop_token, std::shared_ptr<core::App>)> ptt_poller;
};

// The entries that a shell with commands must bring: without them leaving or quitting
// would leave sound sharing, the translator or the clip buffer running or the lobby's
// door open, and a device change would not reach the voice audio.
inline constexpr std::string_view kRequiredWithCommands[] = {
    "door_close_on_quit", "stop_sound_share", "stop_translator", "clipbuf_wipe", "restart_voice_audio"};

// Fills `app.services`, the one place that does: the program's own services (`program`)
// and those a shell's commands brought (`from_commands`). Then checks them: the entries
// left empty are logged; an entry filled twice, and, with commands, a required entry left
// empty are errors in the log (the program still starts: what is missing is skipped).
// Answers the required entries that are missing.
std::vector<std::string_view> wire_services(core::App& app, core::Services program,
                                            std::vector<core::Services> from_commands);

// The main function: the exit status of the process. `services` are the program's own;
// the shell's commands bring the rest.
int run_application(std::vector<std::string> args, ShellParts parts, core::Services services,
                    BackgroundWork work = {});

// A shell without windows: runs the setup hook, then waits for SIGTERM or SIGINT (exit
// requested, then exit) or for a handle's exit(). With `close_at_once` it asks the main
// window to close right after setup, as a user closing it would. Records emitted events.
std::unique_ptr<Shell> headless_shell(bool close_at_once);

// The clean-up before the process ends; runs once per App (later calls return at once).
// Closes the lobby's door, and with a session: stops sound sharing, leaves, pauses 250 ms
// and uploads the session's diagnostics, waiting at most `upload_wait` for that.
void quit_cleanup(const std::shared_ptr<core::App>& app, std::chrono::milliseconds upload_wait = kLastUploadWait);

}  // namespace qv_app::desktop
