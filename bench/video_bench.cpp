// BGRA -> I420 conversion, same size and scaled, against libyuv's ARGBToI420 and
// ARGBScale (box filter) in the same run; and the software H.264 encoder's frame rate
// on 1080p screen content at the screen encoder's settings.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <vector>

#include "qv_engine/video/video.hpp"
#include "tests/qv_engine/video/screen_content_helper.hpp"

namespace {

using qv_engine::video::Bytes;
using qv_engine::video::Picture;

size_t width_for(int64_t height) { return size_t(height) * 16 / 9; }

void BM_BgraToI420(benchmark::State& state) {
  const size_t h = size_t(state.range(0)), w = width_for(state.range(0));
  const Bytes src = qv_test::screen_frame(w, h, 0);
  Picture pic(w, h);
  for (auto _ : state) {
    qv_engine::video::bgra_to_i420(src, w, h, w * 4, 1, pic);
    benchmark::DoNotOptimize(pic.y.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BgraToI420)->Arg(1080)->Arg(2160)->Unit(benchmark::kMicrosecond);

void BM_BgraToI420_ref(benchmark::State& state) {
  const size_t h = size_t(state.range(0)), w = width_for(state.range(0));
  const Bytes src = qv_test::screen_frame(w, h, 0);
  Picture pic(w, h);
  for (auto _ : state) {
    libyuv::ARGBToI420(src.data(), int(w * 4), pic.y.data(), int(w), pic.u.data(), int(w / 2), pic.v.data(),
                       int(w / 2), int(w), int(h));
    benchmark::DoNotOptimize(pic.y.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BgraToI420_ref)->Arg(1080)->Arg(2160)->Unit(benchmark::kMicrosecond);

// Arguments: source height, output height (16:9 both).
void BM_BgraToI420Scaled(benchmark::State& state) {
  const size_t h = size_t(state.range(0)), w = width_for(state.range(0));
  const size_t oh = size_t(state.range(1)), ow = width_for(state.range(1));
  const Bytes src = qv_test::screen_frame(w, h, 0);
  Picture pic(ow, oh);
  for (auto _ : state) {
    (void)qv_engine::video::bgra_to_i420_sized(src, w, h, w * 4, ow, oh, pic);
    benchmark::DoNotOptimize(pic.y.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BgraToI420Scaled)
    ->Args({1080, 720})
    ->Args({2160, 1080})
    ->Args({2160, 1440})
    ->Unit(benchmark::kMicrosecond);

void BM_BgraToI420Scaled_ref(benchmark::State& state) {
  const size_t h = size_t(state.range(0)), w = width_for(state.range(0));
  const size_t oh = size_t(state.range(1)), ow = width_for(state.range(1));
  const Bytes src = qv_test::screen_frame(w, h, 0);
  Bytes scaled(ow * oh * 4);
  Picture pic(ow, oh);
  for (auto _ : state) {
    libyuv::ARGBScale(src.data(), int(w * 4), int(w), int(h), scaled.data(), int(ow * 4), int(ow), int(oh),
                      libyuv::kFilterBox);
    libyuv::ARGBToI420(scaled.data(), int(ow * 4), pic.y.data(), int(ow), pic.u.data(), int(ow / 2),
                       pic.v.data(), int(ow / 2), int(ow), int(oh));
    benchmark::DoNotOptimize(pic.y.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BgraToI420Scaled_ref)
    ->Args({1080, 720})
    ->Args({2160, 1080})
    ->Args({2160, 1440})
    ->Unit(benchmark::kMicrosecond);

// 1080p screen content with a moving cursor, at the auto quality's starting rate.
void BM_OpenH264Encode1080p(benchmark::State& state) {
  const size_t w = 1920, h = 1080;
  constexpr int kFrames = 30;
  std::vector<Picture> pictures;
  for (int i = 0; i < kFrames; ++i) {
    const Bytes px = qv_test::screen_frame(w, h, i);
    Picture p;
    qv_engine::video::bgra_to_i420(px, w, h, w * 4, 1, p);
    pictures.push_back(std::move(p));
  }
  auto enc = qv_engine::video::OpenH264Encoder::create(
      6'000'000, 30, qv_engine::video::max_qp_for(qv_engine::video::Quality::kAuto));
  if (!enc) {
    state.SkipWithError("openh264 encoder");
    return;
  }
  qv_engine::video::EncodedFrame out;
  uint64_t n = 0, bytes = 0;
  for (auto _ : state) {
    auto r = (*enc)->encode(pictures[n % kFrames], n == 0, n * 33, out);
    if (!r) {
      state.SkipWithError("encode failed");
      return;
    }
    if (*r) bytes += out.data.size();
    ++n;
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kB/frame"] = double(bytes) / 1000.0 / double(std::max<uint64_t>(n, 1));
}
BENCHMARK(BM_OpenH264Encode1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
