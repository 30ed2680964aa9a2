// The full tick's decisions: the viewer's report, the sharer's reading of its viewers,
// the crop and send size, and the footer's grading.
#include "qv_engine/session/tick_plan.hpp"

#include <algorithm>
#include <numeric>

namespace qv_engine::session {

bool aged(int64_t now_us, int64_t at_us, int64_t life_us) { return now_us >= at_us && now_us - at_us >= life_us; }

bool capability_stale(int64_t now_us, int64_t seen_at_us, bool listed) {
  return aged(now_us, seen_at_us, kCapabilityLifeUs) || !listed;
}

bool listed(std::span<const PeerView> peers, uint32_t peer) {
  return std::any_of(peers.begin(), peers.end(), [&](const PeerView& p) { return p.peer == peer; });
}

namespace {

// Whether a capability mark of a listed viewer still counts.
bool any_fresh(const std::map<uint32_t, int64_t>& seen, std::span<const PeerView> peers, int64_t now_us) {
  return std::any_of(seen.begin(), seen.end(),
                     [&](const auto& e) { return !capability_stale(now_us, e.second, listed(peers, e.first)); });
}

// The loss parity covers: the fresh figure (the floor of 1 % without figures of the
// datagram path), or the earlier one decaying over ten seconds, at most 15 %.
double parity_loss(const MediaTickInputs& in, int64_t now_us) {
  const double fresh = in.worst_loss ? double(std::min<uint64_t>(*in.worst_loss, 1000)) / 1000 : 0.01;
  const std::optional<int64_t>& at = in.tuning.tuned_at;
  const double decay = at && now_us >= *at ? std::min(double(now_us - *at) / 1e6, 10.0) * 0.3 : 0.0;
  return std::min(std::max(fresh, std::max(1 - decay, 0.0) * in.tuning.parity_loss), 0.15);
}

// Viewers more than 250 ms late push the encoder towards smaller pictures; the push
// fades by a tenth each tick without them.
double late_pressure(const MediaShared& m, double previous) {
  double worst_late = 0;
  for (const auto& [peer, r] : m.viewer_reports) worst_late = std::max(worst_late, r.late_ms);
  return !m.viewer_reports.empty() && worst_late > 250 ? 0.5 + 0.5 * previous : std::max(previous - 0.1, 0.0);
}

}  // namespace

MediaTickPlan plan_media_tick(const MediaTickInputs& in, int64_t now_us) {
  const UiState& ui = in.ui;
  const MediaShared& m = in.media;
  MediaTickPlan p;
  if (in.rtt_ms != 0) p.min_rtt_ms = std::min(m.min_rtt_ms, in.rtt_ms);
  else p.min_rtt_ms = m.min_rtt_ms;
  p.rtt_ref_ms = p.min_rtt_ms == UINT64_MAX ? in.rtt_ms : p.min_rtt_ms;

  // This viewer's report.
  if (!ui.i_am_host && ui.screen_on) {
    p.viewer_report = RxReport{.late_ms = m.late_ms,
                               .lost = m.frames_lost,
                               .kbps = in.down_kbps,
                               .frames = m.frames_received,
                               .need_w = m.need_w,
                               .need_h = m.need_h,
                               .fec = in.parity_allowed,
                               .view = m.view_rect};
    p.viewer_late_ms = m.late_ms;
    p.viewer_lost = m.frames_lost;
  }

  // The sharer's reading of its viewers.
  p.sharing = ui.sharing && in.sending;
  p.refine_on = p.sharing && !in.e2e && in.refine_enabled && any_fresh(m.refine_seen, ui.peers, now_us);
  p.parity_on = p.sharing && in.datagram_up && in.parity_allowed && any_fresh(m.fec_seen, ui.peers, now_us);
  p.parity_loss = parity_loss(in, now_us);
  p.tuned_at_us = now_us;
  p.late_pressure = late_pressure(m, in.tuning.late_pressure);

  // The source size: the newest captured picture, else the announced size.
  const uint64_t cap = in.capture_size;
  const bool captured = (cap >> 32) != 0;
  const bool whole = captured && (cap & 0xFFFFFFFF) != 0;
  p.src_w = whole ? cap >> 32 : ui.screen_w;
  p.src_h = whole ? cap & 0xFFFFFFFF : ui.screen_h;
  if (!m.viewer_reports.empty()) {
    std::vector<video::ViewerReport> taken;
    taken.reserve(m.viewer_reports.size());
    for (const auto& [peer, r] : m.viewer_reports) taken.push_back(r);
    p.target_width = plan_target_width(taken, p.src_w);
  }

  // The crop: what the viewers look at, while nobody watches the whole screen. A
  // recording takes the whole picture, so nothing is cropped while a tap is installed
  // (and the rate step plans for the size actually sent).
  if (ui.watchers == 0 && p.sharing && captured && !in.record_tap) {
    std::vector<std::optional<video::Viewport>> views;
    for (const auto& [peer, v] : m.viewports) {
      if (!aged(now_us, v.first, kViewportLifeUs)) views.push_back(v.second);
    }
    p.crop = video::plan_crop(p.src_w, p.src_h, views, m.crop);
  }
  p.send_wh = plan_send_size(p.src_w, p.src_h, p.target_width.value_or(m.target_width), p.crop);
  p.quality_first = p.sharing && ui.control_holder != 0;
  return p;
}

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

FooterPlan plan_footer(const FooterInputs& in, int64_t now_us) {
  const UiState& ui = in.ui;
  const MediaShared& m = in.media;
  FooterPlan p;
  p.path = in.datagram_up ? "QUIC (UDP)" : "WebSocket (TCP)";
  p.path_detail = path_detail(in.path, in.voice_fec_pct);
  const size_t n = std::min(m.av_ms.size(), kAvSamples);
  p.av_offset_ms = n == 0 ? 0 : std::accumulate(m.av_ms.end() - ptrdiff_t(n), m.av_ms.end(), 0.0) / double(n);
  p.own_ask_expired = in.host_ask_sent_at_us && aged(now_us, *in.host_ask_sent_at_us, kHostAskLifeUs);
  // Loss figures count only while the datagram path carries the lanes.
  const bool figures = in.datagram_up && in.path.up;
  const auto fraction = [&](const std::optional<uint32_t>& pm) -> std::optional<double> {
    if (!figures || !pm) return std::nullopt;
    return double(*pm) / 1000;
  };
  p.grade = grade({.status = ui.status,
                   .stop_reason = ui.stop_reason,
                   .relay_moved = m.relay_moved,
                   .rtt_ms = in.rtt_ms,
                   .loss_to_you = fraction(in.path.loss_to_you),
                   .your_uplink = fraction(in.path.your_uplink),
                   .low_delay = ui.low_delay,
                   .sharing = ui.sharing,
                   .music_gaps = music_gaps(in.daw, ui),
                   .rate_state = in.rate_state,
                   .rate_bps = in.rate_bps});
  return p;
}

void fill_camera_row(std::vector<uint32_t>& row, const std::map<uint32_t, int64_t>& cam_seen, bool my_camera,
                     uint32_t me) {
  row.clear();
  for (const auto& [peer, at] : cam_seen) row.push_back(peer);
  if (my_camera && me != 0) row.push_back(me);
  std::sort(row.begin(), row.end());
  row.erase(std::unique(row.begin(), row.end()), row.end());
}

}  // namespace qv_engine::session
