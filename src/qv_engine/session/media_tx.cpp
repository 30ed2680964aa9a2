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
constexpr size_t kStreamChunk = 8192;
constexpr size_t kDatagramChunk = 1100;
constexpr size_t kMaxCameraBytes = 524288;
constexpr uint32_t kMaxViewSize = 16384;

}  // namespace

// The encoder thread's own state; nothing else touches it.
struct EncoderState {
  video::EncoderFactory factory = video::make_encoder_factory(false);
  std::unique_ptr<video::VideoEncoder> encoder;
  video::Picture picture;
  video::EncodedFrame out;
  uint32_t rate = 0;
  float fps = 0;
  uint32_t frame_no = 0;
  uint32_t seq = 0;
  uint32_t parity_seq = 0;
  std::optional<int64_t> last_sent_us;
};

std::expected<void, std::string> Session::start_share_with(std::string label, uint32_t w, uint32_t h,
                                                           std::optional<std::string> daw) {
  if (locks().first) return std::unexpected(std::string("Screen sharing is locked in this session."));
  std::string daw_name = daw ? qv_base::first_chars(*daw, 48) : std::string();
  Json msg = {{"t", "screen"}, {"on", true},       {"w", w},          {"h", h},
              {"label", label}, {"os", "linux"}, {"daw", daw_name}};
  {
    std::lock_guard lock(shared_mutex_);
    Shared& sh = shared_;
    if (!sh.ui.i_am_host) return std::unexpected(std::string("Only the host can share the screen."));
    sh.ui.sharing = true;
    sh.keyframe_wanted = true;
    if (sh.gate) sh.gate->set_sharing(true);
    if (++sh.media.geometry_gen == 0) sh.media.geometry_gen = 1;
    if (sh.gate) sh.gate->set_geometry(sh.media.geometry_gen);
    sh.ui.screen_daw = daw_name;
    sh.media.screen_msg = wire_json::dump(msg);
    sh.media.pause_text.clear();
    sharing_.store(true, std::memory_order_release);
  }
  {
    std::lock_guard lock(frame_slot_->mutex);
    frame_slot_->closed = false;
  }
  send_control(msg);
  notify_ui();
  return {};
}

void Session::stop_share() {
  bool was = false;
  {
    std::lock_guard lock(shared_mutex_);
    Shared& sh = shared_;
    was = sh.ui.sharing;
    sh.ui.sharing = false;
    sharing_.store(false, std::memory_order_release);
    sh.media.screen_msg.reset();
    sh.media.pause_text.clear();
    if (sh.gate && sh.gate->sharing()) {
      sh.gate->set_sharing(false);
      sh.gate->reset();
    }
  }
  {
    std::lock_guard lock(frame_slot_->mutex);
    frame_slot_->has_frame = false;
  }
  if (was) send_control({{"t", "screen"}, {"on", false}});
  notify_ui();
}

void Session::set_on_share_lost(std::function<void(std::string_view)> on_lost) {
  std::lock_guard lock(share_lost_mutex_);
  on_share_lost_ = std::move(on_lost);
}

void Session::end_share(std::string_view why) {
  bool still_host = false;
  {
    std::lock_guard lock(shared_mutex_);
    Shared& sh = shared_;
    if (!sharing_.exchange(false, std::memory_order_acq_rel)) return;
    sh.ui.sharing = false;
    sh.media.screen_msg.reset();
    sh.media.pause_text.clear();
    if (sh.gate && sh.gate->sharing()) {
      sh.gate->set_sharing(false);
      sh.gate->reset();
    }
    still_host = sh.ui.i_am_host;
  }
  {
    std::lock_guard lock(frame_slot_->mutex);
    frame_slot_->has_frame = false;
  }
  qv_base::log::info(kTarget, "screen share ended: {}", why == "host" ? "the host role moved" : "screen sharing locked");
  diag_event("share_ended", why);
  // Viewers hear of the end from a host; a member who lost the role has no say.
  if (still_host) send_control({{"t", "screen"}, {"on", false}});
  std::function<void(std::string_view)> on_lost;
  {
    std::lock_guard lock(share_lost_mutex_);
    on_lost = on_share_lost_;
  }
  if (on_lost) on_lost(why);
  notify_ui();
}

void Session::push_screen_frame(ByteView pixels, uint32_t width, uint32_t height, uint32_t stride) {
  {
    std::lock_guard lock(frame_slot_->mutex);
    FrameSlot& slot = *frame_slot_;
    if (slot.has_frame) frames_replaced_.fetch_add(1, std::memory_order_relaxed);
    capture_size_.store(uint64_t(width) << 32 | height, std::memory_order_relaxed);
    slot.frame.assign(pixels.begin(), pixels.end());
    slot.width = width;
    slot.height = height;
    slot.stride = stride;
    slot.captured_us = now_us();
    slot.has_frame = true;
  }
  frame_slot_->cv.notify_one();
}

