// Crop planning, quality tables and the rate controller.
#include "qv_engine/video/video.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv_engine::video {

// ---------------------------------------------------------------------------------
// Crop plan

std::optional<Crop> plan_crop(uint64_t W, uint64_t H, std::span<const std::optional<Viewport>> viewports,
                              const std::optional<Crop>& previous) {
  if (W < 64 || H < 64 || viewports.empty()) return std::nullopt;
  double lo_x = 1, lo_y = 1, hi_x = 0, hi_y = 0;
  for (const auto& vp : viewports) {
    if (!vp) return std::nullopt;
    if (!std::isfinite(vp->x) || !std::isfinite(vp->y) || !std::isfinite(vp->width) ||
        !std::isfinite(vp->height) || vp->width <= 0 || vp->height <= 0)
      return std::nullopt;
    lo_x = std::min(lo_x, std::clamp(vp->x, 0.0, 1.0));
    lo_y = std::min(lo_y, std::clamp(vp->y, 0.0, 1.0));
    hi_x = std::max(hi_x, std::clamp(vp->x + vp->width, 0.0, 1.0));
    hi_y = std::max(hi_y, std::clamp(vp->y + vp->height, 0.0, 1.0));
  }
  if (!(hi_x > lo_x && hi_y > lo_y)) return std::nullopt;
  const double fw = double(W), fh = double(H);
  const uint64_t ux = uint64_t(lo_x * fw), uy = uint64_t(lo_y * fh);
  const uint64_t uw = uint64_t(std::ceil((hi_x - lo_x) * fw));
  const uint64_t uh = uint64_t(std::ceil((hi_y - lo_y) * fh));
  const double mx = std::max(0.06 * fw, 48.0), my = std::max(0.06 * fh, 48.0);
  const uint64_t x0 = uint64_t(std::floor(std::max(lo_x * fw - mx, 0.0) / 16)) * 16;
  const uint64_t x1 = std::min(uint64_t(std::ceil(std::min(hi_x * fw + mx, fw) / 16)) * 16, W);
  const uint64_t y0 = uint64_t(std::floor(std::max(lo_y * fh - my, 0.0) / 16)) * 16;
  const uint64_t y1 = std::min(uint64_t(std::ceil(std::min(hi_y * fh + my, fh) / 16)) * 16, H);
  if (x1 < x0 + 64 || y1 < y0 + 64) return std::nullopt;
  const uint64_t cw = (x1 - x0) & ~uint64_t(1), ch = (y1 - y0) & ~uint64_t(1);
  if (double(cw) * double(ch) >= 0.8 * fw * fh) return std::nullopt;

  if (previous) {
    const Crop& p = *previous;
    const double dw = std::abs(double(p.width) - double(cw));
    const double dh = std::abs(double(p.height) - double(ch));
    if (dw <= 0.12 * double(cw) && dh <= 0.12 * double(ch)) {
      const bool inside = uint64_t(p.x) + p.width <= W && uint64_t(p.y) + p.height <= H;
      const auto holds = [&](uint64_t px, uint64_t py) {
        return ux >= px && uy >= py && ux + uw <= px + p.width && uy + uh <= py + p.height;
      };
      if (inside && holds(p.x, p.y)) return p;
      const uint64_t sx = std::min(x0, W > p.width ? W - p.width : 0);
      const uint64_t sy = std::min(y0, H > p.height ? H - p.height : 0);
      if (holds(sx, sy)) return Crop{uint32_t(sx), uint32_t(sy), p.width, p.height};
    }
  }
  const auto u32 = [](uint64_t v) { return uint32_t(std::min<uint64_t>(v, UINT32_MAX)); };
  return Crop{u32(x0), u32(y0), u32(cw), u32(ch)};
}

// ---------------------------------------------------------------------------------
// Quality

namespace {

struct QualityRow {
  std::string_view name;
  uint32_t max_qp;
  uint32_t max_rate;
  double bpp;
  double min_fps;
  double min_fps_control;
  double fps_ceiling;
};
constexpr QualityRow kQuality[] = {
    {"saver", 36, 1'500'000, 0.07, 8, 4, 12},
    {"auto", 31, 16'000'000, 0.11, 3, 3, 30},
    {"max", 31, 20'000'000, 0.11, 3, 3, 30},
    {"sharp", 30, 20'000'000, 0.16, 2, 2, 20},
    {"smooth", 38, 16'000'000, 0.04, 22, 4, 30},
};
const QualityRow& row_of(Quality q) { return kQuality[std::min<size_t>(size_t(q), 4)]; }

constexpr int64_t kUsPerS = 1'000'000;
constexpr double kControlBpp = 0.16;

uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return uint32_t(v);
}

}  // namespace

std::string_view quality_name(Quality q) { return row_of(q).name; }

std::optional<Quality> quality_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kQuality); ++i)
    if (kQuality[i].name == name) return Quality(i);
  return std::nullopt;
}

uint32_t max_qp_for(Quality q) { return row_of(q).max_qp; }

// ---------------------------------------------------------------------------------
// Rate controller

uint32_t RateController::max_rate_for(Quality q) { return row_of(q).max_rate; }

RateController::RateController(Quality q, int64_t now_us)
    : last_down(now_us - 10 * kUsPerS),
      last_up(now_us),
      tput_at(now_us),
      bpp(row_of(q).bpp),
      rate(q == Quality::kSaver ? 1'500'000 : 6'000'000),
      quality(q) {}

