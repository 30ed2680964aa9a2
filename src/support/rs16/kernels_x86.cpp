// SSSE3, AVX2 and AVX-512BW/VL kernels: the nibble tables of a constant sit in registers and PSHUFB
// looks up 16 (or 32) symbols' partial products at once; where the CPU has GFNI, one
// affine instruction replaces each pair of lookups and their nibble splitting. Compiled per function for
// the instruction set and chosen at run time, so the program runs on any x86-64.
#include "support/rs16/field.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace rs16::detail {

namespace {

// ---- SSSE3: a 64-byte block is four 16-byte lanes: lo[0..15], lo[16..31], hi[0..15],
// hi[16..31]; symbols i and 16 + i pair up lane-wise.

struct Tables128 {
  // Entry p holds the 16 partial products of nibble p of a symbol, counted from the lowest. This
  // array gives the low byte of each partial product and `hi` the high byte, so one symbol costs
  // four lookups in each.
  __m128i lo[4];
  __m128i hi[4];
};

// Reads only the first of the two copies that make_table stores in each 32-byte row, since a
// 128-bit shuffle needs just 16 entries. The aligned loads hold because MulTable is 64-byte
// aligned and its rows start 32 bytes apart. The target attribute lets the SSSE3 code compile in a
// build for plain x86-64, and puts on the caller the duty to have checked the CPU first.
__attribute__((target("ssse3"))) inline Tables128 load128(const MulTable& t) {
  Tables128 r;
  for (int p = 0; p < 4; ++p) {
    r.lo[p] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.lo[p]));
    r.hi[p] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.hi[p]));
  }
  return r;
}

// Multiplies 16 symbols by the constant behind t. Byte i of l and byte i of h are the low and high
// byte of one symbol, and the product comes back split the same way. The results go to references
// that must not be the table; l and h are passed by value, so the caller's inputs are unaffected.
__attribute__((target("ssse3"))) inline void mul128(const Tables128& t, __m128i l, __m128i h, __m128i& out_lo,
                                                    __m128i& out_hi) {
  // PSHUFB gives zero for an index byte whose top bit is set, so the other nibble has to be
  // cleared before the lookup. Without the mask the index 0x84 would give 0 and not entry 4.
  const __m128i mask = _mm_set1_epi8(0x0f);
  const __m128i l0 = _mm_and_si128(l, mask);
  // SSE has no shift of single bytes, so whole 64-bit lanes are shifted and bits of the next byte
  // slide into the upper nibble, where the mask drops them. With bytes 0xAB and then 0xCD, the
  // shift leaves 0xDA in the first byte, and the mask turns it into 0x0A, the high nibble of 0xAB.
  const __m128i l1 = _mm_and_si128(_mm_srli_epi64(l, 4), mask);
  const __m128i h0 = _mm_and_si128(h, mask);
  const __m128i h1 = _mm_and_si128(_mm_srli_epi64(h, 4), mask);
  // The product is the XOR of the four nibbles' partial products, as multiplication by a constant
  // is linear. For the symbol 0x1234, l is 0x34 and h is 0x12: the low byte is lo[0][4] ^ lo[1][3]
  // ^ lo[2][2] ^ lo[3][1], and the high byte below takes the same four indices in `hi`.
  out_lo = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(t.lo[0], l0), _mm_shuffle_epi8(t.lo[1], l1)),
                         _mm_xor_si128(_mm_shuffle_epi8(t.lo[2], h0), _mm_shuffle_epi8(t.lo[3], h1)));
  out_hi = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(t.hi[0], l0), _mm_shuffle_epi8(t.hi[1], l1)),
                         _mm_xor_si128(_mm_shuffle_epi8(t.hi[2], h0), _mm_shuffle_epi8(t.hi[3], h1)));
}

// Only a cast, with no demand on alignment of its own: that comes from the intrinsic it is handed
// to. The same helper serves the aligned stores of mul_ssse3 and the unaligned ones of put128.
inline __m128i* v128(uint8_t* p) { return reinterpret_cast<__m128i*>(p); }

// XOR treats low and high bytes alike, so the block layout plays no part and the rows are simply
// walked 16 bytes at a time. Both rows must be 16-byte aligned, because the aligned loads and
// stores fault otherwise; caller rows, which may be unaligned, are added through put128 instead.
__attribute__((target("ssse3"))) void xor_into_ssse3(uint8_t* dst, const uint8_t* src, size_t bytes) {
  for (size_t i = 0; i < bytes; i += 16) {
    const __m128i a = _mm_load_si128(v128(dst + i));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_store_si128(v128(dst + i), _mm_xor_si128(a, b));
  }
}

