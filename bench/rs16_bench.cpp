// Reed-Solomon encode and decode of typical screen frames and larger square codes, with
// the best kernels this CPU runs against the portable ones (the _ref rows), and with the
// AVX2 and AVX-512BW lookup kernels alone (as on CPUs without GFNI). Decoding loses as
// many originals as there are recovery shards and rebuilds them all.
// Arguments: originals, recovery shards, shard bytes.
//
// The outside anchor cannot run here. Its published figures (reed-solomon-simd 3.1.0,
// README, AVX2 on one core of a Ryzen 5 3600, 1024-byte shards, throughput counted over
// originals plus recovery, as the total_GiB/s counter here):
//   32:32    encode 10.24 GiB/s (6.0 us a frame)   decode, all lost, 253.6 MiB/s (246 us)
//   256:256  encode  6.38 GiB/s (76.6 us)          decode, all lost, 1.03 GiB/s (473 us)
//   1000:100 encode  5.61 GiB/s
// Measured beside it on one machine (8 shared cores, AVX2, no GFNI) before the zero-skew
// butterflies, the AVX2 encode was level at 20:7 and 100:25, 9 % slower at 32:32 and 17 %
// slower at 256:256; decoding 2.7 to 25 times faster. Then our two-layer kernels still
// multiplied by the zero constants that it XORs (32:32: 159 multiply butterflies to its
// 129; 256:256: 2048 to 1793), and our encoder copied the recovery shards out.
//
// Work per encode now, in shard rows (a butterfly takes two rows through a multiply-add,
// or through XORs alone where the constant is zero). The anchor's counts follow its
// encoder's loops; ours are Coder::encode_work, the mul_bfly and xor_bfly counters.
//            butterflies         rows copied in / copied out / summed in a pass / zeroed
//   k:m      multiply  XOR       anchor                 ours
//   20:7        37      7        20 / 0 / 16 / 4        0 / 0 / 0 / 4
//   32:32      129     31        32 / 0 / 0 / 0         0 / 0 / 0 / 0
//   100:25     322     31        100 / 0 / 96 / 28      0 / 0 / 0 / 28   (ours: 320)
//   256:256   1793    255        256 / 0 / 0 / 0        0 / 0 / 0 / 0
// Both take the high-rate encoder for these shapes (recovery at points 0.., originals
// in chunks of M from point M), cut the transforms to the rows present and wanted, and
// XOR where the constant is zero: the same arithmetic, with two butterflies fewer in our
// part-filled last chunk at 100:25. The anchor copies each original into its work rows,
// sums each further chunk into the first in a pass of its own, and hands its recovery
// shards out of the work rows. Ours reads the originals in the first IFFT layer, adds
// each further chunk in that chunk's last layer and stores the recovery shards from the
// last FFT layer: every pass the anchor makes, ours makes too or skips, and no other.
// Both multiply with the same eight nibble lookups a 64-byte block.
//
// AVX2 encode here before -> after that change (one core of a shared 8-core EPYC with
// AVX-512 and GFNI, the AVX2 kernels alone; median of 21 repetitions, best in brackets;
// load average 11 to 14 on the 8 cores):
//   20:7 3.22 (2.48) -> 2.41 (2.23) us      32:32 8.98 (7.23) -> 6.73 (6.26) us
//   100:25 26.8 (21.0) -> 19.4 (18.5) us    256:256 118 (96) -> 92 (87) us
// Tried and left out, no difference measurable here: the AVX2 two-layer step as four
// separate passes (16 registers cannot hold three constants' tables, so the fused loop
// spills them, which this CPU absorbs); taking 16 KiB of rows through the first layers
// before the rest (256:256's 256 KiB of rows stays in L2, and the lookups bound it).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "support/rs16/rs16.hpp"

