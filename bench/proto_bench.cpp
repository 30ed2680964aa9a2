// Cutting a screen frame into fragments, against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "qv_engine/proto/proto.hpp"

namespace {

using qv_engine::proto::Bytes;

void BM_FragmentGeom(benchmark::State& state) {
  const Bytes frame(size_t(state.range(0)), 0x5A);
  uint32_t seq = 0;
  for (auto _ : state) {
    auto msgs = qv_engine::proto::fragment_geom(2, frame, 1, 0, 1920, 1080, 0, seq, 0, 1100);
    benchmark::DoNotOptimize(msgs.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FragmentGeom)->Arg(30'000)->Arg(200'000);

void BM_FragmentGeom_ref(benchmark::State& state) {
  const Bytes frame(size_t(state.range(0)), 0x5A);
  for (auto _ : state) {
    Bytes copy(frame.size());
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FragmentGeom_ref)->Arg(30'000)->Arg(200'000);

}  // namespace
