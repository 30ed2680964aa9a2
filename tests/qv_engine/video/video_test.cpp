/*
 * Checks the conversion of BGRA screen pictures to I420 and back to RGBA, along with the scale
 * tables, crop planning and quality names used around it. Conversion tests build a source with
 * solid() or noise(), run the converter under both_kernels(), and compare the planes with known
 * flat values or with a reference picture. The references share one last step: reference_reduce()
 * and reference_resample() shrink the source to whole-number R, G and B planes, then
 * reference_matrix() turns those into Y, U and V. The SIMD switch is global to the process, so
 * code that turns it off turns it on again before the next test.
 */
#include "qv_engine/video/video.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qv_engine::video {
namespace {

struct Rgb {
  uint8_t r, g, b;
};

// A BGRA picture of one colour, with `pad` spare bytes at the end of each row.
Bytes solid(size_t w, size_t h, Rgb c, size_t pad = 0) {
  // Padding keeps the 0xEE fill, so a converter that steps by 4 * w instead of the stride mixes
  // grey into the flat colour and fails the comparison.
  Bytes out((w * 4 + pad) * h, 0xEE);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = &out[y * (w * 4 + pad) + 4 * x];
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 0xFF;
    }
  return out;
}

// Alpha and padding bytes are random too, so neither may influence the result. The fixed seed
// gives the same picture in the SIMD and the plain run.
Bytes noise(size_t w, size_t h, size_t stride, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(stride * h);
  for (auto& b : out) b = uint8_t(rng());
  (void)w;
  return out;
}

// An empty plane passes, so the picture's size needs its own check.
bool all_equal(const Bytes& plane, uint8_t v) {
  return std::all_of(plane.begin(), plane.end(), [v](uint8_t b) { return b == v; });
}

// The conversion written out plainly, as the oracle for the optimised loops.
Picture reference_matrix(const std::vector<int>& R, const std::vector<int>& G, const std::vector<int>& B,
                         size_t ow, size_t oh) {
  // R, G and B hold ow * oh values each, and both sizes must be even: the chroma loops below visit
  // whole 2 x 2 blocks only. White gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235.
  Picture p(ow, oh);
  for (size_t i = 0; i < ow * oh; ++i)
    p.y[i] = uint8_t(std::clamp(((66 * R[i] + 129 * G[i] + 25 * B[i] + 128) >> 8) + 16, 0, 255));
  for (size_t cy = 0; cy < oh / 2; ++cy)
    for (size_t cx = 0; cx < ow / 2; ++cx) {
      // Each pixel's chroma is rounded first and the four results are averaged after. Averaging
      // the colours first would give other values at sharp edges.
      int su = 0, sv = 0;
      for (size_t k = 0; k < 4; ++k) {
        // k walks the 2 x 2 block row by row: k / 2 picks the row and k % 2 the column.
        const size_t at = (2 * cy + k / 2) * ow + 2 * cx + k % 2;
        // The shift rounds negative sums down, not towards zero: red gives -9562 >> 8 = -38, so u
        // is 90.
        su += ((-38 * R[at] - 74 * G[at] + 112 * B[at] + 128) >> 8) + 128;
        sv += ((112 * R[at] - 94 * G[at] - 18 * B[at] + 128) >> 8) + 128;
      }
      p.u[cy * p.chroma_width() + cx] = uint8_t(std::clamp(su / 4, 0, 255));
      p.v[cy * p.chroma_width() + cx] = uint8_t(std::clamp(sv / 4, 0, 255));
    }
  return p;
}

