// The session on its QUIC media path: the switch, the figures the tick reads, the voice
// loss protection they set, and a viewer's repair traffic (NACKs of missing screen
// fragments, key-picture requests), each packet queued twice so that one lost feedback
// datagram costs nothing.
#include "qv_engine/session/quic_path.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "qv_engine/audio/voice.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/quic/feedback.hpp"
#include "qv_engine/quic/quic.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_engine::session {
namespace {

// Copies the QUIC controller's atomics into a plain PathFigures, from which the footer text, the
// diagnostics record and the voice protection are derived. The marker for an unknown loss becomes
// an empty optional on the way, so later code compares only known figures. The fields are loaded
// one by one, so a copy can mix values from slightly different moments. NACKs and key-picture
// requests go to the controller directly and do nothing when the session has none.
std::optional<uint32_t> known(const std::atomic<uint32_t>& v) {
  const uint32_t x = v.load(std::memory_order_relaxed);
  if (x == quic::kUnknownLoss) return std::nullopt;
  return x;
}

// Integer arithmetic on per mille: 25 gives "2.5%", 7 gives "0.7%", and an unknown figure gives
// "-".
std::string percent(const std::optional<uint32_t>& per_mille) {
  if (!per_mille) return "-";
  return fmt::format("{}.{}%", *per_mille / 10, *per_mille % 10);
}

void twice(quic::QuicCtl& ctl, const Bytes& packet) {
  ctl.feedback(packet);
  ctl.feedback(packet);
}

}  // namespace

PathFigures read_path(const quic::QuicCtl* ctl) {
  PathFigures f;
  if (ctl == nullptr) return f;
  const auto get = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  // The acquire load keeps the relaxed loads below from moving ahead of it.
  f.up = ctl->up.load(std::memory_order_acquire);
  f.state = ctl->state();
  f.rtt_ms = get(ctl->rtt_ms);
  f.loss_to_you = known(ctl->loss_to_you);
  f.worst_listener = known(ctl->worst_listener);
  f.your_uplink = known(ctl->your_uplink);
  f.own_loss = known(ctl->own_loss);
  f.nacks_sent = get(ctl->nacks_sent);
  f.nacks_received = get(ctl->nacks_received);
  f.resent = get(ctl->resent);
  f.keyframe_asks = get(ctl->keyframe_asks);
  f.paths_lost = get(ctl->paths_lost);
  return f;
}

std::optional<uint64_t> largest_loss(std::initializer_list<std::optional<uint32_t>> figures) {
  std::optional<uint64_t> worst;
  for (const auto& v : figures) {
    // Unknown figures are skipped, not read as 0: none, 12 and 30 give 30. That way callers can
    // tell "no loss" from "not known".
    if (v && (!worst || *v > *worst)) worst = *v;
  }
  return worst;
}

std::string path_detail(const PathFigures& f, uint32_t voice_fec_pct) {
  if (!f.up) return "QUIC: " + f.state;
  return fmt::format(
      "rtt {} ms, loss to you {}, your uplink {}, worst listener {}, voice FEC {}%, NACKs sent {}, resent for "
      "others {}, keyframe asks {}",
      f.rtt_ms, percent(f.loss_to_you), percent(f.your_uplink), percent(f.worst_listener), voice_fec_pct,
      f.nacks_sent, f.resent, f.keyframe_asks);
}

std::optional<diag::QuicStats> quic_stats(const PathFigures& f, uint32_t voice_fec_pct) {
  if (!f.up) return std::nullopt;
  // Clamped before the cast, since a round trip beyond 32 bits would otherwise be cut to a small,
  // plausible number.
  return diag::QuicStats{.rtt_ms = uint32_t(std::min<uint64_t>(f.rtt_ms, UINT32_MAX)),
                         .down_loss_pm = f.loss_to_you,
                         .up_loss_pm = f.your_uplink,
                         .room_loss_pm = f.worst_listener,
                         .own_loss_pm = f.own_loss,
                         .fec_perc = voice_fec_pct,
                         .nack_tx = f.nacks_sent,
                         .nack_rx = f.nacks_received,
                         .resent = f.resent,
                         .key_tx = f.keyframe_asks,
                         .fallbacks = f.paths_lost};
}

void Session::set_quic_enabled(bool on) {
  if (quic_) quic_->set_enabled(on);
}

PathFigures Session::path_figures(bool sample) {
  // Sampling comes before the read, so that the copy is taken after it. With `sample` false the
  // call only reads.
  if (sample && quic_) quic_->sample_own_loss();
  return read_path(quic_.get());
}

// The worst known figure of the three sets the percentage, capped at 30. The wanted value is
// returned even when there is no voice_tx_ to take it.
uint32_t Session::protect_voice(const PathFigures& f) {
  // Only the datagram path loses voice: over the relay's stream protection costs bits
  // for nothing.
  const uint32_t p =
      f.up ? std::min<uint32_t>(voice_protection(largest_loss({f.your_uplink, f.worst_listener, f.own_loss})), 30)
           : 0;
  std::lock_guard lock(voice_tx_mutex_);
  // voice_tx_ is called only on a change. voice_fec_pct_ moves only together with it, so a value
  // that found no voice_tx_ still counts as a change on the next call.
  if (p != voice_fec_pct_.load(std::memory_order_relaxed) && voice_tx_) {
    voice_tx_->set_loss_protection(p);
    voice_fec_pct_.store(p, std::memory_order_relaxed);
  }
  return p;
}

uint64_t Session::path_rtt_ms() const {
  if (quic_ && quic_->up.load(std::memory_order_acquire)) {
    // A QUIC round trip of 0 means no figure yet and falls back to the link's last one.
    if (const uint64_t rtt = quic_->rtt_ms.load(std::memory_order_relaxed); rtt != 0) return rtt;
  }
  return link_stats_ ? link_stats_->last_rtt_ms.load(std::memory_order_relaxed) : 0;
}

void Session::send_nacks(uint32_t host, const std::vector<proto::FrameAssembler::Nack>& nacks) {
  if (!quic_ || nacks.empty()) return;
  for (const auto& n : nacks) {
    // Counted once per entry, not per packet: three entries add 3 and queue six packets.
    quic_->nacks_sent.fetch_add(1, std::memory_order_relaxed);
    twice(*quic_, quic::encode_nack(host, n.frame, n.indices));
  }
}

bool Session::ask_key_by_datagram(uint32_t host) {
  // False tells the caller that nothing was queued or counted. True says only that both copies
  // were handed to the controller, not that they arrived.
  if (!quic_ || host == 0 || !quic_->up.load(std::memory_order_acquire)) return false;
  quic_->keyframe_asks.fetch_add(1, std::memory_order_relaxed);
  twice(*quic_, quic::encode_key_request(host));
  return true;
}

}  // namespace qv_engine::session
