/*
 * Checks how the data folder is worked out from two values passed as arguments, so the rows need
 * no change to the process environment.
 */
#include "base/folders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv_base {
namespace {

TEST(SupportFolder, FromEnvironment) {
  struct Case {
    const char* name;
    const char* xdg_data_home;  // null: unset
    const char* home;           // null: unset
    std::optional<std::string> folder;
  };
  // An absolute XDG value wins, even without a home. Unset, empty or relative ones fall back to
  // .local/share under home, and a trailing slash is not doubled. With no usable home either, as
  // for "data" and "", there is no folder at all.
  const Case kCases[] = {
      {"xdg_absolute", "/data", "/home/u", "/data/com.quorvel.session"},
      {"xdg_trailing_slash", "/data/", "/home/u", "/data/com.quorvel.session"},
      {"xdg_without_home", "/data", nullptr, "/data/com.quorvel.session"},
      {"xdg_unset", nullptr, "/home/u", "/home/u/.local/share/com.quorvel.session"},
      {"xdg_empty_ignored", "", "/home/u", "/home/u/.local/share/com.quorvel.session"},
      {"xdg_relative_ignored", "data", "/home/u", "/home/u/.local/share/com.quorvel.session"},
      {"xdg_dot_relative_ignored", "./data", "/home/u", "/home/u/.local/share/com.quorvel.session"},
      {"home_trailing_slash", nullptr, "/home/u/", "/home/u/.local/share/com.quorvel.session"},
      {"nothing_set", nullptr, nullptr, std::nullopt},
      {"home_empty", nullptr, "", std::nullopt},
      {"xdg_relative_home_empty", "data", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support_folder_from(c.xdg_data_home, c.home), c.folder);
  }
}

}  // namespace
}  // namespace qv_base