// Both rows must be aligned, and `bytes` must be a multiple of the block size, since each pass
// touches a whole block. The zero flag of the table is not consulted: for the constant zero all
// table entries are zero, and the lookups give a zero row by themselves.
__attribute__((target("ssse3"))) void mul_ssse3(uint8_t* dst, const uint8_t* src, const MulTable& tab,
                                                size_t bytes) {
  const Tables128 t = load128(tab);
  for (size_t off = 0; off < bytes; off += kBlockBytes) {
    // A block takes two passes because a register holds only 16 of its 32 symbols. Pass 0 pairs
    // bytes 0..15 with 32..47, pass 1 pairs 16..31 with 48..63; pairing neighbouring lanes instead
    // would mix the low bytes of different symbols.
    for (int half = 0; half < 2; ++half) {
      const uint8_t* in = src + off + 16 * half;
      uint8_t* out = dst + off + 16 * half;
      __m128i lo;
      __m128i hi;
      // Both input lanes are loaded before either output lane is stored, and the second pass reads
      // none of the bytes the first one wrote. That is why dst may be equal to src.
      mul128(t, _mm_load_si128(reinterpret_cast<const __m128i*>(in)),
             _mm_load_si128(reinterpret_cast<const __m128i*>(in + 32)), lo, hi);
      _mm_store_si128(v128(out), lo);
      _mm_store_si128(v128(out + 32), hi);
    }
  }
}

// The last step of the row kernels: stores v at p, or XORs it into what is there. The choice is
// made at compile time, so the inner loop carries no branch for it.
template <bool kAdd>
__attribute__((target("ssse3"))) inline void put128(uint8_t* p, __m128i v) {
  // The destination is read only when adding. A plain store therefore works on an output row that
  // was never initialised, while with kAdd the row must already hold a valid sum, or zeros. Load
  // and store are both unaligned because p may lie in a caller's row.
  if constexpr (kAdd) v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), v);
  _mm_storeu_si128(v128(p), v);
}

// The unaligned counterpart of the loads in mul_ssse3, used by the row kernels because their
// inputs may be the caller's own shards.
__attribute__((target("ssse3"))) inline __m128i load128u(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Rows xi, yi in, xo, yo out (or added into them); the high halves go with their low halves.
template <bool kAdd>
__attribute__((target("ssse3"))) void fft_rows_ssse3(uint8_t* xo, uint8_t* yo, const uint8_t* xi,
                                                     const uint8_t* yi, const MulTable& tab, size_t bytes) {
  // The tables are loaded once for the entire row, since one butterfly uses the same constant for
  // all its blocks.
  const Tables128 t = load128(tab);
  // Counts lanes and not blocks, and passes over those that hold high bytes, because each of them
  // is handled together with the low lane 32 bytes before it. For a block at 0 the body runs for
  // off = 0 and 16 and skips 32 and 48; the next block goes on with 64 and 80. With `bytes` a
  // multiple of 64, the access at off + 32 stays inside the row.
  for (size_t off = 0; off < bytes; off += 16) {
    if ((off & 32) != 0) continue;
    const __m128i yl = load128u(yi + off);
    const __m128i yh = load128u(yi + off + 32);
    __m128i pl;
    __m128i ph;
    // The product is taken from y as loaded, before y changes. This order is what ifft_rows_ssse3
    // relies on to undo the step.
    mul128(t, yl, yh, pl, ph);
    const __m128i xl = _mm_xor_si128(load128u(xi + off), pl);
    const __m128i xh = _mm_xor_si128(load128u(xi + off + 32), ph);
    // From here on only registers are read, apart from the sums that put128 adds into. All four
    // input lanes were loaded above, so xo and yo may be xi and yi. A shifted overlap would not
    // work, as a store could then change lanes that a later pass still has to read.
    put128<kAdd>(xo + off, xl);
    put128<kAdd>(xo + off + 32, xh);
    // The new y is the old y XOR the new x, so xl and not the loaded x lane goes in here. Using
    // the old x would give a different transform, one the inverse butterfly no longer cancels.
    put128<kAdd>(yo + off, _mm_xor_si128(yl, xl));
    put128<kAdd>(yo + off + 32, _mm_xor_si128(yh, xh));
  }
}

// The inverse of fft_rows_ssse3, with the same lane walk and the same constant. Forward, x gains y
// * c and then y gains x; here y loses x first, which brings back the old y, and x then loses the
// very product it had gained. In this field adding and taking away are both XOR.
template <bool kAdd>
__attribute__((target("ssse3"))) void ifft_rows_ssse3(uint8_t* xo, uint8_t* yo, const uint8_t* xi,
                                                      const uint8_t* yi, const MulTable& tab, size_t bytes) {
  const Tables128 t = load128(tab);
  for (size_t off = 0; off < bytes; off += 16) {
    if ((off & 32) != 0) continue;
    const __m128i xl = load128u(xi + off);
    const __m128i xh = load128u(xi + off + 32);
    // y has to be restored before the multiplication below, because the forward step took its
    // product from the old y. Suppose y * c is 6 for y = 3: the forward step turned x = 5, y = 3
    // into x = 3, y = 0. This line gives y = 0 ^ 3 = 3, and the later XOR gives x = 3 ^ 6 = 5.
    const __m128i yl = _mm_xor_si128(load128u(yi + off), xl);
    const __m128i yh = _mm_xor_si128(load128u(yi + off + 32), xh);
    __m128i pl;
    __m128i ph;
    mul128(t, yl, yh, pl, ph);
    // With kAdd the results are XORed into xo and yo, so several transforms can be summed without
    // a buffer for each one. The inputs keep their old contents in that case, as long as they are
    // separate rows.
    put128<kAdd>(xo + off, _mm_xor_si128(xl, pl));
    put128<kAdd>(xo + off + 32, _mm_xor_si128(xh, ph));
    put128<kAdd>(yo + off, yl);
    put128<kAdd>(yo + off + 32, yh);
  }
}

// The in-place form: the same two rows are passed as input and as output, which fft_rows_ssse3
// allows because it loads a lane group in full before storing it.
__attribute__((target("ssse3"))) void fft_butterfly_ssse3(uint8_t* x, uint8_t* y, const MulTable& tab,
                                                          size_t bytes) {
  fft_rows_ssse3<false>(x, y, x, y, tab, bytes);
}

// In place like the forward one. Applied after fft_butterfly_ssse3 with the same table and length,
// it brings both rows back to their former contents.
__attribute__((target("ssse3"))) void ifft_butterfly_ssse3(uint8_t* x, uint8_t* y, const MulTable& tab,
                                                           size_t bytes) {
  ifft_rows_ssse3<false>(x, y, x, y, tab, bytes);
}

// ---- AVX2: one 64-byte block is one register of low bytes and one of high bytes.

struct Tables256 {
  // The same four nibble tables as in Tables128, but each register holds its 16 entries twice,
  // once in each 128-bit half.
  __m256i lo[4];
  __m256i hi[4];
};

// Loads the full 32-byte rows, hence both copies of each table. The AVX2 byte shuffle looks up
// within each 128-bit half separately, so with a single copy the upper 16 symbols would find no
// table in their half. The alignment of MulTable satisfies the aligned loads: the rows start at
// multiples of 32.
__attribute__((target("avx2"))) inline Tables256 load256(const MulTable& t) {
  Tables256 r;
  for (int p = 0; p < 4; ++p) {
    r.lo[p] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.lo[p]));
    r.hi[p] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.hi[p]));
  }
  return r;
}

