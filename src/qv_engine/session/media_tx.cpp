// Screen and camera sending: the share's start and end, the one-picture slot, the
// encoder thread's step (encode the newest picture, cut it into fragments with parity,
// queue them on the screen lane), pausing, quality, key frames and the viewer's view.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/proto/fec.hpp"
#include "qv_engine/proto/wire_json.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_engine::session {

namespace {

using Json = nlohmann::json;
constexpr std::string_view kTarget = "qv_engine::session";
// send_camera cuts pictures into pieces of this size while no datagram path is up, and into pieces
// of kDatagramChunk once one is. A picture of 20000 bytes thus needs at least 3 pieces here and at
// least 19 there.
constexpr size_t kStreamChunk = 8192;
constexpr size_t kDatagramChunk = 1100;
// A camera picture of exactly this size is still sent. One byte more and send_camera drops it
// whole, without telling its caller.
constexpr size_t kMaxCameraBytes = 524288;
constexpr uint32_t kMaxViewSize = 16384;

}  // namespace

// Checks the request on the caller's thread, then leaves the start itself to the owner through
// run_owned. An empty result means only that the request was handed over. If the host role is gone
// by the time the owner gets to it, the caller learns that through the share-lost callback, not
// from the return value.
std::expected<void, std::string> Session::start_share_with(std::string label, uint32_t w, uint32_t h,
                                                           std::optional<std::string> daw) {
  if (audio_only()) return std::unexpected(std::string(kAudioOnlyText));
  if (locks().first) return std::unexpected(std::string("Screen sharing is locked in this session."));
  // The refusal is answered from the state as it stands; the owner starts the share.
  if (!read_locked().sh.ui.i_am_host) return std::unexpected(std::string("Only the host can share the screen."));
  std::string daw_name = daw ? qv_base::first_chars(*daw, 48) : std::string();
  // Built once and used twice: sent to the others as it is, and kept as text in screen_msg, from
  // which pause_screen makes its own announcement. It copies label and daw_name, so both can be
  // moved into the task afterwards.
  Json msg = {{"t", "screen"},  {"on", true},    {"w", w},         {"h", h},
              {"label", label}, {"os", "linux"}, {"daw", daw_name}};
  run_owned([this, label = std::move(label), w, h, daw_name = std::move(daw_name), msg = std::move(msg)] {
    {
      auto own = owned();
      Shared& sh = own.sh;
      if (sh.ui.i_am_host) {
        sh.ui.sharing = true;
        // A new share has to open with a key frame, as viewers hold no earlier picture of it that
        // a delta could build on.
        keyframe_wanted_.store(true, std::memory_order_release);
        if (sh.gate) sh.gate->set_sharing(true);
        uint16_t gen = 0;
        {
          // The geometry lock is taken here while the state is held. Code that holds
          // send_geometry_mutex_ must therefore not ask for the state, or the two could wait for
          // each other.
          std::lock_guard geometry(send_geometry_mutex_);
          // When the counter wraps to 0 it moves straight on to 1, so a start never hands out
          // generation 0.
          if (++send_geometry_.gen == 0) send_geometry_.gen = 1;
          gen = send_geometry_.gen;
        }
        if (sh.gate) sh.gate->set_geometry(gen);
        sh.ui.screen_daw = daw_name;
        sh.ui.screen_label = qv_base::first_chars(label, 80);  // the host's own share, not a former host's
        sh.ui.screen_w = w;
        sh.ui.screen_h = h;
        sh.media.screen_msg = wire_json::dump(msg);
        sh.media.pause_text.clear();
        sh.ui.share_note.clear();
        // Set last, with the rest of the share already in place. From here push_screen_frame stops
        // keeping early pictures, and read_plan, which wants both this flag and ui.sharing, can
        // report the share as running.
        sharing_.store(true, std::memory_order_release);
      }
    }
    if (!sharing_.load(std::memory_order_acquire)) {
      // The role moved on between the caller's check and here: the capture it started
      // stops as for any share the session ends.
      std::function<void(std::string_view)> on_lost;
      {
        std::lock_guard lock(share_lost_mutex_);
        on_lost = on_share_lost_;
      }
      // Called on a copy with share_lost_mutex_ released, so the callback may itself call
      // set_on_share_lost without blocking on that lock.
      if (on_lost) on_lost("host");
      return;
    }
    // Comes after sharing_ is set, so a picture captured before the start is offered to the
    // encoder again and the share need not wait for the next capture.
    hand_on_early_frame(w, h);
    send_control(msg);
    notify_ui();
  });
  return {};
}

