// Quorvel Session: the desktop application's entry.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qv_app::ShellParts parts;
  // Until the desktop shell is wired in, the program runs without windows. With
  // QV_HEADLESS_QUIT=1 it quits as soon as it has started (as if the main window closed);
  // otherwise it runs until SIGTERM or SIGINT.
  const char* quit = std::getenv("QV_HEADLESS_QUIT");
  const bool close_at_once = quit && std::string(quit) == "1";
  parts.make_shell = [close_at_once](std::shared_ptr<qv_app::App>)
      -> std::expected<std::unique_ptr<qv_app::Shell>, std::string> {
    return qv_app::headless_shell(close_at_once);
  };
  return qv_app::run_application(std::move(args), std::move(parts), {});
}
