#pragma once
// pluginver: what the application knows about its DAW plug-in's versions: the bundle
// names, a finder for bundles present in a plug-in folder, a bundle's version from its
// Info.plist text, and pluginver::advise, which weighs the versions in sight and gives
// one piece of advice. No network I/O and no changes on disk; any thread.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "qv_update/version.hpp"

namespace qv_update::pluginver {

struct Bundle {
  std::string_view folder;  // format folder under a plug-in folder
  std::string_view name;    // the bundle
};

inline constexpr std::array<Bundle, 3> BUNDLES = {{
    {"Components", "QuorvelSession.component"},
    {"VST3", "QuorvelSession.vst3"},
    {"CLAP", "QuorvelSession.clap"},
}};

struct Advice {
  // In order of precedence of the rules that produce them.
  enum class Kind { kUpToDate, kDownload, kInstallBundled, kRestartDaw, kTooOld, kNotInstalled };
  Kind kind = Kind::kUpToDate;
  // kDownload: the newest published; kInstallBundled: the shipped copy; kRestartDaw:
  // installed, then loaded; kTooOld: loaded, then the minimum.
  std::optional<version::Version> first;
  std::optional<version::Version> second;

  friend bool operator==(const Advice&, const Advice&) = default;
};

// The word by which the application reports the advice ("up_to_date", "download", ...).
std::string_view word(Advice::Kind kind);

// folder/format/bundle for every bundle that exists (links followed), in table order.
std::vector<std::filesystem::path> present_bundles(const std::filesystem::path& plugin_folder);

// The version in CFBundleShortVersionString of an Info.plist text.
std::optional<version::Version> plist_short_version(std::string_view plist);

// installed: on this machine; bundled: shipped with the application; wanted: named by
// the update list; loaded: reported by a running plug-in within the last 10 s; min: the
// caller's minimum.
Advice advise(const std::optional<version::Version>& installed,
              const std::optional<version::Version>& bundled,
              const std::optional<version::Version>& wanted,
              const std::optional<version::Version>& loaded,
              const std::optional<version::Version>& min);

}  // namespace qv_update::pluginver
