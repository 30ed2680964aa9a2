#pragma once
// encode_loop: the outgoing screen stream's per-frame work, run on the "qv-encoder"
// thread while the session lives. It takes the newest captured BGRA picture from a
// FrameSlot, decides whether and when to encode it (pacing, key frames, the static
// refresh, the dark pause), converts it, leaves it out when it equals the last picture
// sent, encodes it, adds the damage and click-echo SEI records and the crop prefix,
// cuts the frame into fragments with parity, and between frames sends sharp-text
// refinement tiles. It replaces a slow software encoder by a hardware one once, and a
// failing or stalled hardware encoder by software. Each pass decides in plan_pass, a
// pure function of what the pass read and the time, then does what the plan says.
//
// Ownership and threads: the session owns the FrameSlot (shared with the capture
// callback) and the EncodeLoop; the loop belongs to the encoder thread, which calls
// run() (or pass() in tests). The ScreenPort is the session's side: it is called on the
// encoder thread only, with no loop lock held, and must outlive the loop. All instants
// (capture stamps, last input, click-echo arrival) are microseconds of the one Clock the
// loop is given; the session hands a clock on its own time base.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "qv_engine/video/refine.hpp"
#include "qv_engine/video/refiner.hpp"
#include "qv_engine/video/video.hpp"