// Ends the share at the user's side, on the owner. Unlike end_share it does not call the
// share-lost callback. A second call finds sharing already false and sends no further message, but
// still refreshes the UI.
void Session::stop_share() {
  run_owned([this] {
    bool was = false;
    {
      auto own = owned();
      Shared& sh = own.sh;
      was = sh.ui.sharing;
      sh.ui.sharing = false;
      sharing_.store(false, std::memory_order_release);
      drop_early_frame();
      sh.media.screen_msg.reset();
      sh.media.pause_text.clear();
      // A gate that is not in its sharing mode is left as it is, so a repeated stop does not reset
      // it.
      if (sh.gate && sh.gate->sharing()) {
        sh.gate->set_sharing(false);
        sh.gate->reset();
      }
    }
    if (was) send_control({{"t", "screen"}, {"on", false}});
    notify_ui();
  });
}

// Replaces the callback; an empty function turns the notice off. A call already under way works on
// its own copy, so the old callback may still run once after this returns.
void Session::set_on_share_lost(std::function<void(std::string_view)> on_lost) {
  std::lock_guard lock(share_lost_mutex_);
  on_share_lost_ = std::move(on_lost);
}

// Ends a share that the session itself takes away. The value "host" means the role moved; any
// other reason is logged as the screen lock. The state is cleared under the lock first, and the
// message, the callback and the UI notice follow once it is released.
void Session::end_share(std::string_view why) {
  bool still_host = false;
  {
    auto own = owned();
    Shared& sh = own.sh;
    // The exchange lets one call through for each share: a second end, or an end after stop_share,
    // finds false and returns without a message or callback.
    if (!sharing_.exchange(false, std::memory_order_acq_rel)) return;
    drop_early_frame();
    sh.ui.sharing = false;
    sh.media.screen_msg.reset();
    sh.media.pause_text.clear();
    if (sh.gate && sh.gate->sharing()) {
      sh.gate->set_sharing(false);
      sh.gate->reset();
    }
    still_host = sh.ui.i_am_host;
  }
  qv_base::log::info(kTarget, "screen share ended: {}",
                     why == "host" ? "the host role moved" : "screen sharing locked");
  diag_event("share_ended", why);
  // Viewers hear of the end from a host; a member who lost the role has no say.
  if (still_host) send_control({{"t", "screen"}, {"on", false}});
  std::function<void(std::string_view)> on_lost;
  {
    std::lock_guard lock(share_lost_mutex_);
    on_lost = on_share_lost_;
  }
  // The reason is passed as a view, so a callback that wants to keep it has to copy the text.
  if (on_lost) on_lost(why);
  notify_ui();
}

// Copies the caller's pixels into a buffer taken from the slot, so the caller may reuse its own
// memory as soon as this returns. It accepts pictures before a share has started too; the newest
// of those is also kept aside for hand_on_early_frame.
void Session::push_screen_frame(ByteView pixels, uint32_t width, uint32_t height, uint32_t stride) {
  // Both sizes go into one 64-bit value, width in the upper half and height in the lower, so a
  // reader never pairs the width of one picture with the height of another.
  capture_size_.store(uint64_t(width) << 32 | height, std::memory_order_relaxed);
  video::CapturedFrame frame{.pixels = frame_slot_->spare(),
                             .width = width,
                             .height = height,
                             .stride = stride,
                             .capture_us = int64_t(now_us())};
  frame.pixels.assign(pixels.begin(), pixels.end());
  // Has to come before the push, which moves the pixels out of frame.
  if (!sharing_.load(std::memory_order_acquire)) keep_early_frame(frame);
  frame_slot_->push(std::move(frame));
}