// The 256-bit form of mul128: l holds the low bytes of all 32 symbols of a block and h their high
// bytes, so one call multiplies a whole block. It is also the multiplier handed to the macros
// below for the AVX2 and AVX-512 kernels, so a change here reaches both families.
__attribute__((target("avx2"))) inline void mul256(const Tables256& t, __m256i l, __m256i h, __m256i& out_lo,
                                                   __m256i& out_hi) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i l0 = _mm256_and_si256(l, mask);
  // As in mul128, the shift works on 64-bit lanes and drags bits of the neighbouring byte along,
  // and the mask removes them. The mask also keeps the top bit of the index clear, without which
  // the shuffle would return zero.
  const __m256i l1 = _mm256_and_si256(_mm256_srli_epi64(l, 4), mask);
  const __m256i h0 = _mm256_and_si256(h, mask);
  const __m256i h1 = _mm256_and_si256(_mm256_srli_epi64(h, 4), mask);
  // Indices and tables have to stay matched: l0 and l1 go with tables 0 and 1, h0 and h1 with
  // tables 2 and 3. Both output halves use the same four index registers, so the nibbles are split
  // only once for eight lookups.
  out_lo = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t.lo[0], l0), _mm256_shuffle_epi8(t.lo[1], l1)),
                            _mm256_xor_si256(_mm256_shuffle_epi8(t.lo[2], h0), _mm256_shuffle_epi8(t.lo[3], h1)));
  out_hi = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t.hi[0], l0), _mm256_shuffle_epi8(t.hi[1], l1)),
                            _mm256_xor_si256(_mm256_shuffle_epi8(t.hi[2], h0), _mm256_shuffle_epi8(t.hi[3], h1)));
}

inline __m256i* v256(uint8_t* p) { return reinterpret_cast<__m256i*>(p); }
// The read-only twin of v256, so that loads from const rows need no cast that drops the const.
inline const __m256i* cv256(const uint8_t* p) { return reinterpret_cast<const __m256i*>(p); }

