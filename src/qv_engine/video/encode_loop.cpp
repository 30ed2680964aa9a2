// The screen encoder loop of the "qv-encoder" thread.
#include "qv_engine/video/encode_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "qv_engine/proto/fec.hpp"
#include "qv_engine/proto/proto.hpp"

namespace qv_engine::video {

namespace {

// Hands the figures to the session, which adds up the encode times between its samples;
// the loop counts them afresh from here.
void publish(ScreenPort& port, EncodeStats& stats) {
  port.publish(stats);
  stats.enc_ms_sum = 0;
  stats.enc_ms_max = 0;
  stats.enc_count = 0;
}

constexpr std::string_view kTarget = "qv_engine::session";
constexpr int64_t kSecondUs = 1'000'000;
constexpr int64_t kKeyIntervalUs = 1'000'000;  // forced key frames at most this often
constexpr int64_t kDarkPauseUs = 1'500'000;
constexpr int64_t kRefreshAfterUs = 600'000;  // static refresh after this much quiet
constexpr int64_t kInputBoostUs = 150'000;    // frames go fast after remote input
constexpr int64_t kInputMinGapUs = 16'000;
constexpr int64_t kStallUs = 250'000;  // one hardware encode this long is a stall
constexpr uint32_t kStallEmpty = 46;   // or this many empty outputs in a row
constexpr double kSlowSoftwareMs = 68.75;
// A software encode this long (the processor shared with busier programs) keeps every
// picture waiting; after two in a row the picture is sent at a smaller size, and back at
// the larger one once a frame there would take well under it again. The limit is one
// interval of the planned frame rate, kept between kStarvedFloorMs and kStarvedFrameMs:
// an encode longer than the interval makes each picture wait behind the one before it
// and loses pictures the plan asked for, where a smaller picture keeps them (2560 x 1440
// took 20 to 32 ms a frame at rest on the shared 8-core machine, 60 to 200 ms under busy
// processes on twice the cores; 1280 x 720 a quarter of that).
constexpr double kStarvedFrameMs = 80;
constexpr double kStarvedFloorMs = 8;
constexpr uint32_t kStarvedCalls = 2;
constexpr double kRoomyFrameMs = 40;  // half the limit, however the limit is set
// A key picture costs about this many later ones at its size (the codec's setup left
// out: 2560 x 1440 and 1920 x 1080 took 3 to 4 times a later picture, at rest and under
// load); so scaled it counts against its size like any other encode. The first picture
// at a size is a key: when that alone is slow, the size steps at once rather than after
// two more pictures there (2560 x 1440 under load: 200 to 400 ms each, and the viewer
// waits for all of them).
constexpr double kKeyCost = 4;
// At least this long at a size before growing; a larger size found too slow again within
// the wait doubles it for the next try, up to kStarvedHoldMaxUs, and a larger size that
// lasted brings it back.
constexpr int64_t kStarvedHoldUs = 5'000'000;
constexpr int64_t kStarvedHoldMaxUs = 40'000'000;
constexpr size_t kDatagramFragment = 1100;
constexpr size_t kStreamFragment = 8192;
constexpr uint32_t kRefreshRateCap = 40'000'000;
// Refinement between frames.
constexpr int64_t kRefineIdleUs = 300'000;  // no frame this long: the larger share
constexpr int64_t kRefineAfterInputUs = 400'000;
constexpr double kRefineMinBytes = 2000;
constexpr uint64_t kRefineMaxVideoQueued = 24'576;
constexpr uint64_t kRefineMaxQueued = 16'384;
constexpr size_t kRefineRecordQuic = 1150;
constexpr size_t kRefineRecordStream = 16'384;

uint16_t clamp16(uint64_t v) { return uint16_t(std::min<uint64_t>(v, 65535)); }

}  // namespace

// ---------------------------------------------------------------------------------
// FrameSlot

Bytes FrameSlot::spare() {
  std::lock_guard lock(mutex_);
  return std::move(spare_);
}

void FrameSlot::push(CapturedFrame frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (pending_) {
      spare_ = std::move(pending_->pixels);
      replaced_.fetch_add(1, std::memory_order_relaxed);
    }
    pending_ = std::move(frame);
  }
  cv_.notify_one();
}

bool FrameSlot::take(CapturedFrame& held, std::chrono::microseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!pending_ && !closed_ && timeout.count() > 0)
    cv_.wait_for(lock, timeout, [&] { return pending_.has_value() || closed_; });
  if (!pending_ || closed_) return false;
  std::swap(held, *pending_);
  if (pending_->pixels.capacity() >= spare_.capacity()) spare_ = std::move(pending_->pixels);
  pending_.reset();
  return true;
}

void FrameSlot::give_back(Bytes buffer) {
  std::lock_guard lock(mutex_);
  if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
}

void FrameSlot::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FrameSlot::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---------------------------------------------------------------------------------
// Pure helpers

uint32_t loop_max_qp(bool refine_on, Quality q, std::optional<int32_t> refine_qp) {
  if (!refine_on) return max_qp_for(q);
  if (refine_qp) return uint32_t(std::max(*refine_qp, 0));
  if (q == Quality::kSharp) return 36;
  if (q == Quality::kSmooth) return 42;
  return 40;
}

