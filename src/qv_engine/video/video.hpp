#pragma once
// video: the outgoing screen picture and its H.264 coding.
//  - Picture and the BGRA -> I420 conversions (exact integer reduction and an
//    area-averaging resampler), and plan_crop, which picks the part of the screen the
//    viewers look at. Pure computation; any thread.
//  - RateController: the send rate, frame rate and size divisor of the shared screen.
//    No lock of its own: the session holds one mutex around it for update() on the
//    tick and for the encoder thread's reads. Takes `now_us` arguments, reads no clock.
//  - VideoEncoder with the software encoder OpenH264Encoder, and Decoder. An encoder
//    or decoder belongs to one thread at a time; an EncoderFactory may be called from
//    any thread.
// The codec library's headers stay in video_h264.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace qv_engine::video {

using qv_base::Bytes;
using qv_base::ByteView;

// ---------------------------------------------------------------------------------
// Pictures and conversion

// Planar I420, 8 bits a sample, planes stored without row padding: Y is width x
// height, U and V are ceil(width / 2) x ceil(height / 2) each.
struct Picture {
  Picture() : Picture(16, 16) {}
  // Black in limited range: Y 16, U and V 128.
  Picture(size_t width, size_t height);

  size_t chroma_width() const { return (width + 1) / 2; }
  size_t chroma_height() const { return (height + 1) / 2; }
  // Re-creates the picture (black) only when the size differs; keeps the buffers'
  // capacity so a size change back and forth does not reallocate.
  void resize(size_t width, size_t height);

  size_t width = 0;
  size_t height = 0;
  Bytes y, u, v;
};

// Converts with an integer reduction factor (0 counts as 1): every output pixel is the
// average of a factor x factor block. The output is (w / factor) x (h / factor), each
// rounded down to even; the source's remainder is ignored. A source shorter than
// (h - 1) x stride + 4 x w bytes converts nothing (a re-created picture stays black).
void bgra_to_i420(ByteView src, size_t w, size_t h, size_t stride, size_t factor, Picture& out);

enum class ConvertError { kEmptySource, kShortSource };

// Converts to out_w x out_h (rounded down to even, at least 2, never larger than the
// source): an exact integer reduction when one fits, else area resampling. Fails,
// leaving the picture untouched, when w or h is 0 or the source is short.
[[nodiscard]] std::expected<void, ConvertError> bgra_to_i420_sized(ByteView src, size_t w, size_t h, size_t stride,
                                                                   size_t out_w, size_t out_h, Picture& out);

// Reduces a BGRA picture (any stride) to out_w x out_h BGRA with the area-averaging
// resampler of bgra_to_i420_sized: every output pixel is the average of the source area
// it covers (a box filter; an exact block average for integer factors), so thin lines and
// small text keep their weight instead of dropping out as a nearest-neighbour pick makes
// them. Alpha is averaged like the colours. The tables and scratch rows are kept for the
// sizes last used, so that frame after frame of one size allocates nothing.
// One object belongs to one thread at a time.
class BgraScaler {
 public:
  BgraScaler();
  ~BgraScaler();
  BgraScaler(BgraScaler&&) noexcept;
  BgraScaler& operator=(BgraScaler&&) noexcept;
  // Writes out_h rows of out_w pixels, out_stride bytes apart. False, writing nothing, for
  // an empty or short source, an empty output, or an output larger than the source on
  // either axis (no upscaling).
  bool scale(ByteView src, size_t w, size_t h, size_t stride, size_t out_w, size_t out_h, uint8_t* out,
             size_t out_stride);

 private:
  struct Tables;
  std::unique_ptr<Tables> t_;
};

namespace detail {
// For tests and benchmarks: use the plain loops instead of the AVX2 ones (which give
// identical results). Call only while no conversion runs.
void set_simd(bool on);
}  // namespace detail

// Area-averaging resampler table for S source samples onto D <= S destination samples.
// Weights are 8.8 fixed point and sum to exactly 256 per destination sample. The tap
// count is 32 bits wide: a large reduction on one axis (1081 rows onto 2 needs 541
// taps) must not wrap.
struct ScaleTable {
  struct Entry {
    uint64_t first = 0;   // first source index
    uint32_t taps = 0;    // number of source samples
    uint32_t offset = 0;  // into weights
  };
  std::vector<Entry> entries;
  std::vector<uint16_t> weights;
};
ScaleTable build_scale_table(size_t src_len, size_t dst_len);

// The part of the captured screen to send, in capture pixels.
struct Crop {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Crop&) const = default;
};

