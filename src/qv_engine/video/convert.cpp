// BGRA -> I420 conversion: exact integer reduction, the area-averaging resampler, and
// the decoder's I420 -> RGBA. The hot loops have AVX2 forms chosen once at run time;
// the plain forms give bit-identical results and serve the row tails.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "qv_engine/video/video.hpp"

namespace qv_engine::video {

// ---------------------------------------------------------------------------------
// Picture

Picture::Picture(size_t w, size_t h) { resize(w, h); }

void Picture::resize(size_t w, size_t h) {
  if (w == width && h == height && !y.empty()) return;
  width = w;
  height = h;
  y.assign(w * h, 16);
  u.assign(chroma_width() * chroma_height(), 128);
  v.assign(chroma_width() * chroma_height(), 128);
}

namespace {

const bool kCpuAvx2 = __builtin_cpu_supports("avx2");
bool g_avx2 = kCpuAvx2;  // changed only by detail::set_simd, before conversions run

// BT.601 limited range, integer, arithmetic shifts (floor for negative sums).
inline int luma(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
inline int chroma_u(int r, int g, int b) { return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128; }
inline int chroma_v(int r, int g, int b) { return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128; }

// ---------------------------------------------------------------------------------
// Two BGRA rows -> two Y rows and one U and V row. Chroma is the average of the four
// pixels' own chroma. Every value stays in 16..240, so nothing needs clamping.

void bgra_rows_plain(const uint8_t* s0, const uint8_t* s1, size_t from, size_t pairs, uint8_t* y0, uint8_t* y1,
                     uint8_t* u, uint8_t* v) {
  for (size_t i = from; i < pairs; ++i) {
    const uint8_t* px[4] = {s0 + 8 * i, s0 + 8 * i + 4, s1 + 8 * i, s1 + 8 * i + 4};
    int su = 0, sv = 0;
    uint8_t* ys[4] = {&y0[2 * i], &y0[2 * i + 1], &y1[2 * i], &y1[2 * i + 1]};
    for (int k = 0; k < 4; ++k) {
      const int b = px[k][0], g = px[k][1], r = px[k][2];
      *ys[k] = uint8_t(luma(r, g, b));
      su += chroma_u(r, g, b);
      sv += chroma_v(r, g, b);
    }
    u[i] = uint8_t(su >> 2);
    v[i] = uint8_t(sv >> 2);
  }
}

#define QV_AVX2 __attribute__((target("avx2")))

// Sums neighbouring 16-bit values of a and b in the order of hadd_epi16 (a's sums, then
// b's, per 128-bit lane) with one shuffle instead of two. Sums must fit 16 bits.
QV_AVX2 inline __m256i pair_sums(__m256i a, __m256i b) {
  const __m256i ones = _mm256_set1_epi16(1);
  return _mm256_packs_epi32(_mm256_madd_epi16(a, ones), _mm256_madd_epi16(b, ones));
}

// 32 pixels (four registers of eight) to 32 Y bytes in order. The luma weights do not
// all fit a signed byte (129), so the pixels take the signed side of maddubs, biased by
// -128, and the bias (220 x 128) is added back: all sums stay exact in 16 bits. The
// rounding (128) and the offset of 16 (16 x 256 before the shift) ride in the same add:
// the biased sums stay within 128..60324, unsigned 16 bits.
QV_AVX2 inline __m256i luma32(const __m256i a[4]) {
  const __m256i k_y = _mm256_set1_epi32(0x00428119);  // B 25, G 129, R 66, A 0
  const __m256i flip = _mm256_set1_epi8(char(0x80));
  const __m256i bias = _mm256_set1_epi16(short(220 * 128 + 128 + 16 * 256));
  __m256i m[4];
  for (int k = 0; k < 4; ++k) m[k] = _mm256_maddubs_epi16(k_y, _mm256_xor_si256(a[k], flip));
  // Sums keep 128-bit lanes: pixels come out in groups of four, fixed by the permute.
  __m256i h0 = pair_sums(m[0], m[1]);
  __m256i h1 = pair_sums(m[2], m[3]);
  h0 = _mm256_srli_epi16(_mm256_add_epi16(h0, bias), 8);
  h1 = _mm256_srli_epi16(_mm256_add_epi16(h1, bias), 8);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(h0, h1), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Per-pixel chroma minus 128 ((sum + 128) >> 8) of 32 pixels, as two registers of 16.
// mulhrs by 128 is that rounding shift in one step: ((s x 128 >> 14) + 1) >> 1 equals
// (s + 128) >> 8 for every 16-bit s.
QV_AVX2 inline void chroma32(const __m256i a[4], __m256i coef, __m256i out[2]) {
  const __m256i k128 = _mm256_set1_epi16(128);
  const __m256i h0 = pair_sums(_mm256_maddubs_epi16(a[0], coef), _mm256_maddubs_epi16(a[1], coef));
  const __m256i h1 = pair_sums(_mm256_maddubs_epi16(a[2], coef), _mm256_maddubs_epi16(a[3], coef));
  out[0] = _mm256_mulhrs_epi16(h0, k128);
  out[1] = _mm256_mulhrs_epi16(h1, k128);
}

QV_AVX2 void bgra_rows_avx2(const uint8_t* s0, const uint8_t* s1, size_t pairs, uint8_t* y0, uint8_t* y1,
                            uint8_t* u, uint8_t* v) {
  const __m256i k_u = _mm256_set1_epi32(int32_t(0x00DAB670u));  // B 112, G -74, R -38
  const __m256i k_v = _mm256_set1_epi32(int32_t(0x0070A2EEu));  // B -18, G -94, R 112
  const __m256i k512 = _mm256_set1_epi16(512);
  size_t i = 0;
  for (; i + 16 <= pairs; i += 16) {
    __m256i a[4], b[4];
    for (int k = 0; k < 4; ++k) {
      a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 8 * i + 32 * k));
      b[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 8 * i + 32 * k));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + 2 * i), luma32(a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + 2 * i), luma32(b));
    __m256i ua[2], ub[2], va[2], vb[2];
    chroma32(a, k_u, ua);
    chroma32(b, k_u, ub);
    chroma32(a, k_v, va);
    chroma32(b, k_v, vb);
    // Sum the two rows, then neighbouring pixels: the four pixel chromas of each block.
    const __m256i us = pair_sums(_mm256_add_epi16(ua[0], ub[0]), _mm256_add_epi16(ua[1], ub[1]));
    const __m256i vs = pair_sums(_mm256_add_epi16(va[0], vb[0]), _mm256_add_epi16(va[1], vb[1]));
    // (sum of four (c - 128) + 512) >> 2 = the average of the four chromas, truncated.
    const __m256i uv = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_add_epi16(us, k512), 2),
                                           _mm256_srai_epi16(_mm256_add_epi16(vs, k512), 2));
    // Lane 0 holds blocks 0,1,4,5,8,9,12,13 and lane 1 the others, as 16-bit pairs.
    const __m128i lo = _mm256_castsi256_si128(uv), hi = _mm256_extracti128_si256(uv, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i), _mm_unpacklo_epi16(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), _mm_unpackhi_epi16(lo, hi));
  }
  bgra_rows_plain(s0, s1, i, pairs, y0, y1, u, v);
}