namespace {

struct Frame {
  std::vector<rs16::Bytes> originals;
  std::vector<rs16::Bytes> recovery;
  std::vector<rs16::ByteView> views;
  std::vector<std::span<uint8_t>> recovery_spans;
  std::vector<rs16::IndexedShard> kept;
  std::vector<rs16::IndexedShard> recovery_in;
  std::vector<rs16::Bytes> restored;
  std::vector<rs16::RestoreTarget> targets;
};

Frame make_frame(size_t k, size_t m, size_t len) {
  std::mt19937 rng(1);
  Frame f;
  for (size_t i = 0; i < k; ++i) {
    rs16::Bytes b(len);
    for (uint8_t& x : b) x = uint8_t(rng());
    f.originals.push_back(std::move(b));
  }
  f.recovery.assign(m, rs16::Bytes(len));
  f.views.assign(f.originals.begin(), f.originals.end());
  f.recovery_spans.assign(f.recovery.begin(), f.recovery.end());
  rs16::Coder coder;
  if (!coder.encode(k, m, f.views, f.recovery_spans)) std::abort();
  // Lose m originals spread over the frame.
  std::vector<bool> lost(k, false);
  for (size_t j = 0; j < m && j < k; ++j) lost[j * k / std::min(m, k)] = true;
  for (size_t i = 0; i < k; ++i) {
    if (lost[i]) {
      f.restored.emplace_back(len);
      f.targets.push_back({i, {}});
    } else {
      f.kept.push_back({i, f.originals[i]});
    }
  }
  for (size_t t = 0; t < f.targets.size(); ++t) f.targets[t].bytes = f.restored[t];
  for (size_t j = 0; j < m; ++j) f.recovery_in.push_back({j, f.recovery[j]});
  return f;
}

void set_figures(benchmark::State& state, size_t k, size_t m, size_t len) {
  state.counters["MiB/s"] =
      benchmark::Counter(double(k * len) / (1024.0 * 1024.0), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["total_GiB/s"] = benchmark::Counter(double((k + m) * len) / (1024.0 * 1024.0 * 1024.0),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void encode(benchmark::State& state, rs16::Isa isa) {
  const size_t k = size_t(state.range(0));
  const size_t m = size_t(state.range(1));
  const size_t len = size_t(state.range(2));
  Frame f = make_frame(k, m, len);
  rs16::Coder coder(isa);
  for (auto _ : state) {
    auto ok = coder.encode(k, m, f.views, f.recovery_spans);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(f.recovery[0].data());
  }
  set_figures(state, k, m, len);
  if (const auto work = rs16::Coder::encode_work(k, m)) {
    state.counters["mul_bfly"] = double(work->multiply_butterflies);
    state.counters["xor_bfly"] = double(work->xor_butterflies);
  }
}

void decode(benchmark::State& state, rs16::Isa isa) {
  const size_t k = size_t(state.range(0));
  const size_t m = size_t(state.range(1));
  const size_t len = size_t(state.range(2));
  Frame f = make_frame(k, m, len);
  rs16::Coder coder(isa);
  for (auto _ : state) {
    auto ok = coder.decode(k, m, f.kept, f.recovery_in, f.targets);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(f.restored[0].data());
  }
  if (f.restored[0] != f.originals[f.targets[0].index]) state.SkipWithError("wrong rebuild");
  set_figures(state, k, m, len);
}

void BM_Rs16Encode(benchmark::State& state) { encode(state, rs16::best_isa()); }
void BM_Rs16Encode_ref(benchmark::State& state) { encode(state, rs16::Isa::kPortable); }
void BM_Rs16Decode(benchmark::State& state) { decode(state, rs16::best_isa()); }
void BM_Rs16Decode_ref(benchmark::State& state) { decode(state, rs16::Isa::kPortable); }
// The nibble-lookup kernels alone, as on CPUs without GFNI.
void BM_Rs16EncodeAvx2(benchmark::State& state) { encode(state, rs16::Isa::kAvx2); }
void BM_Rs16DecodeAvx2(benchmark::State& state) { decode(state, rs16::Isa::kAvx2); }
// The lookup kernels with AVX-512BW/VL, as on CPUs with it and without GFNI.
void BM_Rs16EncodeAvx512(benchmark::State& state) { encode(state, rs16::Isa::kAvx512); }
void BM_Rs16DecodeAvx512(benchmark::State& state) { decode(state, rs16::Isa::kAvx512); }

void shapes(benchmark::internal::Benchmark* b) {
  b->Args({20, 7, 1100})->Args({100, 25, 1100})->Args({32, 32, 1024})->Args({256, 256, 1024});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Rs16Encode)->Apply(shapes);
BENCHMARK(BM_Rs16Encode_ref)->Apply(shapes);
BENCHMARK(BM_Rs16Decode)->Apply(shapes);
BENCHMARK(BM_Rs16Decode_ref)->Apply(shapes);
BENCHMARK(BM_Rs16EncodeAvx2)->Apply(shapes);
BENCHMARK(BM_Rs16DecodeAvx2)->Apply(shapes);
BENCHMARK(BM_Rs16EncodeAvx512)->Apply(shapes);
BENCHMARK(BM_Rs16DecodeAvx512)->Apply(shapes);

}  // namespace
