#pragma once
// Internal to the session's .cpp files: what the session reads of its QUIC media path
// (the figures the full tick shows, grades and protects voice with) and the footer's
// path detail built from them. The session's own calls into the path (the switch, NACKs,
// key-picture requests, voice protection) are Session members in quic_path.cpp.
//
// Pure functions on a PathFigures copy; reading the controller takes only its atomics
// and its state mutex.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "qv_engine/session/diag.hpp"

namespace qv_engine::quic {
class QuicCtl;
}

namespace qv_engine::session {

// One reading of the QUIC controller. Loss figures in per mille; none = not known.
struct PathFigures {
  bool up = false;
  std::string state = "off";
  uint64_t rtt_ms = 0;
  std::optional<uint32_t> loss_to_you, worst_listener, your_uplink, own_loss;
  uint64_t nacks_sent = 0, nacks_received = 0, resent = 0, keyframe_asks = 0, paths_lost = 0;
};

// Reads the controller (nothing: a link without a QUIC path, down and "off").
PathFigures read_path(const quic::QuicCtl* ctl);

// The largest of the figures given that are known; none when none is.
std::optional<uint64_t> largest_loss(std::initializer_list<std::optional<uint32_t>> figures);

// The footer's path detail: the path's figures while it is up, else "QUIC: " + its state.
std::string path_detail(const PathFigures& f, uint32_t voice_fec_pct);

// The diagnostics sample's QUIC record, while the path is up.
std::optional<diag::QuicStats> quic_stats(const PathFigures& f, uint32_t voice_fec_pct);

}  // namespace qv_engine::session
