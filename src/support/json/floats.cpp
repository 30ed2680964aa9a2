#include "support/json/floats.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace qv_json {

double shortest_double(float v) {
  if (!std::isfinite(v)) return double(v);
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

float nearest_float(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  return float(std::clamp(v, -kMax, kMax));
}

}  // namespace qv_json
