#include "qv_e2e/guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/bytes.hpp"
#include "qv_e2e/b64.hpp"
#include "temp_dir.hpp"

namespace qv_e2e::guard {
namespace {

using qv_test::read_text;
using qv_test::TempDir;
using qv_test::write_text;

TEST(Breadcrumb, EnterWritesCompactSortedObject) {
  TempDir dir;
  Breadcrumb crumb(dir.path("e2e-breadcrumb.json"));
  const std::string commit = "commit bytes";
  crumb.enter("abc", 7, 0, qv_base::as_bytes(commit));
  const std::string text = read_text(crumb.path());
  const std::string h = b64::enc(check_of(qv_base::as_bytes(commit)));
  ASSERT_EQ(h.size(), 22u);
  EXPECT_EQ(text, "{\"e\":7,\"h\":\"" + h + "\",\"s\":0,\"sid\":\"abc\"}");
  struct stat st {};
  ASSERT_EQ(stat(crumb.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path("e2e-breadcrumb.tmp")));

  const auto left = crumb.take_left_over();
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (LeftOver{"abc", 7, check_of(qv_base::as_bytes(commit)), 0}));
  EXPECT_FALSE(std::filesystem::exists(crumb.path()));
  EXPECT_FALSE(crumb.take_left_over());
}

TEST(Breadcrumb, MissingFolderIsMadePrivate) {
  TempDir dir;
  Breadcrumb crumb(dir.path("support") / "e2e-breadcrumb.json");
  crumb.enter("abc", 1, 0, qv_base::as_bytes("x"));
  struct stat st {};
  ASSERT_EQ(stat(dir.path("support").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(crumb.take_left_over());
}

TEST(Breadcrumb, LeaveDeletesAndMissingFileGivesNothing) {
  TempDir dir;
  Breadcrumb crumb(dir.path("e2e-breadcrumb.json"));
  EXPECT_FALSE(crumb.take_left_over());
  crumb.enter("abc", 1, 2, qv_base::as_bytes("x"));
  crumb.leave();
  EXPECT_FALSE(std::filesystem::exists(crumb.path()));
  EXPECT_FALSE(crumb.take_left_over());
}

// A write that fails halfway (the temporary file left behind) never replaces the file.
TEST(Breadcrumb, TornTemporaryFileLeavesTheOldFile) {
  TempDir dir;
  Breadcrumb crumb(dir.path("e2e-breadcrumb.json"));
  crumb.enter("abc", 3, 0, qv_base::as_bytes("c1"));
  write_text(dir.path("e2e-breadcrumb.tmp"), "{\"e\":4,\"h\":");
  const auto left = crumb.take_left_over();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->epoch, 3u);
}

TEST(Breadcrumb, LeftOverCases) {
  const std::string h = b64::enc(check_of(qv_base::as_bytes("c")));
  const std::string h15 = b64::enc(std::array<uint8_t, 15>{});
  const std::string h17 = b64::enc(std::array<uint8_t, 17>{});
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string sid;
    uint32_t s;
  };
  const std::string sid40(40, 'q');
  const auto padded = [&](size_t n) {
    std::string t = "{\"e\":7,\"h\":\"" + h + "\",\"s\":0,\"sid\":\"abc\"}";
    return t + std::string(n - t.size(), ' ');
  };
  const Case kCases[] = {
      {"valid", "{\"e\":7,\"h\":\"" + h + "\",\"s\":0,\"sid\":\"abc\"}", true, "abc", 0},
      {"white_space_and_other_keys", " {\"x\":1, \"sid\":\"abc\",\"s\":5,\"h\":\"" + h + "\",\"e\":7}\n", true,
       "abc", 5},
      {"sid_cut_to_32", "{\"e\":7,\"h\":\"" + h + "\",\"s\":0,\"sid\":\"" + sid40 + "\"}", true,
       sid40.substr(0, 32), 0},
      {"s_low_32_bits", "{\"e\":7,\"h\":\"" + h + "\",\"s\":4294967297,\"sid\":\"abc\"}", true, "abc", 1},
      {"e_fraction", "{\"e\":7.0,\"h\":\"" + h + "\",\"s\":0,\"sid\":\"abc\"}", false, "", 0},
      {"e_negative", "{\"e\":-7,\"h\":\"" + h + "\",\"s\":0,\"sid\":\"abc\"}", false, "", 0},
      {"h_15_bytes", "{\"e\":7,\"h\":\"" + h15 + "\",\"s\":0,\"sid\":\"abc\"}", false, "", 0},
      {"h_17_bytes", "{\"e\":7,\"h\":\"" + h17 + "\",\"s\":0,\"sid\":\"abc\"}", false, "", 0},
      {"h_padded", "{\"e\":7,\"h\":\"" + h + "==\",\"s\":0,\"sid\":\"abc\"}", false, "", 0},
      {"sid_number", "{\"e\":7,\"h\":\"" + h + "\",\"s\":0,\"sid\":5}", false, "", 0},
      {"s_missing", "{\"e\":7,\"h\":\"" + h + "\",\"sid\":\"abc\"}", false, "", 0},
      {"array", "[7]", false, "", 0},
      {"trailing", "{\"e\":7,\"h\":\"" + h + "\",\"s\":0,\"sid\":\"abc\"} x", false, "", 0},
      {"torn", "{\"e\":7,\"h\":\"" + h, false, "", 0},
      {"512_bytes", padded(512), true, "abc", 0},
      {"513_bytes", padded(513), false, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Breadcrumb crumb(dir.path("e2e-breadcrumb.json"));
    write_text(crumb.path(), c.text);
    const auto left = crumb.take_left_over();
    EXPECT_FALSE(std::filesystem::exists(crumb.path()));
    ASSERT_EQ(left.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(left->sid, c.sid);
      EXPECT_EQ(left->epoch, 7u);
      EXPECT_EQ(left->s, c.s);
      EXPECT_EQ(left->check, check_of(qv_base::as_bytes("c")));
    }
  }
}

}  // namespace
}  // namespace qv_e2e::guard
