/*
 * Turns the figures of each session tick into diagnostic events and, on every fourth tick, a
 * numeric sample. The step compares the roster, pause and mode with what it remembered from the
 * tick before. The sample subtracts the marks of the previous sample from running totals, divides
 * rates by the time elapsed, then moves the marks. Late times, losses and backlog noted between
 * samples are gathered in accumulators that the sample reads and clears.
 */
#include "qv_engine/session/diag_tick.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <sys/resource.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qv_engine::session {
namespace {

constexpr size_t kMaxNotes = 16;
// Shortest interval used as a divisor, so two samples close together cannot produce inflated
// rates.
constexpr double kMinDtS = 0.5;
constexpr int64_t kRenderFreshUs = 5'000'000;
constexpr int64_t kParityFreshUs = 3'000'000;

// A total below its mark counts as no change, where plain unsigned subtraction would wrap to a
// huge number.
uint64_t since(uint64_t now, uint64_t mark) { return now > mark ? now - mark : 0; }

// Rounded (halves away from zero) and held to 0..u32 max.
uint32_t round_u32(double v) {
  // Written as a negation so that NaN is caught along with zero and negative values.
  if (!(v > 0)) return 0;
  // The limit is applied before the cast, because converting an out-of-range double to an integer
  // is undefined.
  return uint32_t(std::min(std::round(v), double(std::numeric_limits<uint32_t>::max())));
}
uint32_t clamp_u32(uint64_t v) { return uint32_t(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max())); }
double round_to(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // Infinity and NaN become 0, as JSON has no number for them.
  return std::isfinite(v) ? std::round(v * scale) / scale : 0;
}

bool hardware_encoder(const std::string& name) {
  return qv_base::ascii_lower(name).find("hardware") != std::string::npos ||
         name.find("VideoToolbox") != std::string::npos || name.find("Media Foundation") != std::string::npos ||
         name.find("MFT") != std::string::npos;
}

}  // namespace

std::optional<double> process_cpu_seconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Between samples the worst lateness is kept but losses are added up, so a sample shows the peak
// of one and the total of the other.
void DiagTick::note_viewer(double late_ms, uint64_t frames_lost) {
  late_max_ = std::max(late_max_, late_ms);
  lost_sum_ += frames_lost;
}

void DiagTick::note_backlog(uint32_t age_ms) { backlog_max_ms_ = std::max(backlog_max_ms_, age_ms); }

DiagStep DiagTick::step(const TickFigures& f, int64_t now_us, int64_t wall_ms) {
  DiagStep out;
  const auto event = [&](std::string kind, std::string detail) {
    out.events.push_back({0, std::move(kind), std::move(detail)});
  };

  // Both rosters are kept sorted, which the binary searches below depend on.
  std::vector<uint32_t> ids = f.peers;
  std::sort(ids.begin(), ids.end());
  if (f.status == "live" && f.welcomed) {
    for (uint32_t id : ids) {
      if (!std::binary_search(roster_ids_.begin(), roster_ids_.end(), id))
        event("peer_join", fmt::format("peer {}", id));
    }
    for (uint32_t id : roster_ids_) {
      if (!std::binary_search(ids.begin(), ids.end(), id)) event("peer_leave", fmt::format("peer {}", id));
    }
  }
  // Stored whatever the status, so roster changes during a tick that is not live and welcomed are
  // taken over without events.
  roster_ids_ = std::move(ids);

  if (f.sharing && f.paused != was_paused_) event(f.paused ? "video_paused" : "video_resumed", f.reason);
  // Falls back to false when sharing ends, so a new share that starts unpaused does not report a
  // resume.
  was_paused_ = f.sharing && f.paused;

  // The remembered mode is empty on the first tick, which therefore reports no change.
  if (!mode_text_.empty() && mode_text_ != f.mode)
    event("quality_mode", fmt::format("{} -> {}", mode_text_, f.mode));
  mode_text_ = f.mode;

  for (const std::string& n : f.rate_notes) {
    // Once 16 notes are held, further ones are dropped until a sample taken while sharing collects
    // them.
    if (notes_.size() >= kMaxNotes) break;
    notes_.push_back(n);
  }

  // Tests the count before the increment, as sample_due does, so both agree on the tick: the
  // counts 0, 1, 2 pass and 3 samples. The notes were stored above, so this tick's are included.
  const uint32_t before = tick_count_++;
  if (before % kSampleEvery == kSampleEvery - 1 && f.status != "stopped") out.sample = sample(f, now_us, wall_ms);
  return out;
}

