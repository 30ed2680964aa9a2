#pragma once
// detail: the connection panel's plain-word rows. From the figures the session tick
// gathers every 500 ms it builds what comes in and goes out (DAW sound, voices, screen,
// picture protection and repair, click-to-picture, cameras), the latency broken down
// stage by stage, the DAW note, the "playing" label and the voice sync delay for the
// host's talker. Pure functions: the tick reads the figures under its locks, calls these
// and stores the result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_engine/session/ports/neighbours.hpp"
#include "qv_engine/session/ports/ui_state.hpp"

namespace qv_engine::session::detail {

using DawFigures = DawLink::Ui;
using TalkerFigures = VoiceIn::Talker;

// Click-to-picture over the newest records; each part absent without enough records.
struct ClickFigures {
  std::optional<double> typical_ms, slow_ms, host_ms;
  uint32_t count = 0;
};

struct Inputs {
  std::optional<DawFigures> daw;       // absent without a DAW link
  std::vector<TalkerFigures> talkers;  // in peer order
  int64_t my_uid = 0;                  // 0 when this member is not in the roster
  int64_t host_uid = 0;                // 0 without a host in the roster
  bool i_am_host = false;
  bool screen_on = false;
  bool sharing = false;
  bool low_delay = false;
  std::string host_name;
  size_t cameras = 0;
  double av_offset_ms = 0;
  // The sender's picture protection.
  bool parity_on = false;
  double parity_extra = 0, parity_loss = 0;
  uint64_t parity_pieces = 0;
  // The screen rate controller.
  uint64_t rate_bps = 0;
  double fps = 0;
  std::string reason;
  // Received pictures.
  uint64_t frames_received = 0, frames_restored = 0, frames_resent = 0, frames_lost = 0;
  std::optional<int64_t> parity_seen_ago_us;  // none: never seen
  ClickFigures clicks;
  int64_t best_transit_us = INT64_MAX;  // INT64_MAX before the first picture
  uint64_t rtt_ms = 0;
  uint64_t voice_out_ms = 0;
  // The start parameter's voice sync (0 = none) and the DAW link's own, when it has one.
  uint32_t sync_param_ms = 0;
  std::optional<double> daw_sync_ms;
};

struct Rows {
  std::string daw_note;
  std::string playing;
  std::vector<LabelValue> streams;
  std::vector<LabelValue> stages;
  // The extra playout delay for the host's talker; every other talker gets none.
  std::optional<uint32_t> host_voice_delay_ms;
};

Rows build(const Inputs& in);

// The latency log line: "latency: label: value | label: value ...".
std::string latency_line(const std::vector<LabelValue>& stages);

// A number with `decimals` decimals, halves rounded away from zero.
std::string fixed(double value, int decimals);

}  // namespace qv_engine::session::detail
