#include "support/rs16/field.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace rs16::detail {

namespace {

std::unique_ptr<FieldTables> build_field() {
  auto t = std::make_unique<FieldTables>();
  // Powers of the generator x in the polynomial basis, and their logs.
  std::vector<uint16_t> poly_exp(kModulus);
  std::vector<uint16_t> poly_log(kFieldOrder, 0);
  uint32_t state = 1;
  for (uint32_t i = 0; i < kModulus; ++i) {
    poly_exp[i] = uint16_t(state);
    poly_log[state] = uint16_t(i);
    state <<= 1;
    if (state & 0x10000) state ^= kFieldPolynomial;
  }
  // Cantor coordinates to polynomial basis and back.
  std::vector<uint16_t> to_poly(kFieldOrder, 0);
  std::vector<uint16_t> from_poly(kFieldOrder, 0);
  for (uint32_t x = 1; x < kFieldOrder; ++x) {
    const uint32_t low_bit = uint32_t(__builtin_ctz(x));
    to_poly[x] = uint16_t(to_poly[x & (x - 1)] ^ kCantorBasis[low_bit]);
  }
  for (uint32_t x = 0; x < kFieldOrder; ++x) from_poly[to_poly[x]] = uint16_t(x);
  t->log[0] = 0;
  for (uint32_t x = 1; x < kFieldOrder; ++x) t->log[x] = poly_log[to_poly[x]];
  for (uint32_t l = 0; l < 2 * kModulus; ++l) t->exp[l] = from_poly[poly_exp[l % kModulus]];
  return t;
}

struct SkewCache {
  MulTable tables[kCachedSkews];
};

std::unique_ptr<SkewCache> build_skews() {
  auto c = std::make_unique<SkewCache>();
  for (uint32_t v = 0; v < kCachedSkews; ++v) make_table(uint16_t(v), c->tables[v]);
  return c;
}

// Transposes an 8x8 bit matrix held as eight row bytes (bit c of byte r is entry r, c).
uint64_t transpose_bits8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

}  // namespace

const FieldTables& field() {
  static const std::unique_ptr<FieldTables> tables = build_field();
  return *tables;
}

void make_table(uint16_t c, MulTable& out) {
  out.zero = c == 0;
  uint16_t basis[16];
  for (int q = 0; q < 16; ++q) basis[q] = mul(uint16_t(1u << q), c);
  for (int p = 0; p < 4; ++p) {
    uint16_t row[16];
    row[0] = 0;
    for (int n = 1; n < 16; ++n) {
      const int low_bit = __builtin_ctz(unsigned(n));
      row[n] = uint16_t(row[n & (n - 1)] ^ basis[4 * p + low_bit]);
    }
    for (int n = 0; n < 16; ++n) {
      out.lo[p][n] = out.lo[p][n + 16] = uint8_t(row[n]);
      out.hi[p][n] = out.hi[p][n + 16] = uint8_t(row[n] >> 8);
    }
  }
  // Matrix rows: byte j of `cols` holds the output bits that input bit j sets; the
  // transpose gives byte i = the inputs that feed output bit i, which goes to byte 7 - i.
  for (int block = 0; block < 4; ++block) {
    const int in_base = (block & 1) ? 8 : 0;   // lh and hh read the high byte
    const int out_base = (block & 2) ? 8 : 0;  // hl and hh write the high byte
    uint64_t cols = 0;
    for (int j = 0; j < 8; ++j) cols |= uint64_t((basis[in_base + j] >> out_base) & 0xff) << (8 * j);
    out.affine[block] = __builtin_bswap64(transpose_bits8(cols));
  }
}

const MulTable* skew_table(uint32_t value) {
  static const std::unique_ptr<SkewCache> cache = build_skews();
  return value < kCachedSkews ? &cache->tables[value] : nullptr;
}

const Kernels& kernels(Isa isa) {
  if (isa == Isa::kAvx2Gfni && avx2_gfni_kernels()) return *avx2_gfni_kernels();
  if (isa == Isa::kAvx512 && avx512_kernels()) return *avx512_kernels();
  if (isa == Isa::kAvx2 && avx2_kernels()) return *avx2_kernels();
  if (isa == Isa::kSsse3 && ssse3_kernels()) return *ssse3_kernels();
  return portable_kernels();
}

}  // namespace rs16::detail
