// The link quality sample that the application's watch thread reports to the service
// every 5 s: round trip, its jitter, and the loss that voice or the QUIC path sees; and
// the page's rendering figures that the diagnostics report.
#include <algorithm>
#include <cmath>

#include "qv_engine/net/link.hpp"
#include "qv_engine/session/quic_path.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_engine::session {
namespace {

// Session::quality_sample() gathers round trips, path loss and voice counters, and
// make_quality_sample() turns them into one sample without touching the session. The voice
// counters are handled as running totals: each call stores them under quality_mutex_ and passes on
// only the growth since the call before, so an extra caller would shorten the interval the next
// one measures. set_view_stats() stands apart and stores the page's figures with their time of
// arrival.
constexpr size_t kRttSamples = 5;
constexpr uint64_t kMaxMs = 60'000;
constexpr uint64_t kMinVoiceFrames = 50;

}  // namespace

QualitySample make_quality_sample(std::span<const uint32_t> rtts, std::optional<uint64_t> quic_loss,
                                  uint64_t quic_rtt_ms, uint64_t decoded, uint64_t lost) {
  QualitySample q;
  uint64_t rtt = 0;
  // A QUIC round trip of 0 counts as not measured and gives way to the average of the ring.
  if (quic_rtt_ms != 0) {
    rtt = quic_rtt_ms;
  } else if (!rtts.empty()) {
    uint64_t sum = 0;
    for (uint32_t r : rtts) sum += r;
    rtt = sum / rtts.size();
  }
  q.rtt_ms = uint32_t(std::min(rtt, kMaxMs));
  // Jitter is the mean step between neighbours: 40, 50, 45 gives (10 + 5) / 2 = 7. The smaller
  // value is subtracted from the larger because the unsigned difference would wrap.
  if (rtts.size() >= 2) {
    uint64_t diffs = 0;
    for (size_t i = 1; i < rtts.size(); ++i)
      diffs += rtts[i] > rtts[i - 1] ? rtts[i] - rtts[i - 1] : rtts[i - 1] - rtts[i];
    q.jitter_ms = uint32_t(std::min<uint64_t>(diffs / (rtts.size() - 1), kMaxMs));
  }
  double loss = 0;
  // The QUIC figure is in per mille, so 25 becomes 2.5%. Without one, voice counts from 50 frames
  // on: 3 lost of 60 gives 5%, while 49 frames leave the loss at 0.
  if (quic_loss) {
    loss = double(*quic_loss) / 10;
  } else if (decoded + lost >= kMinVoiceFrames) {
    loss = double(lost * 100) / double(decoded + lost);
  }
  q.loss_pct = std::round(std::min(loss, 100.0) * 10) / 10;  // half away from zero
  return q;
}

std::optional<QualitySample> Session::quality_sample() {
  if (!link_stats_ || !link_stats_->connected.load(std::memory_order_acquire)) return std::nullopt;
  std::vector<uint32_t> ring = link_stats_->rtt_ring();  // oldest first
  // Newest first, so that the resize cuts off the oldest samples.
  std::reverse(ring.begin(), ring.end());
  if (ring.size() > kRttSamples) ring.resize(kRttSamples);
  const PathFigures path = read_path(quic_.get());
  std::optional<uint64_t> quic_loss;
  uint64_t quic_rtt = 0;
  if (path.up) {
    quic_loss = largest_loss({path.loss_to_you, path.your_uplink, path.own_loss});
    quic_rtt = path.rtt_ms;
  }
  uint64_t decoded = 0, lost = 0;
  {
    std::lock_guard lock(voice_rx_->mutex);
    for (const voice::TalkerStats& t : voice_rx_->rx.stats()) {
      decoded += t.played;
      lost += t.concealed + t.late;
    }
  }
  std::lock_guard lock(quality_mutex_);
  // A total that fell counts as no growth instead of wrapping; the lower value becomes the new
  // base.
  const uint64_t d_decoded = decoded > quality_decoded_ ? decoded - quality_decoded_ : 0;
  const uint64_t d_lost = lost > quality_lost_ ? lost - quality_lost_ : 0;
  quality_decoded_ = decoded;
  quality_lost_ = lost;
  return make_quality_sample(ring, quic_loss, quic_rtt, d_decoded, d_lost);
}

void Session::set_view_stats(const ViewStats& stats) {
  std::lock_guard lock(view_stats_mutex_);
  view_stats_ = {clock_->now_us(), stats};
}

}  // namespace qv_engine::session