void bgra_rows_to_i420(const uint8_t* s0, const uint8_t* s1, size_t pairs, uint8_t* y0, uint8_t* y1, uint8_t* u,
                       uint8_t* v) {
  if (g_avx2) bgra_rows_avx2(s0, s1, pairs, y0, y1, u, v);
  else bgra_rows_plain(s0, s1, 0, pairs, y0, y1, u, v);
}

// ---------------------------------------------------------------------------------
// Integer reduction: f x f blocks averaged (sums divided by f x f, truncated) into one
// BGRA row.

void half_row_plain(const uint8_t* r0, const uint8_t* r1, size_t from, size_t n, uint8_t* out) {
  for (size_t x = from; x < n; ++x)
    for (size_t c = 0; c < 4; ++c)
      out[4 * x + c] = uint8_t((r0[8 * x + c] + r0[8 * x + 4 + c] + r1[8 * x + c] + r1[8 * x + 4 + c]) >> 2);
}

QV_AVX2 void half_row_avx2(const uint8_t* r0, const uint8_t* r1, size_t n, uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  size_t x = 0;
  // Eight output pixels from sixteen source pixels of each row.
  for (; x + 8 <= n; x += 8) {
    __m256i part[2];
    for (int k = 0; k < 2; ++k) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 8 * x + 32 * k));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 8 * x + 32 * k));
      // Per lane: lo = pixels 0,1 and hi = pixels 2,3 of that lane's four, 16 bits a channel.
      const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
      const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
      const __m256i lo2 = _mm256_add_epi16(lo, _mm256_bsrli_epi128(lo, 8));
      const __m256i hi2 = _mm256_add_epi16(hi, _mm256_bsrli_epi128(hi, 8));
      part[k] = _mm256_srli_epi16(_mm256_unpacklo_epi64(lo2, hi2), 2);
    }
    const __m256i packed = _mm256_packus_epi16(part[0], part[1]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                        _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  half_row_plain(r0, r1, x, n, out);
}

