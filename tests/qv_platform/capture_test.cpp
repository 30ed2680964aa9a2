#include "qv_platform/capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qv_platform/xvfb.hpp"

namespace qv_platform {
namespace {

TEST(FitCaptureSize, Cases) {
  struct Case {
    uint64_t w, h;
    std::optional<PixelSize> want;
  };
  const Case kCases[] = {
      {5120, 2880, PixelSize{3840, 2160}}, {6000, 1000, PixelSize{4096, 682}}, {8000, 8000, PixelSize{2880, 2880}},
      {1001, 999, PixelSize{1000, 998}},   {31, 31, PixelSize{30, 30}},        {1920, 1080, PixelSize{1920, 1080}},
      {0, 500, std::nullopt},              {500, 0, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(fit_capture_size(c.w, c.h), c.want);
  }
}

TEST(FrameInterval, ClampsTheRate) {
  EXPECT_EQ(frame_interval_us(0), 1'000'000);
  EXPECT_EQ(frame_interval_us(1), 1'000'000);
  EXPECT_EQ(frame_interval_us(30), 33'333);
  EXPECT_EQ(frame_interval_us(120), 16'666);
}

TEST(AwaitStart, AnswersAndSilence) {
  {
    StartWait w;  // never answers: a failure, not a start
    const auto r = await_start(w, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "screen capture failed: the capture did not start within 10 s");
  }
  {
    StartWait w;
    w.give("");
    w.give("late error");  // the first answer wins
    EXPECT_TRUE(await_start(w, 0));
  }
  {
    StartWait w;
    std::thread t([&] { w.give("unsupported pixel format"); });
    const auto r = await_start(w, 10'000);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "screen capture failed: unsupported pixel format");
  }
}

// Keeps the last frame (copied) and counts frames.
struct Frames {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint8_t> last;
  size_t width = 0, height = 0, stride = 0, count = 0;

  FrameCallback callback() {
    return [this](std::span<const uint8_t> px, size_t w, size_t h, size_t bpr) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(px.size(), bpr * h);
      last.assign(px.begin(), px.end());
      width = w, height = h, stride = bpr;
      ++count;
      cv.notify_all();
    };
  }
  // Waits for `n` more frames (the limit is a safety cap).
  bool wait_more(size_t n) {
    std::unique_lock lock(mutex);
    const size_t target = count + n;
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= target; });
  }
  // Waits until a frame shows `colour` at (x, y) (the limit is a safety cap).
  bool wait_pixel(size_t x, size_t y, uint32_t colour) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      if (x >= width || y >= height) return false;
      const uint8_t* p = &last[y * stride + x * 4];
      return (uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]) == colour;
    });
  }
  // 0xRRGGBB of a pixel of the last frame.
  uint32_t at(size_t x, size_t y) {
    std::lock_guard lock(mutex);
    const uint8_t* p = &last[y * stride + x * 4];
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
};

class CaptureX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv_test::start_xvfb()) GTEST_SKIP() << "Xvfb is not available";
    displays_ = list_monitors();
    ASSERT_FALSE(displays_.empty());
  }
  std::vector<Monitor> displays_;
};

