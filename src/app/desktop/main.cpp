// Quorvel Session: the desktop application's entry.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/voice/applink.hpp"
#include "app/voice/audio_watch.hpp"
#include "app/core/deeplink.hpp"
#include "app/desktop/desktop.hpp"
#include "app/diag/diagup.hpp"
#include "app/record/recording.hpp"
#include "app/core/seam_env.hpp"
#include "app/desktop/startup.hpp"
#include "app/update/update.hpp"
#include "app/update/update_setup.hpp"
#include "qv_engine/session/session.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // A restart waits here until the process that started it has ended.
  qv_app::core::deeplink::wait_for_predecessor(
      args, [](int64_t pid) { return ::kill(pid_t(pid), 0) == 0 || errno == EPERM; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  if (std::string why; !qv_app::core::apply_seam_environment(&why)) {
    std::fprintf(stderr, "Quorvel Session: %s\n", why.c_str());
    return qv_app::desktop::kExitBadArgument;
  }
  qv_app::desktop::ShellParts parts;
  // QV_HEADLESS_QUIT=1 starts without windows and quits as soon as start-up is done (as if
  // the main window closed): the tests' check that the program starts and stops cleanly.
  // Without a display the program runs without windows until SIGTERM or SIGINT (a second
  // start still reaches it).
  const char* quit = std::getenv("QV_HEADLESS_QUIT");
  const bool quit_at_once = quit && std::string(quit) == "1";
  const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (quit_at_once || !display) {
    parts.make_shell = [quit_at_once](std::shared_ptr<qv_app::core::App>)
        -> std::expected<std::unique_ptr<qv_app::desktop::Shell>, std::string> {
      return qv_app::desktop::headless_shell(quit_at_once);
    };
  } else {
    // A WebDriver starts the program with "--automation" (test-seam builds only).
    parts.make_shell = qv_app::desktop::automation_requested(args) ? qv_app::desktop::automated_desktop_shell
                                                                   : qv_app::desktop::desktop_shell;
  }
  // The program's own services; start-up adds those the shell's commands bring.
  // Recordings that a crash left unfinished are completed once at start-up.
  qv_app::core::Services services = qv_app::diag::services();  // connection diagnostics to the service
  services.repair_recordings = qv_app::record::recorder::repair_at_start;
  services.applink_start = qv_app::voice::applink::start;
  services.applink_remove_link_file = qv_app::voice::applink::remove_app_link_file;
  // Join links from the command line, a second start or the running desktop.
  services.parse_join_link = qv_app::core::deeplink::parse_join_link;
  services.handle_deep_link = [](qv_app::core::App& app, std::shared_ptr<qv_app::core::ShellHandle> handle,
                                 std::string_view url) {
    if (handle) qv_app::core::deeplink::handle_deep_link(app, *handle, url);
  };
  services.on_second_instance = [](qv_app::core::App& app, std::shared_ptr<qv_app::core::ShellHandle> handle,
                                   std::vector<std::string> args) {
    if (handle) qv_app::core::deeplink::on_second_instance(app, *handle, args);
  };
  // Push-to-talk: "qv-ptt" reads the chosen key and tells the joined session.
  services.remove_user_plugin_copies = [] {
    qv_app::update::setup::remove_user_plugin_copies(qv_app::update::setup::system_places());
  };
  services.pending_update_check = qv_app::update::pending_work();
  qv_app::desktop::BackgroundWork work;
  work.update_check = qv_app::update::watcher_work();
  work.ptt_poller = qv_app::voice::audio_watch::ptt_work(
      [](qv_engine::session::Session& session, bool held) { session.set_ptt_held(held); });
  return qv_app::desktop::run_application(std::move(args), std::move(parts), std::move(services), std::move(work));
}
