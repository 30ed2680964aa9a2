// The recorder's tap in the output callback, per device buffer of 512 frames (about 11 ms
// at 48 kHz) while a recording runs: BM_RecordingTap hands it to the recorder as the
// callback does; BM_RecordingTap_ref is a plain copy of the same samples into buffers
// made for each call, the cost of taking the block at all. The tap side also reports the
// C++ heap allocations per call after warm-up (allocs_per_call): the real-time thread
// must see none.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "app/record/recording.hpp"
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
constexpr uint16_t kChannels = 2;

void BM_RecordingTap(benchmark::State& state) {
  // The recording goes to a folder of its own, never the user's music folder.
  std::string dir = (std::filesystem::temp_directory_path() / "qv-bench-rec-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  ::setenv("XDG_MUSIC_DIR", dir.c_str(), 1);
  auto rec = qv_app::record::recorder::start(
      {.title = "bench", .stamp = "2026-01-01 00-00", .rate_hz = 48000, .picture = false});
  if (!rec) {
    state.SkipWithError("the recording did not start");
    return;
  }
  std::vector<float> mix(kFrames * kChannels, 0.1f), voices(kFrames, 0.05f);
  for (int i = 0; i < 16; ++i) qv_app::record::recorder::send_output(mix, kChannels, voices, 48000);  // warm-up
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    qv_app::record::recorder::send_output(mix, kChannels, voices, 48000);
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_call"] = double(g_allocs.load() - before) / double(state.iterations());
  (void)qv_app::record::recorder::stop(**rec);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RecordingTap);

void BM_RecordingTap_ref(benchmark::State& state) {
  std::vector<float> mix(kFrames * kChannels, 0.1f), voices(kFrames, 0.05f);
  for (auto _ : state) {
    std::vector<float> daw(mix.begin(), mix.end()), voice(voices.begin(), voices.end());
    benchmark::DoNotOptimize(daw.data());
    benchmark::DoNotOptimize(voice.data());
  }
}
BENCHMARK(BM_RecordingTap_ref);

}  // namespace
