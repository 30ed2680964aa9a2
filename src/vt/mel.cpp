#include "vt/mel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace vt {
namespace {

// Twiddles of the nine radix-2 stages, each computed as cos(j * theta) and sin(j * theta)
// with theta = -2 pi / L, exactly as a butterfly would compute them itself; stage L keeps
// its L/2 factors at offset L/2 - 1. Also the 9-bit reversal of every index.
struct FftTables {
  std::array<double, kFftSize> cos{}, sin{};
  std::array<uint16_t, kFftSize> reversed{};
  FftTables() {
    for (int len = 2; len <= kFftSize; len *= 2) {
      const double theta = -2.0 * std::numbers::pi / len;
      for (int j = 0; j < len / 2; ++j) {
        cos[size_t(len / 2 - 1 + j)] = std::cos(j * theta);
        sin[size_t(len / 2 - 1 + j)] = std::sin(j * theta);
      }
    }
    for (int i = 0; i < kFftSize; ++i) {
      int r = 0;
      for (int b = 0; b < 9; ++b) r |= ((i >> b) & 1) << (8 - b);
      reversed[size_t(i)] = uint16_t(r);
    }
  }
};

const FftTables& fftTables() {
  static const FftTables t;
  return t;
}

// Slaney's mel scale: linear below 1000 Hz, logarithmic above.
constexpr double kMelStep = 0.06875177742094912;  // ln(6.4) / 27
constexpr double kMelTop = 45.245640471924965;    // mel(8000 Hz)

double melToHz(double mel) {
  return mel < 15.0 ? mel * 66.66666666666667 : 1000.0 * std::exp((mel - 15.0) * kMelStep);
}

// The periodic Hann window of 400 points in the middle of the 512-sample frame.
std::array<float, kFftSize> periodicWindow() {
  std::array<float, kFftSize> w{};
  for (int n = 0; n < kWindowSamples; ++n)
    w[size_t(56 + n)] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / 400.0));
  return w;
}

}  // namespace

void rfft512Power(const float* in, float* power) {
  const FftTables& t = fftTables();
  std::array<double, kFftSize> re, im;
  for (int i = 0; i < kFftSize; ++i) {
    re[t.reversed[size_t(i)]] = double(in[i]);
    im[size_t(i)] = 0.0;
  }
  for (int len = 2; len <= kFftSize; len *= 2) {
    const int half = len / 2;
    const double* wc = &t.cos[size_t(half - 1)];
    const double* ws = &t.sin[size_t(half - 1)];
    for (int start = 0; start < kFftSize; start += len) {
      for (int j = 0; j < half; ++j) {
        const size_t a = size_t(start + j), b = a + size_t(half);
        const double xr = re[b] * wc[j] - im[b] * ws[j];
        const double xi = re[b] * ws[j] + im[b] * wc[j];
        re[b] = re[a] - xr;
        im[b] = im[a] - xi;
        re[a] += xr;
        im[a] += xi;
      }
    }
  }
  for (int k = 0; k < kSpectrumBins; ++k)
    power[k] = float(re[size_t(k)] * re[size_t(k)] + im[size_t(k)] * im[size_t(k)]);
}

std::vector<float> melFilterbank() {
  std::array<double, kSpectrumBins> f{};
  for (int k = 0; k < kSpectrumBins - 1; ++k) f[size_t(k)] = (8000.0 * k) / 256.0;
  f[kSpectrumBins - 1] = 8000.0;
  std::array<double, kMelBins + 2> h{};
  for (int p = 0; p < kMelBins + 2; ++p) h[size_t(p)] = melToHz((p * kMelTop) / 129.0);
  std::vector<float> out(size_t(kMelBins) * kSpectrumBins, 0.0f);
  for (int m = 0; m < kMelBins; ++m) {
    const double lo = h[size_t(m)], mid = h[size_t(m + 1)], hi = h[size_t(m + 2)];
    for (int k = 0; k < kSpectrumBins; ++k) {
      const double rising = (f[size_t(k)] - lo) / (mid - lo);
      const double falling = (hi - f[size_t(k)]) / (hi - mid);
      out[size_t(m) * kSpectrumBins + size_t(k)] =
          float(std::max(0.0, std::min(rising, falling)) * 2.0 / (hi - lo));
    }
  }
  return out;
}