// The AVX2 nibble kernels, compiled once for AVX2 and once more for AVX-512BW/VL, where
// the same 256-bit code gets 32 vector registers (the three constants' tables of a
// two-layer butterfly stay in registers) and three-way XORs.
#define QV_RS16_NIBBLE(SUFFIX, TARGET)                                                                            \
  __attribute__((target(TARGET))) void xor_into_##SUFFIX(uint8_t* dst, const uint8_t* src, size_t bytes) {        \
    for (size_t i = 0; i < bytes; i += 64) {                                                                      \
      _mm256_store_si256(v256(dst + i),                                                                           \
                         _mm256_xor_si256(_mm256_load_si256(cv256(dst + i)), _mm256_load_si256(cv256(src + i)))); \
      _mm256_store_si256(v256(dst + i + 32), _mm256_xor_si256(_mm256_load_si256(cv256(dst + i + 32)),             \
                                                              _mm256_load_si256(cv256(src + i + 32))));           \
    }                                                                                                             \
  }                                                                                                               \
  __attribute__((target(TARGET))) void mul_##SUFFIX(uint8_t* dst, const uint8_t* src, const MulTable& tab,        \
                                                    size_t bytes) {                                               \
    const Tables256 t = load256(tab);                                                                             \
    for (size_t off = 0; off < bytes; off += kBlockBytes) {                                                       \
      __m256i lo;                                                                                                 \
      __m256i hi;                                                                                                 \
      mul256(t, _mm256_load_si256(cv256(src + off)), _mm256_load_si256(cv256(src + off + 32)), lo, hi);           \
      _mm256_store_si256(v256(dst + off), lo);                                                                    \
      _mm256_store_si256(v256(dst + off + 32), hi);                                                               \
    }                                                                                                             \
  }

// One list for the three macros that build the AVX-512 family, so their functions agree on the
// target. Each extension named here must also be tested in avx512_kernels, since the compiler may
// use any of them anywhere in these functions; adding one here without the test there could end in
// an illegal instruction.
#define QV_RS16_AVX512VL "avx2,avx512f,avx512bw,avx512vl"
// These two lines create xor_into and mul for each family. Both work on aligned rows in whole
// 64-byte blocks. In mul, the two halves of a block are loaded before either is stored, so a row
// can be multiplied in place. There is no GFNI line, because a XOR gains nothing from GFNI:
// avx2_gfni_kernels takes xor_into_avx2, and its mul is written out below.
QV_RS16_NIBBLE(avx2, "avx2")
QV_RS16_NIBBLE(avx512, QV_RS16_AVX512VL)

// ---- AVX2 with GFNI: the product's bytes as four 8x8 bit-matrix products.

struct Affine256 {
  // The first letter names the output byte and the second the input byte: lh is the part of the
  // low output byte that comes from the high input byte. Each register repeats one 8-byte matrix
  // four times.
  __m256i ll, lh, hl, hh;
};

// The affine instruction takes the matrix for each group of eight bytes from the same 64-bit lane
// of its second operand, so every lane needs its own copy, hence the broadcast. The order of the
// initialisers has to match both the fields of Affine256 and the order in which make_table fills
// `affine`: entry 1 reads the high byte and writes the low one, entry 2 the other way round.
__attribute__((target("avx2,gfni"))) inline Affine256 load_affine(const MulTable& t) {
  return {_mm256_set1_epi64x(int64_t(t.affine[0])), _mm256_set1_epi64x(int64_t(t.affine[1])),
          _mm256_set1_epi64x(int64_t(t.affine[2])), _mm256_set1_epi64x(int64_t(t.affine[3]))};
}

// Takes and gives the same split symbols as mul256, so the macros below can use either one. An
// output bit may depend on all 16 input bits, while one matrix covers only 8 by 8, so each output
// byte is the XOR of two matrix products. No nibbles are split and no mask is needed.
__attribute__((target("avx2,gfni"))) inline void mul_gfni(const Affine256& a, __m256i l, __m256i h,
                                                          __m256i& out_lo, __m256i& out_hi) {
  // The last argument is a constant the instruction XORs into each result byte. It has to be 0
  // here: any other value would add a fixed offset, and the product of the symbol 0 would no
  // longer be 0.
  out_lo = _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(l, a.ll, 0), _mm256_gf2p8affine_epi64_epi8(h, a.lh, 0));
  out_hi = _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(l, a.hl, 0), _mm256_gf2p8affine_epi64_epi8(h, a.hh, 0));
}

// Same contract as the other mul kernels: aligned rows, whole blocks, and dst may be src. A zero
// constant needs no special case, as its four matrices are all zero and so are the products.
__attribute__((target("avx2,gfni"))) void mul_avx2_gfni(uint8_t* dst, const uint8_t* src, const MulTable& tab,
                                                        size_t bytes) {
  // Four registers hold the entire constant, against eight for the nibble tables. The two-layer
  // butterflies keep three constants at once, which makes 12 registers here and would make 24 with
  // nibble tables.
  const Affine256 a = load_affine(tab);
  for (size_t off = 0; off < bytes; off += kBlockBytes) {
    __m256i lo;
    __m256i hi;
    // Both halves of the block are in registers before the stores below, which is what permits
    // working in place.
    mul_gfni(a, _mm256_load_si256(cv256(src + off)), _mm256_load_si256(cv256(src + off + 32)), lo, hi);
    _mm256_store_si256(v256(dst + off), lo);
    _mm256_store_si256(v256(dst + off + 32), hi);
  }
}

