/*
 * Checks update advice and the reading of a version from plist text, mostly through tables of
 * named cases. The first table feeds five optional versions to advise and compares the whole
 * Advice, kind and versions together, so it fixes which input wins when several apply. A second
 * test pins the word for the kinds, and the last runs plist_short_version on good and broken text.
 * The table loops put the case name in the trace, so a failure points at its row.
 */
#include "qv_update/pluginver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qv_update/signer.hpp"

namespace qv_update::pluginver {
namespace {

using version::Version;
using Kind = Advice::Kind;
using V = std::optional<Version>;

// Yields an empty optional if parse gives no version, so a mistyped literal in a row would read as
// an absent input.
V v(const char* text) { return Version::parse(text); }

TEST(Advise, Table) {
  struct Case {
    const char* name;
    V installed, bundled, wanted, loaded, min;
    // Versions left out of a row's braces keep their defaults and are compared too. kRestartDaw
    // holds installed then loaded (1.3.0, 1.2.0); kTooOld holds 1.0.0, then the minimum 1.1.0.
    Advice want;
  };
  const V none;
  // Rows with several inputs pin the priority: bundled 1.3.0 beats wanted 1.2.0, and a pending
  // restart beats an unmet minimum of 2.0.0. When a newer version can be downloaded, an unmet
  // minimum gives kDownload instead of kTooOld.
  const Case kCases[] = {
      {"nothing", none, none, none, none, none, {Kind::kNotInstalled}},
      {"only_min", none, none, none, none, v("1.0.0"), {Kind::kNotInstalled}},
      {"wanted_newer_than_installed", v("1.1.0"), none, v("1.2.0"), none, none, {Kind::kDownload, v("1.2.0")}},
      {"wanted_equal_to_installed", v("1.2.0"), none, v("1.2.0"), none, none, {Kind::kUpToDate}},
      {"wanted_alone", none, none, v("1.2.0"), none, none, {Kind::kDownload, v("1.2.0")}},
      {"wanted_older_than_bundled",
       v("1.0.0"),
       v("1.3.0"),
       v("1.2.0"),
       none,
       none,
       {Kind::kInstallBundled, v("1.3.0")}},
      {"bundled_newer", v("1.2.0"), v("1.3.0"), none, none, none, {Kind::kInstallBundled, v("1.3.0")}},
      {"bundled_not_newer_than_loaded", v("1.2.0"), v("1.3.0"), none, v("1.3.0"), none, {Kind::kUpToDate}},
      {"bundled_without_installed", none, v("1.0.0"), none, none, none, {Kind::kInstallBundled, v("1.0.0")}},
      {"bundled_equal_installed", v("1.3.0"), v("1.3.0"), none, none, none, {Kind::kUpToDate}},
      {"restart_daw", v("1.3.0"), none, none, v("1.2.0"), none, {Kind::kRestartDaw, v("1.3.0"), v("1.2.0")}},
      {"restart_daw_beats_min",
       v("1.3.0"),
       v("1.3.0"),
       none,
       v("1.2.0"),
       v("2.0.0"),
       {Kind::kRestartDaw, v("1.3.0"), v("1.2.0")}},
      {"loaded_newer_than_installed", v("1.2.0"), none, none, v("1.3.0"), none, {Kind::kUpToDate}},
      {"too_old", none, none, v("1.0.0"), v("1.0.0"), v("1.1.0"), {Kind::kTooOld, v("1.0.0"), v("1.1.0")}},
      {"too_old_but_newer_published",
       none,
       none,
       v("1.2.0"),
       v("1.0.0"),
       v("1.1.0"),
       {Kind::kDownload, v("1.2.0")}},
      {"loaded_meets_min", none, none, none, v("1.1.0"), v("1.1.0"), {Kind::kUpToDate}},
      {"loaded_only", none, none, none, v("1.0.0"), none, {Kind::kUpToDate}},
      {"minor_ten_beats_nine", v("1.9.0"), none, v("1.10.0"), none, none, {Kind::kDownload, v("1.10.0")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(advise(c.installed, c.bundled, c.wanted, c.loaded, c.min), c.want);
  }
}

TEST(Advise, Words) {
  EXPECT_EQ(word(Kind::kUpToDate), "up_to_date");
  EXPECT_EQ(word(Kind::kDownload), "download");
  EXPECT_EQ(word(Kind::kInstallBundled), "install_bundled");
  EXPECT_EQ(word(Kind::kRestartDaw), "restart_daw");
  EXPECT_EQ(word(Kind::kTooOld), "too_old");
  EXPECT_EQ(word(Kind::kNotInstalled), "not_installed");
}

TEST(PlistShortVersion, Table) {
  // The decoy 99.0.0 comes first, so a reader that took the first string whatever its key would
  // return it. The newline and tab after the key must be skipped as well.
  const auto plist = [](const std::string& value) {
    return "<plist><dict><key>CFBundleVersion</key><string>99.0.0</string>"
           "<key>CFBundleShortVersionString</key>\n\t<string>" +
           value + "</string></dict></plist>";
  };
  struct Case {
    const char* name;
    std::string text;
    V want;
  };
  const Case kCases[] = {
      {"plain", plist("1.4.2"), v("1.4.2")},
      {"spaces_around", plist("  1.4.2 \n"), v("1.4.2")},
      {"two_parts", plist("1.4"), std::nullopt},
      {"no_key", "<key>CFBundleVersion</key><string>1.0.0</string>", std::nullopt},
      {"no_string", "<key>CFBundleShortVersionString</key><integer>1</integer>", std::nullopt},
      {"unclosed", "<key>CFBundleShortVersionString</key><string>1.0.0", std::nullopt},
      {"first_key_wins", plist("1.0.0") + "<key>CFBundleShortVersionString</key><string>2.0.0</string>",
       v("1.0.0")},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plist_short_version(c.text), c.want);
  }
}

}  // namespace
}  // namespace qv_update::pluginver