Picture reference_reduce(const Bytes& src, size_t w, size_t h, size_t stride, size_t f) {
  // Clearing the lowest bit makes both sizes even after the division: 199 x 101 by 3 is 66 x 33,
  // cut to 66 x 32. f must not be 0 here, although the converter accepts it.
  const size_t ow = (w / f) & ~size_t(1), oh = (h / f) & ~size_t(1);
  std::vector<int> R(ow * oh), G(ow * oh), B(ow * oh);
  for (size_t oy = 0; oy < oh; ++oy)
    for (size_t ox = 0; ox < ow; ++ox) {
      int sb = 0, sg = 0, sr = 0;
      for (size_t j = 0; j < f; ++j)
        for (size_t i = 0; i < f; ++i) {
          const uint8_t* px = &src[(oy * f + j) * stride + 4 * (ox * f + i)];
          sb += px[0];
          sg += px[1];
          sr += px[2];
        }
      // The division drops the remainder. Results are compared byte for byte, so the optimised
      // loops have to truncate in the same way.
      const int n = int(f * f);
      R[oy * ow + ox] = sr / n;
      G[oy * ow + ox] = sg / n;
      B[oy * ow + ox] = sb / n;
    }
  return reference_matrix(R, G, B, ow, oh);
}

// Separable area weights from the tables, one rounding at the end.
Picture reference_resample(const Bytes& src, size_t w, size_t h, size_t stride, size_t tw, size_t th) {
  // The weights are taken as the tables give them; the tables' own rules are tested in
  // WeightsSumTo256.
  const ScaleTable cols = build_scale_table(w, tw), rows = build_scale_table(h, th);
  std::vector<int> R(tw * th), G(tw * th), B(tw * th);
  for (size_t dy = 0; dy < th; ++dy)
    for (size_t dx = 0; dx < tw; ++dx) {
      const auto& ry = rows.entries[dy];
      const auto& cx = cols.entries[dx];
      uint64_t sum[3] = {0, 0, 0};
      for (uint32_t j = 0; j < ry.taps; ++j)
        for (uint32_t i = 0; i < cx.taps; ++i) {
          // Weights sum to 256 on each axis, so the products over one destination pixel sum to
          // 65536, the divisor behind the 16-bit shift below.
          const uint64_t wgt = uint64_t(rows.weights[ry.offset + j]) * cols.weights[cx.offset + i];
          const uint8_t* px = &src[(ry.first + j) * stride + 4 * (cx.first + i)];
          // 2 - c turns the B, G, R byte order round, so sum[0] is red and sum[2] is blue.
          for (int c = 0; c < 3; ++c) sum[c] += wgt * px[2 - c];
        }
      // Adding 32768, half of 65536, rounds to nearest. With full weights, white gives exactly
      // 255.
      R[dy * tw + dx] = int(std::min<uint64_t>((sum[0] + 32768) >> 16, 255));
      G[dy * tw + dx] = int(std::min<uint64_t>((sum[1] + 32768) >> 16, 255));
      B[dy * tw + dx] = int(std::min<uint64_t>((sum[2] + 32768) >> 16, 255));
    }
  return reference_matrix(R, G, B, tw, th);
}

// Runs the body with the AVX2 loops (where the processor has them) and the plain ones.
template <class F>
void both_kernels(F&& body) {
  // The body runs twice, so it must build its own sources and outputs. An ASSERT that fails inside
  // it leaves only the body, and the switch is still restored at the end.
  for (bool simd : {true, false}) {
    SCOPED_TRACE(simd ? "simd" : "plain");
    detail::set_simd(simd);
    body();
  }
  // Later tests expect the SIMD loops to be on; SimdMatchesPlain takes its first picture without
  // setting the switch.
  detail::set_simd(true);
}

void expect_same(const Picture& got, const Picture& want) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.u, want.u);
  EXPECT_EQ(got.v, want.v);
}

TEST(Picture, NewIsLimitedRangeBlackWithRoundedUpChroma) {
  // Odd sizes show the rounding: (5 + 1) / 2 = 3 chroma columns and (3 + 1) / 2 = 2 chroma rows.
  const Picture p(5, 3);
  EXPECT_EQ(p.y.size(), 15u);
  EXPECT_EQ(p.u.size(), 6u);  // 3 x 2
  EXPECT_EQ(p.v.size(), 6u);
  EXPECT_TRUE(all_equal(p.y, 16));
  EXPECT_TRUE(all_equal(p.u, 128));
}