// ---- Two-row butterflies for the 256-bit kernels, with either multiplier: rows xi, yi in,
// the results stored to xo, yo or added into them. Caller rows may be unaligned, hence the
// unaligned loads and stores (as fast as the aligned ones on aligned rows). By the zero
// constant (a transform's first pair at point 0) only the XORs are left.

#define QV_RS16_ROWS(SUFFIX, TARGET, TABLES, LOAD, MUL)                                                           \
  template <bool kAdd>                                                                                            \
  __attribute__((target(TARGET))) inline void put_##SUFFIX(uint8_t* p, __m256i v) {                               \
    if constexpr (kAdd) v = _mm256_xor_si256(_mm256_loadu_si256(cv256(p)), v);                                    \
    _mm256_storeu_si256(v256(p), v);                                                                              \
  }                                                                                                               \
  template <bool kAdd, bool kZero>                                                                                \
  __attribute__((target(TARGET))) void fft_loop_##SUFFIX(uint8_t* xo, uint8_t* yo, const uint8_t* xi,             \
                                                         const uint8_t* yi, const MulTable& tab, size_t bytes) {  \
    const TABLES t = LOAD(tab);                                                                                   \
    for (size_t off = 0; off < bytes; off += kBlockBytes) {                                                       \
      const __m256i yl = _mm256_loadu_si256(cv256(yi + off));                                                     \
      const __m256i yh = _mm256_loadu_si256(cv256(yi + off + 32));                                                \
      __m256i xl = _mm256_loadu_si256(cv256(xi + off));                                                           \
      __m256i xh = _mm256_loadu_si256(cv256(xi + off + 32));                                                      \
      if constexpr (!kZero) {                                                                                     \
        __m256i pl;                                                                                               \
        __m256i ph;                                                                                               \
        MUL(t, yl, yh, pl, ph);                                                                                   \
        xl = _mm256_xor_si256(xl, pl);                                                                            \
        xh = _mm256_xor_si256(xh, ph);                                                                            \
      }                                                                                                           \
      put_##SUFFIX<kAdd>(xo + off, xl);                                                                           \
      put_##SUFFIX<kAdd>(xo + off + 32, xh);                                                                      \
      put_##SUFFIX<kAdd>(yo + off, _mm256_xor_si256(yl, xl));                                                     \
      put_##SUFFIX<kAdd>(yo + off + 32, _mm256_xor_si256(yh, xh));                                                \
    }                                                                                                             \
  }                                                                                                               \
  template <bool kAdd, bool kZero>                                                                                \
  __attribute__((target(TARGET))) void ifft_loop_##SUFFIX(uint8_t* xo, uint8_t* yo, const uint8_t* xi,            \
                                                          const uint8_t* yi, const MulTable& tab, size_t bytes) { \
    const TABLES t = LOAD(tab);                                                                                   \
    for (size_t off = 0; off < bytes; off += kBlockBytes) {                                                       \
      const __m256i xl = _mm256_loadu_si256(cv256(xi + off));                                                     \
      const __m256i xh = _mm256_loadu_si256(cv256(xi + off + 32));                                                \
      const __m256i yl = _mm256_xor_si256(_mm256_loadu_si256(cv256(yi + off)), xl);                               \
      const __m256i yh = _mm256_xor_si256(_mm256_loadu_si256(cv256(yi + off + 32)), xh);                          \
      __m256i pl = _mm256_setzero_si256();                                                                        \
      __m256i ph = _mm256_setzero_si256();                                                                        \
      if constexpr (!kZero) MUL(t, yl, yh, pl, ph);                                                               \
      put_##SUFFIX<kAdd>(xo + off, _mm256_xor_si256(xl, pl));                                                     \
      put_##SUFFIX<kAdd>(xo + off + 32, _mm256_xor_si256(xh, ph));                                                \
      put_##SUFFIX<kAdd>(yo + off, yl);                                                                           \
      put_##SUFFIX<kAdd>(yo + off + 32, yh);                                                                      \
    }                                                                                                             \
  }                                                                                                               \
  template <bool kAdd>                                                                                            \
  void fft_rows_##SUFFIX(uint8_t* xo, uint8_t* yo, const uint8_t* xi, const uint8_t* yi, const MulTable& tab,     \
                         size_t bytes) {                                                                          \
    if (tab.zero) return fft_loop_##SUFFIX<kAdd, true>(xo, yo, xi, yi, tab, bytes);                               \
    fft_loop_##SUFFIX<kAdd, false>(xo, yo, xi, yi, tab, bytes);                                                   \
  }                                                                                                               \
  template <bool kAdd>                                                                                            \
  void ifft_rows_##SUFFIX(uint8_t* xo, uint8_t* yo, const uint8_t* xi, const uint8_t* yi, const MulTable& tab,    \
                          size_t bytes) {                                                                         \
    if (tab.zero) return ifft_loop_##SUFFIX<kAdd, true>(xo, yo, xi, yi, tab, bytes);                              \
    ifft_loop_##SUFFIX<kAdd, false>(xo, yo, xi, yi, tab, bytes);                                                  \
  }                                                                                                               \
  __attribute__((target(TARGET))) void fft_butterfly_##SUFFIX(uint8_t* x, uint8_t* y, const MulTable& tab,        \
                                                              size_t bytes) {                                     \
    fft_rows_##SUFFIX<false>(x, y, x, y, tab, bytes);                                                             \
  }                                                                                                               \
  __attribute__((target(TARGET))) void ifft_butterfly_##SUFFIX(uint8_t* x, uint8_t* y, const MulTable& tab,       \
                                                               size_t bytes) {                                    \
    ifft_rows_##SUFFIX<false>(x, y, x, y, tab, bytes);                                                            \
  }

