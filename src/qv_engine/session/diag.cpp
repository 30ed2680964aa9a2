/*
 * Keeps a session's diagnostic samples and events in capped rings and turns them into a JSON
 * report or a plain-text summary. A record enters two rings at once: a recent one that is copied
 * out for the summary, and a pending one that a take empties and a failed upload can refill. Event
 * text is scrubbed on entry, before it is stored or logged. The report builder then trims the
 * oldest records until the text fits and checks the finished text once more for addresses. Both
 * stages share the same pattern tests, by word in scrub and over the whole text in build_payload.
 */
#include "qv_engine/session/diag.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/proto/wire_json.hpp"

namespace qv_engine::diag {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kTarget = "qv_engine::diag";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A dotted quad starting at text[i], which the caller checked is a digit not preceded by
// ".", a letter or a digit.
bool quad_at(std::string_view text, size_t i) {
  for (int group = 0; group < 4; ++group) {
    size_t digits = 0;
    unsigned value = 0;
    while (i < text.size() && is_digit(text[i]) && digits < 3) {
      value = value * 10 + unsigned(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    if (group < 3) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    } else if (i < text.size() && (text[i] == '.' || qv_base::is_ascii_alnum(text[i]))) {
      return false;
    }
  }
  return true;
}

bool has_dotted_quad(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_digit(text[i])) continue;
    if (i > 0 && (text[i - 1] == '.' || qv_base::is_ascii_alnum(text[i - 1]))) continue;
    if (quad_at(text, i)) return true;
  }
  return false;
}

// Takes maximal runs of hex digits and colons and judges each by its counts, without parsing it.
// 12:30:45 has two colons, six digits and eight characters, so a clock time matches too; ab:cd has
// one colon and does not.
bool has_colon_hex_run(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_hex(text[i]) && text[i] != ':') {
      ++i;
      continue;
    }
    size_t colons = 0, hex = 0, len = 0;
    // The inner loop advances the outer index past the whole run, so the scan stays linear. It
    // consumes at least one character, because the test above has already accepted the current
    // one.
    for (; i < text.size() && (is_hex(text[i]) || text[i] == ':'); ++i, ++len) {
      if (text[i] == ':') ++colons;
      else ++hex;
    }
    if (colons >= 2 && hex >= 2 && len >= 6) return true;
  }
  return false;
}

bool looks_like_address(std::string_view word) {
  return has_ip_like(word) || word.find("://") != std::string_view::npos;
}

// Makes room before adding, so the ring never grows past cap. The cap must be above zero, since
// pop_front on an empty deque is undefined.
template <class T>
void push_capped(std::deque<T>& ring, size_t cap, T value) {
  if (ring.size() >= cap) ring.pop_front();
  ring.push_back(std::move(value));
}

