/*
 * Picks one piece of advice by ordered rules, the first match winning: a newer published version,
 * a newer shipped copy, a restart, then the loaded version against the minimum.
 */
#include "qv_update/pluginver.hpp"

namespace qv_update::pluginver {

using version::Version;

std::string_view word(Advice::Kind kind) {
  switch (kind) {
    case Advice::Kind::kUpToDate: return "up_to_date";
    case Advice::Kind::kDownload: return "download";
    case Advice::Kind::kInstallBundled: return "install_bundled";
    case Advice::Kind::kRestartDaw: return "restart_daw";
    case Advice::Kind::kTooOld: return "too_old";
    case Advice::Kind::kNotInstalled: return "not_installed";
  }
  return "up_to_date";
}

// A plain text scan, not an XML parse, so a binary plist yields nothing.
std::optional<Version> plist_short_version(std::string_view plist) {
  constexpr std::string_view kKey = "<key>CFBundleShortVersionString</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  const size_t key = plist.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  const size_t open = plist.find(kOpen, key);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t value = open + kOpen.size();
  const size_t close = plist.find(kClose, value);
  if (close == std::string_view::npos) return std::nullopt;
  return Version::parse(plist.substr(value, close - value));
}

Advice advise(const std::optional<Version>& installed, const std::optional<Version>& bundled,
              const std::optional<Version>& wanted, const std::optional<Version>& loaded,
              const std::optional<Version>& min) {
  std::optional<Version> best;
  for (const auto* v : {&installed, &bundled, &loaded})
    if (*v && (!best || **v > *best)) best = **v;

  // An equal version is no reason to download: with best and wanted both 1.2.0, the later rules
  // decide.
  if (wanted && (!best || *wanted > *best)) return {Advice::Kind::kDownload, wanted, {}};
  if (bundled && (!installed || *bundled > *installed) && (!loaded || *bundled > *loaded))
    return {Advice::Kind::kInstallBundled, bundled, {}};
  if (installed && loaded && *loaded < *installed) return {Advice::Kind::kRestartDaw, installed, loaded};
  // kNotInstalled means that installed, bundled, wanted and loaded are all absent, as wanted or
  // bundled alone would have returned above.
  if (!loaded) return {installed ? Advice::Kind::kUpToDate : Advice::Kind::kNotInstalled, {}, {}};
  if (!min || *loaded >= *min) return {Advice::Kind::kUpToDate, {}, {}};
  // Here loaded is the highest version in sight, yet still below min.
  return {Advice::Kind::kTooOld, loaded, min};
}

}  // namespace qv_update::pluginver
