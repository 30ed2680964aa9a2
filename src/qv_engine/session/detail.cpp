/*
 * Turns one Inputs snapshot into the texts of the connection panel. build() takes the note, the
 * label, the voice delay and the three main rows from one helper each, then adds rows that depend
 * on whether the member shares or watches, and last the latency stages. latency_line() joins those
 * stages into a single line. Nothing is kept between calls, so the result depends on the arguments
 * alone.
 */
#include "qv_engine/session/detail.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qv_engine::session::detail {
namespace {

constexpr int64_t kParityFreshUs = 3'000'000;
constexpr uint32_t kMaxVoiceSyncMs = 200;
// Caps the transit shown, so the INT64_MAX that stands for no picture yet comes out as 10000 ms.
constexpr int64_t kMaxTransitUs = 10'000'000;

std::string or_default(std::string_view s, std::string_view fallback) {
  return std::string(s.empty() ? fallback : s);
}

// Compares the uid that sends DAW audio (s, 0 for nobody) with the screen host's. The host is
// reminded whenever the sender is not itself. For the others, sender 7 with host 9 names both
// sources, sender 0 with host 9 says the host's plugin isn't sending, and equal uids give no note.
std::string daw_note(const Inputs& in) {
  if (!in.daw || !in.daw->connected) return "";
  const int64_t s = in.daw->host_uid;
  if (in.i_am_host) {
    return in.my_uid != s
               ? "Your DAW audio isn't going out yet: put Quorvel Session on your master track and set it to Send."
               : "";
  }
  if (s != 0 && in.host_uid != 0 && in.host_uid != s) {
    return fmt::format("DAW audio comes from {}, the screen from {}.",
                       or_default(in.daw->host_name, "someone else"), in.host_name);
  }
  if (s == 0 && in.host_uid != 0) return fmt::format("No DAW audio yet: {}'s plugin isn't sending.", in.host_name);
  return "";
}

std::string daw_row(const Inputs& in) {
  if (!in.daw) return "Not received in the app";
  const DawFigures& d = *in.daw;
  // The order decides which text wins: a playing plugin hides all later states, and a member's own
  // sending is reported even when playback in the app is off.
  if (d.plugin_playing) return "Playing in your Quorvel plugin (the app stays quiet to avoid double sound)";
  if (d.host_uid != 0 && d.host_uid == in.my_uid) return "You are sending it from your DAW";
  if (!d.enabled) return "Off in the app";
  const DawLink::Playout& p = d.playout;
  if (p.playing) {
    // loss is a fraction, so 0.02 is shown as 2.0%.
    return fmt::format("{} from {}, buffer {} ms, {}% repaired, {} kbit/s", or_default(p.codec, "Audio"),
                       or_default(d.host_name, "the host"), fixed(p.buffer_ms, 0), fixed(p.loss * 100, 1),
                       fixed(p.kbps, 0));
  }
  return d.host_uid != 0 ? "Waiting for audio" : "Nobody is sending DAW audio";
}

std::string playing_label(const Inputs& in) {
  if (!in.daw || in.daw->host_uid == 0) return "";
  const std::string label(qv_base::trim_white_space(in.daw->label));
  if (label.empty()) return "DAW master";
  // A label that starts with a codec name says nothing about the source, so "Opus 128" becomes
  // "DAW master (Opus 128)". The match is case-sensitive, and other labels pass through trimmed.
  for (std::string_view codec : {"PCM", "FLAC", "Opus", "Lossless", "lossless"}) {
    if (label.starts_with(codec)) return fmt::format("DAW master ({})", label);
  }
  return label;
}

std::optional<uint32_t> voice_delay(const Inputs& in) {
  if (in.low_delay || in.i_am_host) return std::nullopt;
  std::optional<double> sync;
  // A nonzero start parameter wins over the DAW link's own value, which counts only while DAW
  // figures are present.
  if (in.sync_param_ms != 0) {
    sync = in.sync_param_ms;
  } else if (in.daw && in.daw_sync_ms) {
    sync = *in.daw_sync_ms;
  }
  // NaN has to be turned away before the integer conversion below, where it would be undefined.
  // The clamp then keeps the value in range: 350 gives 200 and -5 gives 0.
  if (!sync || !std::isfinite(*sync)) return std::nullopt;
  return uint32_t(std::clamp(*sync, 0.0, double(kMaxVoiceSyncMs)));
}

std::string voice_row(const Inputs& in) {
  if (in.talkers.empty()) return "Nobody talking";
  size_t talking = 0;
  double target = 0;
  uint64_t concealed = 0, decoded = 0;
  for (const TalkerFigures& t : in.talkers) {
    talking += t.level > 0.01;
    // The row shows the largest target of all talkers, not an average.
    target = std::max(target, t.target_ms);
    concealed += t.concealed;
    decoded += t.decoded;
  }
  // With no frames at all the divisor becomes 1, which gives 0.0% instead of a division by zero. 3
  // concealed and 97 decoded frames give 3.0%.
  const double denominator = double(concealed + decoded == 0 ? 1 : concealed + decoded);
  return fmt::format("{} talking, buffer {} ms, {}% repaired", talking,
                     uint64_t(std::max(0.0, std::floor(target))), fixed(double(concealed) * 100 / denominator, 1));
}

std::string screen_row(const Inputs& in) {
  if (in.sharing)
    return fmt::format("Sending {} kbit/s at up to {} fps ({})", in.rate_bps / 1000, fixed(in.fps, 0), in.reason);
  if (!in.screen_on) return "Nobody sharing";
  const std::string_view source = in.daw ? std::string_view(in.daw->sync_source) : std::string_view();
  // Only these two sources mean the picture is held for the DAW audio; with any other value the
  // row reports the offset to the voice instead.
  if (source == "app" || source == "plugin") {
    return fmt::format("Receiving, {} frames, held {} ms to match the DAW audio", in.frames_received,
                       fixed(in.daw->sync_ms, 0));
  }
  return fmt::format("Receiving, {} frames, in sync with voice within {} ms", in.frames_received,
                     fixed(std::abs(in.av_offset_ms), 0));
}

}  // namespace

