#include "qv_platform/capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "qv_platform/x11.hpp"
#include "qv_platform/xvfb.hpp"
#include "thread_names.hpp"

namespace qv_platform {
namespace {

TEST(FitCaptureSize, Cases) {
  struct Case {
    uint64_t w, h;
    std::optional<PixelSize> want;
  };
  const Case kCases[] = {
      {5120, 2880, PixelSize{3840, 2160}},
      {6000, 1000, PixelSize{4096, 682}},
      {8000, 8000, PixelSize{2880, 2880}},
      {1001, 999, PixelSize{1000, 998}},
      {31, 31, PixelSize{30, 30}},
      {1920, 1080, PixelSize{1920, 1080}},
      {0, 500, std::nullopt},
      {500, 0, std::nullopt},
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
  // Waits until `n` frames have come in all (the limit is a safety cap).
  bool wait_count(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
  // Waits until `done` holds, checked under the lock at every frame (the limit is a
  // safety cap).
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), done);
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
    return at_locked(x, y);
  }
  uint32_t at_locked(size_t x, size_t y) const {
    if (x >= width || y >= height) return 0xffffffffu;
    const uint8_t* p = &last[y * stride + x * 4];
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
  size_t frames() {
    std::lock_guard lock(mutex);
    return count;
  }
};

// Pixels of the 32 x 32 square around (1200, 600) that are not the background.
int pointer_pixels_locked(const Frames& f) {
  int n = 0;
  for (size_t py = 584; py < 616; ++py)
    for (size_t px = 1184; px < 1216; ++px) n += f.at_locked(px, py) != 0x202020u;
  return n;
}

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
  x.create_window({.x = 700,
                   .y = 300,
                   .w = 100,
                   .h = 100,
                   .colour = 0x00ff00,
                   .pid = other + 1,
                   .instance = "bank",
                   .app = "Bank"});

  Frames frames;
  VeilCheck veiled = [](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), "Bank") != names.end();
  };
  xcb_warp_pointer(x.c(), XCB_NONE, x.root(), 0, 0, 0, 0, 1200, 600);
  x.sync();
  auto cap = start_capture(displays_[0], 30, frames.callback(), veiled);
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE(frames.wait_count(1));
  // The pointer is drawn into the frame, and left out once hidden.
  auto pointer_pixels = [&] {
    int n = 0;
    for (size_t py = 584; py < 616; ++py)
      for (size_t px = 1184; px < 1216; ++px) n += frames.at(px, py) != 0x202020u;
    return n;
  };
  EXPECT_GT(pointer_pixels(), 0);
  (*cap)->set_cursor(false);
  ASSERT_TRUE(frames.wait_until([&] { return pointer_pixels_locked(frames) == 0; }));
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
  ASSERT_TRUE(frames.wait_until([&] { return frames.width == 960; }));
  EXPECT_EQ(frames.width, 960u);
  EXPECT_EQ(frames.height, 540u);
  EXPECT_EQ(frames.at(15, 15), 0xff0000u);  // reduced: (30, 30) of the screen
  (*cap)->resize(10, 10);                   // fitted under 32: no change
  (*cap)->resize(0, 500);
  x.fill_root(10, 20, 50, 40, 0x0000ff);  // a change, so that a frame comes
  ASSERT_TRUE(frames.wait_pixel(15, 15, 0x0000ffu));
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
  ASSERT_TRUE(frames.wait_count(1));
  (*cap)->set_cursor(false);
  ASSERT_TRUE(frames.wait_more(1));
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

// A server that stops answering while the capture starts: the start gives up after its
// limit, cuts the thread's connection and joins the thread before it returns, and the
// callback is never called. The veil check (on the capture thread, before the first
// frame) stops the server, so the thread waits for it in the middle of a frame.
TEST_F(CaptureX, StartThatTheServerNeverAnswersJoinsItsThread) {
  qv_test::XClient x;
  x.create_window(
      {.x = 300, .y = 300, .w = 100, .h = 100, .colour = 0x00ff00, .instance = "stall", .app = "Stall"});
  x.sync();
  const int server = qv_test::xvfb_pid();
  ASSERT_GT(server, 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server};
  std::atomic<bool> stopped{false};
  VeilCheck veiled = [&](const std::vector<std::string>&) {
    if (!stopped.exchange(true)) ::kill(server, SIGSTOP);
    return false;
  };
  std::atomic<int> called{0};
  auto cap = start_capture(
      displays_[0], 30, [&](std::span<const uint8_t>, size_t, size_t, size_t) { called.fetch_add(1); }, veiled,
      std::chrono::seconds(2));
  ASSERT_FALSE(cap);
  EXPECT_TRUE(cap.error().starts_with("screen capture failed")) << cap.error();
  EXPECT_EQ(qv_test::threads_named("qv-capture"), 0u);
  EXPECT_EQ(called.load(), 0);
  ::kill(server, SIGCONT);
  if (!stopped.load()) GTEST_SKIP() << "the capture thread had not reached the server when the start gave up";
}