// A viewer's view of the shared picture, as fractions (0..1) of its width and height.
struct Viewport {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The crop around the union of the viewers' viewports plus a margin, or nothing to send
// the whole picture. One entry a viewer; an absent viewport means that viewer sees all.
std::optional<Crop> plan_crop(uint64_t full_width, uint64_t full_height,
                              std::span<const std::optional<Viewport>> viewports,
                              const std::optional<Crop>& previous);

// ---------------------------------------------------------------------------------
// Quality and rate control

// The user's screen-share preference. Serialised by name; the index is the wire order.
enum class Quality : uint8_t { kSaver = 0, kAuto = 1, kMax = 2, kSharp = 3, kSmooth = 4 };
std::string_view quality_name(Quality q);  // "saver", "auto", "max", "sharp", "smooth"
std::optional<Quality> quality_from_name(std::string_view name);
// The software encoder's maximum quantiser for the quality.
uint32_t max_qp_for(Quality q);

// What the session keeps of a viewer's latest "rx_stats".
struct ViewerReport {
  std::optional<Viewport> viewport;
  double late_ms = 0;  // how late the viewer's video plays
  uint64_t lost = 0;   // fragments lost since the previous report
  double kbps = 0;     // measured receive rate; <= 0 = not measured
  double need_w = 0;   // widest picture the viewer needs, pixels
  bool refine = false;
};

// How the screen's sending stands, as the statistics name it.
enum class RateState : uint8_t { kGood, kLimited, kCongested, kPaused };
std::string_view rate_state_name(RateState s);  // "good", "limited", "congested", "paused"

// Decides how fast the shared screen may be sent: backs off quickly on congestion at
// the sender or at the viewers, recovers to just above the slowest viewer's
// throughput, ramps up in steps and pauses while a viewer falls far behind.
// Instants are microseconds of the session clock.
class RateController {
 public:
  RateController(Quality quality, int64_t now_us);

  struct UpdateInput {
    bool flushed = false;           // the link dropped queued media since the last step
    int64_t backlog_excess_us = 0;  // oldest queued video beyond its allowance
    bool kernel_known = false;
    uint64_t kernel_bytes = 0;  // bytes in the socket's kernel send buffer
    double rtt_ms = 0;
    double rtt_ref_ms = 0;  // only the growth rtt - ref (not below 0) counts
    uint32_t width = 1;     // the picture that will be sent
    uint32_t height = 1;
  };
  // One control step, every 500 ms; ends with plan(now_us, in.width, in.height).
  void update(int64_t now_us, const UpdateInput& in, const std::map<uint32_t, ViewerReport>& reports);
  // Recomputes scale, fps and bpp from rate for a picture of width x height. Reads the
  // instant of the last decrease against `now_us` for the throughput cap.
  void plan(int64_t now_us, uint32_t width, uint32_t height);
  // Stores the user's new quality and lowers the rate to that quality's maximum.
  void set_quality(Quality q);
  // The stage texts recorded since the last call (at most 16).
  std::vector<std::string> take_stages();

  static uint32_t max_rate_for(Quality q);

  // Read by the session and the encoder thread under the session's mutex.
  std::vector<std::string> stages;
  int64_t last_down = 0;  // us: the last decrease
  int64_t last_up = 0;    // us: the last increase
  int64_t tput_at = 0;    // us: when tput was last set
  RateState state = RateState::kGood;
  uint32_t scale = 1;  // picture size divisor: 1, 2 or 3
  uint64_t decreases = 0;
  double tput = 0;       // slowest viewer's receive rate, bit/s; 0 = none
  double late_base = 0;  // ms
  double bpp = 0;        // bits per pixel and frame of the plan
  uint32_t rate = 0;     // bit/s
  float fps = 15;
  bool paused = false;
  bool raised = true;
  // Written by the session.
  bool control_active = false;
  bool app_limited = false;
  Quality quality = Quality::kAuto;

 private:
  void record_stage(std::string_view label, uint32_t old_rate);
  struct ViewerSummary;
  ViewerSummary summarise(int64_t now_us, const std::map<uint32_t, ViewerReport>& reports);
  void decrease(int64_t now_us, const char* host, const char* viewer, double worst_late_ms, bool flushed);
  void recover(int64_t now_us);
  void ramp(int64_t now_us);
};

// ---------------------------------------------------------------------------------
// Encoders

// One H.264 access unit in Annex B form (start codes included, every NAL unit of the
// frame in order); key is set for an IDR frame.
struct EncodedFrame {
  Bytes data;
  bool key = false;
};

// An H.264 screen encoder: software (below) or a platform's hardware encoder.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Display name for the quality footer.
  virtual std::string name() const = 0;
  // Encodes one picture into `out`, whose buffer the caller keeps from frame to frame
  // so that encoding allocates nothing after warm-up. Returns true when a frame came
  // out, false when the encoder skipped this picture, or an error text.
  [[nodiscard]] virtual std::expected<bool, std::string> encode(const Picture& picture, bool force_key,
                                                                uint64_t capture_ms, EncodedFrame& out) = 0;
  virtual void set_rate(uint32_t bit_rate, float frame_rate) = 0;
  virtual bool is_hardware() const = 0;
  virtual void set_max_qp(uint32_t max_qp) = 0;
  // How much of the last encode call went on setting the codec up for a new size or new
  // settings (part of the call's time; 0 when the call only encoded).
  virtual double setup_ms() const { return 0; }
};

