/*
 * Compares the bytes that two MP4 box writers append to a buffer with hand-written boxes, all
 * fields big-endian.
 */
#include "qv_engine/rec/box.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qv_engine::rec::box {
namespace {

TEST(Box, SttsWritesRunsOfEqualDurations) {
  struct Case {
    const char* name;
    std::vector<uint32_t> durations;
    Bytes content;  // after the 12-byte full-box header
  };
  // Content is the number of runs, then a count and a duration for each. Only neighbours merge: 5,
  // 5, 7, 5 stays three runs, (2, 5), (1, 7), (1, 5).
  const Case kCases[] = {
      {"none", {}, {0, 0, 0, 0}},
      {"one", {3000}, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0x0B, 0xB8}},
      {"one_run", {5, 5, 5}, {0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 5}},
      {"runs", {5, 5, 7, 5}, {0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes b;
    stts(b, c.durations);
    ASSERT_EQ(b.size(), 12 + c.content.size());
    // One size byte is enough because the longest case is 12 + 28 = 40 bytes.
    const Bytes head = {0, 0, 0, uint8_t(b.size()), 's', 't', 't', 's', 0, 0, 0, 0};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), head);
    EXPECT_EQ(Bytes(b.begin() + 12, b.end()), c.content);
  }
}

TEST(Box, MdhdLayout) {
  Bytes b;
  mdhd(b, 48'000, 96'000);
  // 48000 is 0xBB80 and 96000 is 0x17700, a duration of 2 s at this scale.
  const Bytes want = {0,    0,    0,    32,   'm', 'd', 'h',  'd', 0, 0, 0, 0,  // size, type, version+flags
                      0,    0,    0,    0,    0,   0,   0,    0,                // created, modified
                      0,    0,    0xBB, 0x80, 0,   1,   0x77, 0,                // scale, duration
                      0x55, 0xC4, 0,    0};                                     // "und", quality
  EXPECT_EQ(b, want);
}

}  // namespace
}  // namespace qv_engine::rec::box
