// The full tick's connection panel and diagnostics: the figures are read from the
// neighbours first (each under its own lock), then the session's state under its lock.
#include <algorithm>

#include "base/log.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/session/detail.hpp"
#include "qv_engine/session/quic_path.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_engine::session {
namespace {

constexpr std::string_view kTarget = "qv_engine::session";
constexpr uint32_t kLatencyLogEvery = 10;  // full ticks: every 5 s
constexpr size_t kPanelClicks = 20;        // the newest click-to-picture records the panel sums up

}  // namespace

// Collects the figures into one input, lets detail::build turn them into rows, and writes those
// into the UI state. Logging and the voice delays wait until the state lock is released, so the
// logger and the voice input are not called under it.
void Session::tick_detail() {
  detail::Inputs in;
  if (n_.daw_link) {
    in.daw = n_.daw_link->ui().value_or(DawLink::Ui{});  // an empty view until it has one
    in.daw_sync_ms = n_.daw_link->sync_ms();
  }
  // Kept in whole microseconds: 12.5 ms is stored as 12500. A missing or negative figure is stored
  // as -1, so readers must test for that before using it.
  daw_sync_us_.store(in.daw_sync_ms && *in.daw_sync_ms >= 0 ? int64_t(*in.daw_sync_ms * 1000) : -1,
                     std::memory_order_relaxed);
  if (n_.voice_in) in.talkers = n_.voice_in->talkers();
  std::optional<SenderView> my_sound_view;
  if (auto sound = my_sound()) my_sound_view = sound->view();
  // Without a mixer the list is empty, and it replaces the UI's list below, so old entries do not
  // linger.
  std::vector<SoundView> sounds = n_.mixer ? n_.mixer->views() : std::vector<SoundView>{};
  in.rtt_ms = link_stats_ ? link_stats_->last_rtt_ms.load(std::memory_order_relaxed) : 0;
  in.voice_out_ms = voice_out_ms_.load(std::memory_order_relaxed);
  // The send side as the full tick just before this one read it (rate controller and
  // send tuning, each under its own lock there).
  const TickFigures& sent = sent_figures_;
  in.rate_bps = sent.rate_bps;
  in.fps = sent.fps_plan;
  in.reason = sent.reason;
  in.parity_on = sent.parity_on;
  in.parity_extra = sent.parity_extra;
  in.parity_loss = sent.parity_loss;
  in.parity_pieces = sent.parity_pieces;

  detail::Rows rows;
  uint32_t host = 0;
  std::optional<std::string> latency;
  {
    auto own = owned();
    UiState& ui = own.sh.ui;
    for (const PeerView& p : ui.peers) {
      // The first entry for this member that gives a non-zero uid is kept.
      if (p.peer == ui.me && in.my_uid == 0) in.my_uid = p.uid;
      // A host of 0 means there is none, so no peer is matched to it.
      if (p.peer == ui.host && ui.host != 0) in.host_uid = p.uid;
    }
    in.i_am_host = ui.i_am_host;
    in.screen_on = ui.screen_on;
    in.sharing = ui.sharing;
    in.low_delay = ui.low_delay;
    in.host_name = ui.host_name;
    in.cameras = ui.cameras.size();
    in.av_offset_ms = ui.quality.av_offset_ms;
    in.sync_param_ms = own.sh.sync_ms;
    // The screen received.
    const MediaShared& m = own.sh.media;
    const auto& counts = m.screen_asm.counters();
    in.frames_received = m.frames_received;
    in.frames_restored = counts.delivered_after_parity;
    in.frames_resent = counts.delivered_after_nack;
    in.frames_lost = counts.skipped;
    // Turned into an age on the session's clock. It stays unset while no parity has been seen.
    if (const auto seen = m.screen_asm.parity_seen_us()) in.parity_seen_ago_us = clock_->now_us() - *seen;
    in.best_transit_us = m.min_transit_us;
    // Limits the count to what is there, so the iterator below cannot start before the beginning.
    // With 35 records the summary covers indexes 15 to 34; with none the range is empty.
    const size_t n = std::min(kPanelClicks, m.c2p.size());
    const C2pStats clicks =
        c2p_stats(std::vector<std::pair<double, double>>(m.c2p.end() - ptrdiff_t(n), m.c2p.end()));
    in.clicks = {clicks.p50, clicks.p90, clicks.s50, uint32_t(clicks.count)};
    // Built while the state is still held, so the rows match the state they were read from and the
    // fields written below.
    rows = detail::build(in);
    // Copied out for the voice loop at the end, which runs without the lock.
    host = ui.host;

    ui.daw_note = rows.daw_note;
    ui.playing = rows.playing;
    ui.my_sound = std::move(my_sound_view);
    ui.sounds = std::move(sounds);
    // Without a DAW link the last view is left standing, while the sounds above are replaced on
    // every tick.
    if (in.daw) ui.daw = in.daw->view;
    ui.quality.streams = rows.streams;
    ui.quality.stages = rows.stages;
    ++own.sh.latency_log_count;
    // The count is raised first, so the line is due on ticks 10, 20, 30 and so on. If the session
    // is not live on such a tick, that line is skipped and the next chance comes ten ticks later.
    if (own.sh.latency_log_count % kLatencyLogEvery == 0 && own.sh.phase == Phase::kLive) {
      latency = detail::latency_line(rows.stages);
    }
  }
  if (latency) qv_base::log::info(kTarget, "{}", *latency);
  if (n_.voice_in) {
    for (const VoiceIn::Talker& t : in.talkers) {
      // Only the host's voice gets the computed delay. Everyone else is passed nullopt on every
      // tick, so a member who was host before does not go on with the old value.
      n_.voice_in->set_extra_delay(t.peer, t.peer == host ? rows.host_voice_delay_ms : std::nullopt);
    }
  }
}