// Holds one picture, the newest. The optional is filled once and then written over, so the pixel
// vector's memory is reused from one picture to the next.
void Session::keep_early_frame(const video::CapturedFrame& frame) {
  std::lock_guard lock(early_frame_mutex_);
  if (!early_frame_) early_frame_.emplace();
  early_frame_->pixels.assign(frame.pixels.begin(), frame.pixels.end());
  early_frame_->width = frame.width;
  early_frame_->height = frame.height;
  early_frame_->stride = frame.stride;
  early_frame_->capture_us = frame.capture_us;
}

// Overwrites the pixels before giving the buffer back, and does nothing when no picture is kept.
// stop_share and end_share call it so that a later start finds no picture from before the end.
void Session::drop_early_frame() {
  std::lock_guard lock(early_frame_mutex_);
  if (early_frame_) std::fill(early_frame_->pixels.begin(), early_frame_->pixels.end(), uint8_t(0));
  early_frame_.reset();
}

// Takes the picture out under its lock and pushes it after the lock is gone. It is taken out
// whether or not it fits: with 1920x1080 announced, a kept picture of 1280x720 is discarded here.
void Session::hand_on_early_frame(uint32_t w, uint32_t h) {
  std::optional<video::CapturedFrame> frame;
  {
    std::lock_guard lock(early_frame_mutex_);
    frame = std::exchange(early_frame_, std::nullopt);
  }
  // Only a picture of the area now announced: never one left from an earlier share.
  if (frame && frame->width == w && frame->height == h) frame_slot_->push(std::move(*frame));
}

// The session as the encode loop sees it. Every call comes from the encoder thread; the
// session joins that thread before anything used here goes.
class SessionScreenPort final : public video::ScreenPort {
 public:
  explicit SessionScreenPort(Session& s) : s_(s) {}