// floor(sum / divisor) by multiplication, exact while sum x divisor < 2^32.
struct Divider {
  explicit Divider(uint32_t d)
      : divisor(d), mul((uint64_t(1) << 32) / d + 1), exact(uint64_t(255) * d * d < (uint64_t(1) << 32)) {}
  uint32_t operator()(uint32_t sum) const { return exact ? uint32_t((uint64_t(sum) * mul) >> 32) : sum / divisor; }
  uint32_t divisor;
  uint64_t mul;
  bool exact;
};

bool source_fits(size_t len, size_t w, size_t h, size_t stride) {
  if (w == 0 || h == 0) return true;
  // (h - 1) x stride + 4 x w, without wrapping.
  if (w > std::numeric_limits<size_t>::max() / 8) return false;
  if (stride != 0 && h - 1 > (std::numeric_limits<size_t>::max() - 4 * w) / stride) return false;
  return len >= (h - 1) * stride + 4 * w;
}

// The area resampler's column table as pairs of neighbouring source pixels, so that one
// 16-byte load and one multiply serve two taps. Every column gets the same number of
// pairs (unused ones weigh 0), stored pair by pair: index[p * columns + d].
struct ColumnPairs {
  size_t source = 0;  // source pixels a row
  size_t columns = 0;
  size_t per_column = 0;
  std::vector<uint32_t> index;  // first of the two source pixels
  // Per pair, eight 16-bit weights: the weight of `index` for its four channels, then
  // the weight of `index + 1` for its four.
  std::vector<uint16_t> wide;
};

// Per-thread scratch: the encoder thread converts every frame, and after the first
// frame of a size the conversions allocate nothing.
struct Scratch {
  std::vector<uint32_t> sums;              // column sums of a reduction
  std::vector<uint16_t> sums16;            // column sums of a reduction by three, and padding
  Bytes thirds;                            // its channel averages, before every third pixel is kept
  Bytes bgra;                              // two averaged or resampled BGRA rows
  std::vector<uint16_t> column;            // source rows weighted down to one, B G R A per pixel
  std::vector<const uint8_t*> row_starts;  // the source rows of one destination row
  ColumnPairs cols;
  size_t cols_src = 0, cols_dst = 0, rows_src = 0, rows_dst = 0;
  ScaleTable rows;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// floor(sum / 9) for the sums of nine bytes (at most 2295): the multiplier is exact there.
constexpr uint32_t kNinthMul = 7282;

// Three source rows summed per byte: sums[i] = r0[i] + r1[i] + r2[i].
void three_row_sums_plain(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, size_t from, size_t n,
                          uint16_t* sums) {
  for (size_t i = from; i < n; ++i) sums[i] = uint16_t(r0[i] + r1[i] + r2[i]);
}

QV_AVX2 void three_row_sums_avx2(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, size_t n,
                                 uint16_t* sums) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // (No lambdas here: they would not inherit the AVX2 target.)
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i)));
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), _mm256_add_epi16(_mm256_add_epi16(a, b), c));
  }
  three_row_sums_plain(r0, r1, r2, i, n, sums);
}

// Each byte position's 3 x 3 average with the two pixels to its right: only every third
// pixel's bytes are kept, those are its output pixel's channels.
void thirds_plain(const uint16_t* sums, size_t from, size_t n, uint8_t* out) {
  for (size_t i = from; i < n; ++i)
    out[i] = uint8_t((uint32_t(sums[i] + sums[i + 4] + sums[i + 8]) * kNinthMul) >> 16);
}

QV_AVX2 void thirds_avx2(const uint16_t* sums, size_t n, uint8_t* out) {
  const __m256i mul = _mm256_set1_epi16(int16_t(kNinthMul));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i + 4));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i + 8));
    const __m256i q = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_add_epi16(a, b), c), mul);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi16(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
  }
  thirds_plain(sums, i, n, out);
}

