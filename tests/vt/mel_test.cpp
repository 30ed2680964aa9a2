// Log-mel features against a numpy reference written from the same definitions
// (tests/vt/mel_reference.py), and the anchors that pin the geometry down.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vt/reference.hpp"
#include "vt/mel.hpp"

namespace {

// The bank is one flat array of 128 rows with 257 weights each, so weight k of filter m sits at m
// * 257 + k; fb[257 + 1] below is bin 1 of filter 1.
TEST(MelFilterbank, MatchesReferenceAndAnchors) {
  const std::vector<float> fb = vt::melFilterbank();
  ASSERT_EQ(fb.size(), 128u * 257u);
  const std::vector<float> ref = vt_test::melReference("filters", {});
  ASSERT_EQ(ref.size(), fb.size());
  // The absolute part of the tolerance covers weights that are zero in the reference, where a
  // relative bound alone would allow no difference.
  for (size_t i = 0; i < fb.size(); ++i) ASSERT_NEAR(fb[i], ref[i], 1e-7 + 1e-5 * std::fabs(ref[i])) << i;
  // Filter 0: only bin 1; filter 1: bins 1 and 2; bin 256 never weighted.
  for (int k = 0; k < 257; ++k) {
    if (k != 1) {
      EXPECT_EQ(fb[size_t(k)], 0.0f) << k;
    }
  }
  EXPECT_NEAR(fb[1], 0.0283775, 1e-7);
  EXPECT_NEAR(fb[257 + 1], 0.0143890, 1e-7);
  EXPECT_NEAR(fb[257 + 2], 0.0139885, 1e-7);
  for (int m = 0; m < 128; ++m) EXPECT_EQ(fb[size_t(m) * 257 + 256], 0.0f);
}

TEST(Rfft512Power, MatchesDirectTransform) {
  const std::vector<float> x = vt_test::testSignal(512);
  std::vector<float> p(257);
  vt::rfft512Power(x.data(), p.data());
  // Bins 0 and 256 are the two ends of a real transform of 512 points, where the imaginary sum
  // vanishes apart from rounding.
  for (int k : {0, 1, 7, 100, 255, 256}) {
    double re = 0, im = 0;
    for (int n = 0; n < 512; ++n) {
      re += x[size_t(n)] * std::cos(-2 * M_PI * k * n / 512.0);
      im += x[size_t(n)] * std::sin(-2 * M_PI * k * n / 512.0);
    }
    EXPECT_NEAR(p[size_t(k)], re * re + im * im, 1e-4 * (re * re + im * im) + 1e-9) << k;
  }
}

TEST(MelFeatures, MatchesNumpyReference) {
  // 16123 is no multiple of 160: it gives 100 frames and the last 123 samples add none.
  for (size_t n : {size_t(16000), size_t(16123), size_t(480)}) {
    SCOPED_TRACE(n);
    const std::vector<float> x = vt_test::testSignal(n);
    int t = -1;
    const std::vector<float> f = vt::melFeatures(x.data(), x.size(), &t);
    EXPECT_EQ(t, int(n / 160));
    const std::vector<float> ref = vt_test::melReference("offline", x);
    // The loop below indexes ref by the size of f, so a mismatch has to stop the test here.
    ASSERT_EQ(f.size(), ref.size());
    double worst = 0;
    for (size_t i = 0; i < f.size(); ++i) worst = std::max(worst, double(std::fabs(f[i] - ref[i])));
    EXPECT_LT(worst, 2e-3);
  }
}

TEST(MelFeatures, ShortAndSilentAudio) {
  struct Case {
    size_t count;
    int frames;
  };
  const std::vector<float> silence(16000, 0.0f);
  for (const Case c : {Case{0, 0}, Case{159, 0}, Case{160, 1}, Case{319, 1}, Case{16000, 100}}) {
    SCOPED_TRACE(c.count);
    int t = -1;
    const std::vector<float> f = vt::melFeatures(silence.data(), c.count, &t);
    EXPECT_EQ(t, c.frames);
    // With no whole frame the count is 0, yet the result still holds one frame of 128 zeros.
    EXPECT_EQ(f.size(), 128u * size_t(std::max(c.frames, 1)));
    for (float v : f) ASSERT_EQ(v, 0.0f);  // nothing, one frame, or silence normalised
  }
  // One frame of real audio also normalises to exactly 0: each bin equals its mean.
  const std::vector<float> x = vt_test::testSignal(300);
  int t = 0;
  for (float v : vt::melFeatures(x.data(), x.size(), &t)) ASSERT_EQ(v, 0.0f);
}

}  // namespace
