// The session's full tick, every 500 ms: link figures, this viewer's receive report, the
// sharer's reading of its viewers' reports, the send plan and the rate control step, the
// connection footer and its grading.
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <numeric>

#include "base/log.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/proto/fec.hpp"
#include "qv_engine/proto/wire_json.hpp"
#include "qv_engine/session/quic_path.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_engine::session {
namespace {

constexpr std::string_view kTarget = "qv_engine::session";
constexpr int64_t kCapabilityLifeUs = 4'000'000;
constexpr int64_t kViewportLifeUs = 4'000'000;
constexpr int64_t kCameraLifeUs = 2'000'000;
constexpr int64_t kHostAskLifeUs = 60'000'000;  // host asks, received and own
constexpr size_t kAvSamples = 50;

// Refinement is on unless QV_REFINE is exactly "0"; read once per process.
bool refine_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("QV_REFINE");
    return !(v != nullptr && std::string_view(v) == "0");
  }();
  return on;
}

// Old when `at` lies `life` or more in the past; a time in the future counts as young.
bool aged(int64_t now, int64_t at, int64_t life) { return now >= at && now - at >= life; }

std::string crop_text(const std::optional<video::Crop>& c) {
  if (!c) return "None";
  return fmt::format("Some(Crop {{ x: {}, y: {}, w: {}, h: {} }})", c->x, c->y, c->width, c->height);
}