// Rounds before formatting because fmt resolves exact ties to even: 2.5 without decimals would
// print as 2, here it prints as 3. NaN and infinity give a plain "0", whatever the number of
// decimals.
std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) return "0";
  const double scale = std::pow(10.0, decimals);
  double rounded = std::round(value * scale) / scale;  // std::round takes halves away from zero
  if (rounded == 0) rounded = 0;                       // no "-0"
  return fmt::format("{:.{}f}", rounded, decimals);
}

// Rows are appended in a fixed order but some are conditional, so a row's index can shift between
// calls; its label tells it apart.
Rows build(const Inputs& in) {
  Rows r;
  r.daw_note = daw_note(in);
  r.playing = playing_label(in);
  r.host_voice_delay_ms = voice_delay(in);

  r.streams.push_back({"DAW audio", daw_row(in)});
  r.streams.push_back({"Voice", voice_row(in)});
  r.streams.push_back({"Screen", screen_row(in)});
  // Sharing is tested first, so a member who shares gets the protection row and never the repair
  // or click rows, even with screen_on set.
  if (in.sharing) {
    r.streams.push_back(
        {"Picture protection",
         in.parity_on
             ? fmt::format("Parity on: {}% extra for loss up to {}%, {} parity pieces sent",
                           fixed(in.parity_extra * 100, 0), fixed(in.parity_loss * 100, 1), in.parity_pieces)
             : "Parity off (no viewer takes it, or the picture goes over the WebSocket)"});
  } else if (in.screen_on && !in.i_am_host) {
    // Parity never seen counts as not fresh, and so does an age of exactly 3 seconds.
    const bool fresh = in.parity_seen_ago_us && *in.parity_seen_ago_us < kParityFreshUs;
    r.streams.push_back({"Picture repair", fmt::format("{} frames restored by parity, {} resent, {} lost{}",
                                                       in.frames_restored, in.frames_resent, in.frames_lost,
                                                       fresh ? "" : " (no parity from this host or relay)")});
    const ClickFigures& c = in.clicks;
    // The row needs all three figures; if one is missing it is left out rather than shown in part.
    if (c.typical_ms && c.slow_ms && c.host_ms) {
      r.streams.push_back(
          {"Click to picture",
           fmt::format("{} ms typical, {} ms slow ({} ms of it on the host; last {} clicks)",
                       fixed(*c.typical_ms, 0), fixed(*c.slow_ms, 0), fixed(*c.host_ms, 0), c.count)});
    }
  }
  r.streams.push_back(
      {"Camera", in.cameras != 0 ? fmt::format("{} on (lowest priority)", in.cameras) : "None on"});

  // One way is taken as half the round trip in whole milliseconds, so 45 ms gives 22.
  r.stages.push_back({"Network round trip", fmt::format("{} ms (one way ~{} ms)", in.rtt_ms, in.rtt_ms / 2)});
  for (const TalkerFigures& t : in.talkers) {
    r.stages.push_back({fmt::format("Voice {}", t.peer),
                        fmt::format("buffer {} ms (target {}, sync floor {}), jitter {} ms", fixed(t.buffer_ms, 0),
                                    fixed(t.target_ms, 0), fixed(t.sync_floor_ms, 0), fixed(t.jitter_ms, 0))});
  }
  if (in.daw && in.daw->playout.playing) {
    const DawLink::Playout& p = in.daw->playout;
    r.stages.push_back(
        {"DAW audio",
         fmt::format("buffer {} ms (target {}, gap peak {}) + decoded {} + device {} = {} ms after arrival",
                     fixed(p.buffer_ms, 0), uint64_t(std::max(0.0, std::floor(p.target_ms))),
                     fixed(p.gap_peak_ms, 0), fixed(p.ring_ms, 0), fixed(p.device_ms, 0),
                     fixed(p.playout_ms, 0))});
  }
  if (in.screen_on && !in.i_am_host) {
    // The cap is applied in microseconds before the division: 12,500 gives 12.5 ms, shown as 13.
    const double transit_ms = double(std::min(in.best_transit_us, kMaxTransitUs)) / 1000;
    r.stages.push_back({"Screen", fmt::format("best transit {} ms, held {} ms for sync ({})", fixed(transit_ms, 0),
                                              fixed(in.daw ? in.daw->sync_ms : 0, 0),
                                              in.daw ? in.daw->sync_source : std::string())});
  }
  r.stages.push_back({"Voice output queue", fmt::format("{} ms", in.voice_out_ms)});
  return r;
}

std::string latency_line(const std::vector<LabelValue>& stages) {
  std::string out = "latency: ";
  for (size_t i = 0; i < stages.size(); ++i) {
    // The separator goes between stages only, so an empty list yields just the prefix.
    if (i > 0) out += " | ";
    out += stages[i].label + ": " + stages[i].value;
  }
  return out;
}

}  // namespace qv_engine::session::detail