// An unmeasured value stays in the object as null, which keeps it apart from a measured 0.
Json opt_u32(const std::optional<uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Optional parts that hold nothing are left out as keys instead of being written as null. With
// numbers_only the encoder, mode and rc_state keys stay but hold empty strings, so the shape of
// the object changes little.
Json sample_to_json(const Sample& s, bool numbers_only) {
  Json j = Json::object();
  j["t"] = s.t;
  j["rtt_min_ms"] = s.rtt_min_ms;
  j["rtt_avg_ms"] = s.rtt_avg_ms;
  j["rtt_max_ms"] = s.rtt_max_ms;
  j["jitter_ms"] = s.jitter_ms;
  j["rtt_n"] = s.rtt_n;
  j["up_video_kbps"] = s.up_video_kbps;
  j["up_audio_kbps"] = s.up_audio_kbps;
  j["up_voice_kbps"] = s.up_voice_kbps;
  j["up_control_kbps"] = s.up_control_kbps;
  j["down_video_kbps"] = s.down_video_kbps;
  j["down_audio_kbps"] = s.down_audio_kbps;
  j["down_voice_kbps"] = s.down_voice_kbps;
  j["down_control_kbps"] = s.down_control_kbps;
  j["backlog_age_ms"] = s.backlog_age_ms;
  if (s.kernel_queued_bytes) j["kernel_queued_bytes"] = *s.kernel_queued_bytes;
  if (!s.path.empty()) j["path"] = s.path;
  if (s.quic) {
    const QuicStats& q = *s.quic;
    j["quic"] = {{"rtt_ms", q.rtt_ms},
                 {"down_loss_pm", opt_u32(q.down_loss_pm)},
                 {"up_loss_pm", opt_u32(q.up_loss_pm)},
                 {"room_loss_pm", opt_u32(q.room_loss_pm)},
                 {"own_loss_pm", opt_u32(q.own_loss_pm)},
                 {"fec_perc", q.fec_perc},
                 {"nack_tx", q.nack_tx},
                 {"nack_rx", q.nack_rx},
                 {"resent", q.resent},
                 {"key_tx", q.key_tx},
                 {"fallbacks", q.fallbacks}};
  }
  if (s.host) {
    const HostStats& h = *s.host;
    Json o = {{"cap_w", h.cap_w},
              {"cap_h", h.cap_h},
              {"send_w", h.send_w},
              {"send_h", h.send_h},
              {"scale", h.scale},
              {"fps_plan", h.fps_plan},
              {"fps_sent", h.fps_sent},
              {"video_kbps_target", h.video_kbps_target},
              {"encoder", numbers_only ? std::string() : h.encoder},
              {"encoder_hw", h.encoder_hw},
              {"enc_ms_avg", h.enc_ms_avg},
              {"enc_ms_max", h.enc_ms_max},
              {"mode", numbers_only ? std::string() : h.mode},
              {"rc_state", numbers_only ? std::string() : h.rc_state},
              {"congested_events", h.congested_events},
              {"frames_skipped", h.frames_skipped},
              {"bpp_plan", h.bpp_plan},
              {"pace_kbps", h.pace_kbps},
              {"fec_on", h.fec_on},
              {"fec_perc", h.fec_perc},
              {"fec_parity_sent", h.fec_parity_sent},
              {"fec_loss_pm", h.fec_loss_pm}};
    // "Numbers only" empties every free text, so the rate notes are left out entirely.
    if (!h.rate_changes.empty() && !numbers_only) o["rate_changes"] = h.rate_changes;
    j["host"] = std::move(o);
  }
  if (s.viewer) {
    const ViewerStats& v = *s.viewer;
    Json o = {{"rx_w", v.rx_w},
              {"rx_h", v.rx_h},
              {"fps_received", v.fps_received},
              {"fps_decoded", v.fps_decoded},
              {"decode_ms", v.decode_ms},
              {"late_ms", v.late_ms},
              {"frames_lost", v.frames_lost},
              {"fps_rendered", v.fps_rendered},
              {"fec_active", v.fec_active},
              {"frames_fec", v.frames_fec},
              {"frames_nack", v.frames_nack},
              {"frames_dropped", v.frames_dropped}};
    if (v.c2p_ms_p50) o["c2p_ms_p50"] = *v.c2p_ms_p50;
    if (v.c2p_ms_p90) o["c2p_ms_p90"] = *v.c2p_ms_p90;
    if (v.c2p_host_ms_p50) o["c2p_host_ms_p50"] = *v.c2p_host_ms_p50;
    if (v.c2p_n != 0) o["c2p_n"] = v.c2p_n;
    j["viewer"] = std::move(o);
  }
  j["voice_jb_ms"] = s.voice_jb_ms;
  if (s.voice_late != 0) j["voice_late"] = s.voice_late;
  if (s.voice_plc != 0) j["voice_plc"] = s.voice_plc;
  if (s.audio) {
    j["audio"] = {{"jb_ms", s.audio->jb_ms},
                  {"underruns", s.audio->underruns},
                  {"late", s.audio->late},
                  {"plc", s.audio->plc}};
  }
  j["cpu_pct"] = s.cpu_pct;
  return j;
}

// Accepts up to 64 letters, digits, hyphens and underscores. An id that fails is reported as null
// by build_payload and does not stop the report.
bool valid_sid(std::string_view sid) {
  if (sid.size() > 64) return false;
  return std::all_of(sid.begin(), sid.end(),
                     [](char c) { return qv_base::is_ascii_alnum(c) || c == '-' || c == '_'; });
}

}  // namespace

// The two rings hold separate copies, so taking the pending samples for an upload leaves the
// user's summary untouched.
void DiagBuf::push_sample(const Sample& sample) {
  push_capped(recent_samples_, kRecentSamples, sample);
  push_capped(pending_samples_, kPendingSamples, sample);
}

