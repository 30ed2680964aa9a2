/*
 * Checks that the byte and text comparisons give the right answer for equal, differing, empty and
 * unequal-length inputs.
 */
#include "base/ct.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.hpp"

namespace qv_base {
namespace {

TEST(SameBytesCt, Cases) {
  struct Case {
    const char* name;
    Bytes a;
    Bytes b;
    bool equal;
  };
  const Case kCases[] = {
      {"both_empty", {}, {}, true},
      {"lengths_differ", {1, 2}, {1, 2, 3}, false},
      {"empty_and_one", {}, {0}, false},
      {"equal", {1, 2, 3}, {1, 2, 3}, true},
      {"last_byte_differs", {1, 2, 3}, {1, 2, 4}, false},
      {"first_byte_differs", {9, 2, 3}, {1, 2, 3}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_bytes_ct(c.a, c.b), c.equal);
    // The swapped call shows that the answer does not depend on which side is shorter.
    EXPECT_EQ(same_bytes_ct(c.b, c.a), c.equal);
  }
}

TEST(SameTextCt, SecretsCompareWhole) {
  const std::string s(64, 'a');
  EXPECT_TRUE(same_text_ct(s, s));
  // Only the 64th character differs, so a comparison that stopped early would wrongly report a
  // match.
  EXPECT_FALSE(same_text_ct(s, s.substr(0, 63) + "b"));
  EXPECT_FALSE(same_text_ct(s, s + "a"));
  EXPECT_FALSE(same_text_ct(s, ""));
  EXPECT_FALSE(same_text_ct("", s));
  EXPECT_TRUE(same_text_ct("", ""));
}

}  // namespace
}  // namespace qv_base
