#pragma once
// pluginver: what the application knows about its DAW plug-in's versions: a bundle's
// version from its Info.plist text, and pluginver::advise, which weighs the versions in
// sight and gives one piece of advice. Where the bundles lie is the application's own
// plug-in table. No I/O; any thread.

#include <optional>
#include <string_view>

#include "qv_update/version.hpp"

namespace qv_update::pluginver {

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

// The version in CFBundleShortVersionString of an Info.plist text.
std::optional<version::Version> plist_short_version(std::string_view plist);

// installed: on this machine; bundled: shipped with the application; wanted: named by
// the update list; loaded: reported by a running plug-in within the last 10 s; min: the
// caller's minimum.
Advice advise(const std::optional<version::Version>& installed, const std::optional<version::Version>& bundled,
              const std::optional<version::Version>& wanted, const std::optional<version::Version>& loaded,
              const std::optional<version::Version>& min);

}  // namespace qv_update::pluginver
