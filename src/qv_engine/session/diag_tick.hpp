#pragma once
// DiagTick: what the session tick records for diagnostics. On every tick it turns roster
// changes, picture pauses and quality-preference changes into events; on every fourth
// tick (every 2 s) it also builds one numeric sample of the link, the voices, the DAW
// sound, the screen sent and the screen received, measured against the marks it keeps
// from the previous sample.
//
// Ownership: one per session, inside the tick's own state and behind its lock. Reads no
// clock and no system figure: the tick gathers the figures (under the session's locks)
// and passes the instants. Not synchronised.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qv_engine/session/diag.hpp"

namespace qv_engine::session {

// Click-to-picture over a number of the newest records.
struct C2pSummary {
  std::optional<double> p50_ms, p90_ms, host_p50_ms;
  uint32_t n = 0;
};

// Everything one tick hands DiagTick. Totals only ever grow; the sample takes differences.
struct TickFigures {
  std::string status;           // the UI state's status text
  bool welcomed = false;        // the session has had its first welcome
  std::vector<uint32_t> peers;  // ids of the UI state's peers, this member included
  bool sharing = false;
  bool i_am_host = false;
  bool screen_on = false;
  bool paused = false;                  // the screen rate controller's pause
  std::string reason;                   // and its reason text
  std::string mode;                     // the quality preference's name this tick
  std::vector<std::string> rate_notes;  // the rate controller's notes taken this tick

  // Link and process.
  std::vector<uint32_t> rtts_ms;      // the round-trip samples taken from the link
  std::optional<double> cpu_seconds;  // user + system; none when the query failed
  // Bytes per traffic class: up video, audio, voice, control, then down in that order.
  std::array<uint64_t, 8> link_bytes{};
  std::optional<uint64_t> kernel_queued_bytes;
  std::optional<diag::QuicStats> quic;  // while the QUIC media path is up

  // Voices: the largest talker buffer and the talkers' summed totals.
  double voice_buffer_max_ms = 0;
  uint64_t voice_late = 0, voice_late_dropped = 0, voice_concealed = 0;
  // The DAW playout, while it plays.
  struct Daw {
    double buffer_ms = 0, kbps = 0;
    uint64_t rebuffers = 0, late = 0, concealed = 0;
  };
  std::optional<Daw> daw;

  // The screen sent (read only while sharing).
  std::string encoder_name;
  double fps_plan = 0, fps_sent = 0, bpp_plan = 0;
  uint64_t rate_bps = 0, pace_bps = 0;
  double enc_time_sum_ms = 0, enc_time_max_ms = 0;
  uint32_t enc_count = 0, enc_scale = 0;
  uint32_t cap_w = 0, cap_h = 0, send_w = 0, send_h = 0;
  uint64_t congested_events = 0, frames_replaced = 0;
  bool parity_on = false;
  double parity_extra = 0, parity_loss = 0;
  uint64_t parity_pieces = 0;

  // The screen received (read only while watching).
  uint64_t frames_received = 0;
  uint64_t c2p_total = 0;                             // click-to-picture records ever added
  std::function<C2pSummary(size_t newest)> c2p_over;  // over the newest records
  struct Render {
    int64_t stored_ago_us = 0;
    double fps_decoded = 0, decode_ms = 0, fps_rendered = 0;
    uint32_t w = 0, h = 0;
  };
  std::optional<Render> render;
  uint32_t screen_w = 0, screen_h = 0;
  uint64_t frames_fec = 0, frames_nack = 0, frames_dropped = 0;
  std::optional<int64_t> parity_seen_ago_us;  // none: never
};

struct DiagStep {
  std::vector<diag::DiagEvent> events;  // kind and detail; the buffer stamps them
  std::optional<diag::Sample> sample;
};

// This process's user plus system CPU time in seconds; none when the query fails.
std::optional<double> process_cpu_seconds();

class DiagTick {
 public:
  // `start_us` and `cpu_seconds` are the session's start: the first sample measures from
  // there.
  DiagTick(int64_t start_us, double cpu_seconds) : sampled_at_us_(start_us), cpu_mark_(cpu_seconds) {}

  // What other steps of the tick accumulate between two samples.
  void note_viewer(double late_ms, uint64_t frames_lost);
  void note_backlog(uint32_t age_ms);

  // One tick: its events, and on every fourth tick (unless the status is "stopped") a
  // sample. `wall_ms` is the wall clock in ms since 1970.
  DiagStep step(const TickFigures& f, int64_t now_us, int64_t wall_ms);
  // Whether the next step takes a sample (when its status is not "stopped"), so that
  // the tick takes the figures that a sample consumes only then.
  bool sample_due() const { return tick_count_ % kSampleEvery == kSampleEvery - 1; }
  static constexpr uint32_t kSampleEvery = 4;  // ticks: every 2 s

 private:
  diag::Sample sample(const TickFigures& f, int64_t now_us, int64_t wall_ms);

  // Accumulators, emptied by every sample.
  double late_max_ = 0;
  uint64_t lost_sum_ = 0;
  uint32_t backlog_max_ms_ = 0;
  // Change detection.
  bool was_paused_ = false;
  std::vector<uint32_t> roster_ids_;
  std::string mode_text_;
  std::vector<std::string> notes_;
  uint32_t tick_count_ = 0;
  // Marks of the last sample.
  int64_t sampled_at_us_;
  double cpu_mark_;
  std::array<uint64_t, 8> link_marks_{};
  uint64_t received_mark_ = 0, c2p_mark_ = 0;
  std::array<uint64_t, 3> voice_marks_{};  // late, concealed, late-dropped
  std::array<uint64_t, 3> daw_marks_{};    // rebuffers, late, concealed
  uint64_t congested_mark_ = 0, skipped_mark_ = 0;
};

}  // namespace qv_engine::session