// Averages the 3 x 3 blocks of two output rows starting at source row `sy` (the same
// figures as the general reduction: each channel's sum over nine, rounded down; alpha 0).
void third_rows(const uint8_t* base, size_t stride, size_t sy, size_t ow, Scratch& s) {
  const size_t used = ow * 12;  // the source bytes of a row that reach the output
  // Eight more sums, zero, so that the last pixel's neighbours are read in bounds.
  s.sums16.resize(used + 8);
  s.thirds.resize(used);
  for (size_t half = 0; half < 2; ++half) {
    const uint8_t* r0 = base + (sy + half * 3) * stride;
    if (g_avx2) three_row_sums_avx2(r0, r0 + stride, r0 + 2 * stride, used, s.sums16.data());
    else three_row_sums_plain(r0, r0 + stride, r0 + 2 * stride, 0, used, s.sums16.data());
    std::fill(s.sums16.begin() + std::ptrdiff_t(used), s.sums16.end(), 0);
    if (g_avx2) thirds_avx2(s.sums16.data(), used, s.thirds.data());
    else thirds_plain(s.sums16.data(), 0, used, s.thirds.data());
    uint8_t* o = s.bgra.data() + half * ow * 4;
    for (size_t ox = 0; ox < ow; ++ox) {
      uint32_t px;
      std::memcpy(&px, &s.thirds[ox * 12], 4);
      px &= 0x00FFFFFFu;  // byte 3, alpha, is 0 as in the general reduction
      std::memcpy(o + 4 * ox, &px, 4);
    }
  }
}

// Averages the f x f blocks of two output rows starting at source row `sy`.
void reduce_rows(const uint8_t* base, size_t stride, size_t sy, size_t ow, size_t f, Scratch& s) {
  uint8_t* out = s.bgra.data();
  if (f == 2) {
    for (size_t half = 0; half < 2; ++half) {
      const uint8_t* r0 = base + (sy + 2 * half) * stride;
      if (g_avx2) half_row_avx2(r0, r0 + stride, ow, out + half * ow * 4);
      else half_row_plain(r0, r0 + stride, 0, ow, out + half * ow * 4);
    }
    return;
  }
  if (f == 3) {
    third_rows(base, stride, sy, ow, s);
    return;
  }
  const size_t used = ow * f * 4;  // the source bytes of a row that reach the output
  s.sums.resize(used);
  const Divider div(uint32_t(f * f));
  for (size_t half = 0; half < 2; ++half) {
    std::fill(s.sums.begin(), s.sums.end(), 0);
    for (size_t k = 0; k < f; ++k) {
      const uint8_t* row = base + (sy + half * f + k) * stride;
      for (size_t i = 0; i < used; ++i) s.sums[i] += row[i];
    }
    uint8_t* o = out + half * ow * 4;
    for (size_t ox = 0; ox < ow; ++ox) {
      uint32_t c[3] = {0, 0, 0};
      const uint32_t* col = &s.sums[ox * f * 4];
      for (size_t k = 0; k < f; ++k)
        for (size_t ch = 0; ch < 3; ++ch) c[ch] += col[4 * k + ch];
      for (size_t ch = 0; ch < 3; ++ch) o[4 * ox + ch] = uint8_t(std::min<uint32_t>(div(c[ch]), 255));
      o[4 * ox + 3] = 0;
    }
  }
}

}  // namespace

void detail::set_simd(bool on) { g_avx2 = on && kCpuAvx2; }

void bgra_to_i420(ByteView src, size_t w, size_t h, size_t stride, size_t factor, Picture& out) {
  const size_t f = factor == 0 ? 1 : factor;
  const size_t ow = (w / f) & ~size_t(1);
  const size_t oh = (h / f) & ~size_t(1);
  out.resize(ow, oh);
  if (!source_fits(src.size(), w, h, stride) || ow == 0 || oh == 0) return;
  const size_t cw = out.chroma_width();
  const uint8_t* base = src.data();

  if (f == 1) {
    for (size_t oy = 0; oy < oh; oy += 2)
      bgra_rows_to_i420(base + oy * stride, base + (oy + 1) * stride, ow / 2, &out.y[oy * ow],
                        &out.y[(oy + 1) * ow], &out.u[(oy / 2) * cw], &out.v[(oy / 2) * cw]);
    return;
  }
  Scratch& s = scratch();
  s.bgra.resize(ow * 4 * 2);
  for (size_t oy = 0; oy < oh; oy += 2) {
    reduce_rows(base, stride, oy * f, ow, f, s);
    bgra_rows_to_i420(&s.bgra[0], &s.bgra[ow * 4], ow / 2, &out.y[oy * ow], &out.y[(oy + 1) * ow],
                      &out.u[(oy / 2) * cw], &out.v[(oy / 2) * cw]);
  }
}

