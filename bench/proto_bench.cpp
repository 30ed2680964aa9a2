// Cutting a screen frame into fragments. The reference writes the same fragments, each
// its own buffer of prefix and chunk, the least a plain loop can do: a prefix template
// copied in with the sequence number and the fragment index patched.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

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
  using namespace qv_engine::proto;
  const Bytes frame(size_t(state.range(0)), 0x5A);
  constexpr size_t kChunk = 1100;
  const size_t count = (frame.size() + kChunk - 1) / kChunk;
  uint8_t prefix[kFragmentPrefixBytes];
  VideoSub{.frame = 1, .index = 0, .count = uint16_t(count), .marker = 1, .width = 1920, .height = 1080}.write_to(
      Header{.kind = 2}.write_to(prefix));
  uint32_t seq = 0;
  for (auto _ : state) {
    std::vector<Bytes> msgs(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t from = i * kChunk, n = std::min(kChunk, frame.size() - from);
      Bytes& m = msgs[i];
      m.reserve(kFragmentPrefixBytes + n);
      m.insert(m.end(), prefix, prefix + kFragmentPrefixBytes);
      m.insert(m.end(), frame.begin() + ptrdiff_t(from), frame.begin() + ptrdiff_t(from + n));
      const uint32_t s = seq++;
      std::memcpy(m.data() + 8, &s, 4);  // little-endian machine, as the wire
      const uint16_t index = uint16_t(i);
      std::memcpy(m.data() + kHeaderBytes + 4, &index, 2);
    }
    benchmark::DoNotOptimize(msgs.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FragmentGeom_ref)->Arg(30'000)->Arg(200'000);

}  // namespace
