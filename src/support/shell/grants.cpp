/*
 * Keeps two tables from command name to window label patterns, one of grants and one of refusals,
 * and answers which grants let a window call a command. A check looks at the refusals before it
 * collects the grants, so a refusal wins whatever the order in which the entries were added. The
 * lower half turns the fixed name lists of the shell's own operations into full names, and
 * allow_set enters those in the same table as any other command. Nothing here locks, so the tables
 * must be complete before other threads check against them.
 */
#include "support/shell/grants.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>

namespace shell {
namespace {

// The view is copied because fnmatch needs terminated strings. With flags 0 a '*' also matches a
// '/' or a leading dot in the label.
bool matches(const GrantEntry& e, std::string_view window) {
  const std::string label(window);
  return fnmatch(e.window_pattern.c_str(), label.c_str(), 0) == 0;
}

// Names within each set; the full name is kOpPrefix, the set word, ':' and the name.
struct SetNames {
  std::string_view word;
  std::vector<std::string_view> names;
};

// The rows stand in the order of OpSet, whose value is the index. kFullscreen is 2 and picks the
// second "window" row, so full screen is granted apart from the other window operations. A new set
// needs its row at the matching place, and both array sizes, here and in ops_of, raised.
const SetNames& names_of(OpSet set) {
  static const std::array<SetNames, 10> kSets = {{
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"window",
       {"list",
        "current_monitor",
        "primary_monitor",
        "available_monitors",
        "monitor_from_point",
        "cursor_position",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "scale_factor",
        "title",
        "theme",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "activity_name",
        "scene_name",
        "toggle_maximize",
        "set_position",
        "set_size",
        "show",
        "start_dragging"}},
      {"window", {"set_fullscreen"}},
      {"app",
       {"name", "version", "identifier", "bundle_type", "shell_version", "multi_window", "listen", "unlisten"}},
      {"image", {"from_rgba", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "default",
        "get",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "popup",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_help_menu",
        "set_as_windows_menu",
        "text",
        "set_text",
        "set_accelerator",
        "is_checked",
        "set_checked",
        "is_enabled",
        "set_enabled",
        "set_icon"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resource", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"list", "position", "size", "toggle_devtools"}},
  }};
  return kSets[static_cast<size_t>(set)];
}

}  // namespace

void Grants::allow(std::string_view command, std::string_view window_pattern) {
  auto& list = allowed_[std::string(command)];
  GrantEntry e{std::string(window_pattern)};
  // A repeated grant is dropped, so commands_of lists a name once per pattern.
  if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(std::move(e));
}

void Grants::deny(std::string_view command, std::string_view window_pattern) {
  denied_[std::string(command)].push_back(GrantEntry{std::string(window_pattern)});
}

std::optional<std::vector<GrantEntry>> Grants::check(std::string_view command, std::string_view window,
                                                     bool builtin_origin) const {
  // This comes first: a page from elsewhere is refused even where a pattern of "*" would match its
  // window.
  if (!builtin_origin) return std::nullopt;
  if (auto d = denied_.find(command); d != denied_.end()) {
    for (const GrantEntry& e : d->second)
      if (matches(e, window)) return std::nullopt;
  }
  auto a = allowed_.find(command);
  if (a == allowed_.end()) return std::nullopt;
  std::vector<GrantEntry> kept;
  for (const GrantEntry& e : a->second)
    if (matches(e, window)) kept.push_back(e);
  // A command granted to other windows only is refused just like an unknown one, so a returned
  // list has at least one entry.
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Patterns are compared as text here, not as globs: asking for "main" leaves out what was granted
// to "*".
std::vector<std::string> Grants::commands_of(std::string_view window_pattern) const {
  std::vector<std::string> out;
  for (const auto& [name, entries] : allowed_)
    for (const GrantEntry& e : entries)
      if (e.window_pattern == window_pattern) out.push_back(name);
  return out;  // the map keeps names sorted
}

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

// Gives full names such as "shell:event:emit". The returned vector is the caller's own, but its
// views point into the static table.
std::vector<std::string_view> ops_of(OpSet set) {
  // The names are built once and kept, so views into them stay valid.
  static const auto kAll = [] {
    std::array<std::vector<std::string>, 10> all;
    for (size_t i = 0; i < all.size(); ++i) {
      const SetNames& s = names_of(static_cast<OpSet>(i));
      for (std::string_view n : s.names)
        all[i].push_back(std::string(kOpPrefix) + std::string(s.word) + ":" + std::string(n));
    }
    return all;
  }();
  const auto& list = kAll[static_cast<size_t>(set)];
  return {list.begin(), list.end()};
}

void allow_set(Grants& grants, OpSet set, std::string_view window_pattern) {
  for (std::string_view op : ops_of(set)) grants.allow(op, window_pattern);
}

}  // namespace shell
