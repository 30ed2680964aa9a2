// Screen capture on a private virtual X server (1920 x 1080, depth 24): the time to read
// one 1080p frame through MIT-SHM as the capture does, against the plain GetImage
// request (the pixels travel through the socket); and the capture at 30 frames a second
// end to end, with the share of one core that this process spends on it.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "qv_platform/capture.hpp"
#include "qv_platform/x11.hpp"
#include "tests/qv_platform/xvfb.hpp"

namespace {

using qv_platform::x11::Connection;
using qv_platform::x11::Reply;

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

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The whole capture of a 1080p display at 30 frames a second for 3 s a run: frames
// delivered a second and the share of one core this process used meanwhile (the X
// server's own copy is not counted).
void BM_CaptureDisplayAt30fps(benchmark::State& state) {
  if (!qv_test::start_xvfb()) return state.SkipWithError("Xvfb is not available");
  const auto displays = qv_platform::list_monitors();
  if (displays.empty()) return state.SkipWithError("no display");
  double cpu_share = 0, fps = 0;
  for (auto _ : state) {
    std::atomic<size_t> frames{0};
    auto cap = qv_platform::start_capture(displays[0], 30, [&](std::span<const uint8_t> px, size_t, size_t, size_t) {
      benchmark::DoNotOptimize(px.data());
      frames.fetch_add(1, std::memory_order_relaxed);
    });
    if (!cap) return state.SkipWithError(cap.error().c_str());
    const size_t f0 = frames.load();
    const double cpu0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_share = (process_cpu_s() - cpu0) / wall;
    fps = double(frames.load() - f0) / wall;
    state.SetIterationTime(wall);
  }
  state.counters["fps"] = fps;
  state.counters["cpu_pct_of_core"] = cpu_share * 100;
}
BENCHMARK(BM_CaptureDisplayAt30fps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
