/*
 * Measures the tempo of stereo audio, mixes one stereo buffer into another with a gain ramp, and
 * works out the gains of a crossfade between two members. TempoMeter collects onset strengths in
 * push_stereo, and estimate searches that history for a beat. Gains holds one plan, which apply
 * replaces from a JSON message and the queries read under the same mutex. The plan has no timer:
 * program, listen and view each complete a fade that is due. Times come from the caller in
 * microseconds, so all calls must use the same clock.
 */
#include "qv_engine/audio/b2b.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace qv_engine::b2b {

namespace {

// A plain non-negative integer from 1 to 2^31 - 1; anything else (sign, fraction,
// exponent, out of range) is none.
std::optional<uint32_t> member_id(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;  // no fraction or exponent
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return std::nullopt;
  const uint64_t v = it->get<uint64_t>();
  if (v < 1 || v > 2'147'483'647u) return std::nullopt;
  return uint32_t(v);
}

// A missing, non-numeric or NaN value becomes 0. NaN has to go because it would pass through the
// later clamp unchanged and has no valid rounding to an integer.
double ms_or_zero(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  return std::isnan(v) ? 0 : v;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace

// ---- Tempo meter ----

TempoMeter::TempoMeter() {}

// Filter, energy and frame count carry over between calls, so blocks may span buffers of any size.
// A trailing odd sample is ignored.
void TempoMeter::push_stereo(std::span<const float> samples) {
  const size_t frames = samples.size() / 2;
  for (size_t i = 0; i < frames; ++i) {
    const float m = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
    // A one-pole low-pass: each frame moves the value 2.33 % towards the mono sample, so bass
    // dominates the energy.
    lp_ += (m - lp_) * 0.0233f;
    acc_ += lp_ * lp_;
    if (++count_ < kBlockFrames) continue;
    // The small constant keeps the logarithm finite in silence. Only rises in level are kept as
    // onsets; a falling level counts as 0.
    const float e = std::log(acc_ / float(kBlockFrames) + 0.000000001f);
    const float onset = std::max(e - prev_, 0.0f);
    prev_ = e;
    acc_ = 0;
    count_ = 0;
    if (history_.size() >= kHistory) history_.pop_front();
    history_.push_back(onset);
  }
}

std::optional<TempoView> TempoMeter::estimate() const {
  const size_t n = history_.size();
  if (n < kMinHistory) return std::nullopt;
  const std::vector<double> x(history_.begin(), history_.end());
  double sum = 0;
  for (double v : x) sum += v;
  const double mean = sum / double(n);
  // Silence or a steady level has almost no onsets, so there is no beat to find.
  if (mean < 0.000001) return std::nullopt;
  std::vector<double> y(n);
  double energy = 0;
  for (size_t i = 0; i < n; ++i) {
    y[i] = x[i] - mean;
    energy += y[i] * y[i];
  }
  energy = std::max(energy, 1e-12);
  // Autocorrelation at lag k, scaled so that lag 0 gives 1. The factor n / (n - k) makes up for
  // the fewer pairs at long lags, and a lag beyond the history gives 0.
  const auto c = [&](size_t k) -> double {
    if (k >= n) return 0;
    double s = 0;
    for (size_t i = 0; i + k < n; ++i) s += y[i] * y[i + k];
    return s / energy * double(n) / double(n - k);
  };

  size_t best_lag = 66;
  double best = -std::numeric_limits<double>::infinity();
  // One step is 5 ms, so lags 66 to 150 cover about 182 down to 80 bpm. The double and fourfold
  // lags support a beat that keeps repeating.
  for (size_t lag = 66; lag <= 150; ++lag) {
    const double score = c(lag) + 0.5 * c(2 * lag) + 0.25 * c(4 * lag);
    if (score > best) {
      best = score;
      best_lag = lag;
    }
  }
  // The three weights add up to 1.75, which scales a perfect score to 1.
  const float confidence = float(std::clamp(best / 1.75, 0.0, 1.0));

  // Searching around four beats gives a finer period than one beat can. From lag 100 it tries 396
  // to 404; a peak at 402 means a period of 100.5 steps, or 119.4 bpm instead of 120.
  size_t k = 4 * best_lag - 4;
  double best_c = -std::numeric_limits<double>::infinity();
  for (size_t lag = 4 * best_lag - 4; lag <= 4 * best_lag + 4; ++lag) {
    if (const double v = c(lag); v > best_c) {
      best_c = v;
      k = lag;
    }
  }
  const double a = c(k - 1), b = c(k), d = c(k + 1);
  const double den = a - 2 * b + d;
  // Places the peak between steps with a parabola through three points. A nearly flat top has no
  // usable curvature, so it gets no shift.
  const double delta = std::fabs(den) > 0.000000001 ? std::clamp(0.5 * (a - d) / den, -0.5, 0.5) : 0.0;
  const double period = (double(k) + delta) / 4.0;
  if (period <= 0) return std::nullopt;

  const size_t offsets = size_t(std::ceil(period));
  size_t best_s = 0;
  double best_sum = -std::numeric_limits<double>::infinity();
  // Finds the phase: for each offset back from the newest onset, sums the history at beat spacing
  // and keeps the strongest.
  for (size_t s = 0; s < offsets; ++s) {
    double comb = 0;
    for (size_t j = 0;; ++j) {
      const double pos = std::round(double(n - 1 - s) - double(j) * period);  // halves away from zero
      if (pos < 0) break;
      comb += x[size_t(pos)];
    }
    if (comb > best_sum) {
      best_sum = comb;
      best_s = s;
    }
  }
  // The last beat is counted from the start of its block, plus the frames of the unfinished one:
  // offset 3 with 120 frames pending gives 20 + 2.5 = 22.5 ms.
  return TempoView{.bpm = round2(60000.0 / (period * 5.0)),
                   .confidence = confidence,
                   .since_beat_ms = double(best_s + 1) * 5.0 + double(count_) * 1000.0 / 48000.0};
}

// ---- Ramped add ----

void add_ramped(std::span<float> out, std::span<const float> input, float g0, float g1) {
  const size_t n = std::min(out.size(), input.size()) / 2;
  // The ramp is spread over the whole input, so a shorter output stops partway and does not reach
  // g1.
  const float total = float(std::max<size_t>(input.size() / 2, 1));
  for (size_t i = 0; i < n; ++i) {
    // Using i + 1 lands the last frame on g1, so a following call that starts from that gain
    // continues without a repeated step. Four frames from 0 to 1 get 0.25, 0.5, 0.75 and 1.
    const float g = g0 + (g1 - g0) * float(i + 1) / total;
    out[2 * i] += input[2 * i] * g;
    out[2 * i + 1] += input[2 * i + 1] * g;
  }
}

// ---- Gains ----

void Gains::apply(const nlohmann::json& msg, int64_t now_us) {
  Plan next;
  [&] {
    if (!msg.is_object()) return;
    const auto on = msg.find("on");
    if (on == msg.end() || !on->is_boolean() || !on->get<bool>()) return;
    const auto a = member_id(msg, "a"), b = member_id(msg, "b"), air = member_id(msg, "air");
    if (!a || !b || !air || *a == *b || (*air != *a && *air != *b)) return;
    // Set before the fade fields are read, so a message with a bad or missing target still gives a
    // steady plan.
    next = Plan{.kind = Kind::kSteady, .a = *a, .b = *b, .air = *air};
    const auto to = member_id(msg, "to");
    if (!to || *to == *air || (*to != *a && *to != *b)) return;
    const double in_ms = std::clamp(ms_or_zero(msg, "in_ms"), 0.0, 20'000.0);
    const double fade_ms = std::clamp(ms_or_zero(msg, "fade_ms"), 0.0, 120'000.0);
    const double done_ms = std::clamp(ms_or_zero(msg, "done_ms"), 0.0, fade_ms);
    next.kind = Kind::kFading;
    next.to = *to;
    // Time already done moves the start into the past: with in_ms 0, fade_ms 8000 and done_ms 2000
    // the fade began 2 s ago and stands at a quarter.
    next.start_us = now_us + int64_t(std::llround((in_ms - done_ms) * 1000.0));
    next.duration_us = int64_t(std::llround(fade_ms * 1000.0));
  }();
  // Parsing happens before the lock, so readers wait only for the assignment.
  std::lock_guard lock(mu_);
  plan_ = next;
}

// The caller must hold mu_, since this rewrites the plan.
void Gains::finish_if_due(int64_t now_us) {
  if (plan_.kind == Kind::kFading && now_us >= plan_.start_us + plan_.duration_us) {
    plan_.air = plan_.to;
    plan_.to = 0;
    plan_.kind = Kind::kSteady;
  }
}

float Gains::program_locked(uint32_t member, int64_t now_us) {
  if (plan_.kind == Kind::kOff) return 1.0f;
  finish_if_due(now_us);
  if (member != plan_.a && member != plan_.b) return 1.0f;
  if (plan_.kind == Kind::kSteady) return member == plan_.air ? 1.0f : 0.0f;
  float h = 0;
  if (now_us > plan_.start_us) {
    h = plan_.duration_us == 0 ? 1.0f
                               : std::min(1.0f, float(double(now_us - plan_.start_us) / 1e6) /
                                                    float(double(plan_.duration_us) / 1e6));
  }
  // An equal-power fade: the squares of the two gains add up to 1, and halfway both are about
  // 0.707.
  const float angle = h * 1.5707964f;
  return member == plan_.to ? std::sin(angle) : std::cos(angle);
}

float Gains::program(uint32_t member, int64_t now_us) {
  std::lock_guard lock(mu_);
  return program_locked(member, now_us);
}

float Gains::listen(uint32_t member, int64_t now_us) {
  std::lock_guard lock(mu_);
  const float g = program_locked(member, now_us);
  // With cue on, both members of the pair are heard at full gain, whatever the fade does to the
  // program.
  if (!cue.load()) return g;
  if (plan_.kind != Kind::kOff && (member == plan_.a || member == plan_.b)) return 1.0f;
  return g;
}

bool Gains::is_dj(uint32_t member) {
  std::lock_guard lock(mu_);
  // No time is needed, because finishing a fade leaves a and b as they are.
  return plan_.kind != Kind::kOff && (member == plan_.a || member == plan_.b);
}

FadeView Gains::view(int64_t now_us) {
  std::lock_guard lock(mu_);
  if (plan_.kind == Kind::kOff) return {};
  finish_if_due(now_us);
  FadeView v{.on = true, .a = plan_.a, .b = plan_.b, .air = plan_.air};
  if (plan_.kind == Kind::kFading) {
    v.to = plan_.to;
    v.fade_ms = uint32_t(plan_.duration_us / 1000);
    if (now_us < plan_.start_us) {
      v.starts_in_ms = uint32_t((plan_.start_us - now_us) / 1000);
    } else if (plan_.duration_us != 0) {
      // Progress runs from 0 to 1000, so 2 s into an 8 s fade gives 250.
      v.progress = uint32_t(std::min(1.0, double(now_us - plan_.start_us) / double(plan_.duration_us)) * 1000.0);
    }
  }
  return v;
}

}  // namespace qv_engine::b2b
