#pragma once
// veil: the list of applications whose windows are left out of a shared display, so that
// messengers, password managers and notifications never reach the viewers. One
// process-wide list behind a reader-writer lock; it holds only cleaned lists (sanitize):
// at most 200 entries of 1 to 128 bytes, no two equal under ASCII case folding.
//
// Threads: set() and current() from any thread; matches(), sanitize() and defaults() are
// pure and take no lock. A capture reads the list when it builds its filter, so a change
// reaches the next capture, never a running one.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv_platform::veil {

inline constexpr size_t kMaxEntries = 200;
inline constexpr size_t kMaxEntryBytes = 128;

// The built-in list, in its order: messengers, password managers and the notification
// pop-ups, named as the capture sees them. On macOS that is a bundle id or a program name;
// on Linux the X11 window class (instance or class name) of the same kinds of programs.
#if defined(__APPLE__)
inline constexpr std::string_view DEFAULTS[] = {
    "com.tinyspeck.slackmacgap",
    "slack",
    "com.hnc.Discord",
    "discord",
    "ru.keepcoder.Telegram",
    "org.telegram.desktop",
    "telegram",
    "net.whatsapp.WhatsApp",
    "whatsapp",
    "whatsapp.root",
    "org.whispersystems.signal-desktop",
    "signal",
    "com.microsoft.teams2",
    "ms-teams",
    "com.apple.MobileSMS",
    "com.facebook.archon",
    "messenger",
    "com.1password.1password",
    "1password",
    "com.bitwarden.desktop",
    "bitwarden",
    "org.keepassxc.keepassxc",
    "keepassxc",
    "com.apple.Passwords",
    "com.dashlane.dashlanephonefinal",
    "dashlane",
    "com.apple.notificationcenterui",
};
#else
inline constexpr std::string_view DEFAULTS[] = {
    "slack",           "discord",   "telegram-desktop", "whatsapp-for-linux", "signal", "teams-for-linux",
    "caprine",  // Messenger
    "1password",       "bitwarden", "keepassxc",
    "seahorse",  // the desktop's own passwords and keys
    "kwalletmanager5",
    "dunst",  // notification pop-ups
    "xfce4-notifyd",
};
#endif

// Cleans the list and replaces the process-wide one with it.
void set(std::span<const std::string> list);
// A copy of the process-wide list (empty until the first set).
std::vector<std::string> current();
// True when any candidate (an application's identifier, then its name) matches any entry:
// both sides trimmed, ASCII-lowered and stripped of a final ".exe", then compared byte for
// byte. An empty candidate never matches.
bool matches(std::span<const std::string> list, std::span<const std::string> candidates);
// The entries trimmed of Unicode white space; an entry is dropped when it is empty, longer
// than 128 bytes, holds anything but letters, numbers, space, ".", "_" and "-", or repeats
// an earlier one (ASCII case ignored). Keeps at most the first 200 that stay.
std::vector<std::string> sanitize(std::span<const std::string> list);
std::vector<std::string> defaults();

}  // namespace qv_platform::veil
