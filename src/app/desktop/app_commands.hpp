#pragma once
// application commands: the synchronous commands that concern the application rather than
// the live session: its settings and version facts, a notification, the unread count,
// opening the log folder, a recording folder or one of the service's web addresses, the
// pending device-pairing sign-in and the members' avatars.
//
// The outside effects (opening a folder or a web address, posting a notification) are
// hooks of the context, so that tests record them instead. Any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app.hpp"
#include "app/core/dispatch.hpp"
#include "qv_platform/monitors.hpp"

namespace qv_app::desktop {

struct AppCommandContext {
  std::shared_ptr<core::App> app;
  // Hands a web address to the system's opener (which checks it again) without waiting.
  std::function<void(const std::string& url)> open_url;
  // Opens a folder in the file manager without waiting.
  std::function<void(const std::string& dir)> open_folder;
  // Posts a notification (title and body already cleaned).
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The folder recordings are saved in, and whether a folder is one of the recording folders.
  std::function<std::string()> recordings_dir;
  std::function<bool(const std::string& path)> is_recording_dir;
  // Whether updates can be checked (a trusted key is configured).
  std::function<bool()> updates_configured;
  // The share target, and where the pointer is (global points); for the share-frame overlay.
  qv_platform::ShareTarget share_target;
  std::function<std::optional<std::pair<double, double>>()> pointer;
};

// The pointer on the shared area as [x, y] of 0 to 65535 (the area's last pixel is 65535),
// or none when it lies outside.
std::optional<std::pair<uint16_t, uint16_t>> pointer_on(const qv_platform::Monitor& area, double x, double y);

// A notification text: characters below U+0020 and from U+007F to U+009F dropped, at most
// `max_chars` characters kept.
std::string clean_notice_text(std::string_view text, size_t max_chars);

// The folder rec_open_folder opens: `path` (the recordings folder when absent) resolved to
// its canonical form, when it is a directory that is one of the recording folders; else the
// error "Not a recording folder".
std::expected<std::string, std::string> recording_folder(const AppCommandContext& ctx,
                                                         const std::optional<std::string>& path);

// A text size in percent snapped to 100, 115, 130 or 150, the smaller on a tie.
uint32_t snap_text_size(uint32_t size);

void add_app_commands(core::dispatch::Dispatcher& dispatcher, std::shared_ptr<AppCommandContext> ctx);

// The program's context: xdg-open for addresses and folders, desktop notifications, the
// recorder's folders.
std::shared_ptr<AppCommandContext> program_app_context(std::shared_ptr<core::App> app);

}  // namespace qv_app::desktop