  // Gathers the plan from several places, each lock released before the next is taken. The parts
  // may therefore come from slightly different moments, and no lock order arises between them.
  video::ScreenPlan read_plan() override {
    video::ScreenPlan plan;
    {
      std::lock_guard lock(s_.rate_mutex_);
      const video::RateController& rc = s_.rate_ctl_;
      plan.bit_rate = rc.rate;
      plan.frame_rate = rc.fps;
      plan.scale = rc.scale;
      plan.paused = rc.paused;
      plan.control_active = rc.control_active;
      plan.quality = rc.quality;
    }
    {
      const auto read = s_.read_locked();
      const Shared& sh = read.sh;
      plan.stopped = sh.phase == Phase::kStopped;
      // The loop encodes and sends only while this member shares.
      plan.sharing = sh.phase == Phase::kLive && sh.ui.sharing && s_.sharing_.load(std::memory_order_acquire);
      plan.send_crop = sh.media.crop;
      // Capped before the cast, since a plain cast would wrap: a target width of 4294967296 would
      // turn into 0.
      plan.max_send_width = uint32_t(std::min<uint64_t>(sh.media.target_width, UINT32_MAX));
    }
    // Only read here. The request stays set until the loop clears it through set_want_keyframe.
    plan.want_keyframe = s_.keyframe_wanted_.load(std::memory_order_acquire);
    {
      std::lock_guard lock(s_.send_geometry_mutex_);
      plan.video_geom_w = s_.send_geometry_.w;
      plan.video_geom_h = s_.send_geometry_.h;
      plan.geom_gen = s_.send_geometry_.gen;
    }
    plan.record_tap = s_.record_tap_on_.load(std::memory_order_acquire);
    plan.refine_on = s_.refine_on_.load(std::memory_order_relaxed);
    plan.parity_on = s_.parity_on_.load(std::memory_order_relaxed);
    plan.datagram_up = s_.sender_.datagram_path().up.load(std::memory_order_relaxed);
    plan.last_input_us = int64_t(s_.last_input_us());
    {
      std::lock_guard lock(s_.tuning_mutex_);
      plan.loss = s_.tuning_.parity_loss;
      plan.lateness = s_.tuning_.late_pressure;
    }
    return plan;
  }
  void set_want_keyframe(bool on) override { s_.keyframe_wanted_.store(on, std::memory_order_release); }
  void set_screen_paused(std::string_view reason) override { s_.set_screen_paused(std::string(reason)); }
  // Stores the generation and size the loop reports, which read_plan hands back to it next time.
  // The gate hears of the new generation only when announce is set.
  void set_geometry(uint16_t gen, uint32_t width, uint32_t height, bool announce) override {
    {
      std::lock_guard lock(s_.send_geometry_mutex_);
      s_.send_geometry_ = {gen, width, height};
    }
    // The gate belongs to the session's owner.
    if (announce) {
      // The task captures the session and not this port, because the port is a local of
      // encoder_loop and may be gone when the owner runs the task.
      s_.run_owned([&s = s_, gen] {
        auto own = s.owned();
        if (own.sh.gate) own.sh.gate->set_geometry(gen);
      });
    }
  }
  // Reading clears the flag, so one quality change gives the loop one reset, and several changes
  // between two reads also count as one.
  bool take_encoder_reset() override { return s_.encoder_stale_.exchange(false, std::memory_order_acq_rel); }
  void set_encoder_name(std::string_view name) override {
    std::lock_guard lock(s_.encode_stats_mutex_);
    s_.encoder_name_ = std::string(name);
  }
  void diag_event(std::string_view kind, std::string_view detail) override { s_.diag_event(kind, detail); }
  // Gives out a waiting click only if it arrived no later than the given time, and then removes
  // it. A click that arrived at 5000 stays in place for a limit of 4000 and is taken for a limit
  // of 6000.
  std::optional<video::PendingClickEcho> take_click_echo(int64_t not_after_us) override {
    std::lock_guard lock(s_.click_echo_mutex_);
    if (!s_.click_echo_ || int64_t(s_.click_echo_->arrival_us) > not_after_us) return std::nullopt;
    const Session::ClickArrival c = *std::exchange(s_.click_echo_, std::nullopt);
    return video::PendingClickEcho{c.peer, c.send_us, int64_t(c.arrival_us)};
  }
  // The tap runs with its lock held, so set_record_video waits for a running call and the old tap
  // is not called again once that returns. The tap is checked again here because the plan's
  // record_tap flag may be out of date.
  void record(ByteView unit, bool key, uint32_t width, uint32_t height) override {
    std::lock_guard lock(s_.record_tap_mutex_);
    if (s_.record_tap_) (*s_.record_tap_)(unit, key, width, height);
  }
  // Moves the messages out, leaving the caller's span with used-up buffers. The counter goes up by
  // one for each call, however many fragments the picture was cut into.
  void send_screen(std::span<Bytes> messages) override {
    if (s_.audio_only()) return;
    for (Bytes& m : messages) s_.sender_.send(net::Lane::kScreen, std::move(m));
    s_.frames_sent_.fetch_add(1, std::memory_order_relaxed);
  }
  void send_refine(Bytes message) override {
    if (!s_.audio_only()) s_.sender_.send(net::Lane::kRefine, std::move(message));
  }
  video::RefineQueues refine_queues() override {
    return {s_.sender_.video_backlog().bytes, s_.sender_.refine_queued()};
  }
  void publish(const video::EncodeStats& stats) override {
    {
      std::lock_guard lock(s_.tuning_mutex_);
      s_.tuning_.parity_extra = stats.fec_overhead;
      s_.tuning_.parity_pieces = stats.fec_packets;
    }
    std::lock_guard lock(s_.encode_stats_mutex_);
    // The encode times add up until the diagnostics sample takes them.
    const video::EncodeStats before = s_.encode_stats_;
    s_.encode_stats_ = stats;
    // With 12 ms over 3 encodes waiting and 5 ms over 1 published, 17 ms over 4 are kept. The
    // other figures are simply replaced by the newest ones.
    s_.encode_stats_.enc_ms_sum = before.enc_ms_sum + stats.enc_ms_sum;
    s_.encode_stats_.enc_ms_max = std::max(before.enc_ms_max, stats.enc_ms_max);
    s_.encode_stats_.enc_count = before.enc_count + stats.enc_count;
  }