ScaleTable build_scale_table(size_t src_len, size_t dst_len) {
  ScaleTable t;
  if (dst_len == 0 || src_len == 0) return t;
  const double c = double(src_len) / double(dst_len);
  t.entries.resize(dst_len);
  for (size_t d = 0; d < dst_len; ++d) {
    const double start = double(d) * c;
    const double end = std::min(double(d + 1) * c, double(src_len));
    const uint64_t first = uint64_t(std::floor(start));
    const uint64_t last = std::max<uint64_t>(first + 1, std::min<uint64_t>(uint64_t(std::ceil(end)), src_len));
    ScaleTable::Entry& e = t.entries[d];
    e.first = first;
    e.taps = uint32_t(last - first);
    e.offset = uint32_t(t.weights.size());
    int sum = 0;
    size_t largest = 0;
    for (uint64_t j = first; j < last; ++j) {
      const double overlap = std::max(0.0, std::min(double(j + 1), end) - std::max(double(j), start));
      const int wgt = int(std::round(overlap / c * 256.0));  // half away from zero
      sum += wgt;
      const size_t at = t.weights.size();
      t.weights.push_back(uint16_t(wgt));
      if (t.weights[at] >= t.weights[e.offset + largest]) largest = at - e.offset;
    }
    uint16_t& big = t.weights[e.offset + largest];
    big = uint16_t(std::max(0, int(big) + 256 - sum));
    if (int(big) + 256 - sum >= 0) continue;
    // Many taps that each round up (a reduction of about 23:1 or more) can overshoot by
    // more than the largest weight holds. The sum must stay 256: the row pass sums in 16
    // bits (255 x 256 at most) and a larger sum would brighten, then wrap. Such an entry
    // rounds its running total instead, so each weight stays within one of its share.
    int before = 0;
    for (uint64_t j = first; j < last; ++j) {
      const double through = std::min(double(j + 1), end) - start;
      const int upto = j + 1 == last ? 256 : std::min(256, int(std::round(through / c * 256.0)));
      t.weights[e.offset + (j - first)] = uint16_t(std::max(0, upto - before));
      before = std::max(before, upto);
    }
  }
  return t;
}

namespace {

void build_pairs(const ScaleTable& t, size_t src_len, ColumnPairs& cp) {
  cp.source = src_len;
  cp.columns = t.entries.size();
  cp.per_column = 0;
  for (const ScaleTable::Entry& e : t.entries) cp.per_column = std::max<size_t>(cp.per_column, (e.taps + 1) / 2);
  cp.index.assign(cp.per_column * cp.columns, 0);
  cp.wide.assign(cp.per_column * cp.columns * 8, 0);
  for (size_t d = 0; d < cp.columns; ++d) {
    const ScaleTable::Entry& e = t.entries[d];
    for (size_t p = 0; p < cp.per_column; ++p) {
      const uint32_t k = uint32_t(2 * p);
      uint32_t index = uint32_t(e.first);
      uint32_t w0 = 0, w1 = 0;
      if (k < e.taps) {
        index = uint32_t(e.first + k);
        w0 = t.weights[e.offset + k];
        w1 = k + 1 < e.taps ? t.weights[e.offset + k + 1] : 0;
      }
      if (index + 1 >= src_len) {  // the pair would read past the row: shift it left
        index -= 1;
        w1 = w0;
        w0 = 0;
      }
      cp.index[p * cp.columns + d] = index;
      for (size_t j = 0; j < 4; ++j) {
        cp.wide[(p * cp.columns + d) * 8 + j] = uint16_t(w0);
        cp.wide[(p * cp.columns + d) * 8 + 4 + j] = uint16_t(w1);
      }
    }
  }
}

// The resampler weighs the source rows of a destination row down to one row first (16
// bits a channel, exact: the weights sum to 256), then across that row's columns (32-bit
// sums) with one rounding: (sum + 32768) >> 16. Both sums are exact, so the order of the
// two passes does not change a bit; down the rows first does the column work once per
// destination row instead of once per source row.

// Rows: out[i] = sum over taps of weight x row[i], for i in [from, n).
void rows_down_plain(const uint8_t* const* rows, const uint16_t* weights, size_t taps, size_t from, size_t n,
                     uint16_t* out) {
  for (size_t i = from; i < n; ++i) {
    uint32_t sum = 0;
    for (size_t k = 0; k < taps; ++k) sum += uint32_t(weights[k]) * rows[k][i];
    out[i] = uint16_t(sum);  // <= 255 x 256: the weights sum to 256
  }
}

// 16 bytes at a time; 16-bit sums cannot wrap as no partial sum exceeds the final one.
QV_AVX2 void rows_down_avx2(const uint8_t* const* rows, const uint16_t* weights, size_t taps, size_t n,
                            uint16_t* out) {
  size_t i = 0;
  if (taps == 2) {  // the common case of a reduction below 2: two rows a destination row
    const __m256i w0 = _mm256_set1_epi16(short(weights[0])), w1 = _mm256_set1_epi16(short(weights[1]));
    for (; i + 16 <= n; i += 16) {
      const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + i)));
      const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + i)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm256_add_epi16(_mm256_mullo_epi16(a, w0), _mm256_mullo_epi16(b, w1)));
    }
  } else {
    for (; i + 16 <= n; i += 16) {
      __m256i sum = _mm256_setzero_si256();
      for (size_t k = 0; k < taps; ++k) {
        const __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i)));
        sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(x, _mm256_set1_epi16(short(weights[k]))));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), sum);
    }
  }
  rows_down_plain(rows, weights, taps, i, n, out);
}

