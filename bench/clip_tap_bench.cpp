// The evidence clip's taps on the real-time threads, per device buffer of 512 frames
// (about 11 ms at 48 kHz) and per 20 ms microphone block while the clip buffer runs:
// BM_ClipOutputTap and BM_ClipMicTap hand the blocks over as the output callback and the
// voice loop do; the _ref cases are a plain copy of the same samples into buffers made
// for each call, the cost of taking the block at all. The taps also report the C++ heap
// allocations per call after warm-up (allocs_per_call), which must be none. The buffer's
// thread drains the rings on its own rounds; a call that finds a ring full drops its block.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "app/live/clipbuf.hpp"
#include "base/clock.hpp"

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

constexpr size_t kFrames = 512;
constexpr size_t kMicFrames = 960;
constexpr uint16_t kChannels = 2;

void BM_ClipOutputTap(benchmark::State& state) {
  namespace clipbuf = qv_app::clipbuf;
  clipbuf::wipe();
  if (!clipbuf::start()) {
    state.SkipWithError("the clip buffer did not start");
    return;
  }
  std::vector<float> mix(kFrames * kChannels, 0.1f), voices(kFrames, 0.05f);
  for (int i = 0; i < 16; ++i) clipbuf::send_output(mix, kChannels, voices, 48000);  // warm-up
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    clipbuf::send_output(mix, kChannels, voices, 48000);
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_call"] = double(g_allocs.load() - before) / double(state.iterations());
  clipbuf::wipe();
}
BENCHMARK(BM_ClipOutputTap);

void BM_ClipOutputTap_ref(benchmark::State& state) {
  std::vector<float> mix(kFrames * kChannels, 0.1f), voices(kFrames, 0.05f);
  for (auto _ : state) {
    std::vector<float> daw(mix.begin(), mix.end()), voice(voices.begin(), voices.end());
    benchmark::DoNotOptimize(daw.data());
    benchmark::DoNotOptimize(voice.data());
  }
}
BENCHMARK(BM_ClipOutputTap_ref);

void BM_ClipMicTap(benchmark::State& state) {
  namespace clipbuf = qv_app::clipbuf;
  clipbuf::wipe();
  if (!clipbuf::start()) {
    state.SkipWithError("the clip buffer did not start");
    return;
  }
  std::vector<float> mic(kMicFrames, 0.1f);
  for (int i = 0; i < 16; ++i) clipbuf::send_mic(mic, 48000, true);  // warm-up
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    clipbuf::send_mic(mic, 48000, true);
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_call"] = double(g_allocs.load() - before) / double(state.iterations());
  clipbuf::wipe();
}
BENCHMARK(BM_ClipMicTap);

void BM_ClipMicTap_ref(benchmark::State& state) {
  std::vector<float> mic(kMicFrames, 0.1f);
  for (auto _ : state) {
    std::vector<float> copy(mic.begin(), mic.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_ClipMicTap_ref);

}  // namespace
