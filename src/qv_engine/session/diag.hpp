#pragma once
// diag: what the service needs to understand a member's connection quality. The session
// tick pushes a numeric sample every 2 s and the session records short events; both go
// into one DiagBuf per session, from which the uploader takes a JSON report and the user
// copies a plain-text summary of the last minute. Everything that leaves the machine is
// cleaned of address-like text first (scrub on record, "numbers only" on report).
//
// Ownership: the session owns its DiagBuf behind its own mutex (DiagBuf itself is not
// synchronised). The other functions are pure, except net_info_unix, which reads the
// system's interface list.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace qv_engine::diag {

inline constexpr size_t kPendingSamples = 300;
inline constexpr size_t kPendingEvents = 200;
inline constexpr size_t kRecentSamples = 30;
inline constexpr size_t kRecentEvents = 20;
inline constexpr size_t kMaxPayloadBytes = 65536;

struct DiagEvent {
  uint64_t t = 0;  // wall clock, ms since 1970 UTC
  std::string kind;
  std::string detail;
};

struct QuicStats {
  uint32_t rtt_ms = 0;
  std::optional<uint32_t> down_loss_pm, up_loss_pm, room_loss_pm, own_loss_pm;  // null when unmeasured
  uint32_t fec_perc = 0;
  uint64_t nack_tx = 0, nack_rx = 0, resent = 0, key_tx = 0, fallbacks = 0;
};

struct HostStats {
  uint32_t cap_w = 0, cap_h = 0, send_w = 0, send_h = 0, scale = 0;
  double fps_plan = 0, fps_sent = 0;
  uint32_t video_kbps_target = 0;
  std::string encoder;
  bool encoder_hw = false;
  double enc_ms_avg = 0, enc_ms_max = 0;
  std::string mode, rc_state;
  uint32_t congested_events = 0, frames_skipped = 0;
  double bpp_plan = 0;
  uint32_t pace_kbps = 0;
  std::vector<std::string> rate_changes;  // left out when empty
  bool fec_on = false;
  double fec_perc = 0;
  uint64_t fec_parity_sent = 0;
  uint32_t fec_loss_pm = 0;
};

struct ViewerStats {
  uint32_t rx_w = 0, rx_h = 0;
  double fps_received = 0, fps_decoded = 0, decode_ms = 0;
  uint32_t late_ms = 0, frames_lost = 0;
  double fps_rendered = 0;
  bool fec_active = false;
  uint64_t frames_fec = 0, frames_nack = 0, frames_dropped = 0;
  std::optional<double> c2p_ms_p50, c2p_ms_p90, c2p_host_ms_p50;
  uint32_t c2p_n = 0;  // left out when 0
};

struct AudioStats {
  uint32_t jb_ms = 0, underruns = 0, late = 0, plc = 0;
};

struct Sample {
  uint64_t t = 0;  // wall clock, ms since 1970 UTC
  uint32_t rtt_min_ms = 0, rtt_avg_ms = 0, rtt_max_ms = 0, jitter_ms = 0, rtt_n = 0;
  uint32_t up_video_kbps = 0, up_audio_kbps = 0, up_voice_kbps = 0, up_control_kbps = 0;
  uint32_t down_video_kbps = 0, down_audio_kbps = 0, down_voice_kbps = 0, down_control_kbps = 0;
  uint32_t backlog_age_ms = 0;
  std::optional<uint64_t> kernel_queued_bytes;
  std::string path;  // left out when empty
  std::optional<QuicStats> quic;
  std::optional<HostStats> host;
  std::optional<ViewerStats> viewer;
  uint32_t voice_jb_ms = 0;
  uint32_t voice_late = 0, voice_plc = 0;  // left out when 0
  std::optional<AudioStats> audio;
  double cpu_pct = 0;
};

// The interface census: is a tunnel up, and does anything else carry IPv4.
struct NetInfo {
  bool vpn = false;
  std::string vpn_kind;
  std::string link;  // "unknown" or empty
};

// The diagnostics rings. Full rings drop their oldest entries.
class DiagBuf {
 public:
  // `clock` stamps events with its wall time; it must outlive the buffer.
  explicit DiagBuf(const qv_base::Clock& clock = qv_base::SystemClock::instance()) : clock_(&clock) {}

  void push_sample(const Sample& sample);
  // Scrubs kind (24 characters) and detail (120), stamps and logs the event.
  void event(std::string_view kind, std::string_view detail);
  // Copies of the recent rings, oldest first.
  std::pair<std::vector<Sample>, std::vector<DiagEvent>> recent() const;
  // Empties both pending rings and returns them, oldest first (the uploader's take).
  std::pair<std::vector<Sample>, std::vector<DiagEvent>> take_pending();
  // Returns records of a failed upload ahead of what came meanwhile, as far as they fit.
  void put_back(std::vector<Sample> samples, std::vector<DiagEvent> events);

  size_t pending_samples() const { return pending_samples_.size(); }

 private:
  const qv_base::Clock* clock_;
  std::deque<Sample> pending_samples_, recent_samples_;
  std::deque<DiagEvent> pending_events_, recent_events_;
};

struct Payload {
  std::string text;
  size_t samples = 0;
  size_t events = 0;
};

// The report: {"app","events","net","platform","role","samples","sid"}, at most 65,536
// bytes where dropping records can make it so, free text emptied when anything in it
// still looks like an address.
Payload build_payload(std::optional<std::string_view> sid, std::string_view version, std::string_view platform,
                      std::string_view role, const NetInfo& net, const std::vector<Sample>& samples,
                      const std::vector<DiagEvent>& events);

struct RttSummary {
  uint32_t min = 0, avg = 0, max = 0, jitter = 0;
};
RttSummary rtt_summary(const std::vector<uint32_t>& rtts_ms);

NetInfo net_info_unix();
// The tunnel kind an interface name suggests ("utun", "wg", ...), or nothing.
std::optional<std::string> tunnel_kind(std::string_view interface_name);
// A dotted quad or a colon-hex run that could be an address (clock times included).
bool has_ip_like(std::string_view text);
// Control characters removed, cut to max_chars, address-like words replaced by "[addr]".
std::string scrub(std::string_view text, size_t max_chars);
// The plain-text summary that the user copies.
std::string copy_text(const std::vector<Sample>& samples, const std::vector<DiagEvent>& events,
                      const NetInfo& net);

// The sample's JSON object text (keys in ascending byte order), for tests and the payload.
std::string sample_json(const Sample& sample);

}  // namespace qv_engine::diag