// Each line creates the row butterflies of one family, and only table type, loader and multiplier
// differ. fft_rows and ifft_rows test tab.zero once per call and pick a loop compiled with or
// without the multiplication, so no block pays for the test. With a zero constant, forward and
// inverse both shrink to y ^= x, as the product would have been zero. Each loop loads a block of
// both inputs before its first store, so the in-place butterflies can pass the same rows twice.
QV_RS16_ROWS(avx2, "avx2", Tables256, load256, mul256)
QV_RS16_ROWS(avx512, QV_RS16_AVX512VL, Tables256, load256, mul256)
QV_RS16_ROWS(avx2_gfni, "avx2,gfni", Affine256, load_affine, mul_gfni)
#undef QV_RS16_ROWS

// ---- Two-layer butterflies for the AVX2 kernels, with either multiplier. A product by a
// zero constant is zero, so where t1 or t2a is the zero table (the first block of a
// transform that starts at point 0) the butterfly is left with its XORs only.

#define QV_RS16_FUSED(SUFFIX, TARGET, TABLES, LOAD, MUL)                                                       \
  template <bool kZero>                                                                                        \
  __attribute__((target(TARGET))) inline void fly_fft_##SUFFIX(const TABLES& t, __m256i& xl, __m256i& xh,      \
                                                               __m256i& yl, __m256i& yh) {                     \
    if constexpr (!kZero) {                                                                                    \
      __m256i pl;                                                                                              \
      __m256i ph;                                                                                              \
      MUL(t, yl, yh, pl, ph);                                                                                  \
      xl = _mm256_xor_si256(xl, pl);                                                                           \
      xh = _mm256_xor_si256(xh, ph);                                                                           \
    }                                                                                                          \
    yl = _mm256_xor_si256(yl, xl);                                                                             \
    yh = _mm256_xor_si256(yh, xh);                                                                             \
  }                                                                                                            \
  template <bool kZero>                                                                                        \
  __attribute__((target(TARGET))) inline void fly_ifft_##SUFFIX(const TABLES& t, __m256i& xl, __m256i& xh,     \
                                                                __m256i& yl, __m256i& yh) {                    \
    yl = _mm256_xor_si256(yl, xl);                                                                             \
    yh = _mm256_xor_si256(yh, xh);                                                                             \
    if constexpr (!kZero) {                                                                                    \
      __m256i pl;                                                                                              \
      __m256i ph;                                                                                              \
      MUL(t, yl, yh, pl, ph);                                                                                  \
      xl = _mm256_xor_si256(xl, pl);                                                                           \
      xh = _mm256_xor_si256(xh, ph);                                                                           \
    }                                                                                                          \
  }                                                                                                            \
  template <bool kZero1, bool kZero2a>                                                                         \
  __attribute__((target(TARGET))) void fft4_loop_##SUFFIX(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d,      \
                                                          const MulTable& m1, const MulTable& m2a,             \
                                                          const MulTable& m2b, size_t bytes) {                 \
    const TABLES t1 = LOAD(m1);                                                                                \
    const TABLES t2a = LOAD(m2a);                                                                              \
    const TABLES t2b = LOAD(m2b);                                                                              \
    for (size_t off = 0; off < bytes; off += kBlockBytes) {                                                    \
      __m256i al = _mm256_load_si256(cv256(a + off)), ah = _mm256_load_si256(cv256(a + off + 32));             \
      __m256i bl = _mm256_load_si256(cv256(b + off)), bh = _mm256_load_si256(cv256(b + off + 32));             \
      __m256i cl = _mm256_load_si256(cv256(c + off)), ch = _mm256_load_si256(cv256(c + off + 32));             \
      __m256i dl = _mm256_load_si256(cv256(d + off)), dh = _mm256_load_si256(cv256(d + off + 32));             \
      fly_fft_##SUFFIX<kZero1>(t1, al, ah, cl, ch);                                                            \
      fly_fft_##SUFFIX<kZero1>(t1, bl, bh, dl, dh);                                                            \
      fly_fft_##SUFFIX<kZero2a>(t2a, al, ah, bl, bh);                                                          \
      fly_fft_##SUFFIX<false>(t2b, cl, ch, dl, dh);                                                            \
      _mm256_store_si256(v256(a + off), al), _mm256_store_si256(v256(a + off + 32), ah);                       \
      _mm256_store_si256(v256(b + off), bl), _mm256_store_si256(v256(b + off + 32), bh);                       \
      _mm256_store_si256(v256(c + off), cl), _mm256_store_si256(v256(c + off + 32), ch);                       \
      _mm256_store_si256(v256(d + off), dl), _mm256_store_si256(v256(d + off + 32), dh);                       \
    }                                                                                                          \
  }                                                                                                            \
  template <bool kZero1, bool kZero2a>                                                                         \
  __attribute__((target(TARGET))) void ifft4_loop_##SUFFIX(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d,     \
                                                           const MulTable& m1, const MulTable& m2a,            \
                                                           const MulTable& m2b, size_t bytes) {                \
    const TABLES t1 = LOAD(m1);                                                                                \
    const TABLES t2a = LOAD(m2a);                                                                              \
    const TABLES t2b = LOAD(m2b);                                                                              \
    for (size_t off = 0; off < bytes; off += kBlockBytes) {                                                    \
      __m256i al = _mm256_load_si256(cv256(a + off)), ah = _mm256_load_si256(cv256(a + off + 32));             \
      __m256i bl = _mm256_load_si256(cv256(b + off)), bh = _mm256_load_si256(cv256(b + off + 32));             \
      __m256i cl = _mm256_load_si256(cv256(c + off)), ch = _mm256_load_si256(cv256(c + off + 32));             \
      __m256i dl = _mm256_load_si256(cv256(d + off)), dh = _mm256_load_si256(cv256(d + off + 32));             \
      fly_ifft_##SUFFIX<kZero2a>(t2a, al, ah, bl, bh);                                                         \
      fly_ifft_##SUFFIX<false>(t2b, cl, ch, dl, dh);                                                           \
      fly_ifft_##SUFFIX<kZero1>(t1, al, ah, cl, ch);                                                           \
      fly_ifft_##SUFFIX<kZero1>(t1, bl, bh, dl, dh);                                                           \
      _mm256_store_si256(v256(a + off), al), _mm256_store_si256(v256(a + off + 32), ah);                       \
      _mm256_store_si256(v256(b + off), bl), _mm256_store_si256(v256(b + off + 32), bh);                       \
      _mm256_store_si256(v256(c + off), cl), _mm256_store_si256(v256(c + off + 32), ch);                       \
      _mm256_store_si256(v256(d + off), dl), _mm256_store_si256(v256(d + off + 32), dh);                       \
    }                                                                                                          \
  }                                                                                                            \
  void fft4_##SUFFIX(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d, const MulTable& m1, const MulTable& m2a,  \
                     const MulTable& m2b, size_t bytes) {                                                      \
    if (m1.zero && m2a.zero) return fft4_loop_##SUFFIX<true, true>(a, b, c, d, m1, m2a, m2b, bytes);           \
    if (m1.zero) return fft4_loop_##SUFFIX<true, false>(a, b, c, d, m1, m2a, m2b, bytes);                      \
    if (m2a.zero) return fft4_loop_##SUFFIX<false, true>(a, b, c, d, m1, m2a, m2b, bytes);                     \
    fft4_loop_##SUFFIX<false, false>(a, b, c, d, m1, m2a, m2b, bytes);                                         \
  }                                                                                                            \
  void ifft4_##SUFFIX(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d, const MulTable& m1, const MulTable& m2a, \
                      const MulTable& m2b, size_t bytes) {                                                     \
    if (m1.zero && m2a.zero) return ifft4_loop_##SUFFIX<true, true>(a, b, c, d, m1, m2a, m2b, bytes);          \
    if (m1.zero) return ifft4_loop_##SUFFIX<true, false>(a, b, c, d, m1, m2a, m2b, bytes);                     \
    if (m2a.zero) return ifft4_loop_##SUFFIX<false, true>(a, b, c, d, m1, m2a, m2b, bytes);                    \
    ifft4_loop_##SUFFIX<false, false>(a, b, c, d, m1, m2a, m2b, bytes);                                        \
  }

