// Byte-at-a-time kernels: the fallback for CPUs without SSSE3, and the yardstick the
// vector kernels are tested against.
#include <cstring>

#include "support/rs16/field.hpp"

namespace rs16::detail {

namespace {

// Symbol i of a block is split: its low byte is in[i], its high byte in[32 + i]. For the symbol
// 0x1234, l is 0x34 and h is 0x12, so the lookups use nibbles 4, 3, 2 and 1 in tables 0 to 3.
inline void mul_block(uint8_t* out, const uint8_t* in, const MulTable& t) {
  uint8_t lo[32];
  uint8_t hi[32];
  for (int i = 0; i < 32; ++i) {
    const uint8_t l = in[i];
    const uint8_t h = in[32 + i];
    lo[i] = uint8_t(t.lo[0][l & 15] ^ t.lo[1][l >> 4] ^ t.lo[2][h & 15] ^ t.lo[3][h >> 4]);
    hi[i] = uint8_t(t.hi[0][l & 15] ^ t.hi[1][l >> 4] ^ t.hi[2][h & 15] ^ t.hi[3][h >> 4]);
  }
  // The product is gathered in locals and copied out last, so out may be the same block as in.
  std::memcpy(out, lo, 32);
  std::memcpy(out + 32, hi, 32);
}

// Works in steps of 8 bytes, so `bytes` must be a multiple of 8. Going through memcpy lets
// put<true> add into caller rows of any alignment.
void xor_into(uint8_t* dst, const uint8_t* src, size_t bytes) {
  for (size_t i = 0; i < bytes; i += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
}

void mul(uint8_t* dst, const uint8_t* src, const MulTable& t, size_t bytes) {
  for (size_t off = 0; off < bytes; off += kBlockBytes) mul_block(dst + off, src + off, t);
}

// One butterfly of blocks between rows: inputs xi and yi, results stored to xo and yo, or
// added to them (kAdd). Each block is read whole before any of it is written.
template <bool kAdd>
void put(uint8_t* out, const uint8_t* v) {
  if constexpr (kAdd) {
    xor_into(out, v, kBlockBytes);
  } else {
    std::memcpy(out, v, kBlockBytes);
  }
}

template <bool kAdd>
void fft_rows(uint8_t* xo, uint8_t* yo, const uint8_t* xi, const uint8_t* yi, const MulTable& t, size_t bytes) {
  uint8_t x[kBlockBytes];
  uint8_t y[kBlockBytes];
  uint8_t prod[kBlockBytes];
  for (size_t off = 0; off < bytes; off += kBlockBytes) {
    std::memcpy(x, xi + off, kBlockBytes);
    std::memcpy(y, yi + off, kBlockBytes);
    // The product needs the old y, while y then takes the new x. If y * c is 6, x = 5 and y = 3
    // become x = 3 and y = 0.
    mul_block(prod, y, t);
    xor_into(x, prod, kBlockBytes);
    xor_into(y, x, kBlockBytes);
    put<kAdd>(xo + off, x);
    put<kAdd>(yo + off, y);
  }
}

template <bool kAdd>
void ifft_rows(uint8_t* xo, uint8_t* yo, const uint8_t* xi, const uint8_t* yi, const MulTable& t, size_t bytes) {
  uint8_t x[kBlockBytes];
  uint8_t y[kBlockBytes];
  uint8_t prod[kBlockBytes];
  for (size_t off = 0; off < bytes; off += kBlockBytes) {
    std::memcpy(x, xi + off, kBlockBytes);
    std::memcpy(y, yi + off, kBlockBytes);
    // Undoes fft_rows, so y is restored first: from x = 3 and y = 0 it gives y = 3, then x = 3 ^ 6
    // = 5.
    xor_into(y, x, kBlockBytes);
    mul_block(prod, y, t);
    xor_into(x, prod, kBlockBytes);
    put<kAdd>(xo + off, x);
    put<kAdd>(yo + off, y);
  }
}

void fft_butterfly(uint8_t* x, uint8_t* y, const MulTable& t, size_t bytes) {
  fft_rows<false>(x, y, x, y, t, bytes);
}
void ifft_butterfly(uint8_t* x, uint8_t* y, const MulTable& t, size_t bytes) {
  ifft_rows<false>(x, y, x, y, t, bytes);
}

}  // namespace

const Kernels& portable_kernels() {
  // The entries are positional and must follow the member order of Kernels. The two nullptrs are
  // fft4 and ifft4.
  static const Kernels k{
      xor_into,        mul,     fft_butterfly, ifft_butterfly, ifft_rows<false>, ifft_rows<true>,
      fft_rows<false>, nullptr, nullptr};
  return k;
}

}  // namespace rs16::detail
