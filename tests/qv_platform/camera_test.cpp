// The camera source's pure parts and its answer on a machine without cameras.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "qv_platform/camera.hpp"

namespace qv_platform {
namespace {

// The accepted ids are the fixed prefix plus a short run of digits. One and two digits pass and
// five fail, while a sign, a trailing path or a missing number is refused.
TEST(CameraId, OnlyVideoDevicePathsNameACamera) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case kCases[] = {
      {"/dev/video0", true},      {"/dev/video12", true},
      {"/dev/video", false},      {"/dev/video0/..", false},
      {"/dev/sda", false},        {"/etc/passwd", false},
      {"../dev/video0", false},   {"/dev/video-1", false},
      {"/dev/video12345", false}, {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_camera_id(c.id), c.ok);
  }
}

TEST(YuyvToBgra, ConvertsLimitedRangeColours) {
  struct Case {
    const char* name;
    uint8_t y, u, v;
    uint8_t b, g, r;
  };
  // Worked for red: luma 81 gives 1.164 * (81 - 16) = 75.7, and V 240 adds 1.596 * 112 = 178.8, so
  // R comes to about 255, while G and B fall just below zero and must clamp to 0.
  const Case kCases[] = {
      {"black", 16, 128, 128, 0, 0, 0},
      {"white", 235, 128, 128, 255, 255, 255},
      {"red", 81, 90, 240, 0, 0, 255},
      {"blue", 41, 240, 110, 255, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // 4 x 2 pixels, rows padded to 12 bytes.
    std::vector<uint8_t> src(12 * 2, 0xEE);
    for (int row = 0; row < 2; ++row) {
      for (int i = 0; i < 2; ++i) {
        uint8_t* p = &src[row * 12 + i * 4];
        // Four bytes carry two pixels that share one U and V, so a 4-pixel row fills 8 bytes. The
        // other 4 keep 0xEE, and a conversion that ignored the stride would read them as colour in
        // the second row.
        p[0] = c.y, p[1] = c.u, p[2] = c.y, p[3] = c.v;
      }
    }
    std::vector<uint8_t> out;
    yuyv_to_bgra(src.data(), src.size(), 4, 2, 12, out);
    ASSERT_EQ(out.size(), 4u * 2u * 4u);
    for (size_t px = 0; px < 8; ++px) {
      EXPECT_NEAR(out[px * 4], c.b, 3);
      EXPECT_NEAR(out[px * 4 + 1], c.g, 3);
      EXPECT_NEAR(out[px * 4 + 2], c.r, 3);
      EXPECT_EQ(out[px * 4 + 3], 255);
    }
  }
}

TEST(YuyvToBgra, AShortSourceWritesNothing) {
  // A 4 x 2 picture needs 8 * 2 = 16 bytes; this source holds 15.
  std::vector<uint8_t> src(4 * 2 * 2 - 1, 128);
  std::vector<uint8_t> out;
  yuyv_to_bgra(src.data(), src.size(), 4, 2, 8, out);
  EXPECT_TRUE(out.empty());
  yuyv_to_bgra(src.data(), src.size(), 4, 2, 4, out);  // stride shorter than a row
  EXPECT_TRUE(out.empty());
}

#ifdef QV_TEST_SEAMS
TEST(OpenCamera, ThePatternSeamStandsInForACamera) {
  ASSERT_EQ(setenv("QV_SEAM_CAMERA", "pattern", 1), 0);
  auto cam = open_camera("/dev/video9", 640, 360, 15);
  // Cleared before the first assertion that can return early, so a failure here can't leave the
  // pattern on for later tests in the process.
  unsetenv("QV_SEAM_CAMERA");
  ASSERT_TRUE(cam) << cam.error().detail;
  CameraPicture pic;
  auto got = (*cam)->next(pic, 0);
  // The outer result tells of an error, the inner value whether a picture came.
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  ASSERT_EQ(pic.width, 640u);
  ASSERT_EQ(pic.height, 360u);
  ASSERT_EQ(pic.bgra.size(), 640u * 360u * 4u);
  const auto px = [&](size_t x, size_t y) {
    return std::vector<uint8_t>(&pic.bgra[(y * 640 + x) * 4], &pic.bgra[(y * 640 + x) * 4] + 4);
  };
  EXPECT_EQ(px(100, 200), (std::vector<uint8_t>{0, 0, 255, 255}));    // red, left
  EXPECT_EQ(px(500, 200), (std::vector<uint8_t>{255, 0, 0, 255}));    // blue, right
  EXPECT_EQ(px(100, 0), (std::vector<uint8_t>{255, 255, 255, 255}));  // the bar starts at the top
}
#endif

TEST(OpenCamera, WithoutDevicesSaysNoCameraFound) {
  bool any = false;
  // A real device could make the open below succeed, so the test runs only where none of these 64
  // nodes exists.
  for (int n = 0; n < 64; ++n) any = any || std::filesystem::exists("/dev/video" + std::to_string(n));
  if (any) GTEST_SKIP() << "this machine has video devices";
  for (const char* id : {"", "/dev/video3", "/etc/passwd"}) {
    SCOPED_TRACE(id);
    auto cam = open_camera(id, 640, 360, 15);
    ASSERT_FALSE(cam);
    EXPECT_EQ(cam.error().code, CameraError::Code::kNotFound);
  }
}

}  // namespace
}  // namespace qv_platform
