// The session's full tick, every 500 ms: link figures, this viewer's receive report, the
// sharer's reading of its viewers' reports, the send plan and the rate control step, the
// connection footer and its grading. Each step gathers what it reads, asks the plan
// (tick_plan.hpp) what to do and then does it.
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/proto/fec.hpp"
#include "qv_engine/proto/wire_json.hpp"
#include "qv_engine/session/quic_path.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/tick_plan.hpp"

namespace qv_engine::session {
namespace {

constexpr std::string_view kTarget = "qv_engine::session";

// Refinement is on unless QV_REFINE is exactly "0"; read once per process.
bool refine_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("QV_REFINE");
    return !(v != nullptr && std::string_view(v) == "0");
  }();
  return on;
}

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

// The link's counters, and the rates since the previous tick's totals (which it replaces).
LinkFigures read_link(const net::LinkStats* stats, uint64_t& prev_sent, uint64_t& prev_received) {
  LinkFigures f;
  uint64_t sent = 0, received = 0;
  if (stats != nullptr) {
    for (const auto& c : stats->tx_by_class) sent += c.load(std::memory_order_relaxed);
    for (const auto& c : stats->rx_by_class) received += c.load(std::memory_order_relaxed);
    f.rtt_ms = stats->last_rtt_ms.load(std::memory_order_relaxed);
    f.reconnects = stats->reconnects.load(std::memory_order_relaxed);
    f.socket = stats->socket.load(std::memory_order_relaxed);
  }
  f.up_kbps = (sent > prev_sent ? sent - prev_sent : 0) * 16 / 1000;
  f.down_kbps = (received > prev_received ? received - prev_received : 0) * 16 / 1000;
  prev_sent = sent;
  prev_received = received;
  return f;
}

}  // namespace

void Session::tick(uint64_t& prev_sent, uint64_t& prev_received) {
  // The diagnostics state and the send figures below are the owner's alone.
  QV_DCHECK_SEQUENCE(sequence_);
  full_ticks_.fetch_add(1, std::memory_order_relaxed);
  const LinkFigures link = read_link(link_stats_.get(), prev_sent, prev_received);
  const bool datagram_up = sender_.datagram_path().up.load(std::memory_order_relaxed);
  // The QUIC path's figures after a fresh loss sample, and the voice loss protection they
  // ask for; the parity decision reads the same figures.
  const PathFigures path = path_figures(true);
  const uint32_t voice_fec = protect_voice(path);
  report_e2e_drops();

  MediaStepOut media = media_step(link, datagram_up, path);
  // A flushed video backlog asks for a key picture; the rate step hears of it too.
  const bool flushed = sender_.take_video_discarded();
  if (flushed) keyframe_wanted_.store(true, std::memory_order_release);
  if (media.rx_stats) sender_.send(net::Lane::kControl, Bytes(media.rx_stats->begin(), media.rx_stats->end()));

  RateFigures rate = rate_step(link, media, flushed);
  for (const std::string& note : rate.notes) qv_base::log::info(kTarget, "screen rate {}", note);
  // Pacing: twice the planned rate, at least 1 Mbit/s, while the screen goes out.
  const uint64_t pace_bps =
      media.plan.sharing && !rate.paused ? std::max<uint64_t>(2ull * rate.rate_bps, 1'000'000) : 0;
  sender_.pace_bps().store(pace_bps, std::memory_order_relaxed);
  const EncodeReading sent = read_encoder();
  note_send_figures(media.plan, rate, sent, pace_bps);
  footer_step(link, rate, sent, datagram_up, path, voice_fec);
  notify_ui();
}

void Session::report_e2e_drops() {
  // An end-to-end message that the full application-data lane had to let go is reported
  // to the end-to-end link, which repairs its state.
  if (!n_.e2e) return;
  const uint64_t drops = sender_.counters().e2e_drops.load(std::memory_order_relaxed);
  const uint64_t seen = e2e_drops_seen_.exchange(drops, std::memory_order_relaxed);
  if (drops > seen) n_.e2e->outgoing_lost(drops - seen);
}

