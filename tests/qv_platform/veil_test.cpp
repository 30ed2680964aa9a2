/*
 * Checks the list of application names from cleaning to use: sanitize trims, filters and removes
 * duplicates, matches compares a list with the names of a candidate, and set, current and defaults
 * handle the stored and built-in lists. Tables of named cases drive the first two, with the case
 * name added to a failure's output. The stored list outlives a single call, so the test that sets
 * it ends by emptying it.
 */
#include "qv_platform/veil.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv_platform::veil {
namespace {

using List = std::vector<std::string>;

TEST(VeilSanitize, Cases) {
  struct Case {
    const char* name;
    List in;
    List want;
  };
  // Trimming comes before the duplicate check and the size limit: "  Telegram " and "telegram\t"
  // become equal once ASCII case is ignored, and the last case enters with 130 bytes but counts as
  // 128.
  const Case kCases[] = {
      {"case_and_space_duplicates_keep_first", {"  Telegram ", "TELEGRAM", "telegram\t"}, {"Telegram"}},
      {"digit_and_space_stay", {"1Password 8"}, {"1Password 8"}},
      {"punctuation_drops_entry", {"a!b", "a/b", "ok.app_x-y"}, {"ok.app_x-y"}},
      {"only_white_space_dropped", {" \t\u00a0", ""}, {}},
      {"accented_letter_stays", {"Caf\u00e9"}, {"Caf\u00e9"}},
      {"trademark_sign_dropped", {"Brand\u2122"}, {}},
      {"unicode_space_trimmed", {"\u2003Slack\u3000"}, {"Slack"}},
      {"non_ascii_case_not_folded", {"\u00c4pp", "\u00e4pp"}, {"\u00c4pp", "\u00e4pp"}},
      {"invalid_utf8_dropped", {"ab\xff"}, {}},
      {"128_bytes_stay", {std::string(128, 'a')}, {std::string(128, 'a')}},
      {"129_bytes_dropped", {std::string(129, 'a')}, {}},
      {"129_bytes_before_trim_stay", {" " + std::string(128, 'b') + " "}, {std::string(128, 'b')}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize(c.in), c.want);
  }
}

TEST(VeilSanitize, KeepsFirst200) {
  List in;
  // All 250 names are valid and distinct, so the limit alone decides what is lost.
  for (int i = 0; i < 250; ++i) in.push_back("app" + std::to_string(i));
  const List out = sanitize(in);
  ASSERT_EQ(out.size(), 200u);
  EXPECT_EQ(out.front(), "app0");
  EXPECT_EQ(out.back(), "app199");
}

TEST(VeilMatches, Cases) {
  struct Case {
    const char* name;
    List list;
    List candidates;
    bool want;
  };
  // These lists reach matches without sanitize, so it must ignore ASCII case on both sides and a
  // final .exe on the candidate. A blank candidate must not match even a blank entry.
  const Case kCases[] = {
      {"exe_and_case", {"telegram"}, {"Telegram.exe"}, true},
      {"capital_exe", {"telegram"}, {"TELEGRAM.EXE"}, true},
      {"spaces_around", {"telegram"}, {"  TELEGRAM  "}, true},
      {"bundle_id_lower", {"ru.keepcoder.Telegram"}, {"ru.keepcoder.telegram"}, true},
      {"second_candidate", {"slack"}, {"com.other", "Slack"}, true},
      {"empty_candidate_never", {""}, {"   "}, false},
      {"non_ascii_not_folded", {"\u00c4pp"}, {"\u00e4pp"}, false},
      {"empty_list", {}, {"slack"}, false},
      {"no_candidates", {"slack"}, {}, false},
      {"prefix_is_not_match", {"slack"}, {"slackware"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(c.list, c.candidates), c.want);
  }
}

TEST(VeilList, SetCleansAndCurrentCopies) {
  set(List{" Signal ", "signal", "bad/entry"});
  // Three entries become one: "signal" repeats the first after trimming and case folding, and the
  // slash rules out the last.
  EXPECT_EQ(current(), List{"Signal"});
  set(List{});
  EXPECT_TRUE(current().empty());
}

TEST(VeilList, DefaultsAreCleanAndInOrder) {
  const List d = defaults();
#if defined(__APPLE__)
  ASSERT_EQ(d.size(), 27u);
  EXPECT_EQ(d.front(), "com.tinyspeck.slackmacgap");
  EXPECT_EQ(d.back(), "com.apple.notificationcenterui");
#else
  // X11 window classes: no bundle ids here.
  ASSERT_EQ(d.size(), 14u);
  EXPECT_EQ(d.front(), "slack");
  EXPECT_EQ(d.back(), "xfce4-notifyd");
  for (const std::string& e : d) EXPECT_FALSE(e.starts_with("com.")) << e;
  // The capture's candidates are a window's WM_CLASS instance and class names.
  EXPECT_TRUE(matches(d, List{"telegram-desktop", "TelegramDesktop"}));
  EXPECT_TRUE(matches(d, List{"keepassxc", "KeePassXC"}));
  EXPECT_FALSE(matches(d, List{"reaper", "REAPER"}));
#endif
  // Equality also covers order and spelling, so a new default must be trimmed, unique, made of
  // allowed characters and within the first 200.
  EXPECT_EQ(sanitize(d), d);  // the built-in list survives its own cleaning
}

}  // namespace
}  // namespace qv_platform::veil
