// Screen capture on a private virtual X server (1920 x 1080, depth 24): the time to read
// one 1080p frame through MIT-SHM as the capture does, against the plain GetImage
// request (the pixels travel through the socket); and the capture end to end: whether
// 60 fps holds at 1080p with the whole screen moving, and what a mostly still desktop
// (a small area changing) and a still one cost, in frames a second and in CPU of the
// capture thread and of the X server.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <chrono>
#include <ctime>
#include <thread>

#include "qv_platform/capture.hpp"
#include "qv_platform/x11.hpp"
#include "tests/qv_platform/xvfb.hpp"

namespace {

using qv_platform::x11::Connection;
using qv_platform::x11::Reply;
namespace x11 = qv_platform::x11;

constexpr uint16_t kW = 1920, kH = 1080;

void BM_ReadFrame1080(benchmark::State& state) {
  if (!qv_test::start_xvfb()) return state.SkipWithError("Xvfb is not available");
  auto conn = Connection::open();
  if (!conn) return state.SkipWithError("no X display");
  xcb_connection_t* c = conn->get();
  const size_t bytes = size_t(kW) * kH * 4;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  void* at = shmat(id, nullptr, 0);
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_shm_attach(c, seg, uint32_t(id), 0);
  for (auto _ : state) {
    Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, conn->root(), 0, 0, kW, kH, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr));
    benchmark::DoNotOptimize(r.get());
    benchmark::DoNotOptimize(static_cast<uint8_t*>(at)[bytes / 2]);
  }
  xcb_shm_detach(c, seg);
  shmdt(at);
  shmctl(id, IPC_RMID, nullptr);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_ReadFrame1080)->Unit(benchmark::kMillisecond);

void BM_ReadFrame1080_ref(benchmark::State& state) {
  if (!qv_test::start_xvfb()) return state.SkipWithError("Xvfb is not available");
  auto conn = Connection::open();
  if (!conn) return state.SkipWithError("no X display");
  xcb_connection_t* c = conn->get();
  for (auto _ : state) {
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn->root(), 0, 0, kW, kH, ~0u), nullptr));
    benchmark::DoNotOptimize(r.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kW) * kH * 4);
}
BENCHMARK(BM_ReadFrame1080_ref)->Unit(benchmark::kMillisecond);

// CPU seconds (user + system) of a /proc stat file: the X server's, or one thread's.
double proc_cpu_s(const std::string& stat_path) {
  std::ifstream f(stat_path);
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The stat file of this process's capture thread ("qv-capture"), empty when none runs.
std::string capture_thread_stat() {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "qv-capture") return (t.path() / "stat").string();
  }
  return {};
}

// Changes the screen from a connection of its own while it lives: a rectangle filled
// with a new colour about every `every`, each fill waited for (a round trip).
class Painter {
 public:
  Painter(int16_t x, int16_t y, uint16_t w, uint16_t h, std::chrono::microseconds every)
      : thread_([=, this](std::stop_token stop) {
          qv_test::XClient c;
          uint32_t colour = 0;
          auto next = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            colour = (colour + 0x010307) & 0xffffff;
            const xcb_gcontext_t gc = xcb_generate_id(c.c());
            const uint32_t v[] = {colour, 0};
            xcb_create_gc(c.c(), gc, c.root(), XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, v);
            const xcb_rectangle_t r{x, y, w, h};
            xcb_poly_fill_rectangle(c.c(), c.root(), gc, 1, &r);
            xcb_free_gc(c.c(), gc);
            c.sync();
            fills.fetch_add(1, std::memory_order_relaxed);
            next += every;
            std::this_thread::sleep_until(next);
          }
        }) {}
  std::atomic<uint64_t> fills{0};

 private:
  std::jthread thread_;
};

// The display capture for 3 s a run while `painter` (if any) changes the screen: frames
// delivered a second, and the CPU spent meanwhile, in per cent of one core, by the
// capture thread and by the X server (whose copies the capture asks for).
void capture_run(benchmark::State& state, uint32_t fps, std::optional<x11::Rect> change,
                 std::chrono::microseconds every) {
  if (!qv_test::start_xvfb()) return state.SkipWithError("Xvfb is not available");
  const auto displays = qv_platform::list_monitors();
  if (displays.empty()) return state.SkipWithError("no display");
  const std::string server_stat = "/proc/" + std::to_string(qv_test::xvfb_pid()) + "/stat";
  double capture_cpu = 0, server_cpu = 0, frames_per_s = 0, changes_per_s = 0;
  for (auto _ : state) {
    std::atomic<size_t> frames{0};
    auto cap =
        qv_platform::start_capture(displays[0], fps, [&](std::span<const uint8_t> px, size_t, size_t, size_t) {
          benchmark::DoNotOptimize(px.data());
          frames.fetch_add(1, std::memory_order_relaxed);
        });
    if (!cap) return state.SkipWithError(cap.error().c_str());
    std::optional<Painter> painter;
    if (change)
      painter.emplace(int16_t(change->x), int16_t(change->y), uint16_t(change->w), uint16_t(change->h), every);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settled
    const std::string thread_stat = capture_thread_stat();
    const size_t f0 = frames.load();
    const uint64_t p0 = painter ? painter->fills.load() : 0;
    const double c0 = proc_cpu_s(thread_stat), s0 = proc_cpu_s(server_stat);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    capture_cpu = (proc_cpu_s(thread_stat) - c0) / wall;
    server_cpu = (proc_cpu_s(server_stat) - s0) / wall;
    frames_per_s = double(frames.load() - f0) / wall;
    changes_per_s = painter ? double(painter->fills.load() - p0) / wall : 0;
    state.SetIterationTime(wall);
  }
  state.counters["fps"] = frames_per_s;
  state.counters["changes_per_s"] = changes_per_s;
  state.counters["capture_cpu_pct"] = capture_cpu * 100;
  state.counters["xserver_cpu_pct"] = server_cpu * 100;
}

// Does 60 fps capture hold at 1080p? The whole screen changes 120 times a second and the
// capture asks for 60 frames a second: the fps counter says what it delivered.
void BM_Capture1080pFullMotionAt60fps(benchmark::State& state) {
  capture_run(state, 60, x11::Rect{0, 0, 1920, 1080}, std::chrono::microseconds(8'333));
}
BENCHMARK(BM_Capture1080pFullMotionAt60fps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A mostly still desktop: a 64 x 64 area (a clock, a spinner) changes 10 times a second,
// captured at 30 frames a second. Frames come only with the changes.
void BM_CaptureStillDesktopSmallChangeAt30fps(benchmark::State& state) {
  capture_run(state, 30, x11::Rect{1700, 20, 64, 64}, std::chrono::microseconds(100'000));
}
BENCHMARK(BM_CaptureStillDesktopSmallChangeAt30fps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Nothing changes at all: no frames, and the capture's cost is its ticks alone.
void BM_CaptureStillDesktopAt30fps(benchmark::State& state) { capture_run(state, 30, std::nullopt, {}); }
BENCHMARK(BM_CaptureStillDesktopAt30fps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