std::optional<int32_t> parse_refine_qp(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  int32_t v = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  if (*first == '+') ++first;  // a leading sign is part of a signed decimal
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return v;
}

std::optional<int32_t> refine_qp_from_env() {
  static const std::optional<int32_t> qp = [] {
    const char* v = std::getenv("QV_REFINE_QP");
    return parse_refine_qp(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return qp;
}

SendGeometry send_geometry(uint32_t w, uint32_t h, uint32_t scale, uint32_t max_send_width,
                           const std::optional<Crop>& crop, bool record_tap) {
  const uint64_t W = std::max<uint32_t>(w, 1), H = h;
  const uint64_t s = std::max<uint32_t>(scale, 1);
  const uint64_t M = max_send_width == 0 ? W : std::min<uint64_t>(W, max_send_width);
  SendGeometry g;
  if (crop && crop->width >= 64 && crop->height >= 64 && uint64_t(crop->x) + crop->width <= W &&
      uint64_t(crop->y) + crop->height <= H && (crop->width < W || crop->height < H) && !record_tap) {
    g.cropped = true;
    g.source = *crop;
    g.out_w = uint32_t(std::max<uint64_t>(16, (crop->width * M / W) / s));
    g.out_h = uint32_t(std::max<uint64_t>(16, (M * crop->height / W) / s));
    return g;
  }
  g.source = Crop{0, 0, w, h};
  g.out_w = uint32_t(M / s);
  g.out_h = uint32_t((M * H / W) / s);
  return g;
}

void write_crop_prefix(const Crop& crop, uint32_t full_w, uint32_t full_h, uint8_t* out) {
  out[0] = 0x51;
  out[1] = 0x56;
  out[2] = 0x43;
  out[3] = 1;
  const uint16_t v[6] = {clamp16(crop.x),      clamp16(crop.y), clamp16(crop.width),
                         clamp16(crop.height), clamp16(full_w), clamp16(full_h)};
  for (int i = 0; i < 6; ++i) {
    out[4 + 2 * i] = uint8_t(v[i]);
    out[5 + 2 * i] = uint8_t(v[i] >> 8);
  }
}

size_t fragment_size_for(size_t frame_bytes, bool datagram_up) {
  if (datagram_up && (frame_bytes + kDatagramFragment - 1) / kDatagramFragment <= proto::kMaxFragments)
    return kDatagramFragment;
  return kStreamFragment;
}

bool is_dark(ByteView pixels, size_t width, size_t height, size_t stride) {
  uint64_t samples = 0, bright = 0;
  for (size_t y = 0; y < height; y += 16)
    for (size_t x = 0; x < width; x += 16) {
      const size_t at = y * stride + 4 * x;
      if (at + 3 > pixels.size()) continue;
      ++samples;
      if (pixels[at] > 8 || pixels[at + 1] > 8 || pixels[at + 2] > 8) ++bright;
    }
  return samples > 0 && bright * 100 <= samples;
}

// ---------------------------------------------------------------------------------
// The loop

struct EncodeLoop::State {
  State(FrameSlot& slot, ScreenPort& port, const qv_base::Clock& clock, EncodeLoopOptions options)
      : slot(slot), port(port), clock(clock), opt(std::move(options)) {
    const int64_t now = clock.now_us();
    ps.last_encode_us = now - kSecondUs;
    ps.paced_us = ps.last_encode_us;
    ps.last_key_us = now - 10 * kSecondUs;
    budget_at = now;
    if (!opt.software)
      opt.software = [](uint32_t rate, float fps,
                        uint32_t qp) -> std::expected<std::unique_ptr<VideoEncoder>, std::string> {
        auto e = OpenH264Encoder::create(rate, fps, qp);
        if (!e) return std::unexpected(e.error());
        return std::unique_ptr<VideoEncoder>(std::move(*e));
      };
    if (!opt.sleep) opt.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }

  bool pass();
  std::chrono::microseconds wait_timeout() const {
    if (ps.fresh) {
      // A frame held for pacing is looked at again when it is due, not up to 4 ms later.
      const int64_t until_due = ps.early_until_us - clock.now_us();
      return std::chrono::microseconds(until_due > 0 ? std::min<int64_t>(until_due, 4'000) : 4'000);
    }
    if (!ps.refine_on && ps.refresh_done) return std::chrono::microseconds(200'000);
    return std::chrono::microseconds(15'000);
  }
  // The steps of a pass, in order.
  enum class Outcome : uint8_t { kGoOn, kEnd, kUnchanged };
  bool take_picture();
  PassInputs inputs(const ScreenPlan& plan, bool taken) const;
  Outcome carry_out(const ScreenPlan& plan, const PassPlan& p, int64_t now);
  Outcome encode_held(const ScreenPlan& plan, const PassPlan& p);
  // After a software encode: the frame-rate cap, the starved size and the one hardware
  // try. True when the frame just made is dropped and the picture stays held: a hardware
  // encoder took over, or the picture was the first at a size found too slow.
  // `call_ms` leaves out the encoder's setup, `setup_ms`.
  bool follow_software_cost(const ScreenPlan& plan, const PassPlan& p, double call_ms, double setup_ms, bool key,
                            int64_t now);
  void send_encoded(const ScreenPlan& plan, const PassPlan& p, int64_t encode_us, int64_t now);

  void drop_held();
  // `first_at_size`: the encoder set itself up for this picture's size in the call.
  // True when that first picture alone made the size smaller.
  bool follow_starvation(double call_ms, bool key, bool first_at_size, uint32_t scale, int64_t now, float fps);
  void refine_between(const ScreenPlan& plan, int64_t now);
  // Encoder failure or stall: switch to software. False when that cannot be made.
  bool fall_back(const ScreenPlan& plan, float fps, std::string_view why);
  // Adds the parity of the first n messages behind them; returns how many.
  size_t parity_step(const ScreenPlan& plan, size_t n);

  FrameSlot& slot;
  ScreenPort& port;
  const qv_base::Clock& clock;
  EncodeLoopOptions opt;

  Picture picture;  // 16 x 16 at first
  // The last picture sent and where it came from, to leave out an equal one. The two
  // pictures swap after each send, so neither is copied.
  Picture sent_picture;
  Crop sent_source;
  bool sent_valid = false;
  refine::Refiner refiner;
  std::unique_ptr<VideoEncoder> encoder;
  CapturedFrame held;
  bool has_held = false;
  bool held_dark = false;
  PassState ps;
  int64_t budget_at = 0;
  double budget = 0;
  uint32_t frame_no = 0;
  uint32_t seq = 0;
  uint32_t parity_seq = 0;
  uint32_t refine_seq = 0;
  uint32_t fallback_count = 0;
  double enc_ms_avg = 0;
  uint64_t enc_samples = 0;
  float fps_cap = std::numeric_limits<float>::max();
  bool upgrade_tried = false;
  uint32_t starved_scale = 1;             // the smallest size divisor while the encoder is starved
  uint32_t slow_calls = 0;                // software encodes over the starved limit in a row
  int64_t starved_at = 0;                 // when starved_scale last changed
  int64_t grown_at = 0;                   // when starved_scale last came down (0 = never)
  int64_t grow_hold_us = kStarvedHoldUs;  // the wait at a size before growing
  double recent_ms = 0;                   // encode time, quickly following the last calls
  std::optional<int64_t> dark_since;
  bool peeked = false;  // the held picture was hashed for refinement while held
  uint32_t hw_empty = 0;
  int64_t taken_at = 0;         // when the held frame came out of the slot
  int64_t last_capture_us = 0;  // the capture stamp of the last picture taken
  int64_t capture_gap_us = 0;   // the usual gap between them; 0 = not known yet
  int64_t convert_at = 0;       // when the held picture's conversion started

  EncodeStats stats;
  // Per-frame buffers, kept from frame to frame.
  EncodedFrame out;
  Bytes framed;  // crop prefix + access unit
  Bytes sei_payload, sei_rbsp, sei_nal;
  refine::Damage damage;
  std::vector<Bytes> messages;  // a pool: the first ones of a frame are sent
};

void EncodeLoop::State::drop_held() {
  if (!has_held) return;
  slot.give_back(std::move(held.pixels));
  held = CapturedFrame{};
  has_held = false;
}

bool EncodeLoop::State::follow_starvation(double call_ms, bool key, bool first_at_size, uint32_t scale,
                                          int64_t now, float fps) {
  const double interval_ms = 1000.0 / std::max(double(fps), 1.0);
  const double limit_ms = std::clamp(interval_ms, kStarvedFloorMs, kStarvedFrameMs);
  const double roomy_ms = limit_ms * (kRoomyFrameMs / kStarvedFrameMs);
  // A key picture counts at the cost of a later one; a quick one neither counts as slow
  // nor breaks a run.
  const double cost_ms = key ? call_ms / kKeyCost : call_ms;
  if (key && cost_ms <= limit_ms) return false;
  if (!key) recent_ms = recent_ms == 0 ? call_ms : 0.3 * call_ms + 0.7 * recent_ms;
  slow_calls = cost_ms > limit_ms ? slow_calls + 1 : 0;
  const bool slow_start = key && first_at_size;
  if ((slow_calls >= kStarvedCalls || slow_start) && starved_scale < 3 && scale < 3) {
    // The smallest step whose frames would take under the limit, a frame's cost
    // following its area; under half of it when judged by a key picture alone, whose
    // cost says less of the later ones (2560 x 1440 under load: judged to take 15 ms at
    // 1280 x 720, which then took 33).
    const double target_ms = slow_calls >= kStarvedCalls ? limit_ms : roomy_ms;
    uint32_t s = scale + 1;
    while (s < 3 && cost_ms * double(scale * scale) / double(s * s) > target_ms) ++s;
    // A larger size that did not last waits longer before the next try; one that did
    // brings the wait back.
    if (grown_at != 0)
      grow_hold_us =
          now - grown_at < grow_hold_us ? std::min(2 * grow_hold_us, kStarvedHoldMaxUs) : kStarvedHoldUs;
    grown_at = 0;
    starved_scale = s;
  } else if (starved_scale > 1 && scale == starved_scale && now - starved_at >= grow_hold_us && !key) {
    // A frame at the next larger size costs about the ratio of the areas more.
    const double larger = double(scale * scale) / double((scale - 1) * (scale - 1));
    if (recent_ms * larger >= roomy_ms) return false;
    --starved_scale;
    grown_at = now;
  } else {
    return false;
  }
  qv_base::log::info(kTarget, "screen encoder took {:.0f} ms a frame, size divisor now {}",
                     recent_ms == 0 ? cost_ms : recent_ms, starved_scale);
  starved_at = now;
  slow_calls = 0;
  recent_ms = 0;
  return slow_start;
}

void EncodeLoop::State::refine_between(const ScreenPlan& plan, int64_t now) {
  // The allowance fills at a share of the video rate (a larger one while no frame
  // goes) and holds a little more than a second's worth of small records.
  const double share = now - ps.last_encode_us >= kRefineIdleUs ? 0.6 : 0.25;
  const double bytes_per_s = std::min(double(plan.bit_rate) * share, 4'000'000.0) / 8;
  const double cap = std::max(bytes_per_s * 0.05, 6000.0);
  if (now > budget_at) budget = std::min(budget + bytes_per_s * double(now - budget_at) / 1e6, cap);
  budget_at = now;
  if (budget < kRefineMinBytes) return;
  if (plan.last_input_us != 0 && now - plan.last_input_us < kRefineAfterInputUs) return;
  const RefineQueues q = port.refine_queues();
  if (q.video_bytes > kRefineMaxVideoQueued || q.refine_bytes > kRefineMaxQueued) return;
  if (!has_held) return;
  const size_t max_record = plan.datagram_up ? kRefineRecordQuic : kRefineRecordStream;
  std::vector<Bytes> records = refiner.build(now, budget, max_record, held.pixels, held.stride);
  for (Bytes& r : records) {
    Bytes msg;
    msg.reserve(proto::kHeaderBytes + r.size());
    proto::Header{.send_us = uint64_t(std::max<int64_t>(now, 0)),
                  .peer = 0,
                  .seq = refine_seq++,
                  .kind = uint8_t(proto::Kind::kRefine),
                  .flags = 0}
        .write(msg);
    qv_base::put_bytes(msg, r);
    budget -= double(msg.size());
    port.send_refine(std::move(msg));
  }
  if (!records.empty()) {
    stats.refined_tiles = refiner.refined_tiles();
    stats.refined_bytes = refiner.refined_bytes();
    publish(port, stats);
  }
}

bool EncodeLoop::State::fall_back(const ScreenPlan& plan, float fps, std::string_view why) {
  const std::string old = encoder ? encoder->name() : std::string("encoder");
  qv_base::log::warn(kTarget, "video encoder {} failed: {}", old, why);
  port.diag_event("encoder_fallback", fmt::format("{} failed, using software", old));
  auto made = opt.software(plan.bit_rate, fps, max_qp_for(plan.quality));
  if (!made) {
    qv_base::log::error(kTarget, "software video encoder not made: {}", made.error());
    return false;
  }
  encoder = std::move(*made);
  sent_valid = false;
  port.set_encoder_name("OpenH264 (software)");
  port.set_want_keyframe(true);
  hw_empty = 0;
  if (fallback_count >= 5) opt.sleep(std::chrono::milliseconds(500));
  ++fallback_count;
  return true;
}

size_t EncodeLoop::State::parity_step(const ScreenPlan& plan, size_t n) {
  const double loss = std::clamp(plan.loss, 0.0, 1.0);
  const double lateness = std::clamp(plan.lateness, 0.0, 1.0);
  const uint16_t count = n <= 4 && stats.fec_credit < 0 ? 0 : fec::parity_count_scaled(n, loss, 1.0 - lateness);
  uint64_t data_bytes = 0;
  for (size_t i = 0; i < n; ++i) data_bytes += messages[i].size();
  uint64_t parity_bytes = 0;
  size_t parity_packets = 0;
  if (count > 0) {
    std::vector<Bytes> parity =
        fec::parity_messages(std::span<const Bytes>(messages.data(), n), count, parity_seq);
    parity_packets = parity.size();
    if (messages.size() < n + parity_packets) messages.resize(n + parity_packets);
    for (size_t j = 0; j < parity_packets; ++j) {
      parity_bytes += parity[j].size();
      messages[n + j] = std::move(parity[j]);
    }
  }
  stats.fec_frames += 1;
  stats.fec_packets += parity_packets;
  stats.fec_bytes += parity_bytes;
  stats.fec_data_sum = 0.97 * stats.fec_data_sum + double(data_bytes);
  stats.fec_parity_sum = 0.97 * stats.fec_parity_sum + double(parity_bytes);
  stats.fec_overhead = stats.fec_parity_sum / std::max(stats.fec_data_sum, 1.0);
  if (data_bytes < 5680) {
    const double spend = (1.0 - lateness) * std::clamp(3 * loss + 0.2, 0.2, 0.5) * double(data_bytes);
    stats.fec_credit = std::clamp(stats.fec_credit + spend - double(parity_bytes), -4096.0, 16384.0);
  }
  return parity_packets;
}

PassPlan plan_pass(const PassInputs& in, int64_t now) {
  using Step = PassPlan::Step;
  const ScreenPlan& plan = in.plan;
  PassPlan p;
  p.next = in.state;
  PassState& st = p.next;
  if (in.taken) st.fresh = true;
  if (plan.stopped) {
    p.step = Step::kEnd;
    return p;
  }
  if (!plan.sharing) {
    // Leaving the share forgets a dark pause without resuming it.
    p.step = Step::kStandBy;
    st.fresh = false;
    st.dark_paused = false;
    return p;
  }

  // Dark pause: the share shows as paused while the screen stays dark; encoding goes on.
  if (in.has_held && !in.held_dark && st.dark_paused) {
    p.dark = PassPlan::Dark::kResume;
    st.dark_paused = false;
  } else if (in.has_held && in.held_dark && !st.dark_paused && in.dark_since_us &&
             now - *in.dark_since_us >= kDarkPauseUs) {
    p.dark = PassPlan::Dark::kPause;
    st.dark_paused = true;
  }
  if (!in.has_held) {
    p.step = Step::kNothingHeld;
    return p;
  }
  p.fps = std::min(plan.frame_rate, in.fps_cap);
  if (plan.paused) {
    st.held_for_pause = true;
    p.step = Step::kPaused;
    return p;
  }

  // Key picture: asked for, or the picture that waited out a pause; at most one a second.
  p.force_key = (plan.want_keyframe || st.held_for_pause) && now - st.last_key_us >= kKeyIntervalUs;
  if (st.held_for_pause) {
    st.fresh = true;
    st.held_for_pause = false;
  }
  p.max_qp = loop_max_qp(plan.refine_on, plan.quality, in.refine_qp);
  p.set_max_qp = true;
  if (plan.refine_on != st.refine_on) {
    p.refine_switched = true;
    st.refine_on = plan.refine_on;
  }

  // Nothing new: refinement between pictures, or once the screen has been still a while
  // one sharper key picture.
  if (!st.fresh && !p.force_key) {
    if (plan.refine_on) {
      p.step = Step::kRefine;
      return p;
    }
    if (!st.refresh_done && !plan.control_active && now - st.last_encode_us >= kRefreshAfterUs &&
        now - st.last_key_us >= kKeyIntervalUs) {
      p.force_key = true;
      p.refresh = true;
      st.refresh_done = true;
    } else {
      if (plan.control_active) st.refresh_done = true;
      p.step = Step::kQuiet;
      return p;
    }
  }

  // Pacing. A frame captured at exactly the planned rate arrives a little early or late
  // from one frame to the next; held for being a millisecond early, it would be replaced
  // by the next capture before the following pass and never sent. So a frame may go up
  // to a quarter interval before it is due, a late one moves the schedule by no more than
  // its lateness beyond that quarter, and the schedule advances by whole intervals, which
  // keeps the average at the planned rate.
  //
  // Holding a picture only delays it when no newer one will come before it is due: such
  // a picture goes at once when it is at most a quarter interval before its time, or
  // however early once half an interval has passed since the last encode, and the
  // schedule counts it as sent when due, so the same pictures go, sooner, at the same
  // average rate. A picture that a newer one will replace before its time is held, and
  // dropped for that newer one. So when the encoder's cost caps the rate below the
  // capture's beat, the pictures that go do not wait and the others are dropped (1080p
  // captured 30 a second, the rate capped near 28: the hold had been 4 to 12 ms a
  // picture at the median).
  const int64_t interval_us = int64_t(1e6 / std::max(double(p.fps), 1.0));
  int64_t count_at = now;
  if (!p.force_key && now - st.last_encode_us < kSecondUs) {
    const bool after_input = plan.last_input_us != 0 && in.capture_us >= plan.last_input_us &&
                             in.capture_us - plan.last_input_us < kInputBoostUs;
    // The schedule never runs more than a quarter interval ahead of the last encode, so
    // a higher frame rate takes effect at once.
    const int64_t slack_us = interval_us / 4;
    const int64_t due = std::min(st.pace_due_us, st.paced_us + interval_us + slack_us) - slack_us;
    const bool last_before_due = in.capture_gap_us > 0 && in.capture_us + in.capture_gap_us >= due &&
                                 (due - now <= interval_us / 4 || now - st.last_encode_us >= interval_us / 2);
    if (!after_input && now < due && last_before_due) count_at = due;
    const bool early = after_input ? now - st.last_encode_us < kInputMinGapUs : now < due && !last_before_due;
    if (early) {
      st.early_until_us = after_input ? st.last_encode_us + kInputMinGapUs : due;
      p.peek = plan.refine_on && st.fresh;
      p.step = Step::kPacingHold;
      return p;
    }
  }

  // Send now: the size (the starved divisor bounds it from below) and crop.
  p.step = Step::kEncode;
  p.skip_if_unchanged = !p.force_key;
  p.unchanged_next = st;
  p.unchanged_next.fresh = false;
  // A new picture earns the still screen one refresh, once it has been quiet a while.
  if (!p.refresh) st.refresh_done = false;
  p.scale = std::max(plan.scale, in.starved_scale);
  p.geometry = send_geometry(in.width, in.height, p.scale, plan.max_send_width, plan.send_crop, plan.record_tap);
  // A frame more than an interval behind the schedule (the first, or after a pause or a
  // slow encode) starts it afresh.
  st.pace_due_us = st.pace_due_us < count_at - interval_us
                       ? count_at + interval_us
                       : std::max(st.pace_due_us, count_at - interval_us / 4) + interval_us;
  st.paced_us = count_at;
  st.last_encode_us = now;
  // The encoder's rate leaves room for the parity: as measured, or assumed from the loss
  // before the first protected frame.
  double rate = plan.bit_rate;
  if (plan.parity_on) {
    const double r = in.fec_frames == 0 ? std::clamp(2 * std::clamp(plan.loss, 0.0, 1.0) + 0.1, 0.1, 0.5)
                                        : std::clamp(in.fec_overhead, 0.0, 1.0);
    rate /= 1 + r;
  }
  p.enc_rate = uint32_t(std::clamp(rate, 0.0, 4294967295.0));
  if (p.refresh) p.enc_rate = uint32_t(std::min<uint64_t>(uint64_t(p.enc_rate) * 4, kRefreshRateCap));
  // A new capture size gets the next generation, announced unless none was known.
  p.geom_gen = plan.geom_gen;
  if (in.width != plan.video_geom_w || in.height != plan.video_geom_h) {
    p.size_changed = true;
    p.announce_size = plan.video_geom_w != 0 || plan.video_geom_h != 0;
    if (p.announce_size) p.geom_gen = p.geom_gen == 65535 ? 1 : uint16_t(p.geom_gen + 1);
  }
  return p;
}

bool EncodeLoop::State::take_picture() {
  if (!slot.take(held, opt.block ? wait_timeout() : std::chrono::microseconds(0))) return false;
  taken_at = clock.now_us();
  // The capture's beat, from the stamps of the pictures taken one after another.
  const int64_t gap = held.capture_us - last_capture_us;
  if (last_capture_us != 0 && gap > 0 && gap < kSecondUs)
    capture_gap_us = capture_gap_us == 0 ? gap : (gap + 3 * capture_gap_us) / 4;
  last_capture_us = held.capture_us;
  has_held = true;
  peeked = false;
  held_dark = is_dark(held.pixels, held.width, held.height, held.stride);
  if (!held_dark) dark_since.reset();
  else if (!dark_since) dark_since = clock.now_us();
  return true;
}

PassInputs EncodeLoop::State::inputs(const ScreenPlan& plan, bool taken) const {
  return PassInputs{.plan = plan,
                    .state = ps,
                    .taken = taken,
                    .has_held = has_held,
                    .held_dark = held_dark,
                    .dark_since_us = dark_since,
                    .capture_us = held.capture_us,
                    .width = uint32_t(held.width),
                    .height = uint32_t(held.height),
                    .capture_gap_us = capture_gap_us,
                    .fps_cap = fps_cap,
                    .starved_scale = starved_scale,
                    .refine_qp = opt.refine_qp,
                    .fec_frames = stats.fec_frames,
                    .fec_overhead = stats.fec_overhead};
}

bool EncodeLoop::State::pass() {
  if (slot.closed()) return false;
  const bool taken = take_picture();
  const ScreenPlan plan = port.read_plan();
  const int64_t now = clock.now_us();
  switch (carry_out(plan, plan_pass(inputs(plan, taken), now), now)) {
    case Outcome::kGoOn: return true;
    case Outcome::kEnd: return false;
    case Outcome::kUnchanged: break;
  }
  // The picture equals the last one sent: decide again as though it had not come (which
  // may be the still screen's refresh). That plan encodes only with a key, never
  // leaving the picture out again.
  ++stats.unchanged;
  publish(port, stats);
  return carry_out(plan, plan_pass(inputs(plan, false), now), now) != Outcome::kEnd;
}

EncodeLoop::State::Outcome EncodeLoop::State::carry_out(const ScreenPlan& plan, const PassPlan& p, int64_t now) {
  using Step = PassPlan::Step;
  ps = p.next;
  if (p.dark == PassPlan::Dark::kResume) port.set_screen_paused("");
  if (p.dark == PassPlan::Dark::kPause) port.set_screen_paused("dark");
  if (p.set_max_qp && encoder) encoder->set_max_qp(p.max_qp);
  if (p.refine_switched) {
    refiner.clear();
    if (plan.refine_on) port.set_want_keyframe(true);
  }
  switch (p.step) {
    case Step::kEnd: return Outcome::kEnd;
    case Step::kStandBy: drop_held(); return Outcome::kGoOn;
    case Step::kNothingHeld:
    case Step::kPaused:
    case Step::kQuiet: return Outcome::kGoOn;
    case Step::kRefine: refine_between(plan, now); return Outcome::kGoOn;
    case Step::kPacingHold:
      if (p.peek) {
        if (!peeked) {
          refiner.peek(held.pixels, held.stride, held.width, held.height);
          peeked = true;
        }
        refine_between(plan, now);
      }
      return Outcome::kGoOn;
    case Step::kEncode: break;
  }
  return encode_held(plan, p);
}

EncodeLoop::State::Outcome EncodeLoop::State::encode_held(const ScreenPlan& plan, const PassPlan& p) {
  // Convert.
  const SendGeometry& geo = p.geometry;
  const size_t src_at = size_t(geo.source.y) * held.stride + 4 * size_t(geo.source.x);
  convert_at = clock.now_us();
  const ByteView src = src_at <= held.pixels.size() ? ByteView(held.pixels).subspan(src_at) : ByteView();
  if (!bgra_to_i420_sized(src, geo.source.width, geo.source.height, held.stride, geo.out_w, geo.out_h, picture))
    return Outcome::kGoOn;
  if (picture.width < 16 || picture.height < 16) return Outcome::kGoOn;
  const uint32_t ew = uint32_t(picture.width), eh = uint32_t(picture.height);
  // An encoder, made afresh when the session asks; a new one starts with a key picture.
  const bool new_encoder = port.take_encoder_reset() || !encoder;
  // Nothing changed since the last picture sent (a capture without damage reports, or
  // one woken by something other than the screen): the viewers have it already. The
  // codec costs as much for an unchanged 1080p picture as for a busy one (18-20 ms), so
  // this is the whole cost saved; the comparison stops at the first difference.
  if (p.skip_if_unchanged && !new_encoder && sent_valid && geo.source == sent_source &&
      picture.width == sent_picture.width && picture.height == sent_picture.height &&
      picture.y == sent_picture.y && picture.u == sent_picture.u && picture.v == sent_picture.v) {
    ps = p.unchanged_next;
    return Outcome::kUnchanged;
  }
  // Refinement hashes of what is about to be sent.
  if (plan.refine_on) {
    refine::Geometry g{geo.source.x, geo.source.y, geo.source.width, geo.source.height, ew, eh};
    if (ew == (g.w & ~1u)) g.w = ew;
    if (eh == (g.h & ~1u)) g.h = eh;
    refiner.observe(held.pixels, held.stride, g, peeked);
  }
  bool force_key = p.force_key;
  if (new_encoder) {
    encoder.reset();
    encoder = opt.factory(plan.bit_rate, p.fps, plan.quality);
    encoder->set_max_qp(p.max_qp);
    port.set_encoder_name(encoder->name());
    force_key = true;
  }
  if (p.refresh) ++stats.sharpened;
  encoder->set_rate(p.enc_rate, p.fps);
  // Encode.
  const int64_t start_us = clock.now_us();
  const uint64_t capture_ms = uint64_t(std::max<int64_t>(held.capture_us, 0)) / 1000;
  auto result = encoder->encode(picture, force_key, capture_ms, out);
  const int64_t end_us = clock.now_us();
  const double call_ms = double(end_us - start_us) / 1000.0;
  stats.enc_ms_sum += call_ms;
  stats.enc_ms_max = std::max(stats.enc_ms_max, call_ms);
  ++stats.enc_count;
  const uint32_t W = uint32_t(held.width);
  const double setup_ms = std::clamp(encoder->setup_ms(), 0.0, call_ms);
  if (!encoder->is_hardware() && follow_software_cost(plan, p, call_ms - setup_ms, setup_ms,
                                                      force_key || (result && *result && out.key), end_us)) {
    stats.down_ratio = std::max<uint32_t>(1, uint32_t(std::lround(double(W) / ew)));
    publish(port, stats);
    return Outcome::kGoOn;
  }
  stats.down_ratio = std::max<uint32_t>(1, uint32_t(std::lround(double(W) / ew)));
  // A hardware encoder that stalls or keeps giving nothing, or any that fails: software
  // from now on.
  bool stalled = false;
  if (encoder->is_hardware() && result) {
    hw_empty = *result ? 0 : hw_empty + 1;
    stalled = end_us - start_us > kStallUs || hw_empty >= kStallEmpty;
  }
  if (!result || stalled) {
    const std::string why = result ? std::string("hardware encoder stalled") : result.error();
    publish(port, stats);
    return fall_back(plan, p.fps, why) ? Outcome::kGoOn : Outcome::kEnd;
  }
  // The encoder skipped the picture.
  if (!*result) {
    publish(port, stats);
    return Outcome::kGoOn;
  }
  send_encoded(plan, p, start_us, end_us);
  return Outcome::kGoOn;
}

bool EncodeLoop::State::follow_software_cost(const ScreenPlan& plan, const PassPlan& p, double call_ms,
                                             double setup_ms, bool key, int64_t now) {
  // The setup for a new size is paid once: counted in the average, it would hold the
  // frame-rate cap down long after (a 2 s setup under load is still 0.4 s of the average
  // thirty pictures later).
  enc_ms_avg = enc_ms_avg == 0 ? call_ms : 0.05 * call_ms + 0.95 * enc_ms_avg;
  ++enc_samples;
  // Judged against the plan's rate, not the one the encoder's cost already capped.
  const bool too_large = follow_starvation(call_ms, key, setup_ms > 0, p.scale, now, plan.frame_rate);
  // The average stands for frames at the size now sent, so that the frame-rate cap
  // follows a change of size at once rather than over some sixty frames.
  if (const uint32_t next = std::max(plan.scale, starved_scale); next != p.scale)
    enc_ms_avg *= double(p.scale * p.scale) / double(next * next);
  if (enc_samples >= 30) fps_cap = float(std::max(8.0, 550.0 / std::max(enc_ms_avg, 0.1)));
  // A first key picture at a size found too slow is not sent: the picture goes again at
  // the smaller size, which starts with a key picture too, and the large key (2560 x 1440:
  // some hundreds of kilobytes, 0.2 to 0.3 s of the paced screen lane) does not hold up
  // the pictures behind it.
  if (too_large) return true;
  if (enc_samples < 60 || upgrade_tried || enc_ms_avg <= kSlowSoftwareMs || plan.quality == Quality::kSharp)
    return false;
  std::unique_ptr<VideoEncoder> hw = opt.factory(plan.bit_rate, p.fps, Quality::kSmooth);
  upgrade_tried = true;
  if (!hw || !hw->is_hardware()) return false;
  port.diag_event("encoder_upgrade",
                  fmt::format("{} too slow ({} ms/frame), using {}", encoder->name(), enc_ms_avg, hw->name()));
  port.set_encoder_name(hw->name());
  encoder = std::move(hw);
  sent_valid = false;
  port.set_want_keyframe(true);
  return true;  // the picture stays held for the new encoder
}

void EncodeLoop::State::send_encoded(const ScreenPlan& plan, const PassPlan& p, int64_t encode_us, int64_t now) {
  const SendGeometry& geo = p.geometry;
  const uint32_t W = uint32_t(held.width), H = uint32_t(held.height);
  const uint32_t ew = uint32_t(picture.width), eh = uint32_t(picture.height);
  const bool key = out.key;
  stats.sent_width = ew;
  stats.sent_height = eh;
  if (key) {
    port.set_want_keyframe(false);
    ps.last_key_us = now;
  }
  if (plan.record_tap) port.record(out.data, key, ew, eh);
  // The damage and click-echo records, then the crop prefix.
  if (plan.refine_on && refiner.on_sent(frame_no, key, now, damage)) {
    damage.encode_to(sei_payload);
    refine::sei_nal_into(refine::kDamageId, sei_payload, sei_rbsp, sei_nal);
    refine::insert_sei(out.data, sei_nal);
  }
  if (auto echo = port.take_click_echo(encode_us)) {
    const refine::ClickEcho e{.send_us = echo->send_us,
                              .peer = echo->peer,
                              .delay_us = uint32_t(std::clamp<int64_t>(now - echo->arrival_us, 0, 4294967295))};
    refine::sei_nal_into(refine::kClickEchoId, e.encode(), sei_rbsp, sei_nal);
    refine::insert_sei(out.data, sei_nal);
  }
  ByteView frame = out.data;
  if (geo.cropped) {
    framed.resize(kCropPrefixBytes + out.data.size());
    write_crop_prefix(geo.source, W, H, framed.data());
    std::copy(out.data.begin(), out.data.end(), framed.begin() + kCropPrefixBytes);
    frame = framed;
  }
  const size_t frag = fragment_size_for(frame.size(), plan.datagram_up);
  if (p.size_changed) port.set_geometry(p.geom_gen, W, H, p.announce_size);
  // Fragments, their parity, and the send.
  const size_t n = proto::fragment_geom_into(uint8_t(proto::Kind::kScreen), frame, frame_no,
                                             key ? proto::kFlagKeyFrame : 0, clamp16(ew), clamp16(eh), p.geom_gen,
                                             seq, uint64_t(std::max<int64_t>(held.capture_us, 0)), frag, messages);
  const size_t parity = plan.parity_on && frag == kDatagramFragment ? parity_step(plan, n) : 0;
  stats.frame_capture_us = held.capture_us;
  stats.frame_taken_us = taken_at;
  stats.frame_convert_us = convert_at;
  stats.frame_encode_us = encode_us;
  stats.frame_encoded_us = now;
  port.send_screen(std::span<Bytes>(messages.data(), n + parity));
  ++stats.frames_sent;
  ++frame_no;
  fallback_count = 0;
  ps.fresh = false;
  std::swap(picture, sent_picture);
  sent_source = geo.source;
  sent_valid = true;
  publish(port, stats);
}

EncodeLoop::EncodeLoop(FrameSlot& slot, ScreenPort& port, const qv_base::Clock& clock, EncodeLoopOptions options)
    : s_(std::make_unique<State>(slot, port, clock, std::move(options))) {}

EncodeLoop::~EncodeLoop() = default;

bool EncodeLoop::pass() { return s_->pass(); }

void EncodeLoop::run() {
  while (s_->pass()) {
  }
  s_->encoder.reset();
  s_->refiner.clear();
  s_->drop_held();
  s_->picture = Picture();
}

std::chrono::microseconds EncodeLoop::wait_timeout() const { return s_->wait_timeout(); }

const EncodeStats& EncodeLoop::stats() const { return s_->stats; }
const VideoEncoder* EncodeLoop::encoder() const { return s_->encoder.get(); }
float EncodeLoop::fps_cap() const { return s_->fps_cap; }
double EncodeLoop::enc_ms_avg() const { return s_->enc_ms_avg; }

}  // namespace qv_engine::video
