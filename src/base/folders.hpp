#pragma once
// The application-support folder, where the application and its engine keep their
// records (settings, keys' file stand-in, logs, the plug-in's reports). Computed from the
// environment on each call; nothing is created here. Pure apart from reading the
// environment; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace qv_base {

inline constexpr std::string_view kSupportFolderName = "com.quorvel.session";

// $XDG_DATA_HOME/com.quorvel.session when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/com.quorvel.session. An empty or relative XDG_DATA_HOME is ignored,
// as the XDG base-directory rules ask; an unset or empty HOME then gives nullopt. Either
// argument may be null (unset).
std::optional<std::string> support_folder_from(const char* xdg_data_home, const char* home);
// The same, from this process's environment.
std::optional<std::string> support_folder();

}  // namespace qv_base