void DiagBuf::event(std::string_view kind, std::string_view detail) {
  DiagEvent e;
  // A wall clock before 1970 is held at 0, since a negative value cast to unsigned would become a
  // huge time.
  e.t = uint64_t(std::max<int64_t>(0, clock_->wall_ms()));
  // Scrubbing comes before the log call, so the log line carries the same cleaned text as the
  // rings.
  e.kind = scrub(kind, 24);
  e.detail = scrub(detail, 120);
  qv_base::log::info(kTarget, "diag event: {} {}", e.kind, e.detail);
  // The first push copies the event and the second moves it. The other way round, the pending ring
  // would receive emptied strings.
  push_capped(pending_events_, kPendingEvents, e);
  push_capped(recent_events_, kRecentEvents, std::move(e));
}

std::pair<std::vector<Sample>, std::vector<DiagEvent>> DiagBuf::recent() const {
  return {{recent_samples_.begin(), recent_samples_.end()}, {recent_events_.begin(), recent_events_.end()}};
}

// Moves the records out, then clears the rings, because the moved-from elements would otherwise
// remain as hollow entries. The caller now holds the sole pending copy and must use put_back if
// the upload fails.
std::pair<std::vector<Sample>, std::vector<DiagEvent>> DiagBuf::take_pending() {
  std::pair<std::vector<Sample>, std::vector<DiagEvent>> out{
      {std::make_move_iterator(pending_samples_.begin()), std::make_move_iterator(pending_samples_.end())},
      {std::make_move_iterator(pending_events_.begin()), std::make_move_iterator(pending_events_.end())}};
  pending_samples_.clear();
  pending_events_.clear();
  return out;
}

void DiagBuf::put_back(std::vector<Sample> samples, std::vector<DiagEvent> events) {
  // Walks from newest to oldest and pushes at the front, which restores the original order. When
  // room runs out it is the oldest that are lost: with 299 samples pending and a cap of 300,
  // putting back a then b keeps b and drops a.
  for (auto it = samples.rbegin(); it != samples.rend() && pending_samples_.size() < kPendingSamples; ++it) {
    pending_samples_.push_front(std::move(*it));
  }
  for (auto it = events.rbegin(); it != events.rend() && pending_events_.size() < kPendingEvents; ++it) {
    pending_events_.push_front(std::move(*it));
  }
}

std::string sample_json(const Sample& sample) { return wire_json::dump(sample_to_json(sample, false)); }

Payload build_payload(std::optional<std::string_view> sid, std::string_view version, std::string_view platform,
                      std::string_view role, const NetInfo& net, const std::vector<Sample>& samples,
                      const std::vector<DiagEvent>& events) {
  size_t first_sample = 0, first_event = 0;
  // Captures first_sample and first_event by reference, so raising either and calling again gives
  // a report without that many of the oldest records.
  const auto serialise = [&](bool numbers_only) {
    Json j = Json::object();
    if (sid && valid_sid(*sid)) j["sid"] = std::string(*sid);
    else j["sid"] = nullptr;
    j["app"] = scrub(version, 16);
    j["platform"] = std::string(platform);
    j["role"] = std::string(role);
    j["net"] = {{"vpn", net.vpn}, {"vpn_kind", scrub(net.vpn_kind, 16)}, {"link", scrub(net.link, 16)}};
    Json s = Json::array();
    for (size_t i = first_sample; i < samples.size(); ++i) s.push_back(sample_to_json(samples[i], numbers_only));
    j["samples"] = std::move(s);
    Json e = Json::array();
    for (size_t i = first_event; i < events.size(); ++i) {
      e.push_back({{"t", events[i].t},
                   {"kind", events[i].kind},
                   {"detail", numbers_only ? std::string() : events[i].detail}});
    }
    j["events"] = std::move(e);
    return wire_json::dump(j);
  };

  std::string text = serialise(false);
  // Skips most of the excess in one jump, to avoid serialising again for every dropped sample.
  // With 100 samples and 80,000 bytes the average is 800; the excess of 14,464 divided by 800
  // gives 18 samples to skip. The average also counts the header and events, so this is an
  // estimate that the next loop completes.
  if (text.size() > kMaxPayloadBytes && first_sample < samples.size()) {
    const size_t n = samples.size();
    const size_t per_sample = std::max<size_t>(1, text.size() / n);
    first_sample = std::min(n, (text.size() - kMaxPayloadBytes) / per_sample);
    text = serialise(false);
  }
  // Drops one more sample at a time until the text fits or no samples are left.
  while (text.size() > kMaxPayloadBytes && first_sample < samples.size()) {
    ++first_sample;
    text = serialise(false);
  }
  // Events go last: this loop can only run once every sample has been dropped. If the text is
  // still too long with no events either, it is returned as it is.
  while (text.size() > kMaxPayloadBytes && first_event < events.size()) {
    ++first_event;
    text = serialise(false);
  }
  // Tests the finished text, so fields that were not scrubbed here are covered as well. The JSON
  // syntax does not trigger it by itself, because a quote stands between one key's colon and the
  // next. The second pass only empties or omits strings, so it cannot exceed the size already
  // reached.
  if (has_ip_like(text)) {
    qv_base::log::warn(kTarget, "diag: address-like text found, sending numbers only");
    text = serialise(true);
  }
  // The counts are the records that stayed in the report, which are the newest ones of each list.
  return {std::move(text), samples.size() - first_sample, events.size() - first_event};
}

