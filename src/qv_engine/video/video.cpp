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
    {"saver", 36, 1'500'000, 0.07, 8, 4, 12},    {"auto", 31, 16'000'000, 0.11, 3, 3, 30},
    {"max", 31, 20'000'000, 0.11, 3, 3, 30},     {"sharp", 30, 20'000'000, 0.16, 2, 2, 20},
    {"smooth", 38, 16'000'000, 0.04, 22, 4, 30},
};
const QualityRow& row_of(Quality q) { return kQuality[std::min<size_t>(size_t(q), 4)]; }

constexpr int64_t kUsPerS = 1'000'000;
constexpr double kControlBpp = 0.16;

// ---- rate controller tuning ----
// Viewers: one this late pauses the video until all are back under the resume mark; the
// slowest viewer's receive rate replaces a higher one at once, a lower one only once
// the higher is this old.
constexpr double kPauseLateMs = 1500;
constexpr double kResumeLateMs = 300;
constexpr int64_t kThroughputStaleUs = 6 * kUsPerS;
// Reasons to slow down, at the sender and at the viewers.
constexpr int64_t kBacklogLimitUs = 150'000;  // queued video beyond its allowance
constexpr uint64_t kKernelBufferLimitBytes = 262'144;
constexpr double kRttGrowthLimitMs = 400;  // round trip above its reference
constexpr double kViewerLateMs = 350;
// Decreasing: at most every kCutEveryS, sooner (after kMinCutEveryS) when viewers fall
// further behind or the link flushed; by a quarter, below the slowest viewer's rate
// when a viewer is the reason, never below a floor.
constexpr double kCutEveryS = 1.2;
constexpr double kMinCutEveryS = 0.4;
constexpr double kLateGrowthForCut = 1.3;  // worst lateness over the last cut's
constexpr double kCutFactor = 0.75;
constexpr double kBelowViewerFactor = 0.7;  // x the slowest viewer's rate
constexpr double kViewerFloorFactor = 0.6;  // x the slowest viewer's rate
constexpr double kHostFloorBps = 100'000;
constexpr double kViewerFloorBps = 300'000;
constexpr uint32_t kMinRateBps = 100'000;
// Recovering to just above the slowest viewer once the last cut is this old.
constexpr double kRecoverAfterS = 2.5;
constexpr double kRecoverAboveFactor = 1.2;
// Ramping up: once the last cut is kRampAfterDownS old, every kRampEveryS, by 40 %
// below kFastRampBelowBps and 20 % above, at least kMinRampStepBps.
constexpr double kRampAfterDownS = 1.5;
constexpr double kRampEveryS = 0.9;
constexpr uint32_t kFastRampBelowBps = 8'000'000;
constexpr double kFastRampFactor = 0.4;
constexpr double kSlowRampFactor = 0.2;
constexpr double kMinRampStepBps = 100'000;
constexpr uint32_t kRecordRampUpToBps = 1'999'999;  // ramp stages above are not recorded
constexpr uint32_t kLimitedBelowBps = 600'000;      // a rate below is "limited"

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

std::string_view rate_state_name(RateState s) {
  switch (s) {
    case RateState::kGood: return "good";
    case RateState::kLimited: return "limited";
    case RateState::kCongested: return "congested";
    case RateState::kPaused: return "paused";
  }
  return "good";
}

struct RateController::ViewerSummary {
  double worst_late_ms = 0;
  uint64_t lost = 0;
};

// Gathers the viewers' reports: the worst lateness and the fragments lost; takes the
// slowest measured receive rate as the throughput cap (a lower one only once the cap is
// stale); pauses while a viewer is far behind and resumes once all have caught up.
RateController::ViewerSummary RateController::summarise(int64_t now_us,
                                                        const std::map<uint32_t, ViewerReport>& reports) {
  ViewerSummary out;
  if (reports.empty()) return out;
  double slowest = std::numeric_limits<double>::infinity();
  bool measured = false;
  for (const auto& [peer, r] : reports) {
    if (!std::isnan(r.late_ms)) out.worst_late_ms = std::max(out.worst_late_ms, r.late_ms);
    out.lost += r.lost;
    if (r.kbps > 0) {
      slowest = std::min(slowest, r.kbps * 1000);
      measured = true;
    }
  }
  if (measured && (slowest >= tput || now_us - tput_at > kThroughputStaleUs)) {
    tput = slowest;
    tput_at = now_us;
  }
  if (out.worst_late_ms > kPauseLateMs) paused = true;
  else if (out.worst_late_ms < kResumeLateMs) paused = false;
  return out;
}