// Fills one set of figures, lets diag_tick_ work out events and perhaps a sample from it, and
// stores those in the diagnostics buffer. It belongs to the session's sequence, which is why
// welcomed_ and sent_figures_ are used here without a lock.
void Session::tick_diag() {
  QV_DCHECK_SEQUENCE(sequence_);
  TickFigures f;
  {
    auto own = owned();
    const UiState& ui = own.sh.ui;
    f.status = ui.status;
    for (const PeerView& p : ui.peers) f.peers.push_back(p.peer);
    f.sharing = ui.sharing;
    f.i_am_host = ui.i_am_host;
    f.screen_on = ui.screen_on;
    f.mode = ui.quality.mode;
    f.screen_w = ui.screen_w;
    f.screen_h = ui.screen_h;
    // The screen received, while watching.
    if (ui.screen_on && !ui.i_am_host) {
      // A host or a member without a screen skips this block, and the receive figures keep their
      // defaults.
      const MediaShared& m = own.sh.media;
      const auto& c = m.screen_asm.counters();
      f.frames_received = m.frames_received;
      f.frames_fec = c.delivered_after_parity;
      f.frames_nack = c.delivered_after_nack;
      f.frames_dropped = c.skipped;
      if (const auto seen = m.screen_asm.parity_seen_us()) f.parity_seen_ago_us = clock_->now_us() - *seen;
      // This is the running count kept beside the list, while the function below works only on the
      // records still in the list.
      f.c2p_total = m.c2p_count;
      // The newest records, copied now: the summary is asked for after this lock is gone.
      f.c2p_over = [c2p = std::vector<std::pair<double, double>>(m.c2p.begin(), m.c2p.end())](size_t newest) {
        // Asking for more than was copied gives all there is: 50 requested with 12 records sums up
        // 12.
        const size_t n = std::min(newest, c2p.size());
        const C2pStats st = c2p_stats(std::vector<std::pair<double, double>>(c2p.end() - ptrdiff_t(n), c2p.end()));
        return C2pSummary{st.p50, st.p90, st.s50, uint32_t(st.count)};
      };
    }
  }
  f.quic = quic_stats(read_path(quic_.get()), voice_fec_pct_.load(std::memory_order_relaxed));
  {
    std::lock_guard lock(view_stats_mutex_);
    if (view_stats_) {
      const ViewStats& v = view_stats_->second;
      // The pair holds the time of storing first and the viewer's figures second. The age lets
      // later steps tell fresh figures from old ones; with nothing stored, f.render stays empty.
      f.render = TickFigures::Render{.stored_ago_us = clock_->now_us() - view_stats_->first,
                                     .fps_decoded = v.fps_decoded,
                                     .decode_ms = v.decode_ms,
                                     .fps_rendered = v.fps_rendered,
                                     .w = v.w,
                                     .h = v.h};
    }
  }
  f.welcomed = welcomed_;
  // The send side, as the full tick just read it; its notes are taken once.
  const TickFigures& t = sent_figures_;
  f.paused = t.paused;
  f.reason = t.reason;
  // t refers to the same object, so its rate_notes are empty after this line and must not be read
  // from it further down.
  f.rate_notes = std::exchange(sent_figures_.rate_notes, {});
  f.kernel_queued_bytes = t.kernel_queued_bytes;
  // Copied only during a share, so the last figures of a finished one are not reported as current.
  if (f.sharing) {
    f.encoder_name = t.encoder_name;
    f.fps_plan = t.fps_plan;
    f.fps_sent = t.fps_sent;
    f.bpp_plan = t.bpp_plan;
    f.rate_bps = t.rate_bps;
    f.pace_bps = t.pace_bps;
    f.cap_w = t.cap_w;
    f.cap_h = t.cap_h;
    f.send_w = t.send_w;
    f.send_h = t.send_h;
    f.congested_events = t.congested_events;
    f.frames_replaced = t.frames_replaced;
    f.parity_on = t.parity_on;
    f.parity_extra = t.parity_extra;
    f.parity_loss = t.parity_loss;
    f.parity_pieces = t.parity_pieces;
  }
  if (diag_tick_.sample_due()) {
    // What a sample consumes is taken only when one is due.
    if (link_stats_) {
      const net::LinkStats& st = *link_stats_;
      f.rtts_ms = link_stats_->take_rtt_samples();
      // Each counter is read on its own, so the eight values are close together in time but not
      // one exact snapshot.
      const auto tx = [&](uint8_t c) { return st.tx_by_class[c].load(std::memory_order_relaxed); };
      const auto rx = [&](uint8_t c) { return st.rx_by_class[c].load(std::memory_order_relaxed); };
      // The order counts: the four sent classes first, then the same four received.
      f.link_bytes = {tx(net::kClassVideo), tx(net::kClassSound), tx(net::kClassVoice), tx(net::kClassOther),
                      rx(net::kClassVideo), rx(net::kClassSound), rx(net::kClassVoice), rx(net::kClassOther)};
    }
    f.cpu_seconds = process_cpu_seconds();
    if (f.sharing) {
      // The encode times since the last sample.
      std::lock_guard enc(encode_stats_mutex_);
      // Swapping in zero starts a new interval, to which publish adds from then on. If 17 ms over
      // 4 encodes are taken here, the next sample does not count them again.
      f.enc_time_sum_ms = std::exchange(encode_stats_.enc_ms_sum, 0);
      f.enc_time_max_ms = std::exchange(encode_stats_.enc_ms_max, 0);
      // Capped at the largest 32-bit value instead of wrapping.
      f.enc_count = uint32_t(std::min<uint64_t>(std::exchange(encode_stats_.enc_count, 0), UINT32_MAX));
      f.enc_scale = encode_stats_.down_ratio;
    }
    if (n_.voice_in) {
      for (const VoiceIn::Talker& t : n_.voice_in->talkers()) {
        // The buffer figure is that of the worst talker, while the counts below are summed.
        // Buffers of 40 and 60 ms with 2 and 3 late packets give 60 ms and 5.
        f.voice_buffer_max_ms = std::max(f.voice_buffer_max_ms, t.buffer_ms);
        f.voice_late += t.late;
        f.voice_late_dropped += t.late_dropped;
        f.voice_concealed += t.concealed;
      }
    }
    if (n_.daw_link) {
      // While nothing is playing f.daw stays unset, which keeps an idle playout apart from one
      // with zero figures.
      if (const auto daw = n_.daw_link->ui(); daw && daw->playout.playing) {
        f.daw = TickFigures::Daw{.buffer_ms = daw->playout.buffer_ms,
                                 .kbps = daw->playout.kbps,
                                 .rebuffers = daw->playout.rebuffers,
                                 .late = daw->playout.late,
                                 .concealed = daw->playout.concealed};
      }
    }
  }
  // Called on every tick, not only when a sample is due, because events can come from any set of
  // figures.
  const DiagStep step = diag_tick_.step(f, clock_->now_us(), clock_->wall_ms());
  // Ticks with nothing to store leave before touching the buffer's lock.
  if (step.events.empty() && !step.sample) return;
  std::lock_guard lock(diag_mutex_);
  for (const diag::DiagEvent& e : step.events) diag_buf_.event(e.kind, e.detail);
  if (step.sample) diag_buf_.push_sample(*step.sample);
}

}  // namespace qv_engine::session