 private:
  Session& s_;
};

// The encoder thread's body. The port, the options and the loop live on its stack, and the loop
// reaches the session only through the port, the frame slot and the clock.
void Session::encoder_loop() {
  SessionScreenPort port(*this);
  video::EncodeLoopOptions options;
  options.factory = params_.encoder_factory ? params_.encoder_factory : video::make_encoder_factory(false);
  options.refine_qp = video::refine_qp_from_env();
  // The session's own clock: capture stamps, the last input and header send times are
  // all taken on it, and the loop compares them.
  video::EncodeLoop loop(*frame_slot_, port, *clock_, std::move(options));
  loop.run();
}

void Session::set_record_video(std::optional<RecordTap> tap) {
  std::optional<RecordTap> previous;
  {
    std::lock_guard lock(record_tap_mutex_);
    // The old tap is moved into a variable outside the locked block, so whatever it owns is
    // destroyed after the mutex is released and cannot hold up the encoder thread.
    previous = std::exchange(record_tap_, std::move(tap));
    record_tap_on_.store(record_tap_.has_value(), std::memory_order_release);
  }
}

// May be called from any thread, the encoder's included; the work is done by pause_screen on the
// owner.
void Session::set_screen_paused(std::string reason) {
  run_owned([this, reason = std::move(reason)] { pause_screen(reason); });
}

void Session::set_share_note(std::string note) {
  run_owned([this, note = std::move(note)] {
    {
      auto own = owned();
      // An unchanged note ends here, so repeating it does not wake the UI.
      if (own.sh.ui.share_note == note) return;
      own.sh.ui.share_note = note;
    }
    notify_ui();
  });
}

// Records why the share is paused and tells the viewers; an empty reason means it is live again.
// Nothing happens without a share or when the reason is the one already in force, so repeated
// calls send one message.
void Session::pause_screen(const std::string& reason) {
  std::optional<std::string> announcement;
  {
    auto own = owned();
    MediaShared& m = own.sh.media;
    if (!own.sh.ui.sharing || reason == m.pause_text) return;
    m.pause_text = reason;
    if (m.screen_msg) {
      // Parsing without exceptions yields a discarded value on bad text, which is not an object,
      // so no announcement is made then.
      Json j = Json::parse(*m.screen_msg, nullptr, false);
      if (j.is_object()) {
        // Only the copy gets the reason. The stored screen_msg stays as it was at the start of the
        // share.
        j["paused"] = reason;
        announcement = wire_json::dump(j);
      }
    }
  }
  qv_base::log::info(kTarget, "screen paused: {}", reason.empty() ? std::string("no (live)") : reason);
  diag_event("screen_paused", reason.empty() ? std::string_view("live") : std::string_view(reason));
  if (announcement) sender_.send(net::Lane::kControl, Bytes(announcement->begin(), announcement->end()));
  // Going live again asks for a key frame, so viewers need not build on a picture from before the
  // pause.
  if (reason.empty()) want_keyframe();
}

// Choosing the quality already in use returns early and costs neither an encoder reset nor a key
// frame. Otherwise the new quality is in place before the encoder is marked stale.
void Session::set_quality(video::Quality q) {
  {
    std::lock_guard lock(rate_mutex_);
    if (rate_ctl_.quality == q) return;
    rate_ctl_.set_quality(q);
  }
  encoder_stale_.store(true, std::memory_order_release);
  want_keyframe();
}

void Session::want_keyframe() { keyframe_wanted_.store(true, std::memory_order_release); }

