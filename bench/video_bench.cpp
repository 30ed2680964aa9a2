// BGRA -> I420 conversion, same size and scaled, against libyuv's ARGBToI420 and
// ARGBScale (box filter) in the same run; and the software H.264 encoder on 1080p
// screen content against the bare codec.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <sched.h>
#include <time.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

#include <optional>
#include <vector>

#include "bench/busy_load.hpp"
#include "bench/glass_source.hpp"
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

// libyuv's own 4:2:0 conversion: one chroma a 2 x 2 block (see below), so it runs
// fewer instructions than ours, which computes four. _ref_444 is the comparison at equal
// work; this one shows how much the sharper chroma costs.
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

// ARGBToI420 computes one chroma a 2 x 2 block, from the block's averaged colour; ours
// averages the four pixels' own chroma, which keeps thin coloured text from bleeding
// into grey. That is four times the chroma arithmetic. This reference does the same
// work with libyuv: chroma for every pixel (ARGBToI444), then each 2 x 2 block of U and
// V averaged (box filter; it rounds where ours truncates).
void BM_BgraToI420_ref_444(benchmark::State& state) {
  const size_t h = size_t(state.range(0)), w = width_for(state.range(0));
  const Bytes src = qv_test::screen_frame(w, h, 0);
  Picture pic(w, h);
  Bytes u444(w * h), v444(w * h);
  for (auto _ : state) {
    libyuv::ARGBToI444(src.data(), int(w * 4), pic.y.data(), int(w), u444.data(), int(w), v444.data(), int(w),
                       int(w), int(h));
    libyuv::ScalePlane(u444.data(), int(w), int(w), int(h), pic.u.data(), int(w / 2), int(w / 2), int(h / 2),
                       libyuv::kFilterBox);
    libyuv::ScalePlane(v444.data(), int(w), int(w), int(h), pic.v.data(), int(w / 2), int(w / 2), int(h / 2),
                       libyuv::kFilterBox);
    benchmark::DoNotOptimize(pic.y.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BgraToI420_ref_444)->Arg(1080)->Arg(2160)->Unit(benchmark::kMicrosecond);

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
    ->Args({1440, 720})
    ->Args({1440, 480})
    ->Args({1080, 360})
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
    libyuv::ARGBToI420(scaled.data(), int(ow * 4), pic.y.data(), int(ow), pic.u.data(), int(ow / 2), pic.v.data(),
                       int(ow / 2), int(ow), int(oh));
    benchmark::DoNotOptimize(pic.y.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BgraToI420Scaled_ref)
    ->Args({1080, 720})
    ->Args({1440, 720})
    ->Args({1440, 480})
    ->Args({1080, 360})
    ->Args({2160, 1080})
    ->Args({2160, 1440})
    ->Unit(benchmark::kMicrosecond);

// ---- BGRA -> BGRA reduction, as the screen capture reduces frames that are larger than
// the output size (displays above 3840 x 2160, a resized capture). Ours, the area-average
// BgraScaler; against libyuv's box filter and the nearest-neighbour pick the capture used
// before ("_ref_nearest"). Arguments: source height, output height (16:9 both).

void BM_BgraScale(benchmark::State& state) {
  const size_t h = size_t(state.range(0)), w = width_for(state.range(0));
  const size_t oh = size_t(state.range(1)), ow = width_for(state.range(1));
  const Bytes src = qv_test::screen_frame(w, h, 0);
  Bytes out(ow * oh * 4);
  qv_engine::video::BgraScaler scaler;
  for (auto _ : state) {
    scaler.scale(src, w, h, w * 4, ow, oh, out.data(), ow * 4);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BgraScale)->Args({2880, 2160})->Args({2160, 1440})->Args({1080, 720})->Unit(benchmark::kMicrosecond);

void BM_BgraScale_ref(benchmark::State& state) {
  const size_t h = size_t(state.range(0)), w = width_for(state.range(0));
  const size_t oh = size_t(state.range(1)), ow = width_for(state.range(1));
  const Bytes src = qv_test::screen_frame(w, h, 0);
  Bytes out(ow * oh * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(src.data(), int(w * 4), int(w), int(h), out.data(), int(ow * 4), int(ow), int(oh),
                      libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BgraScale_ref)
    ->Args({2880, 2160})
    ->Args({2160, 1440})
    ->Args({1080, 720})
    ->Unit(benchmark::kMicrosecond);

// The capture's former reduction, line for line.
void BM_BgraScale_ref_nearest(benchmark::State& state) {
  const size_t h = size_t(state.range(0)), w = width_for(state.range(0));
  const size_t oh = size_t(state.range(1)), ow = width_for(state.range(1));
  const Bytes src = qv_test::screen_frame(w, h, 0);
  const size_t stride = w * 4;
  std::vector<uint8_t> scaled;
  for (auto _ : state) {
    scaled.resize(ow * oh * 4);
    for (size_t r = 0; r < oh; ++r) {
      const uint8_t* srow = src.data() + (r * h / oh) * stride;
      uint32_t* drow = reinterpret_cast<uint32_t*>(&scaled[r * ow * 4]);
      for (size_t col = 0; col < ow; ++col) std::memcpy(&drow[col], srow + (col * w / ow) * 4, 4);
    }
    benchmark::DoNotOptimize(scaled.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BgraScale_ref_nearest)
    ->Args({2880, 2160})
    ->Args({2160, 1440})
    ->Args({1080, 720})
    ->Unit(benchmark::kMicrosecond);

// ---- H.264: 1080p screen content with a moving cursor, at the auto quality's starting
// rate. Ours (OpenH264Encoder) against the bare codec with exactly the parameters ours
// hands it, including the same thread and slice plan. The time compared is CPU over the
// whole process, which is every encoder thread, per frame; the wall time per frame and
// the bytes of a steady-state frame (the key frame apart) are counters. Two frames are
// encoded before timing, so the key frame is out of the figures.

constexpr size_t kW = 1920, kH = 1080;
constexpr int kClip = 30;
constexpr uint32_t kRate = 6'000'000;
constexpr float kFps = 30;

// The two shares the glass-to-glass benchmark sends: 1080p at 30 and 1440p at 60 fps.
struct Format {
  size_t w, h;
  uint32_t rate;
  float fps;
};
Format format_for(int64_t height) {
  if (height >= 1440) return {2560, 1440, 12'000'000, 60};
  return {kW, kH, kRate, kFps};
}

// kClip pictures of w x h, each painted by `paint(i, bgra)` and converted once.
template <typename Paint>
std::vector<Picture> converted(size_t w, size_t h, Paint paint) {
  std::vector<Picture> out;
  Bytes px;
  for (int i = 0; i < kClip; ++i) {
    paint(i, px);
    Picture p;
    qv_engine::video::bgra_to_i420(px, w, h, w * 4, 1, p);
    out.push_back(std::move(p));
  }
  return out;
}

const std::vector<Picture>& clip(size_t h = kH) {
  static const auto make = [](size_t w, size_t h) {
    return converted(w, h, [&](int i, Bytes& px) { px = qv_test::screen_frame(w, h, i); });
  };
  static const std::vector<Picture> p1080 = make(kW, kH);
  if (h != kH) {
    static const std::vector<Picture> p1440 = make(2560, 1440);
    return p1440;
  }
  return p1080;
}

// A mostly still desktop: the glass benchmark's screen where only its 512 x 16 stamp
// changes from picture to picture.
const std::vector<Picture>& still_clip(size_t h = kH) {
  static const auto make = [](size_t w, size_t h) {
    const glass::SyntheticScreen screen(w, h);
    return converted(w, h, [&](int i, Bytes& px) { screen.draw(uint32_t(i), px, false); });
  };
  static const std::vector<Picture> p1080 = make(kW, kH);
  if (h != kH) {
    static const std::vector<Picture> p1440 = make(2560, 1440);
    return p1440;
  }
  return p1080;
}

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wall_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Runs encode(n, key) -> bytes (0 when skipped) under the benchmark loop.
template <class Encode>
void encode_loop(benchmark::State& state, Encode&& encode) {
  (void)encode(0, true);
  (void)encode(1, false);
  uint64_t n = 2, bytes = 0, frames = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_s(), w0 = wall_s();
    const int64_t b = encode(n++, false);
    const double c1 = process_cpu_s(), w1 = wall_s();
    if (b < 0) {
      state.SkipWithError("encode failed");
      return;
    }
    if (b > 0) ++frames;
    bytes += uint64_t(b);
    cpu += c1 - c0;
    wall += w1 - w0;
    state.SetIterationTime(c1 - c0);
  }
  const double it = double(state.iterations());
  state.counters["wall_ms"] = 1e3 * wall / it;
  state.counters["fps_wall"] = it / wall;
  state.counters["kB/frame"] = double(bytes) / 1000.0 / double(std::max<uint64_t>(frames, 1));
}

void BM_H264Encode1080p(benchmark::State& state) {
  auto enc = qv_engine::video::OpenH264Encoder::create(
      kRate, kFps, qv_engine::video::max_qp_for(qv_engine::video::Quality::kAuto));
  if (!enc) {
    state.SkipWithError("openh264 encoder");
    return;
  }
  qv_engine::video::EncodedFrame out;
  encode_loop(state, [&](uint64_t n, bool key) -> int64_t {
    auto r = (*enc)->encode(clip()[n % kClip], key, n * 33, out);
    if (!r) return -1;
    return *r ? int64_t(out.data.size()) : 0;
  });
  state.counters["threads"] = (*enc)->slices().threads;
  state.counters["slices"] = (*enc)->slices().slices;
}

// The bare codec, set up as OpenH264Encoder::initialise does for screen content.
struct BareH264 {
  BareH264(int threads, int slices, const Format& f = format_for(1080)) : w(f.w), h(f.h) {
    WelsCreateSVCEncoder(&codec);
    int quiet = WELS_LOG_QUIET;
    codec->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    codec->GetDefaultParams(&p);
    const int32_t max_rate = qv_engine::video::max_bit_rate_for(f.rate);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = int(f.w);
    p.iPicHeight = int(f.h);
    p.iTargetBitrate = int(f.rate);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = f.fps;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = int(f.w);
    layer.iVideoHeight = int(f.h);
    layer.fFrameRate = f.fps;
    layer.iSpatialBitrate = int(f.rate);
    layer.iMaxSpatialBitrate = max_rate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.uiLevelIdc = LEVEL_5_1;
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = 5;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_SMPTE170M;
    layer.uiTransferCharacteristics = TRC_SMPTE170M;
    layer.uiColorMatrix = CM_SMPTE170M;
    p.uiIntraPeriod = 0;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = false;
    p.iMaxBitrate = max_rate;
    p.iMaxQp = int(qv_engine::video::max_qp_for(qv_engine::video::Quality::kAuto));
    p.iMinQp = 10;
    p.bEnableLongTermReference = false;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableSceneChangeDetect = true;
    p.iMultipleThreadIdc = uint16_t(threads);
    layer.sSliceArgument.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = unsigned(std::max(slices, 1));
    ok = codec->InitializeExt(&p) == 0;
    codec->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    int format = videoFormatI420;
    codec->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  }
  ~BareH264() {
    codec->Uninitialize();
    WelsDestroySVCEncoder(codec);
  }
  int64_t encode(const Picture& pic, bool key, uint64_t ms, Bytes& out) {
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = int(w);
    src.iPicHeight = int(h);
    src.iStride[0] = int(w);
    src.iStride[1] = src.iStride[2] = int(w / 2);
    src.pData[0] = const_cast<uint8_t*>(pic.y.data());
    src.pData[1] = const_cast<uint8_t*>(pic.u.data());
    src.pData[2] = const_cast<uint8_t*>(pic.v.data());
    src.uiTimeStamp = static_cast<long long>(ms);
    if (key) codec->ForceIntraFrame(true);
    if (codec->EncodeFrame(&src, &info) != 0) return -1;
    if (info.eFrameType == videoFrameTypeSkip) return 0;
    out.clear();
    for (int i = 0; i < info.iLayerNum; ++i) {
      const SLayerBSInfo& l = info.sLayerInfo[i];
      size_t len = 0;
      for (int k = 0; k < l.iNalCount; ++k) len += size_t(l.pNalLengthInByte[k]);
      out.insert(out.end(), l.pBsBuf, l.pBsBuf + len);
    }
    return int64_t(out.size());
  }
  size_t w, h;
  ISVCEncoder* codec = nullptr;
  SFrameBSInfo info{};
  bool ok = false;
};

void bare_encode(benchmark::State& state, int threads, int slices, const Format& f = format_for(1080),
                 bool still = false) {
  BareH264 enc(threads, slices, f);
  if (!enc.ok) {
    state.SkipWithError("openh264 InitializeExt");
    return;
  }
  Bytes out;
  const uint64_t step_ms = uint64_t(1000 / f.fps);
  encode_loop(state, [&](uint64_t n, bool key) {
    const auto& frames = still ? still_clip(f.h) : clip(f.h);
    return enc.encode(frames[n % kClip], key, n * step_ms, out);
  });
}

// The same plan as ours picks on this machine.
void BM_H264Encode1080p_ref(benchmark::State& state) {
  unsigned cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = unsigned(CPU_COUNT(&set));
  const auto plan = qv_engine::video::slice_plan(kW, kH, cpus);
  bare_encode(state, plan.threads, plan.slices);
}

// The plans to choose from: BM_H264Plan/<height>/<threads>/<slices>/<load>/<still>, load 1
// with busy processes on twice the cores, still 1 a desktop where only a small region
// changes. The CPU of all encoder threads per frame is the time
// compared; wall_ms is how long a frame takes, which bounds the frame rate and adds to
// the picture's latency.
void BM_H264Plan(benchmark::State& state) {
  const Format f = format_for(state.range(0));
  const int threads = int(state.range(1)), slices = int(state.range(2));
  std::optional<bench::BusyLoad> load;
  if (state.range(3) != 0) load.emplace(bench::BusyLoad::twice_the_cores());
  bare_encode(state, threads, slices, f, state.range(4) != 0);
}

BENCHMARK(BM_H264Encode1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_H264Encode1080p_ref)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_H264Plan)
    ->ArgNames({"height", "threads", "slices", "load", "still"})
    ->ArgsProduct({{1080, 1440}, {1}, {1}, {0, 1}, {0}})
    ->ArgsProduct({{1080, 1440}, {2}, {1, 2}, {0, 1}, {0}})
    ->ArgsProduct({{1080, 1440}, {3}, {3}, {0, 1}, {0}})
    ->ArgsProduct({{1080, 1440}, {4}, {1, 4}, {0, 1}, {0}})
    ->ArgsProduct({{1080, 1440}, {8}, {8}, {0, 1}, {0}})
    ->ArgsProduct({{1080}, {1}, {1}, {0}, {1}})
    ->ArgsProduct({{1080}, {4}, {4}, {0}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);

}  // namespace
