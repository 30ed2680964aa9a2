// The screen encoder loop's cost per frame against the bare codec on the same pictures.
//
// BM_EncodeLoop/<height>/<content>: one pass of video::EncodeLoop per iteration on a
// fresh synthetic picture (BGRA -> I420 conversion, encoder calls, fragmenting), fed
// through the frame slot. BM_EncodeLoop_ref/<height>/<content>: the software encoder
// alone encoding the same pictures, already converted to I420. Both count the process's
// CPU time, since the codec may run threads of its own. The loop side also reports the
// C++ heap allocations per frame after warm-up (allocs_per_frame; the codec's own C
// allocations are not seen).
//
// Content 2 is full motion (sliding bars and a bouncing box over text); 1 a mostly still
// desktop where only a 512 x 16 strip changes each picture; 0 the same screen handed
// again and again, as a capture without damage reports does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/clock.hpp"
#include "bench/bench_port.hpp"
#include "bench/glass_source.hpp"
#include "qv_engine/video/encode_loop.hpp"
#include "qv_engine/video/video.hpp"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

// The replacements below pair malloc with free; GCC's check cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qv_engine;

constexpr int kPictures = 16;
constexpr int kWarmUp = 8;

struct Size {
  size_t w, h;
  float fps;
  uint32_t rate;
};
Size size_for(int64_t height) {
  if (height >= 1440) return {2560, 1440, 60, 12'000'000};
  return {1920, 1080, 30, 6'000'000};
}

// Counts the fragments the loop hands over (kept in the loop's buffers, not queued).
struct QuietPort final : bench::FixedPlanPort {
  QuietPort(uint32_t rate, float fps) : FixedPlanPort(rate, fps) {}
  uint64_t bytes = 0;
  void send_screen(std::span<video::Bytes> messages) override {
    for (const auto& m : messages) bytes += m.size();
  }
};

std::vector<video::Bytes> pictures(const Size& s, int64_t content) {
  glass::SyntheticScreen screen(s.w, s.h);
  std::vector<video::Bytes> out(kPictures);
  for (int i = 0; i < kPictures; ++i) screen.draw(content == 0 ? 0 : uint32_t(i), out[size_t(i)], content == 2);
  return out;
}

void BM_EncodeLoop(benchmark::State& state) {
  const Size s = size_for(state.range(0));
  const auto pics = pictures(s, state.range(1));
  qv_base::FakeClock clock;
  video::FrameSlot slot;
  QuietPort port(s.rate, s.fps);
  video::EncodeLoopOptions o;
  o.factory = video::make_encoder_factory(false);
  o.block = false;
  video::EncodeLoop loop(slot, port, clock, std::move(o));
  uint64_t frame = 0, allocs = 0, counted = 0;
  auto one = [&](bool timed) {
    if (timed) state.PauseTiming();
    video::CapturedFrame f;
    f.pixels = slot.spare();
    const auto& src = pics[frame % kPictures];
    f.pixels.assign(src.begin(), src.end());
    f.width = s.w;
    f.height = s.h;
    f.stride = s.w * 4;
    clock.advance_ms(100);  // every picture is due
    f.capture_us = clock.now_us();
    slot.push(std::move(f));
    ++frame;
    if (timed) state.ResumeTiming();
    const uint64_t before = g_allocs.load(std::memory_order_relaxed);
    loop.pass();
    if (timed) {
      allocs += g_allocs.load(std::memory_order_relaxed) - before;
      ++counted;
    }
  };
  for (int i = 0; i < kWarmUp; ++i) one(false);
  for (auto _ : state) one(true);
  state.counters["allocs_per_frame"] = counted ? double(allocs) / double(counted) : 0;
  state.counters["kbit_per_frame"] = double(port.bytes) * 8 / 1000 / double(frame);
  state.SetItemsProcessed(state.iterations());
}

void BM_EncodeLoop_ref(benchmark::State& state) {
  const Size s = size_for(state.range(0));
  const auto pics = pictures(s, state.range(1));
  std::vector<video::Picture> i420(kPictures);
  for (int i = 0; i < kPictures; ++i)
    if (!video::bgra_to_i420_sized(pics[size_t(i)], s.w, s.h, s.w * 4, s.w, s.h, i420[size_t(i)])) {
      state.SkipWithError("conversion failed");
      return;
    }
  auto enc = video::make_encoder_factory(false)(s.rate, s.fps, video::Quality::kAuto);
  enc->set_max_qp(video::max_qp_for(video::Quality::kAuto));
  enc->set_rate(s.rate, s.fps);
  video::EncodedFrame out;
  uint64_t frame = 0;
  auto one = [&] {
    const auto r = enc->encode(i420[frame % kPictures], frame == 0, frame * 33, out);
    benchmark::DoNotOptimize(r);
    ++frame;
  };
  for (int i = 0; i < kWarmUp; ++i) one();
  for (auto _ : state) one();
  state.SetItemsProcessed(state.iterations());
}

void rows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"height", "content"});
  for (const int64_t content : {2, 1, 0}) b->Args({1080, content});
  b->Args({1440, 2});
  b->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_EncodeLoop)->Apply(rows);
BENCHMARK(BM_EncodeLoop_ref)->Apply(rows);

}  // namespace