// The capture loop's ticks are the clock here: frames counted over a number of ticks,
// never over a time slept.
class Ticks {
 public:
  explicit Ticks(Capture& cap) : cap_(cap) {}
  // Frames handed on while the loop ticks `n` times, `meanwhile` running in between;
  // none when the safety cap ran out.
  std::optional<uint64_t> frames_over(
      uint64_t n, const std::function<void()>& meanwhile = [] {}) {
    const CaptureCounters c0 = cap_.counters();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cap_.counters().ticks < c0.ticks + n) {
      if (std::chrono::steady_clock::now() > limit) return std::nullopt;
      meanwhile();
      std::this_thread::yield();
    }
    return cap_.counters().frames - c0.frames;
  }

 private:
  Capture& cap_;
};

TEST_F(CaptureX, StillScreenStaysStillAndChangesComeAtMostAtTheRate) {
  qv_test::XClient x;
  x.fill_root(0, 0, 1920, 1080, 0x101010);
  xcb_warp_pointer(x.c(), XCB_NONE, x.root(), 0, 0, 0, 0, 1500, 900);
  x.sync();
  Frames frames;
  auto cap = start_capture(displays_[0], 30, frames.callback());
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE(frames.wait_count(3));  // the start shows its picture three times
  Ticks ticks(**cap);

  // Nothing moves: over 45 ticks (the window list is read three times meanwhile) almost
  // no frame (the server may report a late damage), where every tick gave one before.
  auto still = ticks.frames_over(45);
  ASSERT_TRUE(still);
  EXPECT_LE(*still, 2u);

  // A change of 16 x 16 pixels gives a frame that shows it, and then it is still again.
  x.fill_root(100, 100, 16, 16, 0xff0000);
  EXPECT_TRUE(frames.wait_pixel(108, 108, 0xff0000u));
  still = ticks.frames_over(45);
  ASSERT_TRUE(still);
  EXPECT_LE(*still, 2u);

  // The pointer moving over the screen is a change (it is drawn into the frames) ...
  const size_t before = frames.frames();
  xcb_warp_pointer(x.c(), XCB_NONE, x.root(), 0, 0, 0, 0, 1510, 910);
  x.sync();
  EXPECT_TRUE(frames.wait_count(before + 1));
  // ... and so is hiding it.
  (*cap)->set_cursor(false);
  EXPECT_TRUE(frames.wait_until([&] {
    for (size_t py = 890; py < 930; ++py)
      for (size_t px = 1490; px < 1530; ++px)
        if (frames.at_locked(px, py) != 0x101010u) return false;
    return true;
  }));

  // Content that keeps moving: a frame at most every tick, and most ticks give one.
  uint32_t colour = 0;
  const auto moving = ticks.frames_over(30, [&] { x.fill_root(200, 200, 32, 32, ++colour & 0xffffff); });
  ASSERT_TRUE(moving);
  EXPECT_LE(*moving, 31u);
  EXPECT_GE(*moving, 15u);
}

