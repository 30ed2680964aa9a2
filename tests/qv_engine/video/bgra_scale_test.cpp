// The BGRA reduction that the screen capture uses for smaller output sizes: an area
// average, checked on patterns whose right answer is known, against the nearest-
// neighbour pick it replaced, with the AVX2 and plain loops alike, and without
// allocating once a size has been seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "qv_engine/video/video.hpp"

// The replaced global operator new allocates with malloc, so its delete frees: GCC's
// pairing check does not know that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counts the allocations of the thread that asks, for the allocation-free check.
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

void* operator new(size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qv_engine::video {
namespace {

struct Bgra {
  size_t w = 0, h = 0, stride = 0;
  std::vector<uint8_t> px;
  Bgra(size_t w_, size_t h_, size_t pad = 0) : w(w_), h(h_), stride(w_ * 4 + pad), px(stride * h_, 0) {}
  uint8_t* at(size_t x, size_t y) { return &px[y * stride + x * 4]; }
  const uint8_t* at(size_t x, size_t y) const { return &px[y * stride + x * 4]; }
  void set(size_t x, size_t y, uint8_t v) {
    uint8_t* p = at(x, y);
    p[0] = p[1] = p[2] = v;
    p[3] = 255;
  }
};

Bgra scaled(const Bgra& src, size_t ow, size_t oh) {
  Bgra out(ow, oh);
  BgraScaler s;
  EXPECT_TRUE(s.scale(src.px, src.w, src.h, src.stride, ow, oh, out.px.data(), out.stride));
  return out;
}

// The code the capture used before: the source pixel under each output pixel.
Bgra nearest(const Bgra& src, size_t ow, size_t oh) {
  Bgra out(ow, oh);
  for (size_t y = 0; y < oh; ++y)
    for (size_t x = 0; x < ow; ++x) std::memcpy(out.at(x, y), src.at(x * src.w / ow, y * src.h / oh), 4);
  return out;
}

// One-pixel black and white stripes (the strokes of small text) reduced by 3 : 2.
// The nearest pick keeps some stripes whole and drops others: the picture turns into
// irregular bars of full black and full white. The area average gives every output
// column the share of white it covers (a third or two thirds), and the mean stays.
TEST(BgraScale, ThinStripesKeepTheirWeight) {
  Bgra src(1920, 60, 8);
  for (size_t y = 0; y < src.h; ++y)
    for (size_t x = 0; x < src.w; ++x) src.set(x, y, x % 2 ? 255 : 0);
  const Bgra area = scaled(src, 1280, 40);
  const Bgra pick = nearest(src, 1280, 40);
  auto column_stats = [](const Bgra& b, size_t& extremes, double& mean) {
    extremes = 0;
    double sum = 0;
    for (size_t x = 0; x < b.w; ++x) {
      const uint8_t v = b.at(x, 20)[1];
      extremes += v == 0 || v == 255;
      sum += v;
    }
    mean = sum / double(b.w);
  };
  size_t area_extremes = 0, pick_extremes = 0;
  double area_mean = 0, pick_mean = 0;
  column_stats(area, area_extremes, area_mean);
  column_stats(pick, pick_extremes, pick_mean);
  EXPECT_EQ(pick_extremes, 1280u);  // every output pixel is a whole stripe or a whole gap
  EXPECT_EQ(area_extremes, 0u);
  EXPECT_NEAR(area_mean, 127.5, 0.5);
  for (size_t x = 0; x < area.w; ++x) {
    const int v = area.at(x, 20)[1];
    ASSERT_TRUE(std::abs(v - 85) <= 1 || std::abs(v - 170) <= 1) << "column " << x << ": " << v;
  }
}

// A hard edge stays hard: at most one blended column between black and white, and flat
// colours (and alpha) come out exactly.
TEST(BgraScale, EdgesStaySharpAndFlatAreasExact) {
  Bgra src(1000, 100);
  for (size_t y = 0; y < src.h; ++y)
    for (size_t x = 0; x < src.w; ++x) {
      uint8_t* p = src.at(x, y);
      p[0] = x < 400 ? 10 : 200;
      p[1] = x < 400 ? 20 : 150;
      p[2] = x < 400 ? 30 : 100;
      p[3] = 255;
    }
  const Bgra out = scaled(src, 700, 70);
  size_t blended = 0;
  for (size_t x = 0; x < out.w; ++x) {
    const uint8_t* p = out.at(x, 35);
    const bool left = p[0] == 10 && p[1] == 20 && p[2] == 30;
    const bool right = p[0] == 200 && p[1] == 150 && p[2] == 100;
    blended += !left && !right;
    EXPECT_EQ(p[3], 255);
  }
  EXPECT_LE(blended, 1u);
  EXPECT_EQ(out.at(0, 0)[0], 10);
  EXPECT_EQ(out.at(699, 69)[2], 100);
}

// Halving is the exact 2 x 2 block average (rounded), the same as the encoder's
// factor-2 path takes before its colour conversion.
TEST(BgraScale, HalvingIsTheBlockAverage) {
  Bgra src(64, 32);
  uint32_t seed = 7;
  for (uint8_t& b : src.px) b = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
  const Bgra out = scaled(src, 32, 16);
  for (size_t y = 0; y < out.h; ++y)
    for (size_t x = 0; x < out.w; ++x)
      for (size_t c = 0; c < 4; ++c) {
        const int sum = src.at(2 * x, 2 * y)[c] + src.at(2 * x + 1, 2 * y)[c] + src.at(2 * x, 2 * y + 1)[c] +
                        src.at(2 * x + 1, 2 * y + 1)[c];
        ASSERT_NEAR(out.at(x, y)[c], sum / 4.0, 0.5 + 1e-9) << x << "," << y << "," << c;
      }
}

// Squeezed hard in one direction (many source rows or columns a pixel), a flat white
// picture stays white with the AVX2 and the plain loops.
TEST(BgraScale, SteepReductionsKeepAFlatPicture) {
  struct Case {
    size_t w, h, ow, oh;
  };
  const Case kCases[] = {{8, 1000, 8, 2}, {8, 2438, 8, 5}, {1000, 8, 2, 8}, {3840, 46, 23, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh);
    Bgra src(c.w, c.h);
    std::fill(src.px.begin(), src.px.end(), uint8_t(255));
    for (bool simd : {true, false}) {
      detail::set_simd(simd);
      const Bgra out = scaled(src, c.ow, c.oh);
      for (size_t y = 0; y < out.h; ++y)
        for (size_t x = 0; x < out.w; ++x)
          for (size_t ch = 0; ch < 4; ++ch) ASSERT_EQ(out.at(x, y)[ch], 255) << x << "," << y << " simd " << simd;
    }
    detail::set_simd(true);
  }
}

TEST(BgraScale, SimdMatchesPlainAndCoversOddSizes) {
  Bgra src(1281, 723, 12);
  uint32_t seed = 1;
  for (uint8_t& b : src.px) b = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
  for (auto [ow, oh] : {std::pair<size_t, size_t>{853, 481}, {1280, 720}, {3, 2}, {1281, 1}, {1, 723}}) {
    SCOPED_TRACE(std::to_string(ow) + "x" + std::to_string(oh));
    detail::set_simd(true);
    const Bgra fast = scaled(src, ow, oh);
    detail::set_simd(false);
    const Bgra plain = scaled(src, ow, oh);
    detail::set_simd(true);
    EXPECT_EQ(fast.px, plain.px);
  }
  Bgra one(1, 5);
  for (size_t y = 0; y < 5; ++y) one.set(0, y, uint8_t(y * 50));
  const Bgra col = scaled(one, 1, 1);
  EXPECT_EQ(col.at(0, 0)[0], 100);
}

TEST(BgraScale, RefusesWhatItCannotDo) {
  Bgra src(100, 50);
  std::vector<uint8_t> out(200 * 100 * 4);
  BgraScaler s;
  EXPECT_FALSE(s.scale(src.px, 100, 50, 400, 200, 50, out.data(), 800));  // no upscaling
  EXPECT_FALSE(s.scale(src.px, 100, 50, 400, 0, 10, out.data(), 800));
  EXPECT_FALSE(s.scale(ByteView(src.px).first(1000), 100, 50, 400, 50, 25, out.data(), 200));  // short source
  EXPECT_FALSE(s.scale(src.px, 100, 50, 400, 50, 25, out.data(), 100));  // output rows too short
  EXPECT_TRUE(s.scale(src.px, 100, 50, 400, 50, 25, out.data(), 200));
}

// After the first frame of a size, frames of that size allocate nothing.
TEST(BgraScale, SteadyFramesAllocateNothing) {
  Bgra src(1920, 1080);
  Bgra out(1280, 720);
  BgraScaler s;
  ASSERT_TRUE(s.scale(src.px, src.w, src.h, src.stride, out.w, out.h, out.px.data(), out.stride));
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 3; ++i) s.scale(src.px, src.w, src.h, src.stride, out.w, out.h, out.px.data(), out.stride);
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
}

}  // namespace
}  // namespace qv_engine::video
