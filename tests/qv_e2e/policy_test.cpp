#include "qv_e2e/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace qv_e2e::policy {
namespace {

using qv_test::read_text;
using qv_test::TempDir;
using qv_test::write_text;

TEST(LocalPins, PinWritesCompactSortedFileOnce) {
  TempDir dir;
  auto pins = LocalPins::load(dir.path("e2e-pins.json"));
  EXPECT_TRUE(pins.pins.empty());
  pins.pin("sidB", 100);
  pins.pin("sidA", 200);
  EXPECT_EQ(read_text(pins.path), "{\"sidA\":200,\"sidB\":100}");
  struct stat st {};
  ASSERT_EQ(stat(pins.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path("e2e-pins.tmp")));

  // Pinning again keeps the first time and does not write.
  std::filesystem::remove(pins.path);
  pins.pin("sidB", 300);
  EXPECT_EQ(pins.pins.at("sidB"), 100u);
  EXPECT_FALSE(std::filesystem::exists(pins.path));

  pins.pin("sidC", 300);
  const auto back = LocalPins::load(pins.path);
  EXPECT_EQ(back.pins, (std::map<std::string, uint64_t>{{"sidA", 200}, {"sidB", 100}, {"sidC", 300}}));
}

TEST(LocalPins, IdLength) {
  TempDir dir;
  auto pins = LocalPins::load(dir.path("e2e-pins.json"));
  pins.pin(std::string(33, 'a'), 1);
  EXPECT_TRUE(pins.pins.empty());
  EXPECT_FALSE(std::filesystem::exists(pins.path));
  pins.pin(std::string(32, 'a'), 1);
  EXPECT_TRUE(pins.pinned(std::string(32, 'a')));
}

TEST(LocalPins, ExpiryRunsOnlyWhenPinning) {
  TempDir dir;
  const uint64_t now = 20'000'000;
  write_text(dir.path("e2e-pins.json"), "{\"keep\":" + std::to_string(now - kMaxAgeS) +
                                            ",\"drop\":" + std::to_string(now - kMaxAgeS - 1) +
                                            ",\"future\":" + std::to_string(now + 50) + "}");
  auto pins = LocalPins::load(dir.path("e2e-pins.json"));
  EXPECT_EQ(pins.pins.size(), 3u);  // loading drops nothing
  pins.pin("new", now);
  EXPECT_TRUE(pins.pinned("keep"));
  EXPECT_FALSE(pins.pinned("drop"));
  EXPECT_TRUE(pins.pinned("future"));
  EXPECT_TRUE(pins.pinned("new"));
  EXPECT_EQ(LocalPins::load(pins.path).pins, pins.pins);
}

// A full set drops the pins pinned longest ago, never the one just added, even when its
// id sorts first.
TEST(LocalPins, FullSetDropsTheOldest) {
  TempDir dir;
  auto pins = LocalPins::load(dir.path("e2e-pins.json"));
  for (size_t i = 0; i < kMaxPins; ++i) pins.pins.emplace("s" + std::to_string(10000 + i), 1000 + i);
  pins.pin("a-newest", 5000);
  EXPECT_EQ(pins.pins.size(), kMaxPins);
  EXPECT_TRUE(pins.pinned("a-newest"));
  EXPECT_FALSE(pins.pinned("s10000"));  // pinned at 1000, the oldest
  EXPECT_TRUE(pins.pinned("s10001"));
  EXPECT_EQ(LocalPins::load(pins.path).pins.size(), kMaxPins);
}

TEST(LocalPins, BadFilesReadAsNoPins) {
  struct Case {
    const char* name;
    std::string text;
    size_t count;
  };
  const std::string big = "{\"a\":1}" + std::string(kMaxPinsFileBytes + 1 - 7, ' ');
  const Case kCases[] = {
      {"valid_with_space", " {\"a\":1, \"b\":18446744073709551615}\n", 2},
      {"repeated_keeps_last", "{\"a\":1,\"a\":9}", 1},
      {"array", "[1,2]", 0},
      {"fraction", "{\"a\":1.5}", 0},
      {"negative", "{\"a\":-1}", 0},
      {"too_big_integer", "{\"a\":18446744073709551616}", 0},
      {"string_value", "{\"a\":\"1\"}", 0},
      {"trailing", "{\"a\":1}x", 0},
      {"torn", "{\"a\":1,\"b\":", 0},
      {"262144_bytes", big, 0},
      {"262143_bytes", big.substr(0, big.size() - 1), 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.path("e2e-pins.json"), c.text);
    const auto pins = LocalPins::load(dir.path("e2e-pins.json"));
    EXPECT_EQ(pins.pins.size(), c.count);
  }
  TempDir dir;
  write_text(dir.path("e2e-pins.json"), "{\"a\":1,\"a\":9}");
  EXPECT_EQ(LocalPins::load(dir.path("e2e-pins.json")).pins.at("a"), 9u);
}

// A malformed file is replaced by the pins in memory at the next pin.
TEST(LocalPins, BadFileIsRewrittenByTheNextPin) {
  TempDir dir;
  write_text(dir.path("e2e-pins.json"), "{\"old\":");
  auto pins = LocalPins::load(dir.path("e2e-pins.json"));
  pins.pin("x", 7);
  EXPECT_EQ(read_text(pins.path), "{\"x\":7}");
}

}  // namespace
}  // namespace qv_e2e::policy