// With a window manager: a veiled application's whole frame (title bar and borders) is
// black, and so are the menus and pop-ups that belong to it, by WM_TRANSIENT_FOR, client
// leader or _NET_WM_PID; another application's frame and menu stay as they are.
TEST_F(CaptureX, VeiledApplicationsFramesAndPopupsAreMasked) {
  qv_test::WindowManager wm;
  if (!wm.ok()) GTEST_SKIP() << "openbox is not available";
  qv_test::XClient x;
  x.fill_root(0, 0, 1920, 1080, 0x202020);
  const uint32_t bank_pid = uint32_t(getpid()) + 11, editor_pid = uint32_t(getpid()) + 12;
  // The bank's client leader: an unmapped window, as toolkits make it.
  const xcb_window_t leader = xcb_generate_id(x.c());
  xcb_create_window(x.c(), XCB_COPY_FROM_PARENT, leader, x.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const auto bank = x.create_window({.x = 100,
                                     .y = 100,
                                     .w = 300,
                                     .h = 200,
                                     .colour = 0x00ff00,
                                     .pid = bank_pid,
                                     .instance = "bank",
                                     .app = "Bank",
                                     .title = "Bank"});
  x.set_property(bank, "WM_CLIENT_LEADER", XCB_ATOM_WINDOW, {leader});
  const auto editor = x.create_window({.x = 1000,
                                       .y = 100,
                                       .w = 300,
                                       .h = 200,
                                       .colour = 0x00ff00,
                                       .pid = editor_pid,
                                       .app = "Editor",
                                       .title = "Editor"});
  ASSERT_TRUE(qv_test::wait_for([&] {
    return x.toplevel(bank).window != bank && x.toplevel(editor).window != editor;
  })) << "openbox did not frame the windows";
  // The window manager may still place them: their frames are read again at every look.
  qv_test::XClient::Area bank_frame, editor_frame;
  auto look = [&] {
    bank_frame = x.toplevel(bank);
    editor_frame = x.toplevel(editor);
  };

  // Pop-ups of the bank, each tied to it one way only, and one of the editor's.
  auto popup = [&](int16_t x0, std::optional<uint32_t> pid) {
    return x.create_window(
        {.x = x0, .y = 900, .w = 60, .h = 60, .colour = 0xff00ff, .pid = pid, .override_redirect = true});
  };
  const auto by_transient = popup(100, std::nullopt);
  x.set_property(by_transient, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW, {bank});
  const auto by_leader = popup(200, std::nullopt);
  x.set_property(by_leader, "WM_CLIENT_LEADER", XCB_ATOM_WINDOW, {leader});
  popup(300, bank_pid);
  const auto editor_menu = popup(400, std::nullopt);
  x.set_property(editor_menu, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW, {editor});
  const auto loose = popup(500, std::nullopt);  // tied to nobody
  (void)loose;

  xcb_warp_pointer(x.c(), XCB_NONE, x.root(), 0, 0, 0, 0, 1900, 1070);
  x.sync();
  Frames frames;
  VeilCheck veiled = [](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), "Bank") != names.end();
  };
  auto cap = start_capture(displays_[0], 30, frames.callback(), veiled);
  ASSERT_TRUE(cap) << cap.error();
  const int title_dy = 4;  // inside the title bar, above the client
  look();
  ASSERT_GT(bank_frame.h, 200 + title_dy) << "no title bar";
  EXPECT_TRUE(frames.wait_until([&] {
    look();
    return frames.at_locked(bank_frame.x + bank_frame.w / 2, bank_frame.y + title_dy) == 0 &&
           frames.at_locked(130, 930) == 0 && frames.at_locked(230, 930) == 0 && frames.at_locked(330, 930) == 0 &&
           frames.at_locked(editor_frame.x + editor_frame.w / 2, editor_frame.y + editor_frame.h / 2) == 0x00ff00u;
  }));
  ASSERT_FALSE(x11::intersect({bank_frame.x, bank_frame.y, bank_frame.w, bank_frame.h},
                              {editor_frame.x, editor_frame.y, editor_frame.w, editor_frame.h})
                   .w > 0);
  const size_t title_dx = bank_frame.w / 2;
  EXPECT_EQ(frames.at(bank_frame.x + title_dx, bank_frame.y + title_dy), 0u);   // the title bar
  EXPECT_EQ(frames.at(bank_frame.x + 1, bank_frame.y + bank_frame.h - 2), 0u);  // the frame's corner
  EXPECT_EQ(frames.at(bank_frame.x + bank_frame.w / 2, bank_frame.y + bank_frame.h / 2), 0u);  // the content
  EXPECT_EQ(frames.at(130, 930), 0u);  // WM_TRANSIENT_FOR the bank
  EXPECT_EQ(frames.at(230, 930), 0u);  // the bank's client leader
  EXPECT_EQ(frames.at(330, 930), 0u);  // the bank's _NET_WM_PID
  // The editor's frame, content and menu stay, and so does a pop-up of nobody's.
  EXPECT_NE(frames.at(editor_frame.x + editor_frame.w / 2, editor_frame.y + title_dy), 0u);
  EXPECT_EQ(frames.at(editor_frame.x + editor_frame.w / 2, editor_frame.y + editor_frame.h / 2), 0x00ff00u);
  EXPECT_EQ(frames.at(430, 930), 0xff00ffu);
  EXPECT_EQ(frames.at(530, 930), 0xff00ffu);

  // A menu of the bank that opens later is masked too.
  const auto later = popup(600, std::nullopt);
  x.set_property(later, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW, {bank});
  EXPECT_TRUE(frames.wait_pixel(630, 930, 0));
}

}  // namespace
}  // namespace qv_platform
