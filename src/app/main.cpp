// Quorvel Session: the desktop application's entry.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/applink.hpp"
#include "app/audio_watch.hpp"
#include "app/desktop.hpp"
#include "app/diagup.hpp"
#include "app/recording.hpp"
#include "app/seam_env.hpp"
#include "app/startup.hpp"
#include "qv_engine/session/session.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (std::string why; !qv_app::apply_seam_environment(&why)) {
    std::fprintf(stderr, "Quorvel Session: %s\n", why.c_str());
    return qv_app::kExitBadArgument;
  }
  qv_app::ShellParts parts;
  // QV_HEADLESS_QUIT=1 starts without windows and quits as soon as start-up is done (as if
  // the main window closed): the tests' check that the program starts and stops cleanly.
  // Without a display the program runs without windows until SIGTERM or SIGINT (a second
  // start still reaches it).
  const char* quit = std::getenv("QV_HEADLESS_QUIT");
  const bool quit_at_once = quit && std::string(quit) == "1";
  const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (quit_at_once || !display) {
    parts.make_shell = [quit_at_once](std::shared_ptr<qv_app::App>)
        -> std::expected<std::unique_ptr<qv_app::Shell>, std::string> {
      return qv_app::headless_shell(quit_at_once);
    };
  } else {
    parts.make_shell = qv_app::desktop_shell;
  }
  // Recordings that a crash left unfinished are completed once at start-up.
  qv_app::Services services;
  services.repair_recordings = qv_app::recorder::repair_at_start;
  services.applink_start = qv_app::applink::start;
  services.applink_remove_link_file = qv_app::applink::remove_app_link_file;
  qv_app::diagup::install(services);  // connection diagnostics to the service
  // Push-to-talk: "qv-ptt" reads the chosen key and tells the joined session.
  qv_app::BackgroundWork work;
  work.ptt_poller = qv_app::audio_watch::ptt_work(
      [](qv_engine::session::Session& session, bool held) { session.set_ptt_held(held); });
  return qv_app::run_application(std::move(args), std::move(parts), std::move(services), std::move(work));
}
