#pragma once
// Internal to rs16: the field's log and exp tables in the Cantor representation, the
// per-constant multiplication tables that the vector kernels use, and the kernels.

#include <cstddef>
#include <cstdint>

#include "support/rs16/rs16.hpp"

namespace rs16::detail {

inline constexpr uint32_t kModulus = 65535;  // order of the multiplicative group

// log[x] for x != 0 (log[0] is 0, which the decoder's locator sum relies on), exp[l]
// for 0 <= l < 2 * kModulus so that sums of two logs need no reduction.
struct FieldTables {
  uint16_t log[kFieldOrder];
  uint16_t exp[2 * kModulus];
};
const FieldTables& field();

inline uint16_t mul(uint16_t a, uint16_t b) {
  if (a == 0 || b == 0) return 0;
  const FieldTables& f = field();
  return f.exp[f.log[a] + f.log[b]];
}

// Multiplication by one constant c as nibble tables: for x = n0 | n1 << 4 | n2 << 8 |
// n3 << 12, the low byte of x * c is lo[0][n0] ^ lo[1][n1] ^ lo[2][n2] ^ lo[3][n3], the
// high byte likewise from hi. Multiplying by c is linear over GF(2), hence the split.
// The same map as four 8x8 bit matrices for GF2P8AFFINEQB (row of output bit i in byte
// 7 - i): low byte = ll * low ^ lh * high, high byte = hl * low ^ hh * high.
// Each 16-entry table is stored twice over 32 bytes, the shape AVX2 lookups read.
struct alignas(64) MulTable {
  uint8_t lo[4][32];
  uint8_t hi[4][32];
  uint64_t affine[4];  // ll, lh, hl, hh
  bool zero;           // c == 0: every product is zero and kernels may skip the lookups
};
void make_table(uint16_t c, MulTable& out);
// Tables for the small constants the transforms use as skew factors; nullptr above.
const MulTable* skew_table(uint32_t value);
inline constexpr uint32_t kCachedSkews = 2048;  // covers codes of up to 2048 points

// Vector operations on shards in the block layout; `bytes` is a multiple of 64 and the
// buffers are 64-byte aligned.
struct Kernels {
  void (*xor_into)(uint8_t* dst, const uint8_t* src, size_t bytes);
  void (*mul)(uint8_t* dst, const uint8_t* src, const MulTable& t, size_t bytes);
  // x ^= y * c; y ^= x
  void (*fft_butterfly)(uint8_t* x, uint8_t* y, const MulTable& t, size_t bytes);
  // y ^= x; x ^= y * c
  void (*ifft_butterfly)(uint8_t* x, uint8_t* y, const MulTable& t, size_t bytes);
  // The same butterflies between other rows, so that a transform's first layer reads the
  // caller's shards and its last one writes them (or adds into a sum) without a separate
  // copy: the inputs are xi and yi, the results go to xo and yo (ifft_add: xo ^= x, yo ^=
  // y). Caller rows (ifft_from's inputs, fft_to's outputs) need no alignment; work rows
  // are 64-byte aligned. The inputs may be the outputs, but no other overlap.
  void (*ifft_from)(uint8_t* xo, uint8_t* yo, const uint8_t* xi, const uint8_t* yi, const MulTable& t,
                    size_t bytes);
  void (*ifft_add)(uint8_t* xo, uint8_t* yo, const uint8_t* xi, const uint8_t* yi, const MulTable& t,
                   size_t bytes);
  void (*fft_to)(uint8_t* xo, uint8_t* yo, const uint8_t* xi, const uint8_t* yi, const MulTable& t, size_t bytes);
  // Two layers at once over rows a, b, c, d (a + 2q = c, b + 2q = d, a + q = b) so each
  // block is loaded and stored once: FFT does (a,c) and (b,d) with t1, then (a,b) with
  // t2a and (c,d) with t2b; IFFT the reverse. nullptr: compose from the two-row ones.
  void (*fft4)(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d, const MulTable& t1, const MulTable& t2a,
               const MulTable& t2b, size_t bytes);
  void (*ifft4)(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d, const MulTable& t1, const MulTable& t2a,
                const MulTable& t2b, size_t bytes);
};
const Kernels& portable_kernels();
const Kernels* ssse3_kernels();  // nullptr when not built for this target
const Kernels* avx2_kernels();
const Kernels* avx512_kernels();
const Kernels* avx2_gfni_kernels();
const Kernels& kernels(Isa isa);

}  // namespace rs16::detail