// Bytes the kernel has not sent yet on the socket; nothing when the query fails.
std::optional<uint64_t> kernel_unsent(int64_t fd) {
  if (fd < 0) return std::nullopt;
  int queued = 0;
  if (::ioctl(int(fd), SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued > 0 ? uint64_t(queued) : 0;
}

// Music has gaps when someone else's DAW sound plays here with 3 % or more of it lost.
bool music_gaps(const std::optional<DawLink::Ui>& daw, const UiState& ui) {
  if (!daw || !daw->playout.playing || !daw->enabled || daw->plugin_playing) return false;
  int64_t my_uid = 0;
  for (const PeerView& p : ui.peers) {
    if (p.peer == ui.me) {
      my_uid = p.uid;
      break;
    }
  }
  return (daw->host_uid == 0 || daw->host_uid != my_uid) && daw->playout.loss >= 0.03;
}

}  // namespace

void Session::tick(uint64_t& prev_sent, uint64_t& prev_received) {
  full_ticks_.fetch_add(1, std::memory_order_relaxed);
  // 1. Link figures.
  uint64_t sent = 0, received = 0, rtt = 0, reconnects = 0;
  int64_t socket = -1;
  if (link_stats_) {
    for (const auto& c : link_stats_->tx_by_class) sent += c.load(std::memory_order_relaxed);
    for (const auto& c : link_stats_->rx_by_class) received += c.load(std::memory_order_relaxed);
    rtt = link_stats_->last_rtt_ms.load(std::memory_order_relaxed);
    reconnects = link_stats_->reconnects.load(std::memory_order_relaxed);
    socket = link_stats_->socket.load(std::memory_order_relaxed);
  }
  const uint64_t up_kbps = (sent > prev_sent ? sent - prev_sent : 0) * 16 / 1000;
  const uint64_t down_kbps = (received > prev_received ? received - prev_received : 0) * 16 / 1000;
  prev_sent = sent;
  prev_received = received;
  const bool datagram_up = sender_.datagram_path().up.load(std::memory_order_relaxed);
  // 12 (early: the parity step reads the figures too). The QUIC path's figures after a
  // fresh loss sample, and the voice loss protection they ask for.
  const PathFigures path = path_figures(true);
  const uint32_t voice_fec = protect_voice(path);

  // An end-to-end message that the full application-data lane had to let go is reported
  // to the end-to-end link, which repairs its state.
  if (n_.e2e) {
    const uint64_t drops = sender_.counters().e2e_drops.load(std::memory_order_relaxed);
    const uint64_t seen = e2e_drops_seen_.exchange(drops, std::memory_order_relaxed);
    if (drops > seen) n_.e2e->outgoing_lost(drops - seen);
  }

  std::optional<std::string> rx_stats;
  std::map<uint32_t, video::ViewerReport> reports;
  bool sharing = false, quality_first = false, discarded = false;
  std::pair<uint32_t, uint32_t> send_wh{1, 1};
  uint64_t min_rtt = 0;
  std::pair<double, uint64_t> viewer_note{0, 0};
  {
    // 2.
    auto own = owned();
    Shared& sh = own.sh;
    UiState& ui = sh.ui;
    MediaShared& m = sh.media;
    const int64_t now = clock_->now_us();
    // 4.
    if (rtt != 0) m.min_rtt_ms = std::min(m.min_rtt_ms, rtt);
    // 5. This viewer's report to the sharer, and its figures for the diagnostics (taken
    // when they are reset, so that none is counted twice).
    if (!ui.i_am_host && ui.screen_on) {
      viewer_note = {m.late_ms, m.frames_lost};
      RxReport r{.late_ms = m.late_ms,
                 .lost = m.frames_lost,
                 .kbps = down_kbps,
                 .frames = m.frames_received,
                 .need_w = m.need_w,
                 .need_h = m.need_h,
                 .fec = fec::parity_allowed(),
                 .view = m.view_rect};
      rx_stats = wire_json::dump(rx_stats_message(r));
      m.late_ms = 0;
      m.frames_lost = 0;
    }
    // 6. The sharer's reading of its viewers.
    sharing = ui.sharing && sharing_.load(std::memory_order_relaxed);
    auto listed = [&](uint32_t peer) {
      return std::any_of(ui.peers.begin(), ui.peers.end(), [&](const PeerView& p) { return p.peer == peer; });
    };
    auto expire = [&](std::map<uint32_t, int64_t>& seen) {
      std::erase_if(seen,
                    [&](const auto& e) { return aged(now, e.second, kCapabilityLifeUs) || !listed(e.first); });
    };
    expire(m.refine_seen);
    refine_on_.store(sharing && !n_.e2e && !m.refine_seen.empty() && refine_enabled(), std::memory_order_relaxed);
    expire(m.fec_seen);
    // Parity rides the datagram path only: the relay's stream does not lose messages.
    parity_on_.store(sharing && datagram_up && !m.fec_seen.empty() && fec::parity_allowed(),
                     std::memory_order_relaxed);
    {
      // Without loss figures of the datagram path, parity covers the floor of 1 %.
      const auto worst = largest_loss({path.worst_listener, path.your_uplink, path.own_loss});
      const double fresh = worst ? double(std::min<uint64_t>(*worst, 1000)) / 1000 : 0.01;
      std::lock_guard tl(tuning_mutex_);
      const double decay = tuning_.tuned_at && now >= *tuning_.tuned_at
                               ? std::min(double(now - *tuning_.tuned_at) / 1e6, 10.0) * 0.3
                               : 0.0;
      tuning_.tuned_at = now;
      tuning_.parity_loss = std::min(std::max(fresh, std::max(1 - decay, 0.0) * tuning_.parity_loss), 0.15);
    }
    reports.swap(m.viewer_reports);
    // The source size (the newest captured picture, else the announced size).
    const uint64_t cap = capture_size_.load(std::memory_order_relaxed);
    const bool captured = (cap >> 32) != 0;
    const uint64_t src_w = (cap >> 32) != 0 && (cap & 0xFFFFFFFF) != 0 ? cap >> 32 : ui.screen_w;
    const uint64_t src_h = (cap >> 32) != 0 && (cap & 0xFFFFFFFF) != 0 ? cap & 0xFFFFFFFF : ui.screen_h;
    if (!reports.empty()) {
      std::vector<video::ViewerReport> taken;
      for (const auto& [peer, r] : reports) taken.push_back(r);
      m.target_width = plan_target_width(taken, src_w);
    }
    {
      double worst_late = 0;
      for (const auto& [peer, r] : reports) worst_late = std::max(worst_late, r.late_ms);
      std::lock_guard tl(tuning_mutex_);
      tuning_.late_pressure = !reports.empty() && worst_late > 250 ? 0.5 + 0.5 * tuning_.late_pressure
                                                                   : std::max(tuning_.late_pressure - 0.1, 0.0);
    }
    // 7. Crop and send size.
    std::erase_if(m.viewports, [&](const auto& e) { return aged(now, e.second.first, kViewportLifeUs); });
    std::optional<video::Crop> crop;
    // A recording takes the whole picture, so nothing is cropped while a tap is installed
    // (and the controller plans for the size actually sent).
    if (ui.watchers == 0 && sharing && captured && !record_tap_on_.load(std::memory_order_acquire)) {
      std::vector<std::optional<video::Viewport>> views;
      for (const auto& [peer, v] : m.viewports) views.push_back(v.second);
      crop = video::plan_crop(src_w, src_h, views, m.crop);
    }
    if (crop != m.crop) {
      qv_base::log::info(kTarget, "screen crop {} -> {} of {}x{}", crop_text(m.crop), crop_text(crop), src_w,
                         src_h);
      m.crop = crop;
    }
    send_wh = plan_send_size(src_w, src_h, m.target_width, m.crop);
    discarded = sender_.take_video_discarded();
    if (discarded) keyframe_wanted_.store(true, std::memory_order_release);
    min_rtt = m.min_rtt_ms == UINT64_MAX ? rtt : m.min_rtt_ms;
    quality_first = sharing && ui.control_holder != 0;
  }
  // 8.
  if (rx_stats) sender_.send(net::Lane::kControl, Bytes(rx_stats->begin(), rx_stats->end()));

  // 9. The rate control step.
  const auto kernel = kernel_unsent(socket);
  uint32_t rate_bps = 0;
  float fps = 0;
  video::RateState rate_state = video::RateState::kGood;
  bool paused = false;
  video::Quality quality = video::Quality::kAuto;
  std::vector<std::string> notes;
  double bpp = 0;
  uint64_t congested_events = 0;
  {
    std::lock_guard lock(rate_mutex_);
    if (quality_first != rate_ctl_.control_active) {
      rate_ctl_.control_active = quality_first;
      rate_ctl_.stages.push_back(quality_first ? "control: quality first" : "control ended");
    }
    if (sharing) {
      const uint64_t bytes_now =
          link_stats_ ? link_stats_->tx_by_class[net::kClassVideo].load(std::memory_order_relaxed) : 0;
      const uint64_t frames_now = frames_sent_.load(std::memory_order_relaxed);
      const uint64_t bytes_then = video_bytes_mark_.exchange(bytes_now, std::memory_order_relaxed);
      const uint64_t frames_then = frames_mark_.exchange(frames_now, std::memory_order_relaxed);
      const uint64_t frames = frames_now - frames_then;
      const uint64_t bytes = bytes_now > bytes_then ? bytes_now - bytes_then : 0;
      rate_ctl_.app_limited = frames <= 1 && double(bytes) * 16 < 0.4 * rate_ctl_.rate;
      const video::RateController::UpdateInput in{.flushed = discarded,
                                                  .backlog_excess_us = sender_.video_backlog_excess().count(),
                                                  .kernel_known = kernel.has_value(),
                                                  .kernel_bytes = kernel.value_or(0),
                                                  .rtt_ms = double(rtt),
                                                  .rtt_ref_ms = double(min_rtt),
                                                  .width = send_wh.first,
                                                  .height = send_wh.second};
      rate_ctl_.update(clock_->now_us(), in, reports);
    }
    rate_bps = rate_ctl_.rate;
    fps = rate_ctl_.fps;
    rate_state = rate_ctl_.state;
    paused = rate_ctl_.paused;
    quality = rate_ctl_.quality;
    bpp = rate_ctl_.bpp;
    congested_events = rate_ctl_.decreases;
    notes = rate_ctl_.take_stages();
  }
  for (const std::string& note : notes) qv_base::log::info(kTarget, "screen rate {}", note);
  // 10. Pacing.
  const uint64_t pace_bps = sharing && !paused ? std::max<uint64_t>(2ull * rate_bps, 1'000'000) : 0;
  sender_.pace_bps().store(pace_bps, std::memory_order_relaxed);
  // 11. The send backlog's age, and the viewer's figures of step 5, for the diagnostics.
  {
    const uint64_t backlog_ms = uint64_t(std::max<int64_t>(sender_.backlog_age().count(), 0)) / 1000;
    std::lock_guard lock(tick_mutex_);
    diag_tick_.note_viewer(viewer_note.first, viewer_note.second);
    diag_tick_.note_backlog(uint32_t(std::min<uint64_t>(backlog_ms, UINT32_MAX)));
  }

  const uint64_t frames_now = frames_sent_.load(std::memory_order_relaxed);
  const uint64_t frames_then = frames_tick_mark_.exchange(frames_now, std::memory_order_relaxed);
  const float fps_sent = float(frames_now > frames_then ? frames_now - frames_then : 0) * 2;
  std::pair<uint32_t, uint32_t> sent_size;
  uint64_t sharpened = 0;
  std::string encoder;
  {
    std::lock_guard lock(encode_stats_mutex_);
    sent_size = {encode_stats_.sent_width, encode_stats_.sent_height};
    sharpened = encode_stats_.sharpened;
    encoder = encoder_name_;
  }
  // The send side's figures for the diagnostics step after this tick.
  {
    const SendTuning tuning = send_tuning();
    const uint64_t cap = capture_size_.load(std::memory_order_relaxed);
    std::lock_guard lock(tick_mutex_);
    TickFigures& f = sent_figures_;
    f.paused = paused;
    f.reason = std::string(video::rate_state_name(rate_state));
    for (std::string& n : notes) {
      if (f.rate_notes.size() < 16) f.rate_notes.push_back(std::move(n));
    }
    f.kernel_queued_bytes = kernel;
    f.encoder_name = encoder;
    f.fps_plan = fps;
    f.fps_sent = fps_sent;
    f.bpp_plan = bpp;
    f.rate_bps = rate_bps;
    f.pace_bps = pace_bps;
    f.cap_w = uint32_t(cap >> 32);
    f.cap_h = uint32_t(cap & 0xFFFFFFFF);
    f.send_w = sent_size.first;
    f.send_h = sent_size.second;
    f.congested_events = congested_events;
    f.frames_replaced = frame_slot_->replaced();
    f.parity_on = parity_on_.load(std::memory_order_relaxed);
    f.parity_extra = tuning.parity_extra;
    f.parity_loss = tuning.parity_loss;
    f.parity_pieces = tuning.parity_pieces;
  }
  // The DAW link's playout, read before the shared state is taken.
  const std::optional<DawLink::Ui> daw = n_.daw_link ? n_.daw_link->ui() : std::nullopt;
  {
    auto own = owned();
    Shared& sh = own.sh;
    UiState& ui = sh.ui;
    MediaShared& m = sh.media;
    QualityView& q = ui.quality;
    // 11. The footer's figures.
    q.rtt_ms = rtt;
    q.up_kbps = up_kbps;
    q.down_kbps = down_kbps;
    q.video_fps = fps;
    q.video_kbps_target = rate_bps / 1000;
    q.video_fps_sent = fps_sent;
    q.encoder = encoder;
    q.sharpened = sharpened;
    q.send_w = sent_size.first;
    q.send_h = sent_size.second;
    q.mode = std::string(video::quality_name(quality));
    q.reconnects = reconnects;
    // 13.
    q.path = datagram_up ? "QUIC (UDP)" : "WebSocket (TCP)";
    q.path_detail = path_detail(path, voice_fec);
    // 14. Camera activity and the cameras row.
    const int64_t now = clock_->now_us();
    std::erase_if(m.cam_seen, [&](const auto& e) { return aged(now, e.second, kCameraLifeUs); });
    // Host asks end after a minute, and with the member who asked.
    const auto gone = [&](uint32_t peer) {
      return std::none_of(ui.peers.begin(), ui.peers.end(), [&](const PeerView& p) { return p.peer == peer; });
    };
    std::erase_if(sh.host_ask_times,
                  [&](const auto& e) { return aged(now, e.second, kHostAskLifeUs) || gone(e.first); });
    std::erase_if(ui.host_asks, [&](const MemberRef& a) { return !sh.host_ask_times.contains(a.peer); });
    if (sh.host_ask_sent_at_us && aged(now, *sh.host_ask_sent_at_us, kHostAskLifeUs)) {
      sh.host_ask_sent_at_us.reset();
      ui.host_asked = false;
    }
    ui.cameras.clear();
    for (const auto& [peer, at] : m.cam_seen) ui.cameras.push_back(peer);
    if (ui.my_camera && ui.me != 0) ui.cameras.push_back(ui.me);
    std::sort(ui.cameras.begin(), ui.cameras.end());
    ui.cameras.erase(std::unique(ui.cameras.begin(), ui.cameras.end()), ui.cameras.end());
    // 15.
    const size_t n = std::min(m.av_ms.size(), kAvSamples);
    q.av_offset_ms = n == 0 ? 0 : std::accumulate(m.av_ms.end() - ptrdiff_t(n), m.av_ms.end(), 0.0) / double(n);
    // 18. Grading.
    const bool figures = datagram_up && path.up;
    const auto fraction = [&](const std::optional<uint32_t>& pm) -> std::optional<double> {
      if (!figures || !pm) return std::nullopt;
      return double(*pm) / 1000;
    };
    const Grade g = grade({.status = ui.status,
                           .stop_reason = ui.stop_reason,
                           .relay_moved = m.relay_moved,
                           .rtt_ms = rtt,
                           .loss_to_you = fraction(path.loss_to_you),
                           .your_uplink = fraction(path.your_uplink),
                           .low_delay = ui.low_delay,
                           .sharing = ui.sharing,
                           .music_gaps = music_gaps(daw, ui),
                           .rate_state = rate_state,
                           .rate_bps = rate_bps});
    q.level = g.level;
    q.words = g.words;
  }
  notify_ui();
}

}  // namespace qv_engine::session