void Session::encoder_loop(std::stop_token stop) {
  EncoderState st;
  Bytes work;
  FrameSlot& slot = *frame_slot_;
  for (;;) {
    uint32_t w = 0, h = 0, stride = 0;
    uint64_t captured = 0;
    {
      std::unique_lock lock(slot.mutex);
      slot.cv.wait(lock, stop, [&] { return slot.closed || slot.has_frame; });
      if (stop.stop_requested() || slot.closed) return;
      std::swap(work, slot.frame);
      slot.has_frame = false;
      w = slot.width;
      h = slot.height;
      stride = slot.stride;
      captured = slot.captured_us;
    }
    // The encoder sends only while this member shares.
    if (!sharing_.load(std::memory_order_acquire)) continue;
    encode_one(st, work, w, h, stride, captured);
  }
}

void Session::encode_one(EncoderState& st, ByteView bgra, uint32_t w, uint32_t h, uint32_t stride,
                         uint64_t captured_us) {
  if (w < 2 || h < 2 || stride < w * 4 || bgra.size() < size_t(h - 1) * stride + size_t(w) * 4) return;
  if (encoder_stale_.exchange(false, std::memory_order_acq_rel)) st.encoder.reset();
  const int64_t mono = clock_->now_us();
  uint32_t rate = 0, scale = 1;
  float fps = 15;
  bool paused = false;
  video::Quality quality = video::Quality::kAuto;
  {
    std::lock_guard lock(rate_mutex_);
    rate = rate_ctl_.rate;
    fps = rate_ctl_.fps;
    scale = std::max<uint32_t>(rate_ctl_.scale, 1);
    paused = rate_ctl_.paused;
    quality = rate_ctl_.quality;
  }
  if (paused || rate == 0) return;
  const float frame_rate = std::clamp(fps, 1.0f, 60.0f);
  // Pictures come at the capture's rate; the plan's frame rate decides which go out.
  if (st.last_sent_us && mono - *st.last_sent_us < int64_t(900'000 / frame_rate)) return;
  bool key = false;
  uint16_t geometry = 0;
  uint64_t target_width = 0;
  {
    std::lock_guard lock(shared_mutex_);
    // Giving up the host role ends the share without passing through here.
    if (!shared_.ui.sharing) return;
    key = std::exchange(shared_.keyframe_wanted, false);
    geometry = shared_.media.geometry_gen;
    target_width = shared_.media.target_width;
  }
  double loss = 0.01;
  {
    std::lock_guard lock(tuning_mutex_);
    loss = std::max(tuning_.parity_loss, 0.01);
  }
  size_t factor = scale;
  if (target_width != 0 && target_width < w) factor = std::max<size_t>(factor, (w + target_width - 1) / target_width);
  video::bgra_to_i420(bgra, w, h, stride, factor, st.picture);
  if (!st.encoder) {
    st.encoder = st.factory(rate, frame_rate, quality);
    st.rate = rate;
    st.fps = frame_rate;
    key = true;
    std::lock_guard lock(encode_stats_mutex_);
    encoder_name_ = st.encoder->name();
  }
  if (rate != st.rate || frame_rate != st.fps) {
    st.encoder->set_rate(rate, frame_rate);
    st.rate = rate;
    st.fps = frame_rate;
  }
  const auto encoded = st.encoder->encode(st.picture, key, captured_us / 1000, st.out);
  if (!encoded) {
    qv_base::log::warn(kTarget, "screen encoder: {}", encoded.error());
    st.encoder.reset();
    want_keyframe();
    return;
  }
  if (!*encoded || !sharing_.load(std::memory_order_acquire)) return;
  st.last_sent_us = mono;
  const size_t limit = sender_.datagram_path().up.load(std::memory_order_relaxed) ? kDatagramChunk : kStreamChunk;
  std::vector<Bytes> fragments = proto::fragment_geom(
      uint8_t(proto::Kind::kScreen), st.out.data, st.frame_no++, st.out.key ? proto::kFlagKeyFrame : 0,
      uint16_t(st.picture.width), uint16_t(st.picture.height), geometry, st.seq, now_us(), limit);
  std::vector<Bytes> parity;
  if (parity_on_.load(std::memory_order_relaxed)) {
    parity = fec::parity_messages(fragments, fec::parity_count_scaled(fragments.size(), loss, 1.0), st.parity_seq);
  }
  const size_t pieces = fragments.size();
  for (Bytes& f : fragments) sender_.send(net::Lane::kScreen, std::move(f));
  for (Bytes& p : parity) sender_.send(net::Lane::kScreen, std::move(p));
  frames_sent_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(tuning_mutex_);
    tuning_.parity_pieces += parity.size();
    tuning_.parity_extra = pieces != 0 ? double(parity.size()) / double(pieces) : 0;
  }
  std::lock_guard lock(encode_stats_mutex_);
  send_size_ = {uint32_t(st.picture.width), uint32_t(st.picture.height)};
}

void Session::set_screen_paused(std::string reason) {
  std::optional<std::string> announcement;
  {
    std::lock_guard lock(shared_mutex_);
    MediaShared& m = shared_.media;
    if (!shared_.ui.sharing || reason == m.pause_text) return;
    m.pause_text = reason;
    if (m.screen_msg) {
      Json j = Json::parse(*m.screen_msg, nullptr, false);
      if (j.is_object()) {
        j["paused"] = reason;
        announcement = wire_json::dump(j);
      }
    }
  }
  qv_base::log::info(kTarget, "screen paused: {}", reason.empty() ? std::string("no (live)") : reason);
  diag_event("screen_paused", reason.empty() ? std::string_view("live") : std::string_view(reason));
  if (announcement) sender_.send(net::Lane::kControl, Bytes(announcement->begin(), announcement->end()));
  if (reason.empty()) want_keyframe();
}

void Session::set_quality(video::Quality q) {
  {
    std::lock_guard lock(rate_mutex_);
    if (rate_ctl_.quality == q) return;
    rate_ctl_.set_quality(q);
  }
  encoder_stale_.store(true, std::memory_order_release);
  want_keyframe();
}

void Session::want_keyframe() {
  std::lock_guard lock(shared_mutex_);
  shared_.keyframe_wanted = true;
}

void Session::request_keyframe() {
  {
    std::lock_guard lock(shared_mutex_);
    if (shared_.ui.host == 0) return;
  }
  // The datagram path's own key request joins here once that path exists.
  send_control({{"t", "kf_request"}});
}

void Session::set_view(uint32_t w, uint32_t h, std::optional<video::Viewport> rect) {
  std::lock_guard lock(shared_mutex_);
  MediaShared& m = shared_.media;
  m.need_w = std::min(w, kMaxViewSize);
  m.need_h = std::min(h, kMaxViewSize);
  m.view_rect.reset();
  if (rect && std::isfinite(rect->x) && std::isfinite(rect->y) && std::isfinite(rect->width) &&
      std::isfinite(rect->height) && rect->width > 0 && rect->height > 0) {
    m.view_rect = video::Viewport{std::clamp(rect->x, 0.0, 1.0), std::clamp(rect->y, 0.0, 1.0),
                                  std::min(rect->width, 1.0), std::min(rect->height, 1.0)};
  }
}

void Session::send_camera(ByteView data, bool key, uint32_t w, uint32_t h) {
  uint32_t frame = 0, seq = 0;
  {
    std::lock_guard lock(shared_mutex_);
    Shared& sh = shared_;
    if (!sh.ui.can_talk || sh.phase != Phase::kLive || data.size() > kMaxCameraBytes) return;
    sh.ui.my_camera = true;
    frame = sh.media.cam_frame++;
    seq = sh.media.cam_seq;
  }
  const size_t limit = sender_.datagram_path().up.load(std::memory_order_relaxed) ? kDatagramChunk : kStreamChunk;
  std::vector<Bytes> messages =
      proto::fragment_geom(uint8_t(proto::Kind::kCamera), data, frame, key ? proto::kFlagKeyFrame : 0, uint16_t(w),
                           uint16_t(h), 0, seq, now_us(), limit);
  for (Bytes& m : messages) sender_.send(net::Lane::kCamera, std::move(m));
  std::lock_guard lock(shared_mutex_);
  shared_.media.cam_seq = seq;
}

void Session::camera_off() {
  {
    std::lock_guard lock(shared_mutex_);
    shared_.ui.my_camera = false;
  }
  notify_ui();
}

SendTuning Session::send_tuning() const {
  std::lock_guard lock(tuning_mutex_);
  return tuning_;
}

Session::MediaCounts Session::media_counts() const {
  std::lock_guard lock(shared_mutex_);
  const MediaShared& m = shared_.media;
  return {m.frames_received, m.frames_lost, m.video_rx_bytes, m.c2p_count, m.cam_asms.size(), m.held.size(),
          m.target_width, m.screen_asm.counters()};
}

}  // namespace qv_engine::session
