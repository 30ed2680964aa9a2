// The evidence clip's taps on the real-time threads, per device buffer of 512 frames
// (about 11 ms at 48 kHz) and per 20 ms microphone block while the clip buffer runs:
// BM_ClipOutputTap and BM_ClipMicTap hand the blocks over as the output callback and the
// voice loop do; the _ref cases are a plain copy of the same samples into buffers made
// for each call, the cost of taking the block at all. The taps also report the C++ heap
// allocations the calling thread makes per call after warm-up (allocs_per_call), which
// must be none. Before a ring could fill (every 48 output blocks, every 24 microphone
// blocks) the timing pauses while the buffer's thread takes what the rings hold (a clip
// request is answered after it), so the calls time real hand-overs, not a full ring's
// drops; the pauses' own cost still shows in the times.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "app/record/clipbuf.hpp"
#include "base/clock.hpp"

namespace {

// Allocations made by this thread: the buffer's own thread allocates as it encodes.
thread_local uint64_t t_allocs = 0;

}  // namespace

// The replacements below pair malloc with free; GCC's check cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  ++t_allocs;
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

// Untimed: the buffer's thread has taken everything the rings held once it answers.
void drain(benchmark::State& state) {
  state.PauseTiming();
  (void)qv_app::record::clipbuf::clip();
  state.ResumeTiming();
}

void BM_ClipOutputTap(benchmark::State& state) {
  namespace clipbuf = qv_app::record::clipbuf;
  clipbuf::wipe();
  if (!clipbuf::start()) {
    state.SkipWithError("the clip buffer did not start");
    return;
  }
  std::vector<float> mix(kFrames * kChannels, 0.1f), voices(kFrames, 0.05f);
  for (int i = 0; i < 16; ++i) clipbuf::send_output(mix, kChannels, voices, 48000);  // warm-up
  uint64_t allocs = 0;
  int n = 0;
  for (auto _ : state) {
    if (++n % 48 == 0) drain(state);
    const uint64_t before = t_allocs;
    clipbuf::send_output(mix, kChannels, voices, 48000);
    allocs += t_allocs - before;
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_call"] = double(allocs) / double(state.iterations());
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
  namespace clipbuf = qv_app::record::clipbuf;
  clipbuf::wipe();
  if (!clipbuf::start()) {
    state.SkipWithError("the clip buffer did not start");
    return;
  }
  std::vector<float> mic(kMicFrames, 0.1f);
  for (int i = 0; i < 16; ++i) clipbuf::send_mic(mic, 48000, true);  // warm-up
  uint64_t allocs = 0;
  int n = 0;
  for (auto _ : state) {
    if (++n % 24 == 0) drain(state);
    const uint64_t before = t_allocs;
    clipbuf::send_mic(mic, 48000, true);
    allocs += t_allocs - before;
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_call"] = double(allocs) / double(state.iterations());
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