namespace qv_engine::video {

// A captured picture: BGRA, 4 bytes a pixel (B, G, R, A), rows `stride` bytes apart.
struct CapturedFrame {
  Bytes pixels;
  size_t width = 0;
  size_t height = 0;
  size_t stride = 0;
  int64_t capture_us = 0;  // on the loop's clock
};

// The one-picture slot between capture and the encoder thread. Keeps only the newest
// picture, so a slow encoder drops capture frames instead of queueing them. Buffers go
// round: the producer fills spare(), the encoder's replaced buffer becomes the next
// spare, so capture at a steady size allocates nothing after the first frames.
// Thread-safe; one producer and one consumer.
class FrameSlot {
 public:
  // FrameSlot::spare: a buffer for the producer to fill (recycled when one is free,
  // else empty); resize it to the picture.
  Bytes spare();
  // FrameSlot::push: replaces the pending picture (whose buffer becomes a spare) and
  // wakes the encoder. Ignored once closed.
  void push(CapturedFrame frame);
  // FrameSlot::take: waits up to `timeout` for a pending picture and swaps it into
  // `held`; `held`'s previous buffer becomes a spare. False when nothing came (at
  // once when closed).
  bool take(CapturedFrame& held, std::chrono::microseconds timeout);
  // Returns a buffer the consumer no longer needs (the held frame dropped).
  void give_back(Bytes buffer);
  // FrameSlot::close: ends waiting; the loop sees closed() and returns.
  void close();
  bool closed() const;
  // Pictures replaced before the encoder took them (they were never sent).
  uint64_t replaced() const { return replaced_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> replaced_{0};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<CapturedFrame> pending_;  // guarded by mutex_
  Bytes spare_;                           // guarded by mutex_
  bool closed_ = false;                   // guarded by mutex_
};

// What one pass reads of the session: the rate controller's plan, then the shared
// state (in that lock order), and the flags kept beside them.
struct ScreenPlan {
  bool stopped = false;  // the state text is "stopped": the loop returns
  bool sharing = false;  // "live" and both sharing flags set
  bool want_keyframe = false;
  // The rate controller.
  uint32_t bit_rate = 0;  // bit/s
  float frame_rate = 15;
  uint32_t scale = 1;  // size divisor 1, 2 or 3
  bool paused = false;
  bool control_active = false;
  Quality quality = Quality::kAuto;
  // The shared state.
  std::optional<Crop> send_crop;  // capture pixels
  uint32_t max_send_width = 0;    // 0 = no cap
  uint32_t video_geom_w = 0;      // the capture size last announced
  uint32_t video_geom_h = 0;
  uint16_t geom_gen = 0;
  // Beside the shared state.
  bool refine_on = false;
  bool parity_on = false;
  bool datagram_up = false;   // the QUIC datagram path is up
  bool record_tap = false;    // a recorder tap is installed
  int64_t last_input_us = 0;  // the last remote-control input; 0 = none
  double loss = 0;            // fec plan: loss fraction 0..0.15 (the session tick)
  double lateness = 0;        // fec plan: lateness pressure 0..1 (the session tick)
};

// A remote controller's click waiting to be echoed in the next frame.
struct PendingClickEcho {
  uint32_t peer = 0;
  uint64_t send_us = 0;    // on the controller's clock
  int64_t arrival_us = 0;  // on the loop's clock
};

// The loop's counters, handed to the session after every change (copy it under a lock).
struct EncodeStats {
  double enc_ms_sum = 0;  // encode calls since the last publish: total, largest and count
  double enc_ms_max = 0;
  uint64_t enc_count = 0;
  uint32_t sent_width = 0;  // the last sent encoded size
  uint32_t sent_height = 0;
  uint64_t frames_sent = 0;
  uint64_t sharpened = 0;   // static-screen refreshes
  uint64_t unchanged = 0;   // pictures left out as equal to the last one sent
  uint32_t down_ratio = 1;  // capture width / encoded width, rounded
  // Parity plan, the loop's side.
  double fec_overhead = 0;  // measured parity / data
  double fec_data_sum = 0;  // moving sums, bytes
  double fec_parity_sum = 0;
  uint64_t fec_frames = 0;  // frames that went through the parity step
  uint64_t fec_packets = 0;
  uint64_t fec_bytes = 0;
  double fec_credit = 0;  // bytes
  // Refinement.
  uint64_t refined_tiles = 0;
  uint64_t refined_bytes = 0;
  // Where the last sent frame's time went, on the loop's clock: captured, taken from the
  // slot, conversion started, encode call started and ended (the frame was queued right
  // after). Latency diagnostics read them in publish().
  int64_t frame_capture_us = 0;
  int64_t frame_taken_us = 0;
  int64_t frame_convert_us = 0;
  int64_t frame_encode_us = 0;
  int64_t frame_encoded_us = 0;
};

// Queue state that gates refinement.
struct RefineQueues {
  uint64_t video_bytes = 0;   // queued on the screen lane
  uint64_t refine_bytes = 0;  // queued on the refinement lane
};

// The session's side of the loop. Every call comes from the encoder thread.
class ScreenPort {
 public:
  virtual ~ScreenPort() = default;
  virtual ScreenPlan read_plan() = 0;
  // Sets or clears `want_keyframe` in the shared state.
  virtual void set_want_keyframe(bool on) = 0;
  // `Session::set_screen_paused`: "dark" or "" (resumed).
  virtual void set_screen_paused(std::string_view reason) = 0;
  // Stores the capture size and its generation in the shared state (`video_geom`,
  // `geom_gen`); when `announce` is set (the size changed from a known one) also hands
  // them to `control::ControlGate::set_geometry` with the shared area.
  virtual void set_geometry(uint16_t geom_gen, uint32_t width, uint32_t height, bool announce) = 0;
  // Reads and clears `encoder_reset` (one atomic swap).
  virtual bool take_encoder_reset() = 0;
  virtual void set_encoder_name(std::string_view name) = 0;
  virtual void diag_event(std::string_view kind, std::string_view detail) = 0;
  // Takes the pending click echo out when its arrival is not later than `not_after_us`.
  virtual std::optional<PendingClickEcho> take_click_echo(int64_t not_after_us) = 0;
  // The recorder tap (called only when the plan says one is installed): the H.264
  // access unit as the encoder gave it.
  virtual void record(ByteView access_unit, bool key, uint32_t width, uint32_t height) = 0;
  // Queues complete messages on the screen lane (3), in order: data, then parity. The
  // port may move the buffers out.
  virtual void send_screen(std::span<Bytes> messages) = 0;
  // Queues one complete refinement message (kind 12) on lane 8.
  virtual void send_refine(Bytes message) = 0;
  virtual RefineQueues refine_queues() = 0;
  virtual void publish(const EncodeStats& stats) = 0;
};

// The software encoder the loop falls back to: (bit/s, frames per second, max QP).
using SoftwareEncoderMaker =
    std::function<std::expected<std::unique_ptr<VideoEncoder>, std::string>(uint32_t, float, uint32_t)>;

struct EncodeLoopOptions {
  EncoderFactory factory;         // the session's encoder factory
  SoftwareEncoderMaker software;  // empty: OpenH264Encoder::create
  // Wait for pictures in the slot (false: take only what is pending; tests).
  bool block = true;
  // The pause after five fallbacks in a row (empty: sleep the thread).
  std::function<void(std::chrono::milliseconds)> sleep;
  // `QV_REFINE_QP` as read once per process (nothing when unset or not a number).
  std::optional<int32_t> refine_qp;
};

// The maximum quantiser for a pass: refinement on uses refine_qp or 36 sharp, 42
// smooth, 40 otherwise; off uses max_qp_for(quality).
uint32_t loop_max_qp(bool refine_on, Quality q, std::optional<int32_t> refine_qp);
// `QV_REFINE_QP` parsed: a signed 32-bit decimal integer, else nothing.
std::optional<int32_t> parse_refine_qp(std::optional<std::string_view> text);
std::optional<int32_t> refine_qp_from_env();  // read once per process

// The encoded size and source rectangle for a capture of w x h.
struct SendGeometry {
  uint32_t out_w = 0;
  uint32_t out_h = 0;
  Crop source;  // capture pixels
  bool cropped = false;
};
SendGeometry send_geometry(uint32_t w, uint32_t h, uint32_t scale, uint32_t max_send_width,
                           const std::optional<Crop>& crop, bool record_tap);

// The 16-byte prefix in front of a cropped frame's H.264 data ("QVC", version 1, crop
// x, y, w, h, full w, h; u16 little-endian, clamped to 65535).
inline constexpr size_t kCropPrefixBytes = 16;
void write_crop_prefix(const Crop& crop, uint32_t full_w, uint32_t full_h, uint8_t* out);

// Fragment size: 1100 on the datagram path when the frame needs at most 512 of them,
// else 8192.
size_t fragment_size_for(size_t frame_bytes, bool datagram_up);

// A frame is dark when at most 1 % of the pixels sampled every 16th column and row are
// brighter than 8 in any colour (and at least one sample was taken).
bool is_dark(ByteView pixels, size_t width, size_t height, size_t stride);

// What one pass leaves for the next: the pacing schedule and the flags the decisions
// follow. plan_pass reads it and gives the next one back; the pass stores it.
struct PassState {
  bool fresh = false;           // the held picture was not sent yet
  bool held_for_pause = false;  // a picture waited out a pause: it goes as a key picture
  bool refresh_done = true;     // the static refresh went (or is not wanted) since the last encode
  bool refine_on = false;       // refinement as the previous pass had it
  bool dark_paused = false;     // the share is paused as "dark"
  int64_t last_encode_us = 0;   // the last encode call
  int64_t last_key_us = 0;      // the last key picture sent
  // When the next picture is due at the planned rate: it advances one interval a
  // picture, so the schedule keeps to the capture's beat rather than each encode's instant.
  int64_t pace_due_us = 0;
  // When the schedule counts the last picture as sent: its send instant, or the instant
  // it was due when it went sooner.
  int64_t paced_us = 0;
  int64_t early_until_us = 0;  // a picture held for pacing may go from here
};

// Everything one pass decides on, read before deciding.
struct PassInputs {
  ScreenPlan plan;
  PassState state;
  bool taken = false;  // the held picture came from the slot in this pass: it is new
  // The held picture (has_held false: none).
  bool has_held = false;
  bool held_dark = false;
  std::optional<int64_t> dark_since_us;  // the first of the dark pictures in a row
  int64_t capture_us = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t capture_gap_us = 0;  // the capture's usual beat; 0 = not known yet
  // The encoder's cost so far.
  float fps_cap = std::numeric_limits<float>::max();
  uint32_t starved_scale = 1;
  std::optional<int32_t> refine_qp;
  // The parity measured so far (nothing yet: assumed from the loss).
  uint64_t fec_frames = 0;
  double fec_overhead = 0;
};

// What a pass does, decided by plan_pass; the loop carries it out.
struct PassPlan {
  enum class Step : uint8_t {
    kEnd,          // the session stopped: the loop returns
    kStandBy,      // not sharing: let the held picture go
    kNothingHeld,  // no picture yet
    kPaused,       // the rate controller paused the stream: keep the picture
    kQuiet,        // nothing new to send
    kRefine,       // nothing new: send refinement between pictures
    kPacingHold,   // the picture is early: hold it until early_until_us
    kEncode,       // convert, encode and send the held picture
  };
  enum class Dark : uint8_t { kKeep, kPause, kResume };
  Step step = Step::kNothingHeld;
  PassState next;  // stored whatever the step
  Dark dark = Dark::kKeep;
  float fps = 0;        // the planned rate under the encoder's cap
  uint32_t max_qp = 0;  // applied to the encoder when set_max_qp
  bool set_max_qp = false;
  // Refinement was switched on or off: the refiner starts afresh; on asks for a key.
  bool refine_switched = false;
  bool peek = false;  // kPacingHold: hash the held picture for refinement and refine between
  // kEncode.
  bool force_key = false;
  bool refresh = false;  // the boosted static refresh
  uint32_t scale = 1;    // the size divisor used
  SendGeometry geometry;
  uint32_t enc_rate = 0;  // bit/s handed to the encoder
  // A picture equal to the last one sent is left out unless a key is due; the state
  // kept then is the one before this pass's schedule moved, the picture no longer new.
  bool skip_if_unchanged = false;
  PassState unchanged_next;
  // The capture size against the announced one: when it changed, the size to store with
  // its generation, announced unless none was known.
  bool size_changed = false;
  bool announce_size = false;
  uint16_t geom_gen = 0;
};

// Decides one pass from its inputs at `now_us`. Pure: no clock, port or encoder.
PassPlan plan_pass(const PassInputs& in, int64_t now_us);

class EncodeLoop {
 public:
  EncodeLoop(FrameSlot& slot, ScreenPort& port, const qv_base::Clock& clock, EncodeLoopOptions options);
  ~EncodeLoop();
  EncodeLoop(const EncodeLoop&) = delete;
  EncodeLoop& operator=(const EncodeLoop&) = delete;

  // EncodeLoop::run: passes until the plan says "stopped" or the slot is closed; then
  // releases the picture, refiner, encoder and held frame.
  void run();
  // EncodeLoop::pass: one pass; false when the loop must end.
  bool pass();

  // The wait of the next pass for a picture.
  std::chrono::microseconds wait_timeout() const;
  // For tests and diagnostics.
  const EncodeStats& stats() const;
  const VideoEncoder* encoder() const;
  float fps_cap() const;
  double enc_ms_avg() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qv_engine::video