// Every path (exact, reduced by 2 and 3, resampled) gives the same limited-range values
// for a flat colour; red pins the channel order.
TEST(Convert, FlatColoursOnEveryPath) {
  struct Colour {
    const char* name;
    Rgb rgb;
    uint8_t y, u, v;
  };
  // The values follow from the matrix in reference_matrix(). Blue has y = ((25 * 255 + 128) >> 8)
  // + 16 = 41, and v = ((-18 * 255 + 128) >> 8) + 128 = 110.
  const Colour kColours[] = {
      {"white", {255, 255, 255}, 235, 128, 128},
      {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {255, 0, 0}, 82, 90, 240},
      {"blue", {0, 0, 255}, 41, 240, 110},
  };
  struct Path {
    const char* name;
    size_t out_w, out_h;
    size_t want_w, want_h;
  };
  // For factor_3, 640 / 3 is 213, which is cut to the even 212. The last path keeps the columns
  // one to one and folds 180 source rows into each output row.
  const Path kPaths[] = {
      {"same_size", 640, 360, 640, 360}, {"factor_2", 320, 180, 320, 180},        {"factor_3", 213, 120, 212, 120},
      {"resampled", 500, 300, 500, 300}, {"resampled_rows_only", 640, 2, 640, 2},
  };
  both_kernels([&] {
    for (const Colour& c : kColours) {
      const Bytes src = solid(640, 360, c.rgb, 12);
      for (const Path& p : kPaths) {
        SCOPED_TRACE(std::string(c.name) + " " + p.name);
        Picture pic;
        ASSERT_TRUE(bgra_to_i420_sized(src, 640, 360, 640 * 4 + 12, p.out_w, p.out_h, pic));
        EXPECT_EQ(pic.width, p.want_w);
        EXPECT_EQ(pic.height, p.want_h);
        // The cast prints a number on failure; a uint8_t would be streamed as a character.
        EXPECT_TRUE(all_equal(pic.y, c.y)) << int(pic.y[0]);
        EXPECT_TRUE(all_equal(pic.u, c.u)) << int(pic.u[0]);
        EXPECT_TRUE(all_equal(pic.v, c.v)) << int(pic.v[0]);
      }
    }
  });
}

TEST(Convert, ChromaAveragesEachPixelsChroma) {
  // One red pixel and three black ones: u = (90 + 3 x 128) / 4, v = (240 + 3 x 128) / 4.
  Bytes src = solid(2, 2, {0, 0, 0});
  // Byte 2 of a BGRA pixel is red, so only the top left pixel changes.
  src[2] = 255;
  Picture pic;
  bgra_to_i420(src, 2, 2, 8, 1, pic);
  EXPECT_EQ(pic.y, (Bytes{82, 16, 16, 16}));
  // 474 / 4 is cut to 118. Averaging the colours first would give a red of about 64 and u = 119,
  // so this value tells the two orders apart.
  EXPECT_EQ(pic.u[0], 118);
  EXPECT_EQ(pic.v[0], 156);
}

TEST(Convert, IntegerReductionMatchesPlainArithmetic) {
  struct Case {
    size_t w, h, pad, factor;
  };
  // Several sizes turn odd only after the division, such as 130 / 2 = 65, cut to 64. Output widths
  // such as 66 and 426 are no multiple of 16, which leaves a remainder for loops that work in
  // blocks.
  const Case kCases[] = {{1921, 1081, 0, 1}, {67, 35, 8, 1},    {130, 66, 4, 2},
                         {199, 101, 0, 3},   {1283, 37, 12, 3}, {256, 128, 0, 8}};
  both_kernels([&] {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " /" << c.factor);
      const size_t stride = c.w * 4 + c.pad;
      const Bytes src = noise(c.w, c.h, stride, uint32_t(c.w * 31 + c.factor));
      Picture got;
      bgra_to_i420(src, c.w, c.h, stride, c.factor, got);
      expect_same(got, reference_reduce(src, c.w, c.h, stride, c.factor));
    }
  });
}

