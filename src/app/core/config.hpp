#pragma once
// config: the application's built-in configuration. The product's identity, the main
// window, the content security policy of every page, the built-in web assets and the
// table of which window may call which command. Nothing of it is read from disk; it is
// built once at start-up (app_context) and read-only afterwards, so any thread may read it.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_version.hpp"
#include "qv_update/version.hpp"
#include "support/shell/assets.hpp"
#include "support/shell/grants.hpp"
#include "support/shell/window.hpp"

namespace qv_app::core::config {

inline constexpr std::string_view kIdentifier = "com.quorvel.session";
inline constexpr std::string_view kProductName = "Quorvel Session";
inline const std::string_view kVersionText = qv_base::app_version();
inline constexpr std::string_view kPackageName = "quorvel-session-app";
inline constexpr std::string_view kDescription =
    "Quorvel Session desktop app: voice, screen sharing and remote control";

// Window labels; they key the grants and the core's check of which window called.
inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kControlRequest = "control-request";
inline constexpr std::string_view kControlBanner = "control-banner";
inline constexpr std::string_view kControlEdge = "control-edge";
inline constexpr std::string_view kShareFrame = "share-frame";

// The policy as configured; the shell adds script hashes, nonces and its call channel.
inline constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'";

// A window that the application opens and closes at run time (never at start-up).
struct RunWindow {
  std::string_view label;
  std::string_view page;
  std::string_view title;
};
inline constexpr std::array<RunWindow, 4> kRunWindows = {{
    {kControlRequest, "request.html", "Quorvel Session - control request"},
    {kControlBanner, "banner.html", "Quorvel Session - remote control"},
    {kControlEdge, "edge.html", "Quorvel Session - remote control"},
    {kShareFrame, "overlay.html", "Quorvel Session - shared area"},
}};

// The default window icon: 32 by 32 pixels, RGBA, rows from the top.
inline constexpr int kIconSide = 32;

struct AppContext {
  qv_update::version::Version version;
  shell::WindowSpec main;
  std::string policy;
  shell::AssetTable assets;
  shell::Grants grants;
  std::vector<uint8_t> window_icon_rgba;  // kIconSide * kIconSide * 4 bytes
};

// The application commands granted to the main window (every command the dispatcher has).
const std::vector<std::string_view>& main_commands();

// app_context: builds the whole configuration; fails only on a version text that is not
// a valid version (the process then ends).
std::expected<AppContext, std::string> app_context();

// The same record for the given version text (for tests of the failure path).
std::expected<AppContext, std::string> app_context_with(std::string_view version_text);

// The grants table on its own.
shell::Grants command_grants();

}  // namespace qv_app::core::config