void RateController::set_quality(Quality q) {
  quality = q;
  rate = std::min(rate, max_rate_for(q));
}

std::vector<std::string> RateController::take_stages() {
  std::vector<std::string> out;
  out.swap(stages);
  return out;
}

void RateController::record_stage(std::string_view label, uint32_t old_rate) {
  if (rate == old_rate || stages.size() >= 16) return;
  stages.push_back(fmt::format("{} {}->{}", label, old_rate / 1000, rate / 1000));
}

void RateController::update(int64_t now_us, const UpdateInput& in,
                            const std::map<uint32_t, ViewerReport>& reports) {
  // 1. Viewer aggregates.
  double worst = 0;
  uint64_t lost = 0;
  if (!reports.empty()) {
    double slowest = std::numeric_limits<double>::infinity();
    bool measured = false;
    for (const auto& [peer, r] : reports) {
      if (!std::isnan(r.late_ms)) worst = std::max(worst, r.late_ms);
      lost += r.lost;
      if (r.kbps > 0) {
        slowest = std::min(slowest, r.kbps * 1000);
        measured = true;
      }
    }
    if (measured && (slowest >= tput || now_us - tput_at > 6 * kUsPerS)) {
      tput = slowest;
      tput_at = now_us;
    }
    if (worst > 1500) paused = true;
    else if (worst < 300) paused = false;
  }

  // 2. Reasons.
  const char* host = nullptr;
  const double rtt_growth = std::max(0.0, in.rtt_ms - in.rtt_ref_ms);
  if (in.flushed) host = "flush";
  else if (in.backlog_excess_us > 150'000) host = "backlog";
  else if (in.kernel_known && in.kernel_bytes > 262'144) host = "kernel";
  else if (rtt_growth > 400) host = "rtt";
  const char* viewer = lost > 0 ? "lost" : worst > 350 ? "late" : nullptr;

  const double since_down_s = now_us < last_down ? 0.0 : double(now_us - last_down) / kUsPerS;
  const double since_up_s = double(now_us - last_up) / kUsPerS;
  const uint32_t max_rate = max_rate_for(quality);

  if (host || viewer) {
    // 3. Decrease.
    const double e = since_down_s;
    const bool cut = e > 1.2 || (e >= 0.4 && (worst > 1500 || worst > 1.3 * late_base)) ||
                     (in.flushed && e > 0.4);
    if (cut) {
      const uint32_t old = rate;
      double next = 0.75 * double(rate);
      if (tput > 0 && viewer) next = std::min(next, 0.7 * tput);
      const double floor = host ? 100'000.0 : tput > 0 ? std::max(0.6 * tput, 300'000.0) : 300'000.0;
      uint32_t v = clamp_u32(std::max(next, floor));
      v = std::min({std::max<uint32_t>(v, 100'000), max_rate, old});
      rate = v;
      last_down = now_us;
      decreases += 1;
      raised = false;
      const std::string label =
          host ? fmt::format("down:host-{}", host) : fmt::format("down:viewer-{}", viewer);
      record_stage(label, old);
    }
    late_base = worst;
    state = paused ? "paused" : "congested";
  } else if (paused) {
    // 4. Paused without a reason: hold everything.
  } else if (since_down_s > 2.5 && !raised && tput > 0 && 1.2 * tput > double(rate)) {
    // 5. Recover to just above the slowest viewer.
    const uint32_t old = rate;
    rate = std::min(clamp_u32(1.2 * tput), max_rate);
    raised = true;
    last_up = now_us;
    late_base = 0;
    record_stage("up:recover", old);
    state = rate < 600'000 ? "limited" : "good";
  } else if (!app_limited && since_down_s > 1.5 && now_us >= last_up && since_up_s > 0.9) {
    // 6. Ramp in steps.
    const uint32_t old = rate;
    const double step = std::max(rate < 8'000'000 ? double(rate) * 0.4 : double(rate) * 0.2, 100'000.0);
    rate = std::min(clamp_u32(double(rate) + step), max_rate);
    last_up = now_us;
    raised = true;
    late_base = 0;
    if (rate <= 1'999'999) {
      record_stage("up:ramp", old);
      state = rate < 600'000 ? "limited" : "good";
    } else {
      state = "good";
    }
  }
  plan(now_us, in.width, in.height);
}

void RateController::plan(int64_t now_us, uint32_t width, uint32_t height) {
  const double pixels = double(std::max<uint32_t>(width, 16)) * double(std::max<uint32_t>(height, 16));
  const QualityRow& q = row_of(quality);
  const double g = control_active ? kControlBpp : q.bpp;
  const double m = control_active ? q.min_fps_control : q.min_fps;
  double budget = double(rate);
  if (tput > 0 && (now_us < last_down || now_us - last_down < 10 * kUsPerS))
    budget = std::min(budget, 1.1 * tput);
  double f = budget / (g * pixels);
  scale = 1;
  if (f < m) {
    f = budget / (g * pixels / 4);
    scale = 2;
    if (f < m) {
      f = budget / (g * pixels / 9);
      scale = 3;
    }
  }
  fps = float(std::min(q.fps_ceiling, std::max(2.0, f)));
  bpp = budget / (pixels / double(scale * scale)) / double(fps);
}

}  // namespace qv_engine::video
