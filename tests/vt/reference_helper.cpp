/*
 * Supplies the input and the expected values for the feature tests. The signal comes from a fixed
 * formula, and the reference passes samples to a Python script and takes its floats back through
 * raw files in a temporary directory.
 */
#include "vt/reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "temp_dir.hpp"
#include "vt/engine_process.hpp"

namespace vt_test {

std::vector<float> testSignal(size_t n) {
  std::vector<float> x(n);
  uint32_t seed = 12345;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so each run gives the same noise.
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so the noise lies from -0.01 to just under 0.01.
    const double noise = (double(seed >> 8) / double(1 << 24) - 0.5) * 0.02;
    const double t = double(i) / 16000.0;
    x[i] = float(0.3 * std::sin(2 * M_PI * 220 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 2 * t)) +
                 0.1 * std::sin(2 * M_PI * 2500 * t) + noise);
  }
  return x;
}

std::vector<float> melReference(const std::string& mode, const std::vector<float>& x) {
  qv_test::TempDir dir;
  const std::string in = dir.str() + "/in.f32", out = dir.str() + "/out.f32";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
  }
  const std::string cmd = "/usr/bin/python3 " + std::string(QV_SOURCE_DIR) + "/tests/vt/mel_reference.py " + mode +
                          " " + in + " " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Opening at the end makes tellg give the size in bytes.
  std::ifstream f(out, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<float> v(size_t(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
  return v;
}

}  // namespace vt_test