diag::Sample DiagTick::sample(const TickFigures& f, int64_t now_us, int64_t wall_ms) {
  // A clock that stepped back gives the minimum interval instead of a negative one.
  const double dt = now_us < sampled_at_us_ ? kMinDtS : std::max(kMinDtS, double(now_us - sampled_at_us_) / 1e6);
  sampled_at_us_ = now_us;

  diag::Sample s;
  s.t = uint64_t(std::max<int64_t>(0, wall_ms));
  const diag::RttSummary rtt = diag::rtt_summary(f.rtts_ms);
  s.rtt_min_ms = rtt.min;
  s.rtt_avg_ms = rtt.avg;
  s.rtt_max_ms = rtt.max;
  s.jitter_ms = rtt.jitter;
  s.rtt_n = clamp_u32(f.rtts_ms.size());

  const double cpu = f.cpu_seconds.value_or(0);
  // CPU time rising from 10.0 to 10.5 s over 2 s gives 25 %. Several busy threads can take it
  // above 100.
  s.cpu_pct = round_to(std::max(0.0, (cpu - cpu_mark_) / dt * 100), 1);
  cpu_mark_ = cpu;

  std::array<uint32_t, 8> kbps{};
  for (size_t i = 0; i < kbps.size(); ++i) {
    // Bytes to kilobits per second: 250,000 bytes over 2 s are 1000.
    kbps[i] = round_u32(double(since(f.link_bytes[i], link_marks_[i])) * 8 / 1000 / dt);
  }
  link_marks_ = f.link_bytes;
  s.up_video_kbps = kbps[0];
  s.up_audio_kbps = kbps[1];
  s.up_voice_kbps = kbps[2];
  s.up_control_kbps = kbps[3];
  s.down_video_kbps = kbps[4];
  s.down_audio_kbps = kbps[5];
  s.down_voice_kbps = kbps[6];
  s.down_control_kbps = kbps[7];
  // DAW sound has its own rate and is added to the link's audio class; the 64-bit sum keeps the
  // addition from wrapping.
  if (f.daw) s.down_audio_kbps = clamp_u32(uint64_t(s.down_audio_kbps) + round_u32(f.daw->kbps));

  s.backlog_age_ms = backlog_max_ms_;
  s.kernel_queued_bytes = f.kernel_queued_bytes;
  s.path = f.quic ? "quic" : "ws";
  s.voice_jb_ms = round_u32(f.voice_buffer_max_ms);
  // Combines late and late-dropped packets, whose marks sit at indexes 0 and 2; index 1 holds the
  // concealed count.
  s.voice_late = clamp_u32(since(f.voice_late, voice_marks_[0]) + since(f.voice_late_dropped, voice_marks_[2]));
  s.voice_plc = clamp_u32(since(f.voice_concealed, voice_marks_[1]));
  voice_marks_ = {f.voice_late, f.voice_concealed, f.voice_late_dropped};
  if (f.daw) {
    s.audio = diag::AudioStats{.jb_ms = round_u32(f.daw->buffer_ms),
                               .underruns = clamp_u32(since(f.daw->rebuffers, daw_marks_[0])),
                               .late = clamp_u32(since(f.daw->late, daw_marks_[1])),
                               .plc = clamp_u32(since(f.daw->concealed, daw_marks_[2]))};
    daw_marks_ = {f.daw->rebuffers, f.daw->late, f.daw->concealed};
  }
  s.quic = f.quic;

  if (f.sharing) {
    diag::HostStats h;
    h.encoder = diag::scrub(f.encoder_name, 48);
    // Judged on the raw name, since the scrubbed one is cut at 48 characters and might lose the
    // telling word.
    h.encoder_hw = hardware_encoder(f.encoder_name);
    h.mode = f.mode;
    h.rc_state = f.reason;
    // Hands the notes over and empties the store, so a note appears in one sample only.
    h.rate_changes = std::exchange(notes_, {});
    h.fps_plan = round_to(f.fps_plan, 1);
    h.fps_sent = f.fps_sent;
    h.video_kbps_target = clamp_u32(f.rate_bps / 1000);
    h.pace_kbps = clamp_u32(f.pace_bps / 1000);
    h.bpp_plan = round_to(f.bpp_plan, 3);
    h.enc_ms_avg = f.enc_count == 0 ? 0 : round_to(f.enc_time_sum_ms / f.enc_count, 1);
    h.enc_ms_max = round_to(f.enc_time_max_ms, 1);
    h.scale = f.enc_scale;
    h.cap_w = f.cap_w;
    h.cap_h = f.cap_h;
    h.send_w = f.send_w;
    h.send_h = f.send_h;
    h.congested_events = clamp_u32(since(f.congested_events, congested_mark_));
    h.frames_skipped = clamp_u32(since(f.frames_replaced, skipped_mark_));
    congested_mark_ = f.congested_events;
    skipped_mark_ = f.frames_replaced;
    h.fec_on = f.parity_on;
    // The fraction becomes a percentage, 0.125 giving 12.5, while the loss below is scaled by
    // 1000, 0.02 giving 20.
    h.fec_perc = round_to(f.parity_extra * 100, 1);
    h.fec_parity_sent = f.parity_pieces;
    h.fec_loss_pm = round_u32(f.parity_loss * 1000);
    s.host = std::move(h);
  }

  if (f.screen_on && !f.i_am_host) {
    diag::ViewerStats v;
    v.fps_received = round_to(double(since(f.frames_received, received_mark_)) / dt, 1);
    if (f.c2p_over) {
      // Asks for a summary over just the records added since the mark.
      const C2pSummary c = f.c2p_over(size_t(since(f.c2p_total, c2p_mark_)));
      v.c2p_ms_p50 = c.p50_ms;
      v.c2p_ms_p90 = c.p90_ms;
      v.c2p_host_ms_p50 = c.host_p50_ms;
      v.c2p_n = c.n;
    }
    c2p_mark_ = f.c2p_total;
    // Render figures of 5 s or older are left at zero, so a stalled renderer does not keep showing
    // its last rates.
    if (f.render && f.render->stored_ago_us < kRenderFreshUs) {
      v.fps_decoded = f.render->fps_decoded;
      v.decode_ms = f.render->decode_ms;
      v.fps_rendered = f.render->fps_rendered;
      v.rx_w = f.render->w;
      v.rx_h = f.render->h;
    }
    // With no render record, or one without a size, the screen's own size stands in.
    if (!f.render || (f.render->w == 0 && f.render->h == 0)) {
      v.rx_w = f.screen_w;
      v.rx_h = f.screen_h;
    }
    v.frames_fec = f.frames_fec;
    v.frames_nack = f.frames_nack;
    v.frames_dropped = f.frames_dropped;
    v.late_ms = round_u32(late_max_);
    v.frames_lost = clamp_u32(lost_sum_);
    v.fec_active = f.parity_seen_ago_us && *f.parity_seen_ago_us < kParityFreshUs;
    s.viewer = std::move(v);
  }

  // Moves even when nothing is being watched, so earlier frames do not inflate the first rate once
  // watching starts.
  received_mark_ = f.frames_received;
  late_max_ = 0;
  lost_sum_ = 0;
  backlog_max_ms_ = 0;
  return s;
}

}  // namespace qv_engine::session