// Jitter is the mean absolute difference between neighbours, so the order of the input matters.
// For 20, 30, 25 the result is min 20, max 30, avg 25 and jitter (10 + 5) / 2 = 7, rounded down.
// Empty input gives all zeros.
RttSummary rtt_summary(const std::vector<uint32_t>& rtts_ms) {
  RttSummary r;
  if (rtts_ms.empty()) return r;
  uint64_t sum = 0, diffs = 0;
  // Seeded from the first value, because a minimum starting at the default 0 would stay 0.
  r.min = r.max = rtts_ms[0];
  for (size_t i = 0; i < rtts_ms.size(); ++i) {
    r.min = std::min(r.min, rtts_ms[i]);
    r.max = std::max(r.max, rtts_ms[i]);
    sum += rtts_ms[i];
    // Subtracts the smaller from the larger, since the unsigned difference would wrap when the
    // time falls.
    if (i > 0) diffs += rtts_ms[i] > rtts_ms[i - 1] ? rtts_ms[i] - rtts_ms[i - 1] : rtts_ms[i - 1] - rtts_ms[i];
  }
  r.avg = uint32_t(sum / rtts_ms.size());
  // A single value has no neighbour, and the divisor would be zero.
  r.jitter = rtts_ms.size() > 1 ? uint32_t(diffs / (rtts_ms.size() - 1)) : 0;
  return r;
}

// Matches by prefix on the lower-cased name, so utun3 gives utun and WG0 gives wg. No listed kind
// is a prefix of another, so the order of the list does not affect the result.
std::optional<std::string> tunnel_kind(std::string_view interface_name) {
  if (interface_name.size() <= 1) return std::nullopt;
  const std::string lower = qv_base::ascii_lower(interface_name);
  for (std::string_view kind : {"utun", "ipsec", "ppp", "tun", "tap", "wg", "gpd", "zt", "tailscale"}) {
    if (lower.starts_with(kind)) return std::string(kind);
  }
  return std::nullopt;
}

NetInfo net_info_unix() {
  NetInfo info;
  ifaddrs* list = nullptr;
  // On failure the defaults are returned, which read as no tunnel and no link.
  if (getifaddrs(&list) != 0) return info;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The list has an entry per address, so one interface can appear several times, and an entry
    // may have no address at all.
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const uint8_t* b = in6->sin6_addr.s6_addr;
      // The mask compares the top ten bits, covering fe80 to febf. An interface whose sole address
      // is link-local therefore does not count as a tunnel.
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) continue;  // link-local fe80::/10
    } else if (family != AF_INET) {
      continue;
    }
    if (auto kind = tunnel_kind(a->ifa_name)) {
      info.vpn = true;
      // The first tunnel found names the kind; later ones do not replace it.
      if (info.vpn_kind.empty()) info.vpn_kind = *kind;
    } else if (family == AF_INET && info.link.empty()) {
      info.link = "unknown";
    }
  }
  freeifaddrs(list);
  return info;
}

bool has_ip_like(std::string_view text) { return has_dotted_quad(text) || has_colon_hex_run(text); }

