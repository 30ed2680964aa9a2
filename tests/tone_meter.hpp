#pragma once
// Measuring a test tone in what a test heard: the Goertzel filter at the tone's
// frequency, as the energy a sine of that frequency would need, against all the energy.

#include <cmath>
#include <numbers>
#include <span>

namespace qv_test {

struct ToneEnergy {
  double tone = 0;   // the tone's part of the energy
  double total = 0;  // all of it
};

// One stretch of samples at `rate_hz`, looked at for a tone at `hz`.
inline ToneEnergy tone_energy(std::span<const float> x, double hz, double rate_hz = 48000.0) {
  if (x.empty()) return {};
  const double c = 2 * std::cos(2 * std::numbers::pi * hz / rate_hz);
  double s1 = 0, s2 = 0, e = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
    e += double(v) * v;
  }
  return {2 * (s1 * s1 + s2 * s2 - c * s1 * s2) / double(x.size()), e};
}

// The sums over many blocks, e.g. what a member played.
struct ToneMeter {
  double hz = 0;
  double tone = 0, total = 0;
  void add(std::span<const float> block) {
    const ToneEnergy t = tone_energy(block, hz);
    tone += t.tone;
    total += t.total;
  }
  double share() const { return total > 0 ? tone / total : 0; }
};

}  // namespace qv_test