// Columns: destination pixels [from, columns) of one row from the row-weighted source.
void columns_plain(const uint16_t* src, const ColumnPairs& cp, size_t from, uint8_t* out) {
  for (size_t d = from; d < cp.columns; ++d) {
    uint32_t acc[4] = {32768, 32768, 32768, 32768};
    for (size_t p = 0; p < cp.per_column; ++p) {
      const size_t at = p * cp.columns + d;
      const uint16_t* px = src + 4 * size_t(cp.index[at]);
      const uint32_t w0 = cp.wide[at * 8], w1 = cp.wide[at * 8 + 4];
      for (int c = 0; c < 4; ++c) acc[c] += w0 * px[c] + w1 * px[4 + c];
    }
    for (int c = 0; c < 4; ++c) out[4 * d + c] = uint8_t(std::min<uint32_t>(acc[c] >> 16, 255));
  }
}

// Columns d (lane 0) and d + 1 (lane 1) of pair p: both pixels of each pair as 16-bit
// channels, multiplied into 32-bit products, and the pair's two pixels added.
QV_AVX2 inline __m256i two_columns_wide(const uint16_t* src, const uint32_t* index, const uint16_t* wide) {
  const __m256i px = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * size_t(index[0])))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * size_t(index[1]))), 1);
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wide));
  const __m256i lo = _mm256_mullo_epi16(px, w), hi = _mm256_mulhi_epu16(px, w);
  return _mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), _mm256_unpackhi_epi16(lo, hi));
}