std::string scrub(std::string_view text, size_t max_chars) {
  std::string cleaned = qv_base::clean_text(text, max_chars);
  if (!looks_like_address(cleaned)) return cleaned;
  std::string joined;
  size_t pos = 0, word_start = 0;
  const auto flush = [&](size_t end) {
    // Two spaces in a row, or one at either end, leave an empty word that is skipped.
    if (end <= word_start) return;
    const std::string_view word = std::string_view(cleaned).substr(word_start, end - word_start);
    if (!joined.empty()) joined += ' ';
    joined += looks_like_address(word) ? std::string_view("[addr]") : word;
  };
  while (pos < cleaned.size()) {
    // next_char moves pos past the character, so its start is saved first: the word ends there,
    // and the next begins at the new pos.
    const size_t at = pos;
    const char32_t c = qv_base::next_char(cleaned, pos);
    if (qv_base::is_white_space(c)) {
      flush(at);
      word_start = pos;
    }
  }
  flush(cleaned.size());
  // A last check on the joined result; if a pattern still shows, the whole text is given up.
  if (has_ip_like(joined)) return "[redacted]";
  return joined;
}

std::string copy_text(const std::vector<Sample>& samples, const std::vector<DiagEvent>& events,
                      const NetInfo& net) {
  std::string out;
  out += fmt::format("network: link {}, vpn {}{}\n", net.link.empty() ? "unknown" : net.link,
                     net.vpn ? "yes" : "no", net.vpn ? fmt::format(" ({})", net.vpn_kind) : "");
  out +=
      "last 60 s (t, rtt min/avg/max ms, jitter, up/down kbit/s video+audio+voice+ctl, backlog ms, cpu %, "
      "screen):\n";
  // The newest sample is the zero point of the time column, so a sample taken 58 s earlier shows
  // as -58. Samples must be passed oldest first.
  const std::optional<int64_t> newest_ms =
      samples.empty() ? std::nullopt : std::optional<int64_t>(int64_t(samples.back().t));
  for (const Sample& s : samples) {
    std::string screen = "-";
    if (s.host) {
      const HostStats& h = *s.host;
      screen = fmt::format(
          "send {}x{} of {}x{} /{} {:.0f}/{:.0f} fps {} kbit/s {}{} enc {:.1f}/{:.1f} ms {} {} cong+{} skip+{}",
          h.send_w, h.send_h, h.cap_w, h.cap_h, h.scale, h.fps_sent, h.fps_plan, h.video_kbps_target, h.encoder,
          h.encoder_hw ? " hw" : " sw", h.enc_ms_avg, h.enc_ms_max, h.mode, h.rc_state, h.congested_events,
          h.frames_skipped);
    } else if (s.viewer) {
      const ViewerStats& v = *s.viewer;
      screen = fmt::format("rx {}x{} {:.0f} fps in, {:.0f} decoded ({:.1f} ms), {:.0f} drawn, late {} ms, lost {}",
                           v.rx_w, v.rx_h, v.fps_received, v.fps_decoded, v.decode_ms, v.fps_rendered, v.late_ms,
                           v.frames_lost);
    }
    out += fmt::format("{:>4} s  rtt {}/{}/{} j{}  up {}+{}+{}+{}  down {}+{}+{}+{}  q{}  cpu {:.0f}  {}\n",
                       (int64_t(s.t) - *newest_ms) / 1000, s.rtt_min_ms, s.rtt_avg_ms, s.rtt_max_ms, s.jitter_ms,
                       s.up_video_kbps, s.up_audio_kbps, s.up_voice_kbps, s.up_control_kbps, s.down_video_kbps,
                       s.down_audio_kbps, s.down_voice_kbps, s.down_control_kbps, s.backlog_age_ms, s.cpu_pct,
                       screen);
  }
  for (const DiagEvent& e : events) {
    // An event later than the newest sample gets a positive time. Without samples there is no zero
    // point, and the column shows seconds since 1970.
    const int64_t at_s = newest_ms ? (int64_t(e.t) - *newest_ms) / 1000 : int64_t(e.t) / 1000;
    out += fmt::format("event {:>4} s  {} {}\n", at_s, e.kind, e.detail);
  }
  return out;
}

}  // namespace qv_engine::diag