TEST(Convert, ResamplerMatchesSeparableAreaWeights) {
  struct Case {
    size_t w, h, pad, tw, th;
  };
  // Target sizes are even because reference_resample() uses them as they stand, whereas the
  // converter rounds an odd request down.
  const Case kCases[] = {
      {1920, 1080, 0, 1280, 720},                            // two taps a column
      {300, 170, 12, 200, 110},   {1000, 600, 0, 998, 598},  // nearly one to one
      {641, 361, 4, 500, 300},                               // odd source
      {640, 360, 0, 600, 20},                                // 18+ rows a destination row
      {100, 1081, 0, 60, 2},                                 // 541 rows a destination row
  };
  both_kernels([&] {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th);
      const size_t stride = c.w * 4 + c.pad;
      const Bytes src = noise(c.w, c.h, stride, uint32_t(c.w + c.tw));
      Picture got;
      ASSERT_TRUE(bgra_to_i420_sized(src, c.w, c.h, stride, c.tw, c.th, got));
      expect_same(got, reference_resample(src, c.w, c.h, stride, c.tw, c.th));
    }
  });
}

TEST(Convert, OddSourceDropsLastColumnAndRow) {
  const Bytes src = solid(1921, 1081, {255, 255, 255});
  Picture pic;
  // The stride stays that of the full 1921 columns. Taking it from the even output width would
  // shift each further row by one pixel.
  bgra_to_i420(src, 1921, 1081, 1921 * 4, 1, pic);
  EXPECT_EQ(pic.width, 1920u);
  EXPECT_EQ(pic.height, 1080u);
  bgra_to_i420(src, 1921, 1081, 1921 * 4, 0, pic);  // 0 counts as 1
  EXPECT_EQ(pic.width, 1920u);
}

TEST(Convert, SizedChoosesThePath) {
  const size_t w = 1920, h = 1080, stride = w * 4;
  const Bytes src = noise(w, h, stride, 7);
  struct Case {
    const char* name;
    size_t out_w, out_h;
    size_t factor;  // 0 = resampled
    size_t want_w, want_h;
  };
  // One factor serves both axes: 640 x 1080 asks for a third of the width and the full height, and
  // gets 640 x 360, which fits the box and keeps the shape. A request larger than the source gives
  // the source size.
  const Case kCases[] = {
      {"no_upscaling", 4000, 3000, 1, 1920, 1080}, {"half", 960, 540, 2, 960, 540},
      {"third_of_width", 640, 1080, 3, 640, 360},  {"resampled", 1280, 720, 0, 1280, 720},
      {"odd_request", 1281, 721, 0, 1280, 720},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Picture got;
    ASSERT_TRUE(bgra_to_i420_sized(src, w, h, stride, c.out_w, c.out_h, got));
    EXPECT_EQ(got.width, c.want_w);
    EXPECT_EQ(got.height, c.want_h);
    // An exact reduction must match bgra_to_i420() with that factor byte for byte; for the
    // resampled cases only the size is checked here.
    if (c.factor) {
      Picture want;
      bgra_to_i420(src, w, h, stride, c.factor, want);
      EXPECT_EQ(got.y, want.y);
      EXPECT_EQ(got.u, want.u);
    }
  }
}