QV_RS16_FUSED(avx2, "avx2", Tables256, load256, mul256)
QV_RS16_FUSED(avx512, QV_RS16_AVX512VL, Tables256, load256, mul256)
QV_RS16_FUSED(avx2_gfni, "avx2,gfni", Affine256, load_affine, mul_gfni)
#undef QV_RS16_FUSED
#undef QV_RS16_NIBBLE

}  // namespace

// Gives the table of SSSE3 kernels, or nullptr on a CPU that lacks them, so the result has to be
// checked before use. The table is static and the pointer stays valid for the rest of the program.
// When it is nullptr, kernels() in field.cpp goes straight on to the portable set.
const Kernels* ssse3_kernels() {
  // Entries are matched to the members of Kernels by position. Several members share one
  // signature, so a swap would compile and give wrong data: after the two in-place butterflies
  // come ifft_from, ifft_add and fft_to. The two nullptrs stand for fft4 and ifft4, which callers
  // have to compose from two-row butterflies.
  static const Kernels k{xor_into_ssse3,
                         mul_ssse3,
                         fft_butterfly_ssse3,
                         ifft_butterfly_ssse3,
                         ifft_rows_ssse3<false>,
                         ifft_rows_ssse3<true>,
                         fft_rows_ssse3<false>,
                         nullptr,
                         nullptr};
  __builtin_cpu_init();  // may run before the runtime's own constructors
  // Building the table runs no SSSE3 instruction, as it only stores function addresses. The CPU is
  // therefore asked just before the table is handed out, and a caller without support never gets
  // to see it.
  return __builtin_cpu_supports("ssse3") ? &k : nullptr;
}