// Makes an encoder for (bit/s, frames per second, quality); always returns one.
using EncoderFactory =
    std::function<std::unique_ptr<VideoEncoder>(uint32_t bit_rate, float frame_rate, Quality q)>;

// The factory of this platform. Linux has no hardware H.264 encoder here: asked for
// "smooth" with hardware allowed, it says so (logged once) and serves software with
// smooth's quantiser, as for every other quality.
EncoderFactory make_encoder_factory(bool allow_hardware);
bool hardware_encoder_available();

// The codec's thread and slice settings for a picture size.
struct SlicePlan {
  int threads = 1;
  int slices = 1;  // > 1 means a fixed number of slices
};
// processors: the number available, 0 when unknown.
SlicePlan slice_plan(size_t width, size_t height, unsigned processors);

// The order in which a new bit rate reaches the codec: lowering sets the bit rate
// before the maximum, raising sets the maximum first, so the maximum never falls below
// the target in between.
struct RateStep {
  enum class Option { kBitRate, kMaxBitRate } option;
  int32_t value = 0;
};
std::array<RateStep, 2> rate_steps(uint32_t bit_rate, uint32_t last_handed);
int32_t max_bit_rate_for(uint32_t bit_rate);  // 1.25 x rate, saturating

// Software H.264 encoder for screen content (Baseline, level 5.1, BT.601 limited
// range colour description, no periodic key frames).
class OpenH264Encoder final : public VideoEncoder {
 public:
  // Fails only when the codec instance cannot be created.
  [[nodiscard]] static std::expected<std::unique_ptr<OpenH264Encoder>, std::string> create(uint32_t bit_rate,
                                                                                           float frame_rate,
                                                                                           uint32_t max_qp);
  ~OpenH264Encoder() override;

  std::string name() const override { return "OpenH264 (software)"; }
  std::expected<bool, std::string> encode(const Picture& picture, bool force_key, uint64_t capture_ms,
                                          EncodedFrame& out) override;
  void set_rate(uint32_t bit_rate, float frame_rate) override;
  bool is_hardware() const override { return false; }
  void set_max_qp(uint32_t max_qp) override;
  double setup_ms() const override { return setup_ms_; }

  // Camera-like content (the composed pipeline): frame skipping on, camera usage.
  void set_natural_video(bool natural);

  uint32_t max_qp() const { return max_qp_; }
  uint32_t bit_rate() const { return bit_rate_; }
  float frame_rate() const { return frame_rate_; }
  bool reinit_pending() const { return reinit_; }
  bool initialised() const { return width_ != 0; }
  SlicePlan slices() const { return slices_; }

 private:
  struct Impl;
  OpenH264Encoder(std::unique_ptr<Impl> impl, uint32_t bit_rate, float frame_rate, uint32_t max_qp);
  std::expected<void, std::string> initialise(size_t width, size_t height);

  std::unique_ptr<Impl> impl_;
  size_t width_ = 0;
  size_t height_ = 0;
  uint32_t bit_rate_ = 0;
  float frame_rate_ = 0;
  uint32_t handed_rate_ = 0;  // the bit rate the codec has now
  uint32_t max_qp_ = 31;
  bool natural_ = false;
  bool reinit_ = false;
  double setup_ms_ = 0;
  SlicePlan slices_;
};

// H.264 decoder with our own I420 -> RGBA conversion (BT.601 limited range).
class Decoder {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Decoder>, std::string> create();
  ~Decoder();

  // Decodes one access unit. Returns whether a picture came out, or the codec's error.
  // On a picture, `rgba` (when given) is resized to width x height x 4 and filled,
  // `luma` (when given) gets the Y plane without row padding. Both keep their capacity.
  [[nodiscard]] std::expected<bool, std::string> decode(ByteView access_unit, Bytes* rgba, Bytes* luma);

  size_t width() const { return width_; }
  size_t height() const { return height_; }

 private:
  struct Impl;
  explicit Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  size_t width_ = 0;
  size_t height_ = 0;
};

// I420 planes (with strides) to RGBA, BT.601 limited range, as the compositor expects.
void i420_to_rgba(const uint8_t* y, size_t y_stride, const uint8_t* u, const uint8_t* v, size_t uv_stride,
                  size_t width, size_t height, uint8_t* rgba);

}  // namespace qv_engine::video