// The resampler's luma against a double-precision area average of the source.
TEST(Convert, ResamplerIsAnAreaAverage) {
  const size_t w = 300, h = 170, stride = w * 4;
  std::mt19937 rng(3);
  Bytes src(stride * h);
  // Smooth content, so rounding in the two passes stays within a step.
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = &src[y * stride + 4 * x];
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t((x + y) % 256);
      p[3] = 255;
    }
  const size_t tw = 200, th = 110;
  Picture pic;
  ASSERT_TRUE(bgra_to_i420_sized(src, w, h, stride, tw, th, pic));
  ASSERT_EQ(pic.width, tw);
  ASSERT_EQ(pic.height, th);
  // Source pixels per output pixel: 1.5 across, so output column 1 covers 1.5 to 3.0, which is
  // half of source column 1 and the whole of column 2.
  const double cx = double(w) / tw, cy = double(h) / th;
  int worst = 0;
  for (size_t oy = 0; oy < th; ++oy)
    for (size_t ox = 0; ox < tw; ++ox) {
      double s[3] = {0, 0, 0}, wsum = 0;
      for (size_t j = size_t(oy * cy); j < std::min(h, size_t(std::ceil((oy + 1) * cy))); ++j)
        for (size_t i = size_t(ox * cx); i < std::min(w, size_t(std::ceil((ox + 1) * cx))); ++i) {
          // The overlap of source column i, which spans i to i + 1, with the output pixel's span
          // is that column's share of the average.
          const double ov_x = std::min(i + 1.0, (ox + 1) * cx) - std::max(double(i), ox * cx);
          const double ov_y = std::min(j + 1.0, (oy + 1) * cy) - std::max(double(j), oy * cy);
          // Floating-point rounding can let the loop bounds reach a pixel that the span only
          // touches.
          if (ov_x <= 0 || ov_y <= 0) continue;
          const uint8_t* p = &src[j * stride + 4 * i];
          for (int k = 0; k < 3; ++k) s[k] += ov_x * ov_y * p[2 - k];
          wsum += ov_x * ov_y;
        }
      const int r = int(std::lround(s[0] / wsum)), g = int(std::lround(s[1] / wsum)),
                b = int(std::lround(s[2] / wsum));
      const int want = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
      worst = std::max(worst, std::abs(int(pic.y[oy * tw + ox]) - want));
    }
  // Table weights come in steps of 1/256 and the colours are rounded before the matrix, so a small
  // difference from the exact average is expected.
  EXPECT_LE(worst, 2);
}

TEST(Convert, ShortOrEmptySource) {
  const Bytes src = solid(64, 64, {255, 255, 255});
  // One byte less than needed: 63 full strides of 256 plus 256 bytes for the last row, minus 1.
  const ByteView short_src(src.data(), 63 * 64 * 4 + 4 * 64 - 1);
  Picture pic(32, 32);
  // 99 is neither black (16) nor white (235), so any write by the failing calls would show.
  pic.y.assign(pic.y.size(), 99);
  EXPECT_EQ(bgra_to_i420_sized(short_src, 64, 64, 256, 32, 32, pic).error(), ConvertError::kShortSource);
  EXPECT_EQ(bgra_to_i420_sized(src, 0, 64, 256, 32, 32, pic).error(), ConvertError::kEmptySource);
  EXPECT_TRUE(all_equal(pic.y, 99));  // untouched

  bgra_to_i420(short_src, 64, 64, 256, 1, pic);  // re-created at 64 x 64, stays black
  EXPECT_EQ(pic.width, 64u);
  EXPECT_TRUE(all_equal(pic.y, 16));
  // Exactly long enough: the last row needs only 4 x w bytes.
  const ByteView exact(src.data(), 63 * 64 * 4 + 4 * 64);
  bgra_to_i420(exact, 64, 64, 256, 1, pic);
  EXPECT_TRUE(all_equal(pic.y, 235));
}