void Session::request_keyframe() {
  run_owned([this] {
    // The number is copied and the read lock ends with this statement, so nothing is locked while
    // the request goes out. A host of 0 stands for none, and then there is nobody to ask.
    const uint32_t host = read_locked().sh.ui.host;
    if (host == 0) return;
    // The control message is the fallback, sent only when the datagram request reports failure.
    if (!ask_key_by_datagram(host)) send_control({{"t", "kf_request"}});
  });
}

void Session::set_view(uint32_t w, uint32_t h, std::optional<video::Viewport> rect) {
  run_owned([this, w, h, rect] { view_to(w, h, rect); });
}

// Stores the size the viewer needs and the part of the picture in view. A missing, non-finite or
// empty rectangle clears the earlier one instead of leaving it in force.
void Session::view_to(uint32_t w, uint32_t h, std::optional<video::Viewport> rect) {
  auto own = owned();
  MediaShared& m = own.sh.media;
  m.need_w = std::min(w, kMaxViewSize);
  m.need_h = std::min(h, kMaxViewSize);
  m.view_rect.reset();
  if (rect && std::isfinite(rect->x) && std::isfinite(rect->y) && std::isfinite(rect->width) &&
      std::isfinite(rect->height) && rect->width > 0 && rect->height > 0) {
    // An x of -0.2 becomes 0 and a width of 1.5 becomes 1. The finite check has to come first, as
    // clamping would let a NaN through.
    m.view_rect = video::Viewport{std::clamp(rect->x, 0.0, 1.0), std::clamp(rect->y, 0.0, 1.0),
                                  std::min(rect->width, 1.0), std::min(rect->height, 1.0)};
  }
}

// Sends one encoded camera picture. It is dropped silently when the session is audio only or not
// live, when this member may not talk, or when it is too large.
void Session::send_camera(ByteView data, bool key, uint32_t w, uint32_t h) {
  if (audio_only()) return;
  {
    const auto read = read_locked();
    if (!read.sh.ui.can_talk || read.sh.phase != Phase::kLive || data.size() > kMaxCameraBytes) return;
  }
  // The camera's thread asks the owner to show it once, not with every picture.
  if (!camera_shown_.exchange(true, std::memory_order_acq_rel)) {
    run_owned([this] { owned().sh.ui.my_camera = true; });
  }
  // Read once for each picture, so all its fragments are cut to the same limit even if the path
  // changes meanwhile.
  const size_t limit = sender_.datagram_path().up.load(std::memory_order_relaxed) ? kDatagramChunk : kStreamChunk;
  std::vector<Bytes> messages;
  {
    // The fragments' sequence runs on across pictures, as the receiver's loss count expects.
    std::lock_guard lock(camera_mutex_);
    messages =
        proto::fragment_geom(uint8_t(proto::Kind::kCamera), data, cam_frame_++, key ? proto::kFlagKeyFrame : 0,
                             uint16_t(w), uint16_t(h), 0, cam_seq_, now_us(), limit);
  }
  // Sent after camera_mutex_ is released; the lock covers only the numbering and cutting.
  for (Bytes& m : messages) sender_.send(net::Lane::kCamera, std::move(m));
}

void Session::camera_off() {
  // Cleared so that the next picture from send_camera makes the owner show the camera again.
  camera_shown_.store(false, std::memory_order_release);
  run_owned([this] {
    owned().sh.ui.my_camera = false;
    notify_ui();
  });
}

SendTuning Session::send_tuning() const {
  std::lock_guard lock(tuning_mutex_);
  return tuning_;
}

Session::MediaCounts Session::media_counts() const {
  const auto read = read_locked();
  const MediaShared& m = read.sh.media;
  // The values are given by position, so their order has to follow the fields of MediaCounts. All
  // are read under one lock and belong to the same moment.
  return {
      m.frames_received, m.frames_lost,  m.video_rx_bytes,        m.c2p_count, m.keyframe_asks, m.cam_asms.size(),
      m.held.size(),     m.target_width, m.screen_asm.counters(), m.crop};
}

}  // namespace qv_engine::session
