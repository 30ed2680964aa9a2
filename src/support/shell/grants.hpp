#pragma once
// shell grants: which window may call which command. Every call from a page, application
// commands and the shell's own operations alike, is checked here before anything runs;
// a refused call is answered with refusal_text() and goes no further.
//
// The table is plain data built once at start-up and read-only afterwards, so any
// thread may check against it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One grant: the command may be called from windows whose label matches the pattern (a
// glob), by the built-in pages only. Remote pages are granted nothing.
struct GrantEntry {
  std::string window_pattern;
  bool operator==(const GrantEntry&) const = default;
};

class Grants {
 public:
  // Grants `command` to the windows matching `window_pattern`.
  void allow(std::string_view command, std::string_view window_pattern);
  // Refuses `command` to matching windows even where an entry grants it.
  void deny(std::string_view command, std::string_view window_pattern);

  // Grants::check: the entries that let `window` call `command` from a page of the given
  // origin; nothing when the call is refused. `builtin_origin` is false for any page not
  // served from the program itself.
  std::optional<std::vector<GrantEntry>> check(std::string_view command, std::string_view window,
                                               bool builtin_origin) const;

  // The commands granted to windows matching exactly this label pattern, sorted.
  std::vector<std::string> commands_of(std::string_view window_pattern) const;

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed_;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied_;
};

// "Command {name} not allowed by ACL"
std::string refusal_text(std::string_view command);
// "Command {name} not found": a granted name that nothing serves.
std::string not_found_text(std::string_view command);

// The shell's own operations, grouped into the sets that a window is granted whole. Each
// name carries the prefix "shell:" so it can never clash with an application command.
enum class OpSet { kEvent, kWindow, kFullscreen, kApp, kImage, kMenu, kPath, kResource, kTray, kWebview };
std::vector<std::string_view> ops_of(OpSet set);
// Grants every operation of `set` to the windows matching `window_pattern`.
void allow_set(Grants& grants, OpSet set, std::string_view window_pattern);

inline constexpr std::string_view kOpPrefix = "shell:";

}  // namespace shell
