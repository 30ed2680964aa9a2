// The pure rules of the session's media side: crop prefix, click statistics, the
// "rx_stats" report, the send size, the voice loss protection and the grading.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qv_engine/proto/fec.hpp"
#include "qv_engine/session/media.hpp"
#include "qv_engine/session/read.hpp"

namespace qv_engine::session {
namespace {

using Json = nlohmann::json;

constexpr uint8_t kCropMagic[4] = {'Q', 'V', 'C', 0x01};

// Low byte first, whatever the machine's own order: the bytes 0x80 0x07 read as 128 + 1792 = 1920.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

std::optional<double> number(const Json& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

double round1(double x) { return std::round(x * 10) / 10; }

}  // namespace

// The screen assembler gets the parity recoverer here; the camera assemblers that on_media creates
// get none.
MediaShared::MediaShared() { screen_asm.set_recover(fec::recoverer()); }

// Held pictures are dropped undelivered along with the partial ones, since releasing them later
// would show the old stream. The timing window, the lag samples and the cameras are kept.
void MediaShared::reset_screen() {
  screen_asm.reset();
  held.clear();
}

std::optional<std::array<uint16_t, 6>> take_crop_prefix(Bytes& bytes) {
  if (bytes.size() < kCropPrefixBytes || std::memcmp(bytes.data(), kCropMagic, 4) != 0) return std::nullopt;
  std::array<uint16_t, 6> c{};
  for (size_t i = 0; i < 6; ++i) c[i] = le16(bytes.data() + 4 + 2 * i);
  // Removed before the values are checked: a record with inconsistent numbers yields no crop, yet
  // its 16 bytes still leave the picture data.
  bytes.erase(bytes.begin(), bytes.begin() + kCropPrefixBytes);
  const auto [x, y, w, h, fw, fh] = c;
  // The sums are taken in 32 bits, so x 65000 plus w 1000 is 66000 and fails against any 16-bit
  // full width instead of wrapping to 464.
  if (w == 0 || h == 0 || fw == 0 || fh == 0 || uint32_t(x) + w > fw || uint32_t(y) + h > fh) return std::nullopt;
  return c;
}

C2pStats c2p_stats(const std::vector<std::pair<double, double>>& samples) {
  C2pStats s;
  s.count = samples.size();
  if (samples.empty()) return s;
  const size_t n = samples.size();
  // Nearest rank over n sorted values: with 4 samples, 0.5 gives round(1.5) = index 2 and 0.9
  // gives round(2.7) = index 3. It needs at least one sample, which the early return ensures.
  auto at = [n](double q) { return size_t(std::round(q * double(n - 1))); };
  std::vector<double> totals, sharer;
  for (const auto& [t, h] : samples) {
    totals.push_back(t);
    sharer.push_back(h);
  }
  // The two columns are sorted apart, so p50 and s50 may come from different clicks.
  std::sort(totals.begin(), totals.end());
  std::sort(sharer.begin(), sharer.end());
  s.p50 = round1(totals[at(0.5)]);
  s.p90 = round1(totals[at(0.9)]);
  s.s50 = round1(sharer[at(0.5)]);
  return s;
}

Json rx_stats_message(const RxReport& r) {
  Json m = Json::object();
  m["t"] = "rx_stats";
  // JSON has no NaN or infinity. The null is not a number to read_rx_stats, which then leaves its
  // late_ms at the default.
  m["lateMs"] = std::isfinite(r.late_ms) ? Json(std::round(r.late_ms)) : Json(nullptr);
  m["lost"] = r.lost;
  m["kbps"] = r.kbps;
  m["frames"] = r.frames;
  m["needW"] = r.need_w;
  m["needH"] = r.need_h;
  m["rf"] = 1;
  if (r.fec) m["fec"] = 1;
  if (r.view) {
    // Fractions travel as ten-thousandths, the corner rounded down and the size up: x 0.12345 is
    // sent as 1234, width 0.50001 as 5001. read_rx_stats divides by 10000 again.
    m["vx"] = std::floor(r.view->x * 10000);
    m["vy"] = std::floor(r.view->y * 10000);
    m["vw"] = std::ceil(r.view->width * 10000);
    m["vh"] = std::ceil(r.view->height * 10000);
  }
  return m;
}

ScreenNote read_screen_note(const Json& m) {
  ScreenNote n;
  n.on = read::boolean(m, "on");
  n.w = read::u32(m, "w");
  n.h = read::u32(m, "h");
  n.label = clean_name(read::str(m, "label"), 80);
  n.os = clean_name(read::str(m, "os"), 16);
  n.daw = clean_name(read::str(m, "daw"), 48);
  const std::string paused = read::str(m, "paused");
  if (n.on && (paused == "dark" || paused == "stopped")) n.paused = paused;
  return n;
}

std::optional<ReadReport> read_rx_stats(const Json& m) {
  if (!m.is_object()) return std::nullopt;
  const auto peer = m.find("peer");
  if (peer == m.end() ||
      !(peer->is_number_unsigned() || (peer->is_number_integer() && peer->get<int64_t>() >= 0))) {
    return std::nullopt;
  }
  ReadReport out;
  out.peer = uint32_t(peer->get<uint64_t>());
  video::ViewerReport& r = out.report;
  const auto vx = number(m, "vx"), vy = number(m, "vy"), vw = number(m, "vw"), vh = number(m, "vh");
  // A viewport counts only with all four numbers present and a positive size; otherwise the report
  // says the viewer has none.
  if (vx && vy && vw && vh && *vw > 0 && *vh > 0) {
    r.viewport = video::Viewport{*vx / 10000, *vy / 10000, *vw / 10000, *vh / 10000};
  }
  if (const auto late = number(m, "lateMs"); late && std::isfinite(*late))
    r.late_ms = std::clamp(*late, 0.0, 60000.0);
  if (const auto lost = m.find("lost");
      lost != m.end() && lost->is_number_integer() && lost->get<int64_t>() >= 0) {
    r.lost = std::min<uint64_t>(lost->get<uint64_t>(), 10000);
  }
  if (const auto kbps = number(m, "kbps"); kbps && std::isfinite(*kbps)) r.kbps = *kbps;
  if (const auto need = number(m, "needW"); need && std::isfinite(*need))
    r.need_w = std::clamp(*need, 0.0, 16384.0);
  if (const auto rf = number(m, "rf")) r.refine = *rf == 1;
  if (const auto fec = number(m, "fec")) out.fec = *fec == 1;
  return out;
}

uint64_t plan_target_width(const std::vector<video::ViewerReport>& reports, uint64_t source_width) {
  uint64_t w = std::max<uint64_t>(source_width, 1);
  if (reports.empty()) return w;
  double widest = 0;
  for (const video::ViewerReport& r : reports) {
    // One viewer without a positive needed width keeps the full source width for everybody. The
    // negated test catches NaN too.
    if (!(r.need_w > 0)) return w;
    widest = std::max(widest, r.need_w);
  }
  // Scaling starts only when the widest need, at least 320, is below 10/11 of the source, and the
  // result is rounded up to even. From 1920, a need of 1280.5 becomes 1281 and then 1282; a need
  // of 1800 stays at 1920, as 19800 is not below 19200.
  const uint64_t d = std::max<uint64_t>(uint64_t(std::ceil(widest)), 320);
  if (d * 11 < w * 10) w = (d + 1) / 2 * 2;
  return w;
}

std::pair<uint32_t, uint32_t> plan_send_size(uint64_t src_w, uint64_t src_h, uint64_t target_width,
                                             const std::optional<video::Crop>& crop) {
  uint64_t w = src_w, h = src_h;
  // A target of 0 means no scaling. For 2560x1440 and target 1280 this gives 1280x720; a 640x360
  // crop then takes the same share of it, 320x180. Multiplying before dividing keeps the integer
  // precision.
  if (target_width != 0 && target_width < src_w) {
    w = target_width;
    h = std::max<uint64_t>(target_width * src_h / src_w, 2);
  }
  if (src_w != 0 && src_h != 0 && crop) {
    w = std::max<uint64_t>(w * crop->width / src_w, 2);
    h = std::max<uint64_t>(h * crop->height / src_h, 2);
  }
  auto fit = [](uint64_t v) { return uint32_t(std::clamp<uint64_t>(v, 1, UINT32_MAX)); };
  return {fit(w), fit(h)};
}

uint32_t voice_protection(std::optional<uint64_t> worst_per_mille) {
  if (!worst_per_mille) return 0;
  // Per mille rounded up to whole percent, plus one, at most 30: 0 stays 0, 25 gives 3 and then 4,
  // 300 gives 30.
  const uint64_t c = (*worst_per_mille + 9) / 10;
  return c == 0 ? 0 : uint32_t(std::min<uint64_t>(c + 1, 30));
}

// The first match wins, so the order is the priority: link state, music gaps, the sharer's screen,
// loss advice, then plain delay.
Grade grade(const GradeInput& in) {
  if (in.status == "stopped") return {"down", in.stop_reason};
  if (in.status == "reconnecting") {
    if (in.relay_moved) {
      return {"ok", "Moving to a faster Quorvel server - back in a moment"};
    }
    return {"down", "Connection lost - reconnecting by itself"};
  }
  if (in.status == "connecting") return {"down", "Connecting to Quorvel..."};
  const std::string suffix = in.rtt_ms != 0 ? fmt::format(" (delay {} ms)", in.rtt_ms) : std::string();
  if (in.music_gaps) {
    // The worse direction decides, and an unknown loss counts as 0. The Shorter delay setting is
    // blamed first, whatever the loss.
    const double w = std::max(in.loss_to_you.value_or(0), in.your_uplink.value_or(0));
    const char* text =
        in.low_delay ? "Music has gaps - turn off Shorter delay in Settings"
        : w >= 0.015 ? "Music has gaps - your network is losing data, a cable or a spot closer to the router helps"
                     : "Music has gaps - the connection is unsteady, pause big downloads and video streams";
    return {"poor", text + suffix};
  }
  std::optional<std::string> advice;
  if (in.your_uplink && *in.your_uplink >= 0.03) {
    advice = "Your upload is losing data - others may hear gaps, a cable helps";
  } else if (in.loss_to_you && *in.loss_to_you >= 0.03) {
    advice = "Your network is losing data - a cable or a spot closer to the router helps";
  }
  if (in.sharing) {
    if (in.rate_state == video::RateState::kPaused)
      return {"poor", "Very slow connection - screen paused for a moment so voice gets through" + suffix};
    if (in.rate_state == video::RateState::kCongested)
      return {"poor", "Slow connection - fewer frames per second to keep text sharp" + suffix};
    if (in.rate_bps < 500000) return {"ok", "Limited connection - screen updates a few times per second" + suffix};
  }
  // Loss advice gives way to the delay message above 400 ms: 5% loss at 450 ms reads as high
  // delay.
  if (advice && in.rtt_ms <= 400) return {"ok", *advice + suffix};
  if (in.rtt_ms >= 401) return {"poor", "High delay - voice may lag" + suffix};
  if (in.rtt_ms >= 201) return {"ok", "Good" + suffix};
  return {"good", "Excellent" + suffix};
}

}  // namespace qv_engine::session