TEST(ScaleTable, WeightsSumTo256) {
  struct Case {
    size_t src, dst;
    uint32_t max_taps;
  };
  // In 1000 -> 2 each tap's share is 256 / 500 = 0.512, which rounds to 1. That totals 500, or 244
  // too many, so the excess has to come off many taps. In 1081 -> 2 each half spans 540.5 rows and
  // both touch the middle one, hence 541.
  const Case kCases[] = {{1920, 1280, 2},
                         {1080, 720, 2},
                         {1920, 1366, 3},
                         {1000, 999, 2},
                         {7, 7, 1},
                         {1080, 2, 540},
                         {1081, 2, 541},
                         {5000, 1, 5000},
                         // Reductions whose taps each round up past what the largest can take back.
                         {1000, 2, 500},
                         {2438, 5, 489},
                         {3840, 23, 168}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.src << "->" << c.dst);
    const ScaleTable t = build_scale_table(c.src, c.dst);
    ASSERT_EQ(t.entries.size(), c.dst);
    uint32_t widest = 0;
    for (const auto& e : t.entries) {
      uint32_t sum = 0;
      for (uint32_t k = 0; k < e.taps; ++k) sum += t.weights[e.offset + k];
      // The sum must be exact or flat areas change brightness: 255 on both axes would turn a white
      // 255 into 253.
      EXPECT_EQ(sum, 256u);
      // Reads run from first to first + taps - 1, so this bound keeps them inside the source.
      EXPECT_LE(e.first + e.taps, c.src);
      widest = std::max(widest, e.taps);
    }
    EXPECT_EQ(widest, c.max_taps);
  }
  // 1920 -> 1280: columns 0, 1 and 1, 2 alternate with a two-thirds / one-third split.
  const ScaleTable t = build_scale_table(1920, 1280);
  EXPECT_EQ(t.entries[0].taps, 2u);
  // The span is 1.5 columns: the whole column gets 256 / 1.5 = 170.67, rounded to 171, and the
  // half column 85.33, rounded to 85. Together they make 256.
  EXPECT_EQ(t.weights[t.entries[0].offset], 171);
  EXPECT_EQ(t.weights[t.entries[0].offset + 1], 85);
}

TEST(Convert, ExtremeRowReductionStaysInRange) {
  // 1081 rows onto 2: 541 taps a row, beyond an 8-bit count.
  const Bytes src = solid(1920, 1081, {255, 255, 255});
  Picture pic;
  // The width is unchanged, so only the rows are reduced. A plain sum of 541 white samples is
  // 137955, which does not fit 16 bits either.
  ASSERT_TRUE(bgra_to_i420_sized(src, 1920, 1081, 1920 * 4, 1920, 2, pic));
  EXPECT_EQ(pic.height, 2u);
  EXPECT_TRUE(all_equal(pic.y, 235));
}

TEST(PlanCrop, Cases) {
  using VP = std::optional<Viewport>;
  struct Case {
    const char* name;
    uint64_t w, h;
    // An entry without a value is a viewer who sees the whole screen, which rules out a crop; an
    // empty list means nobody is watching.
    std::vector<VP> viewports;
    std::optional<Crop> previous;
    std::optional<Crop> want;
  };
  // Viewports are fractions of the screen, so these factors let the cases be written in pixels of
  // a 1920 x 1080 screen.
  const double px = 1.0 / 1920, py = 1.0 / 1080;
  const Viewport one{100 * px, 100 * py, 400 * px, 300 * py};
  // Expected crops leave room around the viewport and have edges on multiples of 16: columns 100
  // to 500 lie in 0 to 624, and rows 100 to 400 in 32 to 480.
  const Case kCases[] = {
      {"one_viewer", 1920, 1080, {one}, std::nullopt, Crop{0, 32, 624, 448}},
      {"halves_cover_the_width",
       1920,
       1080,
       {Viewport{0, 0, 0.5, 1}, Viewport{0.5, 0, 0.5, 1}},
       std::nullopt,
       std::nullopt},
      {"no_viewers", 1920, 1080, {}, std::nullopt, std::nullopt},
      {"a_viewer_sees_all", 1920, 1080, {one, std::nullopt}, std::nullopt, std::nullopt},
      {"nan", 1920, 1080, {Viewport{NAN, 0, 0.1, 0.1}}, std::nullopt, std::nullopt},
      {"zero_width", 1920, 1080, {Viewport{0.1, 0.1, 0, 0.1}}, std::nullopt, std::nullopt},
      {"tiny_screen", 63, 1080, {one}, std::nullopt, std::nullopt},
      {"most_of_the_screen", 1920, 1080, {Viewport{0.05, 0.05, 0.85, 0.85}}, std::nullopt, std::nullopt},
      // Within 12 % and still holding the union: the previous crop stays.
      {"kept",
       1920,
       1080,
       {Viewport{110 * px, 104 * py, 400 * px, 300 * py}},
       Crop{0, 32, 624, 448},
       Crop{0, 32, 624, 448}},
      // Moved right: the kept size goes to the new origin.
      {"shifted",
       1920,
       1080,
       {Viewport{300 * px, 100 * py, 400 * px, 300 * py}},
       Crop{0, 32, 624, 448},
       Crop{176, 32, 624, 448}},
      // Much larger than before: a fresh crop.
      {"resized",
       1920,
       1080,
       {Viewport{100 * px, 100 * py, 800 * px, 300 * py}},
       Crop{0, 32, 624, 448},
       Crop{0, 32, 1024, 448}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The previous crop decides the last three cases. Columns 110 to 510 still fit 0 to 624, so it
    // stays; 300 to 700 do not, so it moves to 176; a viewport 800 wide needs a new size.
    const auto got = plan_crop(c.w, c.h, c.viewports, c.previous);
    // Stops the test on a mismatch, so c.want is read below only when it holds a crop.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->x, c.want->x);
      EXPECT_EQ(got->y, c.want->y);
      EXPECT_EQ(got->width, c.want->width);
      EXPECT_EQ(got->height, c.want->height);
    }
  }
}

