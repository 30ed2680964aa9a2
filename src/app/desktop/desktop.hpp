#pragma once
// desktop: the application's windows as start-up runs them: the desktop shell with the
// built-in configuration (windows, content policy, grants, pages) and the command
// dispatcher with the bodies that exist so far.
//
// Threads: made and run on the process's main thread, which the shell's loop then owns.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/startup.hpp"

namespace qv_app::desktop {

// Builds the shell around `app`; fails without a display or with a broken configuration.
std::expected<std::unique_ptr<Shell>, std::string> desktop_shell(std::shared_ptr<core::App> app);
// The same, driven by a WebDriver (`automation_requested`): the pages answer its commands.
std::expected<std::unique_ptr<Shell>, std::string> automated_desktop_shell(std::shared_ptr<core::App> app);
// Whether this start is a WebDriver's ("--automation" among the arguments); only builds
// with test seams accept it, others ignore the switch.
bool automation_requested(const std::vector<std::string>& args);

}  // namespace qv_app::desktop
