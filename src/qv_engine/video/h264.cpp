// The software H.264 encoder and the decoder over openh264, and the encoder factory.
#include <sched.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "qv_engine/video/video.hpp"

namespace qv_engine::video {

namespace {

constexpr std::string_view kLogTarget = "qv_engine::video";

unsigned available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return unsigned(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();  // 0 when unknown
}

int32_t to_int(uint32_t v) { return int32_t(std::min<uint32_t>(v, INT32_MAX)); }

}  // namespace

// ---------------------------------------------------------------------------------
// Settings shared with the tests

SlicePlan slice_plan(size_t width, size_t height, unsigned processors) {
  SlicePlan p;
  p.threads = processors == 0 ? 2 : int(std::min(processors, 4u));
  // Slices split the picture between threads; below 1280 x 720 one slice codes better.
  // BM_H264Plan (CPU / wall ms a frame, 8 cores shared with other builds): 1080p one
  // thread, one slice 22.7-24.1 / 23.5-24.4, four threads on four slices 22.8 / 22.7, two
  // on two 19.3 / 20.1; 1440p one on one 33.6-44.7 / 36-48, four on four 33.0-41.8 /
  // 38.6-40.9; under busy processes on twice the cores (1080p) one on one 22.1 / 166, two
  // on two 20.2 / 162; a still desktop at 1080p 17.7 / 18.7 with one, 17.9 / 19.5 with
  // four. No plan differs beyond the runs' own spread (an earlier run had four threads
  // costing about 30 % more CPU), so the plan stays as it is; measure again where the
  // cores are free.
  // The wall time of one encode call, which the picture's latency pays (BM_H264Plan
  // wall_ms, the same shared machine, medians of three): at rest 1080p one thread 12.2,
  // four on four 12.2, eight on eight 15.5; 1440p 21.3, 20.7, 23.6. Under busy processes
  // on twice the cores 1080p 80, 52, 39; 1440p 203, 144, 84. More threads win a larger
  // share of a busy processor but cost time at rest, where eight slices also code worse;
  // four is as quick as one at rest and a third quicker under load, so four it is (the
  // encoder loop sends a smaller picture when even that is too slow).
  p.slices = (p.threads >= 2 && width * height >= 921'600) ? p.threads : 1;
  return p;
}

int32_t max_bit_rate_for(uint32_t bit_rate) {
  return int32_t(std::min<uint64_t>(uint64_t(bit_rate) * 5 / 4, INT32_MAX));
}

std::array<RateStep, 2> rate_steps(uint32_t bit_rate, uint32_t last_handed) {
  const RateStep rate{RateStep::Option::kBitRate, to_int(bit_rate)};
  const RateStep max{RateStep::Option::kMaxBitRate, max_bit_rate_for(bit_rate)};
  if (bit_rate < last_handed) return {rate, max};
  return {max, rate};
}

// ---------------------------------------------------------------------------------
// Encoder

struct OpenH264Encoder::Impl {
  ~Impl() {
    if (codec) {
      if (initialised) codec->Uninitialize();
      WelsDestroySVCEncoder(codec);
    }
  }
  ISVCEncoder* codec = nullptr;
  bool initialised = false;
  SFrameBSInfo info{};  // the codec's output record, reused for every frame
};

std::expected<std::unique_ptr<OpenH264Encoder>, std::string> OpenH264Encoder::create(uint32_t bit_rate,
                                                                                     float frame_rate,
                                                                                     uint32_t max_qp) {
  auto impl = std::make_unique<Impl>();
  if (WelsCreateSVCEncoder(&impl->codec) != 0 || impl->codec == nullptr)
    return std::unexpected(std::string("WelsCreateSVCEncoder failed"));
  return std::unique_ptr<OpenH264Encoder>(
      new OpenH264Encoder(std::move(impl), bit_rate, frame_rate, std::clamp<uint32_t>(max_qp, 20, 44)));
}

OpenH264Encoder::OpenH264Encoder(std::unique_ptr<Impl> impl, uint32_t bit_rate, float frame_rate, uint32_t max_qp)
    : impl_(std::move(impl)),
      bit_rate_(bit_rate),
      frame_rate_(frame_rate),
      handed_rate_(bit_rate),
      max_qp_(max_qp) {}

OpenH264Encoder::~OpenH264Encoder() = default;

void OpenH264Encoder::set_natural_video(bool natural) {
  if (natural == natural_) return;
  natural_ = natural;
  if (initialised()) reinit_ = true;
}

void OpenH264Encoder::set_max_qp(uint32_t max_qp) {
  const uint32_t q = std::clamp<uint32_t>(max_qp, 20, 44);
  if (q == max_qp_) return;
  max_qp_ = q;
  if (initialised()) reinit_ = true;
}

void OpenH264Encoder::set_rate(uint32_t bit_rate, float frame_rate) {
  if (bit_rate == bit_rate_ && std::fabs(frame_rate - frame_rate_) < 0.01f) return;
  bit_rate_ = bit_rate;
  frame_rate_ = frame_rate;
  if (!initialised()) return;
  ISVCEncoder* c = impl_->codec;
  float fps = frame_rate;
  c->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
  for (const RateStep& step : rate_steps(bit_rate, handed_rate_)) {
    SBitrateInfo info{};
    info.iLayer = SPATIAL_LAYER_0;
    info.iBitrate = step.value;
    c->SetOption(step.option == RateStep::Option::kBitRate ? ENCODER_OPTION_BITRATE : ENCODER_OPTION_MAX_BITRATE,
                 &info);
  }
  handed_rate_ = bit_rate;
}

std::expected<void, std::string> OpenH264Encoder::initialise(size_t width, size_t height) {
  ISVCEncoder* c = impl_->codec;
  if (impl_->initialised) {
    c->Uninitialize();
    impl_->initialised = false;
    width_ = height_ = 0;
  }
  int quiet = WELS_LOG_QUIET;
  c->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

  SEncParamExt p;
  c->GetDefaultParams(&p);
  const int32_t rate = to_int(bit_rate_);
  const int32_t max_rate = max_bit_rate_for(bit_rate_);
  p.iUsageType = natural_ ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = int(width);
  p.iPicHeight = int(height);
  p.iTargetBitrate = rate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = frame_rate_;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = int(width);
  layer.iVideoHeight = int(height);
  layer.fFrameRate = frame_rate_;
  layer.iSpatialBitrate = rate;
  layer.iMaxSpatialBitrate = max_rate;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.uiLevelIdc = LEVEL_5_1;
  // BT.601 limited range, as our conversion produces it.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = 5;  // unspecified
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_SMPTE170M;
  layer.uiTransferCharacteristics = TRC_SMPTE170M;
  layer.uiColorMatrix = CM_SMPTE170M;
  p.uiIntraPeriod = 0;  // key frames only when asked for
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = natural_;
  p.iMaxBitrate = max_rate;
  p.iMaxQp = int(max_qp_);
  p.iMinQp = 10;
  p.bEnableLongTermReference = false;
  p.iLoopFilterDisableIdc = 0;
  // A mostly still screen costs this codec as much as full motion, and no option of the
  // screen-content mode changes that. 1080p, a desktop where one 512 x 16 strip changes
  // each picture, CPU a picture over 120 after 10 (6 Mbit/s, 30 a second, on the shared
  // 8-core machine, where one setting run twice differed by 15 %): as set here 18.8 ms;
  // background detection 18.0; scene-change detection off 17.8; complexity high 18.9;
  // one reference 21.6; long-term references 20.2; one thread 20.3. An unchanged picture
  // costs 17.8 ms too: about 45 % of it is the screen-content motion search's table of
  // block features, built over the whole reference picture for every picture. Camera
  // usage with background detection costs 7.5 ms, but text comes out 1.3 dB worse (luma
  // PSNR 42.1 against 43.5 dB at the same bits), so screen content stays; the encode loop
  // leaves out pictures equal to the last one sent instead.
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = true;
  slices_ = slice_plan(width, height, available_processors());
  p.iMultipleThreadIdc = uint16_t(slices_.threads);
  if (slices_.slices > 1) {
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = unsigned(slices_.slices);
  } else {
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
  }

  const int rc = c->InitializeExt(&p);
  if (rc != 0) return std::unexpected(fmt::format("openh264 InitializeExt {}x{} failed: {}", width, height, rc));
  impl_->initialised = true;
  c->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  int format = videoFormatI420;
  c->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  width_ = width;
  height_ = height;
  handed_rate_ = bit_rate_;
  return {};
}

std::expected<bool, std::string> OpenH264Encoder::encode(const Picture& picture, bool force_key,
                                                         uint64_t capture_ms, EncodedFrame& out) {
  const size_t w = picture.width, h = picture.height;
  const size_t cw = picture.chroma_width(), ch = picture.chroma_height();
  if (w == 0 || h == 0 || picture.y.size() < w * h || picture.u.size() < cw * ch || picture.v.size() < cw * ch)
    return std::unexpected(fmt::format("openh264 cannot encode a {}x{} picture", w, h));
  setup_ms_ = 0;
  if (w != width_ || h != height_ || reinit_) {
    // The codec clears its buffers for the new size, which under a busy processor takes
    // longer than the key picture that follows (2560 x 1440: 0.6 to 1.7 s against 0.2 to
    // 0.4 s); the encoder loop judges the codec's speed without it.
    const qv_base::Clock& clock = qv_base::SystemClock::instance();
    const int64_t setup_at = clock.now_us();
    reinit_ = false;
    auto r = initialise(w, h);
    setup_ms_ = double(clock.now_us() - setup_at) / 1000.0;
    if (!r) return std::unexpected(std::move(r).error());
    force_key = true;
  }

  SSourcePicture src{};
  src.iColorFormat = videoFormatI420;
  src.iPicWidth = int(w);
  src.iPicHeight = int(h);
  src.iStride[0] = int(w);
  src.iStride[1] = int(cw);
  src.iStride[2] = int(cw);
  // The codec reads the planes only; its interface is not const-correct.
  src.pData[0] = const_cast<uint8_t*>(picture.y.data());
  src.pData[1] = const_cast<uint8_t*>(picture.u.data());
  src.pData[2] = const_cast<uint8_t*>(picture.v.data());
  src.uiTimeStamp = static_cast<long long>(capture_ms);

  ISVCEncoder* c = impl_->codec;
  if (force_key) c->ForceIntraFrame(true);
  SFrameBSInfo& info = impl_->info;
  const int rc = c->EncodeFrame(&src, &info);
  if (rc != 0) return std::unexpected(fmt::format("openh264 EncodeFrame failed: {}", rc));
  if (info.eFrameType == videoFrameTypeSkip || info.iFrameSizeInBytes <= 0) return false;

  out.data.clear();
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  for (int i = 0; i < layers; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    size_t len = 0;
    for (int n = 0; n < layer.iNalCount; ++n) len += size_t(std::max(layer.pNalLengthInByte[n], 0));
    out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + len);
  }
  out.key = info.eFrameType == videoFrameTypeIDR;
  return true;
}

// ---------------------------------------------------------------------------------
// Factory

bool hardware_encoder_available() { return false; }

EncoderFactory make_encoder_factory(bool allow_hardware) {
  return [allow_hardware](uint32_t bit_rate, float frame_rate, Quality q) -> std::unique_ptr<VideoEncoder> {
    if (q == Quality::kSmooth && allow_hardware && !hardware_encoder_available()) {
      static std::atomic<bool> said{false};
      if (!said.exchange(true))
        qv_base::log::info(kLogTarget, "no hardware H.264 encoder on this system: using software");
    }
    auto enc = OpenH264Encoder::create(bit_rate, frame_rate, max_qp_for(q));
    if (!enc) {
      // Without the software codec there is no screen sharing at all.
      qv_base::log::error(kLogTarget, "openh264: {}", enc.error());
      std::abort();
    }
    return std::move(*enc);
  };
}

// ---------------------------------------------------------------------------------
// Decoder

struct Decoder::Impl {
  ~Impl() {
    if (codec) {
      if (initialised) codec->Uninitialize();
      WelsDestroyDecoder(codec);
    }
  }
  ISVCDecoder* codec = nullptr;
  bool initialised = false;
};

std::expected<std::unique_ptr<Decoder>, std::string> Decoder::create() {
  auto impl = std::make_unique<Impl>();
  if (WelsCreateDecoder(&impl->codec) != 0 || impl->codec == nullptr)
    return std::unexpected(std::string("WelsCreateDecoder failed"));
  int quiet = WELS_LOG_QUIET;
  impl->codec->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam p{};
  p.sVideoProperty.size = sizeof(p.sVideoProperty);
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  const long rc = impl->codec->Initialize(&p);
  if (rc != 0) return std::unexpected(fmt::format("openh264 decoder Initialize failed: {}", rc));
  impl->initialised = true;
  impl->codec->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  return std::unique_ptr<Decoder>(new Decoder(std::move(impl)));
}

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Decoder::~Decoder() = default;

std::expected<bool, std::string> Decoder::decode(ByteView access_unit, Bytes* rgba, Bytes* luma) {
  if (access_unit.empty()) return false;
  if (access_unit.size() > size_t(INT32_MAX)) return std::unexpected(std::string("access unit too large"));
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE st =
      impl_->codec->DecodeFrameNoDelay(access_unit.data(), int(access_unit.size()), planes, &info);
  if (st != dsErrorFree) return std::unexpected(fmt::format("openh264 DecodeFrame failed: {}", int(st)));
  if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) return false;
  const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
  if (b.iWidth <= 0 || b.iHeight <= 0) return false;
  width_ = size_t(b.iWidth);
  height_ = size_t(b.iHeight);
  const size_t y_stride = size_t(b.iStride[0]), uv_stride = size_t(b.iStride[1]);
  if (rgba) {
    rgba->resize(width_ * height_ * 4);
    i420_to_rgba(planes[0], y_stride, planes[1], planes[2], uv_stride, width_, height_, rgba->data());
  }
  if (luma) {
    luma->resize(width_ * height_);
    for (size_t r = 0; r < height_; ++r) std::copy_n(planes[0] + r * y_stride, width_, luma->data() + r * width_);
  }
  return true;
}

}  // namespace qv_engine::video