// Besides the two-row kernels this family has fft4 and ifft4, which keep four rows of a block in
// registers through two layers. They use aligned loads and stores, so they are for work rows only,
// not for caller shards.
const Kernels* avx2_kernels() {
  // fft4_avx2 and ifft4_avx2 choose one of four loops by whether t1 and t2a are zero tables. t2b
  // is not tested: a zero table there still gives the right result, only with a multiplication
  // that could have been skipped. The inverse runs the (a,b) and (c,d) pairs before (a,c) and
  // (b,d), as the layers have to be undone in reverse.
  static const Kernels k{xor_into_avx2,
                         mul_avx2,
                         fft_butterfly_avx2,
                         ifft_butterfly_avx2,
                         ifft_rows_avx2<false>,
                         ifft_rows_avx2<true>,
                         fft_rows_avx2<false>,
                         fft4_avx2,
                         ifft4_avx2};
  // Repeated in each of these functions because any one of them may be the first to be called.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &k : nullptr;
}

// The kernels of this family still work on 256-bit registers, one for the low and one for the high
// bytes of a block. Alignment, block size and results are the same as for avx2_kernels, so the two
// sets can stand in for each other wherever the CPU has both.
const Kernels* avx512_kernels() {
  // Made from the same macros as the AVX2 table, so a change to a macro body alters both sets at
  // once.
  static const Kernels k{xor_into_avx512,
                         mul_avx512,
                         fft_butterfly_avx512,
                         ifft_butterfly_avx512,
                         ifft_rows_avx512<false>,
                         ifft_rows_avx512<true>,
                         fft_rows_avx512<false>,
                         fft4_avx512,
                         ifft4_avx512};
  __builtin_cpu_init();
  // All four features of the target list are required. AVX-512F alone is not enough: VL brings the
  // AVX-512 instructions to 256-bit registers, and BW adds those on bytes and words. A CPU with
  // only some of them gets nullptr.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                 __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")
             ? &k
             : nullptr;
}

// This set needs AVX2 and GFNI but no AVX-512. It reads only the `affine` matrices of a MulTable
// and its zero flag, while the other sets read `lo` and `hi`; make_table fills them all, so one
// table serves any set.
const Kernels* avx2_gfni_kernels() {
  // The first entry is the AVX2 function on purpose, as adding rows involves no multiplication.
  // The others carry the GFNI suffix; an AVX2 one put there by mistake would still give correct
  // products, only more slowly, so tests of the results would not notice it.
  static const Kernels k{xor_into_avx2,
                         mul_avx2_gfni,
                         fft_butterfly_avx2_gfni,
                         ifft_butterfly_avx2_gfni,
                         ifft_rows_avx2_gfni<false>,
                         ifft_rows_avx2_gfni<true>,
                         fft_rows_avx2_gfni<false>,
                         fft4_avx2_gfni,
                         ifft4_avx2_gfni};
  __builtin_cpu_init();
  // GFNI is reported separately from AVX2, and a CPU may have it with SSE registers only. The code
  // uses its 256-bit form, so both must be present.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni") ? &k : nullptr;
}

}  // namespace rs16::detail

#else

namespace rs16::detail {
// For targets other than x86 the same functions exist but report no kernels. field.cpp can then
// call them without conditions of its own, and kernels() ends at portable_kernels() for whatever
// Isa it is given.
const Kernels* ssse3_kernels() { return nullptr; }
const Kernels* avx2_kernels() { return nullptr; }
const Kernels* avx512_kernels() { return nullptr; }

// Must stay in step with the declarations in field.hpp: a new kernel set needs its accessor in
// both branches of the #if, or builds for other CPUs fail at link time.
const Kernels* avx2_gfni_kernels() { return nullptr; }
}  // namespace rs16::detail

#endif