TEST(Yuv, RgbaFromLimitedRange) {
  struct Case {
    uint8_t y, u, v;
    uint8_t r, g, b;
  };
  // Red comes back as 254 because its YUV values were already rounded. Zeros in the three planes
  // lie below the limited range: red and blue fall under 0 and are clamped, while green lands on
  // 135.
  const Case kCases[] = {
      {235, 128, 128, 255, 255, 255}, {16, 128, 128, 0, 0, 0}, {82, 90, 240, 254, 0, 0}, {0, 0, 0, 0, 135, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.y) << "/" << int(c.u) << "/" << int(c.v));
    const uint8_t y[4] = {c.y, c.y, c.y, c.y};
    uint8_t rgba[16];
    // A 2 x 2 picture has a single chroma sample, so the address of one byte serves as a whole U
    // or V plane with a stride of 1.
    i420_to_rgba(y, 2, &c.u, &c.v, 1, 2, 2, rgba);
    for (int p = 0; p < 4; ++p) {
      EXPECT_NEAR(rgba[4 * p], c.r, 1);
      EXPECT_NEAR(rgba[4 * p + 1], c.g, 1);
      EXPECT_NEAR(rgba[4 * p + 2], c.b, 1);
      EXPECT_EQ(rgba[4 * p + 3], 255);
    }
  }
}

TEST(Yuv, SimdMatchesPlain) {
  // Odd sizes exercise the rounded-up chroma: (37 + 1) / 2 = 19 columns and (9 + 1) / 2 = 5 rows.
  // A width of 37 also leaves a remainder after blocks of 8 or 16 pixels.
  const size_t w = 37, h = 9, cw = 19;
  std::mt19937 rng(5);
  Bytes y(w * h), u(cw * 5), v(cw * 5);
  for (auto* plane : {&y, &u, &v})
    for (auto& b : *plane) b = uint8_t(rng());
  Bytes simd(w * h * 4), plain(w * h * 4);
  i420_to_rgba(y.data(), w, u.data(), v.data(), cw, w, h, simd.data());
  detail::set_simd(false);
  i420_to_rgba(y.data(), w, u.data(), v.data(), cw, w, h, plain.data());
  detail::set_simd(true);
  EXPECT_EQ(simd, plain);
}

TEST(Quality, NamesAndQuantisers) {
  const std::pair<const char*, uint32_t> kRows[] = {
      {"saver", 36}, {"auto", 31}, {"max", 31}, {"sharp", 30}, {"smooth", 38}};
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const auto q = quality_from_name(kRows[i].first);
    ASSERT_TRUE(q);
    // The row number must equal the enum value, so the rows above have to stay in the enum's
    // order.
    EXPECT_EQ(size_t(*q), i);
    EXPECT_EQ(quality_name(*q), kRows[i].first);
    EXPECT_EQ(max_qp_for(*q), kRows[i].second);
  }
  // Names are matched by exact case, and an unknown one gives no value instead of a default.
  EXPECT_FALSE(quality_from_name("Auto"));
}

}  // namespace
}  // namespace qv_engine::video