MediaStepOut Session::media_step(const LinkFigures& link, bool datagram_up, const PathFigures& path) {
  MediaStepOut out;
  const MediaTickPlan& plan = out.plan;
  SendTuning tuning;
  {
    std::lock_guard tl(tuning_mutex_);
    tuning = tuning_;
  }
  {
    auto own = owned();
    MediaShared& m = own.sh.media;
    const int64_t now = clock_->now_us();
    out.plan = plan_media_tick({.ui = own.sh.ui,
                                .media = m,
                                .rtt_ms = link.rtt_ms,
                                .down_kbps = link.down_kbps,
                                .sending = sharing_.load(std::memory_order_relaxed),
                                .datagram_up = datagram_up,
                                .e2e = n_.e2e != nullptr,
                                .refine_enabled = refine_enabled(),
                                .parity_allowed = fec::parity_allowed(),
                                .record_tap = record_tap_on_.load(std::memory_order_acquire),
                                .capture_size = capture_size_.load(std::memory_order_relaxed),
                                .worst_loss = largest_loss({path.worst_listener, path.your_uplink, path.own_loss}),
                                .tuning = tuning},
                               now);
    m.min_rtt_ms = plan.min_rtt_ms;
    if (plan.viewer_report) {
      out.rx_stats = wire_json::dump(rx_stats_message(*plan.viewer_report));
      m.late_ms = 0;
      m.frames_lost = 0;
    }
    const auto& peers = own.sh.ui.peers;
    const auto stale = [&](const auto& e) { return capability_stale(now, e.second, listed(peers, e.first)); };
    std::erase_if(m.refine_seen, stale);
    std::erase_if(m.fec_seen, stale);
    out.reports.swap(m.viewer_reports);
    if (plan.target_width) m.target_width = *plan.target_width;
    std::erase_if(m.viewports, [&](const auto& e) { return aged(now, e.second.first, kViewportLifeUs); });
    if (plan.crop != m.crop) {
      qv_base::log::info(kTarget, "screen crop {} -> {} of {}x{}", crop_text(m.crop), crop_text(plan.crop),
                         plan.src_w, plan.src_h);
      m.crop = plan.crop;
    }
  }
  refine_on_.store(plan.refine_on, std::memory_order_relaxed);
  parity_on_.store(plan.parity_on, std::memory_order_relaxed);
  // The tick alone writes these; the encoder thread only reads them.
  std::lock_guard tl(tuning_mutex_);
  tuning_.parity_loss = plan.parity_loss;
  tuning_.tuned_at = plan.tuned_at_us;
  tuning_.late_pressure = plan.late_pressure;
  return out;
}

RateFigures Session::rate_step(const LinkFigures& link, const MediaStepOut& media, bool flushed) {
  const MediaTickPlan& plan = media.plan;
  const auto kernel = kernel_unsent(link.socket);
  RateFigures r;
  std::lock_guard lock(rate_mutex_);
  if (plan.quality_first != rate_ctl_.control_active) {
    rate_ctl_.control_active = plan.quality_first;
    rate_ctl_.stages.push_back(plan.quality_first ? "control: quality first" : "control ended");
  }
  if (plan.sharing) {
    const uint64_t bytes_now =
        link_stats_ ? link_stats_->tx_by_class[net::kClassVideo].load(std::memory_order_relaxed) : 0;
    const uint64_t frames_now = frames_sent_.load(std::memory_order_relaxed);
    const uint64_t bytes_then = video_bytes_mark_.exchange(bytes_now, std::memory_order_relaxed);
    const uint64_t frames_then = frames_mark_.exchange(frames_now, std::memory_order_relaxed);
    const uint64_t frames = frames_now - frames_then;
    const uint64_t bytes = bytes_now > bytes_then ? bytes_now - bytes_then : 0;
    rate_ctl_.app_limited = frames <= 1 && double(bytes) * 16 < 0.4 * rate_ctl_.rate;
    const video::RateController::UpdateInput in{.flushed = flushed,
                                                .backlog_excess_us = sender_.video_backlog_excess().count(),
                                                .kernel_known = kernel.has_value(),
                                                .kernel_bytes = kernel.value_or(0),
                                                .rtt_ms = double(link.rtt_ms),
                                                .rtt_ref_ms = double(plan.rtt_ref_ms),
                                                .width = plan.send_wh.first,
                                                .height = plan.send_wh.second};
    rate_ctl_.update(clock_->now_us(), in, media.reports);
  }
  r.rate_bps = rate_ctl_.rate;
  r.fps = rate_ctl_.fps;
  r.state = rate_ctl_.state;
  r.paused = rate_ctl_.paused;
  r.quality = rate_ctl_.quality;
  r.bpp = rate_ctl_.bpp;
  r.congested_events = rate_ctl_.decreases;
  r.notes = rate_ctl_.take_stages();
  // The kernel's queue is read once per tick; the diagnostics show the same figure.
  r.kernel_queued_bytes = kernel;
  return r;
}