// Rounds and stores four destination pixels: lanes hold columns d, d + 2 | d + 1, d + 3
// after packing; the permute orders them.
QV_AVX2 inline void store_four(__m256i acc01, __m256i acc23, uint8_t* out) {
  const __m256i w16 = _mm256_permute4x64_epi64(
      _mm256_packus_epi32(_mm256_srli_epi32(acc01, 16), _mm256_srli_epi32(acc23, 16)), _MM_SHUFFLE(3, 1, 2, 0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packus_epi16(_mm256_castsi256_si128(w16), _mm256_extracti128_si256(w16, 1)));
}

// Four destination pixels at a time.
QV_AVX2 void columns_avx2(const uint16_t* src, const ColumnPairs& cp, uint8_t* out) {
  const __m256i half = _mm256_set1_epi32(32768);
  const size_t n = cp.columns;
  const uint32_t* index = cp.index.data();
  const uint16_t* wide = cp.wide.data();
  size_t d = 0;
  if (cp.per_column == 1) {  // a reduction below 2: one pair a column
    for (; d + 4 <= n; d += 4) {
      const __m256i acc01 = _mm256_add_epi32(half, two_columns_wide(src, index + d, wide + 8 * d));
      const __m256i acc23 = _mm256_add_epi32(half, two_columns_wide(src, index + d + 2, wide + 8 * (d + 2)));
      store_four(acc01, acc23, out + 4 * d);
    }
  } else {
    for (; d + 4 <= n; d += 4) {
      __m256i acc01 = half, acc23 = half;
      for (size_t p = 0; p < cp.per_column; ++p) {
        const size_t at = p * n + d;
        acc01 = _mm256_add_epi32(acc01, two_columns_wide(src, index + at, wide + 8 * at));
        acc23 = _mm256_add_epi32(acc23, two_columns_wide(src, index + at + 2, wide + 8 * (at + 2)));
      }
      store_four(acc01, acc23, out + 4 * d);
    }
  }
  columns_plain(src, cp, d, out);
}

// Area resampling into out (already tw x th, both even).
void resample(const uint8_t* base, size_t w, size_t h, size_t stride, Picture& out) {
  const size_t tw = out.width, th = out.height;
  Scratch& s = scratch();
  if (s.cols_src != w || s.cols_dst != tw) {
    build_pairs(build_scale_table(w, tw), w, s.cols);
    s.cols_src = w;
    s.cols_dst = tw;
  }
  if (s.rows_src != h || s.rows_dst != th) {
    s.rows = build_scale_table(h, th);
    s.rows_src = h;
    s.rows_dst = th;
  }
  const size_t n = tw * 4;
  s.column.resize(w * 4);
  s.bgra.resize(n * 2);
  std::vector<const uint8_t*>& rows = s.row_starts;
  const size_t cw = out.chroma_width();
  for (size_t dy = 0; dy < th; ++dy) {
    const ScaleTable::Entry& e = s.rows.entries[dy];
    const uint16_t* weights = &s.rows.weights[e.offset];
    rows.resize(e.taps);
    for (uint32_t k = 0; k < e.taps; ++k) rows[k] = base + (e.first + k) * stride;
    uint8_t* row_out = &s.bgra[(dy & 1) * n];
    if (g_avx2) {
      rows_down_avx2(rows.data(), weights, e.taps, w * 4, s.column.data());
      columns_avx2(s.column.data(), s.cols, row_out);
    } else {
      rows_down_plain(rows.data(), weights, e.taps, 0, w * 4, s.column.data());
      columns_plain(s.column.data(), s.cols, 0, row_out);
    }
    if (dy & 1)
      bgra_rows_to_i420(&s.bgra[0], &s.bgra[n], tw / 2, &out.y[(dy - 1) * tw], &out.y[dy * tw],
                        &out.u[(dy / 2) * cw], &out.v[(dy / 2) * cw]);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------
// BGRA -> BGRA reduction with the same resampler

struct BgraScaler::Tables {
  ColumnPairs cols;
  ScaleTable rows;
  size_t cols_src = 0, cols_dst = 0, rows_src = 0, rows_dst = 0;
  std::vector<uint16_t> column;
  std::vector<const uint8_t*> row_starts;
};

BgraScaler::BgraScaler() : t_(std::make_unique<Tables>()) {}
BgraScaler::~BgraScaler() = default;
BgraScaler::BgraScaler(BgraScaler&&) noexcept = default;
BgraScaler& BgraScaler::operator=(BgraScaler&&) noexcept = default;

bool BgraScaler::scale(ByteView src, size_t w, size_t h, size_t stride, size_t out_w, size_t out_h, uint8_t* out,
                       size_t out_stride) {
  if (w == 0 || h == 0 || out_w == 0 || out_h == 0 || out_w > w || out_h > h || out_stride < out_w * 4)
    return false;
  if (!source_fits(src.size(), w, h, stride)) return false;
  Tables& t = *t_;
  if (t.cols_src != w || t.cols_dst != out_w) {
    build_pairs(build_scale_table(w, out_w), w, t.cols);
    t.cols_src = w;
    t.cols_dst = out_w;
  }
  if (t.rows_src != h || t.rows_dst != out_h) {
    t.rows = build_scale_table(h, out_h);
    t.rows_src = h;
    t.rows_dst = out_h;
  }
  t.column.resize(w * 4);
  const uint8_t* base = src.data();
  for (size_t dy = 0; dy < out_h; ++dy) {
    const ScaleTable::Entry& e = t.rows.entries[dy];
    const uint16_t* weights = &t.rows.weights[e.offset];
    t.row_starts.resize(e.taps);
    for (uint32_t k = 0; k < e.taps; ++k) t.row_starts[k] = base + (e.first + k) * stride;
    uint8_t* row_out = out + dy * out_stride;
    if (w == 1) {  // a single column: the pair table cannot hold a neighbour
      rows_down_plain(t.row_starts.data(), weights, e.taps, 0, 4, t.column.data());
      for (int c = 0; c < 4; ++c)
        row_out[c] = uint8_t(std::min<uint32_t>((uint32_t(t.column[c]) * 256 + 32768) >> 16, 255));
      continue;
    }
    if (g_avx2) {
      rows_down_avx2(t.row_starts.data(), weights, e.taps, w * 4, t.column.data());
      columns_avx2(t.column.data(), t.cols, row_out);
    } else {
      rows_down_plain(t.row_starts.data(), weights, e.taps, 0, w * 4, t.column.data());
      columns_plain(t.column.data(), t.cols, 0, row_out);
    }
  }
  return true;
}

std::expected<void, ConvertError> bgra_to_i420_sized(ByteView src, size_t w, size_t h, size_t stride, size_t out_w,
                                                     size_t out_h, Picture& out) {
  if (w == 0 || h == 0) return std::unexpected(ConvertError::kEmptySource);
  if (!source_fits(src.size(), w, h, stride)) return std::unexpected(ConvertError::kShortSource);
  const auto target = [](size_t want, size_t have) {
    return want < 2 ? size_t(2) : std::min(want, std::max(have, size_t(2))) & ~size_t(1);
  };
  size_t tw = target(out_w, w);
  size_t th = target(out_h, h);
  if (tw >= (w & ~size_t(1)) && th >= (h & ~size_t(1))) {
    bgra_to_i420(src, w, h, stride, 1, out);
    return {};
  }
  const size_t m = w / tw;
  if (m >= 2) {
    bgra_to_i420(src, w, h, stride, m, out);
    return {};
  }
  // A source 1 pixel wide or high asked for 2: the tables need D <= S.
  tw = std::min(tw, w);
  th = std::min(th, h);
  out.resize(tw, th);
  if (tw < 2 || th < 2) return {};
  resample(src.data(), w, h, stride, out);
  return {};
}

// ---------------------------------------------------------------------------------
// I420 -> RGBA (BT.601 limited range), for decoded pictures

namespace {

void yuv_row_plain(const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t from, size_t width, uint8_t* out) {
  for (size_t x = from; x < width; ++x) {
    const int c = 298 * (int(y[x]) - 16) + 128;
    const int d = int(u[x / 2]) - 128;
    const int e = int(v[x / 2]) - 128;
    out[4 * x] = uint8_t(std::clamp((c + 409 * e) >> 8, 0, 255));
    out[4 * x + 1] = uint8_t(std::clamp((c - 100 * d - 208 * e) >> 8, 0, 255));
    out[4 * x + 2] = uint8_t(std::clamp((c + 516 * d) >> 8, 0, 255));
    out[4 * x + 3] = 255;
  }
}

QV_AVX2 inline __m256i clamp(__m256i t) {
  return _mm256_min_epi32(_mm256_max_epi32(t, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

QV_AVX2 void yuv_row_avx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t width, uint8_t* out) {
  const __m256i k16 = _mm256_set1_epi32(16), k128 = _mm256_set1_epi32(128);
  const __m256i k298 = _mm256_set1_epi32(298), k409 = _mm256_set1_epi32(409), k100 = _mm256_set1_epi32(100),
                k208 = _mm256_set1_epi32(208), k516 = _mm256_set1_epi32(516);
  const __m256i alpha = _mm256_set1_epi32(int32_t(0xFF000000u));
  // Chroma index x / 2 for eight pixels.
  const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i yy = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)));
    uint32_t u4, v4;
    std::memcpy(&u4, u + x / 2, 4);
    std::memcpy(&v4, v + x / 2, 4);
    const __m256i uu = _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi32(_mm_cvtsi32_si128(int(u4))), dup);
    const __m256i vv = _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi32(_mm_cvtsi32_si128(int(v4))), dup);
    const __m256i c = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(yy, k16), k298), k128);
    const __m256i d = _mm256_sub_epi32(uu, k128), e = _mm256_sub_epi32(vv, k128);
    const __m256i r = _mm256_srai_epi32(_mm256_add_epi32(c, _mm256_mullo_epi32(e, k409)), 8);
    const __m256i g = _mm256_srai_epi32(
        _mm256_sub_epi32(c, _mm256_add_epi32(_mm256_mullo_epi32(d, k100), _mm256_mullo_epi32(e, k208))), 8);
    const __m256i b = _mm256_srai_epi32(_mm256_add_epi32(c, _mm256_mullo_epi32(d, k516)), 8);
    const __m256i px = _mm256_or_si256(_mm256_or_si256(clamp(r), _mm256_slli_epi32(clamp(g), 8)),
                                       _mm256_or_si256(_mm256_slli_epi32(clamp(b), 16), alpha));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), px);
  }
  yuv_row_plain(y, u, v, x, width, out);
}

}  // namespace

void i420_to_rgba(const uint8_t* y, size_t y_stride, const uint8_t* u, const uint8_t* v, size_t uv_stride,
                  size_t width, size_t height, uint8_t* rgba) {
  for (size_t r = 0; r < height; ++r) {
    const uint8_t* yr = y + r * y_stride;
    const uint8_t* ur = u + (r / 2) * uv_stride;
    const uint8_t* vr = v + (r / 2) * uv_stride;
    uint8_t* o = rgba + r * width * 4;
    if (g_avx2) yuv_row_avx2(yr, ur, vr, width, o);
    else yuv_row_plain(yr, ur, vr, 0, width, o);
  }
}

}  // namespace qv_engine::video