TEST_F(CaptureX, DisplayAtThirtyFramesMasksOwnAndVeiledWindows) {
  qv_test::XClient x;
  x.fill_root(0, 0, 1920, 1080, 0x202020);
  x.fill_root(10, 20, 50, 40, 0xff0000);
  const uint32_t other = uint32_t(getpid()) + 1;
  x.create_window({.x = 300, .y = 300, .w = 100, .h = 100, .colour = 0x00ff00, .pid = other, .app = "Editor"});
  x.create_window({.x = 500, .y = 300, .w = 100, .h = 100, .colour = 0x00ff00, .pid = uint32_t(getpid())});
  x.create_window(
      {.x = 700, .y = 300, .w = 100, .h = 100, .colour = 0x00ff00, .pid = other + 1, .instance = "bank", .app = "Bank"});

  Frames frames;
  VeilCheck veiled = [](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), "Bank") != names.end();
  };
  xcb_warp_pointer(x.c(), XCB_NONE, x.root(), 0, 0, 0, 0, 1200, 600);
  x.sync();
  auto cap = start_capture(displays_[0], 30, frames.callback(), veiled);
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE(frames.wait_more(3));
  // The pointer is drawn into the frame, and left out once hidden.
  auto pointer_pixels = [&] {
    int n = 0;
    for (size_t py = 584; py < 616; ++py)
      for (size_t px = 1184; px < 1216; ++px) n += frames.at(px, py) != 0x202020u;
    return n;
  };
  EXPECT_GT(pointer_pixels(), 0);
  (*cap)->set_cursor(false);
  ASSERT_TRUE(frames.wait_more(2));
  EXPECT_EQ(pointer_pixels(), 0);
  EXPECT_EQ(frames.width, 1920u);
  EXPECT_EQ(frames.height, 1080u);
  EXPECT_EQ(frames.at(30, 40), 0xff0000u);  // the painted root
  EXPECT_EQ(frames.at(5, 5), 0x202020u);
  EXPECT_EQ(frames.at(350, 350), 0x00ff00u);  // another application's window
  EXPECT_EQ(frames.at(550, 350), 0x000000u);  // our own window: masked
  EXPECT_EQ(frames.at(750, 350), 0x000000u);  // a veiled application: masked
  EXPECT_FALSE((*cap)->failed());
  // An own window that appears later is masked as well.
  x.create_window({.x = 900, .y = 300, .w = 100, .h = 100, .colour = 0x00ff00, .pid = uint32_t(getpid())});
  EXPECT_TRUE(frames.wait_pixel(950, 350, 0x000000u));

  (*cap)->resize(960, 540);
  ASSERT_TRUE(frames.wait_more(2));
  EXPECT_EQ(frames.width, 960u);
  EXPECT_EQ(frames.height, 540u);
  EXPECT_EQ(frames.at(15, 15), 0xff0000u);  // reduced: (30, 30) of the screen
  (*cap)->resize(10, 10);                   // fitted under 32: no change
  (*cap)->resize(0, 500);
  ASSERT_TRUE(frames.wait_more(1));
  EXPECT_EQ(frames.width, 960u);
  (*cap)->stop();
  (*cap)->stop();
}

TEST_F(CaptureX, WindowIsReadWhileCoveredAndFailsWhenClosed) {
  qv_test::XClient x;
  const uint32_t pid = uint32_t(getpid()) + 7;
  const auto win =
      x.create_window({.x = 101, .y = 100, .w = 301, .h = 200, .colour = 0x3366ff, .pid = pid, .app = "Editor"});
  // Another application's window on top of half of it.
  x.create_window({.x = 101, .y = 100, .w = 150, .h = 200, .colour = 0xff0000, .pid = pid + 1, .app = "Cover"});

  Monitor m;
  m.id = "w:" + std::to_string(win);
  m.window = true;
  Frames frames;
  auto cap = start_capture(m, 30, frames.callback());
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE(frames.wait_more(3));
  (*cap)->set_cursor(false);
  ASSERT_TRUE(frames.wait_more(2));
  EXPECT_EQ(frames.width, 300u);  // 301 points: the odd column is dropped
  EXPECT_EQ(frames.height, 200u);
  EXPECT_EQ(frames.at(10, 10), 0x3366ffu);  // under the cover: the window's own pixels
  EXPECT_EQ(frames.at(250, 150), 0x3366ffu);

  // A second window of the same application joins the region when it moves there.
  x.create_window({.x = 500, .y = 100, .w = 100, .h = 100, .colour = 0x00ff00, .pid = pid, .app = "Editor"});
  (*cap)->set_region(101, 100, 499, 200);
  ASSERT_TRUE(frames.wait_pixel(450, 50, 0x00ff00u));
  EXPECT_EQ(frames.width, 498u);
  EXPECT_EQ(frames.at(420, 150), 0x000000u);  // inside the region, outside both windows

  x.destroy_window(win);
  EXPECT_TRUE(qv_test::wait_for([&] { return (*cap)->failed(); }));
}

TEST_F(CaptureX, StartErrors) {
  struct Case {
    const char* id;
    const char* error;
  };
  const Case kCases[] = {
      {"w:", "cannot parse integer from empty string"},
      {"w:-1", "invalid digit found in string"},
      {"w:99999999999", "number too large to fit in target type"},
      {"w:12345", "window not found"},
      {"", "cannot parse integer from empty string"},
      {"77", "display not found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    Monitor m;
    m.id = c.id;
    bool called = false;
    auto cap = start_capture(m, 30, [&](std::span<const uint8_t>, size_t, size_t, size_t) { called = true; });
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error(), c.error);
    EXPECT_FALSE(called);
  }
}

}  // namespace
}  // namespace qv_platform