// Cuts the rate when the last cut is old enough (sooner when the viewers fall further
// behind or the link flushed); `host` or `viewer` names the reason for the stage text.
void RateController::decrease(int64_t now_us, const char* host, const char* viewer, double worst, bool flushed) {
  const double e = now_us < last_down ? 0.0 : double(now_us - last_down) / kUsPerS;
  const bool falling_behind = worst > kPauseLateMs || worst > kLateGrowthForCut * late_base;
  const bool cut = e > kCutEveryS || (e >= kMinCutEveryS && falling_behind) || (flushed && e > kMinCutEveryS);
  if (cut) {
    const uint32_t old = rate;
    double next = kCutFactor * double(rate);
    if (tput > 0 && viewer) next = std::min(next, kBelowViewerFactor * tput);
    const double floor = host       ? kHostFloorBps
                         : tput > 0 ? std::max(kViewerFloorFactor * tput, kViewerFloorBps)
                                    : kViewerFloorBps;
    uint32_t v = clamp_u32(std::max(next, floor));
    v = std::min({std::max<uint32_t>(v, kMinRateBps), max_rate_for(quality), old});
    rate = v;
    last_down = now_us;
    decreases += 1;
    raised = false;
    const std::string label = host ? fmt::format("down:host-{}", host) : fmt::format("down:viewer-{}", viewer);
    record_stage(label, old);
  }
  late_base = worst;
  state = paused ? RateState::kPaused : RateState::kCongested;
}

// Raises the rate at once to just above the slowest viewer's.
void RateController::recover(int64_t now_us) {
  const uint32_t old = rate;
  rate = std::min(clamp_u32(kRecoverAboveFactor * tput), max_rate_for(quality));
  raised = true;
  last_up = now_us;
  late_base = 0;
  record_stage("up:recover", old);
  state = rate < kLimitedBelowBps ? RateState::kLimited : RateState::kGood;
}

// Raises the rate by one step; only the steps up to 2 Mbit/s are recorded.
void RateController::ramp(int64_t now_us) {
  const uint32_t old = rate;
  const double step =
      std::max(double(rate) * (rate < kFastRampBelowBps ? kFastRampFactor : kSlowRampFactor), kMinRampStepBps);
  rate = std::min(clamp_u32(double(rate) + step), max_rate_for(quality));
  last_up = now_us;
  raised = true;
  late_base = 0;
  if (rate <= kRecordRampUpToBps) {
    record_stage("up:ramp", old);
    state = rate < kLimitedBelowBps ? RateState::kLimited : RateState::kGood;
  } else {
    state = RateState::kGood;
  }
}

void RateController::update(int64_t now_us, const UpdateInput& in,
                            const std::map<uint32_t, ViewerReport>& reports) {
  const ViewerSummary viewers = summarise(now_us, reports);
  const double worst = viewers.worst_late_ms;

  // A reason to slow down at this end (the first that holds) and at the viewers.
  const char* host = nullptr;
  const double rtt_growth = std::max(0.0, in.rtt_ms - in.rtt_ref_ms);
  if (in.flushed) host = "flush";
  else if (in.backlog_excess_us > kBacklogLimitUs) host = "backlog";
  else if (in.kernel_known && in.kernel_bytes > kKernelBufferLimitBytes) host = "kernel";
  else if (rtt_growth > kRttGrowthLimitMs) host = "rtt";
  const char* viewer = viewers.lost > 0 ? "lost" : worst > kViewerLateMs ? "late" : nullptr;

  const double since_down_s = now_us < last_down ? 0.0 : double(now_us - last_down) / kUsPerS;
  const double since_up_s = double(now_us - last_up) / kUsPerS;

  if (host || viewer) {
    decrease(now_us, host, viewer, worst, in.flushed);
  } else if (paused) {
    // Paused with no reason to slow down: hold the rate until the viewers catch up.
  } else if (since_down_s > kRecoverAfterS && !raised && tput > 0 && kRecoverAboveFactor * tput > double(rate)) {
    recover(now_us);
  } else if (!app_limited && since_down_s > kRampAfterDownS && now_us >= last_up && since_up_s > kRampEveryS) {
    ramp(now_us);
  }
  plan(now_us, in.width, in.height);
}

void RateController::plan(int64_t now_us, uint32_t width, uint32_t height) {
  const double pixels = double(std::max<uint32_t>(width, 16)) * double(std::max<uint32_t>(height, 16));
  const QualityRow& q = row_of(quality);
  const double g = control_active ? kControlBpp : q.bpp;
  const double m = control_active ? q.min_fps_control : q.min_fps;
  double budget = double(rate);
  if (tput > 0 && (now_us < last_down || now_us - last_down < 10 * kUsPerS)) budget = std::min(budget, 1.1 * tput);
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