void Session::note_send_figures(const MediaTickPlan& plan, RateFigures& rate, const EncodeReading& sent,
                                uint64_t pace_bps) {
  // The send backlog's age and the viewer's figures, for the diagnostics.
  const uint64_t backlog_ms = uint64_t(std::max<int64_t>(sender_.backlog_age().count(), 0)) / 1000;
  diag_tick_.note_viewer(plan.viewer_late_ms, plan.viewer_lost);
  diag_tick_.note_backlog(uint32_t(std::min<uint64_t>(backlog_ms, UINT32_MAX)));

  // The send side's figures for the diagnostics step after this tick.
  const SendTuning tuning = send_tuning();
  const uint64_t cap = capture_size_.load(std::memory_order_relaxed);
  TickFigures& f = sent_figures_;
  f.paused = rate.paused;
  f.reason = std::string(video::rate_state_name(rate.state));
  for (std::string& n : rate.notes) {
    if (f.rate_notes.size() < 16) f.rate_notes.push_back(std::move(n));
  }
  f.kernel_queued_bytes = rate.kernel_queued_bytes;
  f.encoder_name = sent.encoder;
  f.fps_plan = rate.fps;
  f.fps_sent = sent.fps_sent;
  f.bpp_plan = rate.bpp;
  f.rate_bps = rate.rate_bps;
  f.pace_bps = pace_bps;
  f.cap_w = uint32_t(cap >> 32);
  f.cap_h = uint32_t(cap & 0xFFFFFFFF);
  f.send_w = sent.w;
  f.send_h = sent.h;
  f.congested_events = rate.congested_events;
  f.frames_replaced = frame_slot_->replaced();
  f.parity_on = parity_on_.load(std::memory_order_relaxed);
  f.parity_extra = tuning.parity_extra;
  f.parity_loss = tuning.parity_loss;
  f.parity_pieces = tuning.parity_pieces;
}

EncodeReading Session::read_encoder() {
  EncodeReading e;
  const uint64_t frames_now = frames_sent_.load(std::memory_order_relaxed);
  const uint64_t frames_then = frames_tick_mark_.exchange(frames_now, std::memory_order_relaxed);
  e.fps_sent = float(frames_now > frames_then ? frames_now - frames_then : 0) * 2;
  std::lock_guard lock(encode_stats_mutex_);
  e.w = encode_stats_.sent_width;
  e.h = encode_stats_.sent_height;
  e.sharpened = encode_stats_.sharpened;
  e.encoder = encoder_name_;
  return e;
}

void Session::footer_step(const LinkFigures& link, const RateFigures& rate, const EncodeReading& sent,
                          bool datagram_up, const PathFigures& path, uint32_t voice_fec) {
  // The DAW link's playout, read before the shared state is taken.
  const std::optional<DawLink::Ui> daw = n_.daw_link ? n_.daw_link->ui() : std::nullopt;
  auto own = owned();
  Shared& sh = own.sh;
  UiState& ui = sh.ui;
  MediaShared& m = sh.media;
  const int64_t now = clock_->now_us();
  FooterPlan plan = plan_footer({.ui = ui,
                                 .media = m,
                                 .host_ask_sent_at_us = sh.host_ask_sent_at_us,
                                 .daw = daw,
                                 .path = path,
                                 .datagram_up = datagram_up,
                                 .rtt_ms = link.rtt_ms,
                                 .voice_fec_pct = voice_fec,
                                 .rate_state = rate.state,
                                 .rate_bps = rate.rate_bps},
                                now);
  QualityView& q = ui.quality;
  q.rtt_ms = link.rtt_ms;
  q.up_kbps = link.up_kbps;
  q.down_kbps = link.down_kbps;
  q.video_fps = rate.fps;
  q.video_kbps_target = rate.rate_bps / 1000;
  q.video_fps_sent = sent.fps_sent;
  q.encoder = sent.encoder;
  q.sharpened = sent.sharpened;
  q.send_w = sent.w;
  q.send_h = sent.h;
  q.mode = std::string(video::quality_name(rate.quality));
  q.reconnects = link.reconnects;
  q.path = plan.path;
  q.path_detail = std::move(plan.path_detail);
  q.av_offset_ms = plan.av_offset_ms;
  q.level = std::move(plan.grade.level);
  q.words = std::move(plan.grade.words);

  // Camera activity, and the host asks: they end after a minute, and with the member who asked.
  std::erase_if(m.cam_seen, [&](const auto& e) { return aged(now, e.second, kCameraLifeUs); });
  std::erase_if(sh.host_ask_times,
                [&](const auto& e) { return aged(now, e.second, kHostAskLifeUs) || !listed(ui.peers, e.first); });
  std::erase_if(ui.host_asks, [&](const MemberRef& a) { return !sh.host_ask_times.contains(a.peer); });
  if (plan.own_ask_expired) {
    sh.host_ask_sent_at_us.reset();
    ui.host_asked = false;
  }
  fill_camera_row(ui.cameras, m.cam_seen, ui.my_camera, ui.me);
}

}  // namespace qv_engine::session