namespace detail {

const MelRows& melRows() {
  // A failed construction (allocation) throws out of the initialisation, which then runs
  // again on the next call.
  static const MelRows rows = [] {
    const std::vector<float> full = melFilterbank();
    MelRows r;
    r.rows.resize(kMelBins);
    for (int m = 0; m < kMelBins; ++m) {
      const float* row = &full[size_t(m) * kSpectrumBins];
      int first = 0, last = kSpectrumBins - 1;
      while (first < kSpectrumBins && row[first] == 0.0f) ++first;
      while (last >= first && row[last] == 0.0f) --last;
      r.rows[size_t(m)].first = first;
      if (last >= first) r.rows[size_t(m)].weights.assign(row + first, row + last + 1);
    }
    return r;
  }();
  return rows;
}

void logMelFrame(const float* frame, std::span<float, kSpectrumBins> work, float* out) {
  rfft512Power(frame, work.data());
  const MelRows& mel = melRows();
  for (int m = 0; m < kMelBins; ++m) {
    const MelRows::Row& row = mel.rows[size_t(m)];
    double e = 0.0;
    const float* p = work.data() + row.first;
    for (size_t k = 0; k < row.weights.size(); ++k) e += double(p[k]) * double(row.weights[k]);
    out[m] = float(std::log(e + kLogFloor));
  }
}

}  // namespace detail

std::vector<float> melFeatures(const float* samples, uint64_t count, int* frames) {
  (void)detail::melRows();
  // Pre-emphasis in single precision, the product rounded before the sum (no fused
  // multiply-add: the product goes through a float variable first).
  std::vector<float> y(static_cast<size_t>(count));
  const float coef = -0.97f;
  if (count > 0) y[0] = samples[0];
  for (uint64_t n = 1; n < count; ++n) {
    volatile float product = samples[n - 1] * coef;
    y[size_t(n)] = product + samples[n];
  }
  const std::array<float, kFftSize> w = periodicWindow();
  const int64_t total = int64_t(count / kHopSamples);
  const int t = int(total);
  std::vector<float> out(size_t(kMelBins) * size_t(std::max<int64_t>(total, 1)), 0.0f);
  *frames = t;
  if (t == 0) return out;

  std::array<float, kFftSize> frame{};
  std::array<float, kSpectrumBins> work{};
  std::array<float, kMelBins> values{};
  for (int i = 0; i < t; ++i) {
    const int64_t base = int64_t(kHopSamples) * i - kFftSize / 2;
    for (int j = 0; j < kFftSize; ++j) {
      const int64_t pos = base + j;
      const float x = pos < 0 || pos >= int64_t(count) ? 0.0f : y[size_t(pos)];
      frame[size_t(j)] = x * w[size_t(j)];
    }
    detail::logMelFrame(frame.data(), work, values.data());
    for (int m = 0; m < kMelBins; ++m) out[size_t(m) * size_t(t) + size_t(i)] = values[size_t(m)];
  }
  for (int m = 0; m < kMelBins; ++m) {
    float* v = &out[size_t(m) * size_t(t)];
    double sum = 0.0;
    for (int i = 0; i < t; ++i) sum += v[i];
    const double mean = sum / t;
    double sq = 0.0;
    for (int i = 0; i < t; ++i) sq += (v[i] - mean) * (v[i] - mean);
    const double sigma = std::sqrt(sq / std::max(t - 1, 1)) + 0.00001;
    for (int i = 0; i < t; ++i) v[i] = float((v[i] - mean) / sigma);
  }
  return out;
}

}  // namespace vt
