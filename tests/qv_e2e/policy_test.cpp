#include "qv_e2e/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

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

// An entry that does not read is skipped alone; a file that does not read as a whole
// leaves every session maybe pinned.
TEST(LocalPins, BadEntriesAndBadFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pinned;  // ids read back
    bool unreadable;
  };
  const std::string big = "{\"a\":1}" + std::string(kMaxPinsFileBytes + 1 - 7, ' ');
  const Case kCases[] = {
      {"valid_with_space", " {\"a\":1, \"b\":18446744073709551615}\n", {"a", "b"}, false},
      {"repeated_keeps_last", "{\"a\":1,\"a\":9}", {"a"}, false},
      {"negative_entry", "{\"a\":1,\"x\":-1,\"b\":2}", {"a", "b"}, false},
      {"fraction_entry", "{\"a\":1.5,\"b\":2}", {"b"}, false},
      {"too_big_integer_entry", "{\"a\":18446744073709551616,\"b\":2}", {"b"}, false},
      {"string_entry", "{\"a\":\"1\",\"b\":2}", {"b"}, false},
      {"object_entry", "{\"a\":{},\"b\":2}", {"b"}, false},
      {"array", "[1,2]", {}, true},
      {"trailing", "{\"a\":1}x", {}, true},
      {"torn", "{\"a\":1,\"b\":", {}, true},
      {"empty", "", {}, true},
      {"262144_bytes", big, {}, true},
      {"262143_bytes", big.substr(0, big.size() - 1), {"a"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.path("e2e-pins.json"), c.text);
    const auto pins = LocalPins::load(dir.path("e2e-pins.json"));
    std::vector<std::string> ids;
    for (const auto& [id, t] : pins.pins) ids.push_back(id);
    EXPECT_EQ(ids, c.pinned);
    EXPECT_EQ(pins.unreadable, c.unreadable);
    EXPECT_EQ(pins.pinned("never-pinned"), c.unreadable);
  }
  TempDir dir;
  write_text(dir.path("e2e-pins.json"), "{\"a\":1,\"a\":9}");
  EXPECT_EQ(LocalPins::load(dir.path("e2e-pins.json")).pins.at("a"), 9u);
  // A missing file is simply no pins.
  EXPECT_FALSE(LocalPins::load(dir.path("missing.json")).pinned("a"));
}

// The next pin keeps the entries around a bad one, and never writes over a file that did
// not read.
TEST(LocalPins, NextPinKeepsWhatTheFileHolds) {
  TempDir dir;
  write_text(dir.path("e2e-pins.json"), "{\"a\":5,\"x\":-1,\"b\":6}");
  auto pins = LocalPins::load(dir.path("e2e-pins.json"));
  pins.pin("c", 7);
  EXPECT_EQ(read_text(pins.path), "{\"a\":5,\"b\":6,\"c\":7}");

  write_text(dir.path("e2e-pins.json"), "{\"old\":1,");
  auto torn = LocalPins::load(dir.path("e2e-pins.json"));
  torn.pin("x", 7);
  EXPECT_TRUE(torn.pinned("x"));
  EXPECT_EQ(read_text(torn.path), "{\"old\":1,");
  EXPECT_TRUE(LocalPins::load(torn.path).pinned("old"));
}

}  // namespace
}  // namespace qv_e2e::policy
