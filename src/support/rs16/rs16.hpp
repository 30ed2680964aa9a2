#pragma once
// rs16: Reed-Solomon erasure coding over GF(2^16) (additive FFT, Lin-Han-Chung basis).
// Pure computation: no I/O, clock or threads. The field tables are built once, on first
// use, by whichever thread gets there first; a Coder keeps scratch space and belongs to
// one thread at a time.
//
// The code is systematic: k original shards go out unchanged, m recovery shards are
// added, and any k of the k + m shards rebuild the originals. Every peer must produce
// the same recovery bytes, so the conventions below are part of the wire format.
//
// Conventions (all in this one place):
//
// * Field: GF(2^16) modulo x^16 + x^5 + x^3 + x^2 + 1 (0x1002D). A 16-bit symbol is an
//   element written in the Cantor basis kCantorBasis (b0 = 1, b(i)^2 + b(i) = b(i-1)),
//   bit i of the symbol being the coefficient of b(i); evaluation point i is the symbol
//   with value i.
// * Symbols in a shard: every full 64-byte block holds 32 symbols, their low bytes in
//   bytes 0..31 and their high bytes in bytes 32..63. A shorter tail of 2t bytes holds t
//   symbols, low bytes first (t of them), then the t high bytes.
// * Rate: with K = pow2(k) and M = pow2(m) (next powers of two), the high-rate encoder
//   serves when M <= K, else the low-rate one (choose_rate). High rate: recovery j sits
//   at point j, original i at point M + i. Low rate: original i at point i, recovery j at
//   point K + j. Both are evaluations of one polynomial whose degree is below the number
//   of data points, the unused data points being zero. (With M == K both give the same
//   bytes.)
// * Limits: k >= 1 and m >= 1; high rate needs M + k <= 65536, low rate K + m <= 65536.
//   Shards are a positive, even number of bytes, all of one length.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace rs16 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint32_t kFieldPolynomial = 0x1002D;
inline constexpr size_t kFieldOrder = 65536;
inline constexpr uint16_t kCantorBasis[16] = {
    0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
    0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E,
};
inline constexpr size_t kBlockBytes = 64;  // 32 symbols: 32 low bytes, then 32 high bytes

struct Error {
  enum class Code {
    kCounts,        // a count is 0 or the pair exceeds the field
    kShardBytes,    // zero, odd, or not the common length
    kShardList,     // wrong number of shards given, or an index out of range or repeated
    kTooFewShards,  // fewer than k shards present
    kOutOfMemory,   // the scratch space for this shape could not be had
  };
  Code code;
  const char* message() const;
};

enum class Rate { kHigh, kLow };

// The encoder for k originals and m recovery shards, or kCounts beyond the limits.
[[nodiscard]] std::expected<Rate, Error> choose_rate(size_t original_count, size_t recovery_count);

// The instruction sets the coder can use; results are the same on each. kAvx512 runs the
// AVX2 lookups with AVX-512BW/VL's 32 registers and three-way XORs; kAvx2Gfni multiplies
// with GF2P8AFFINEQB bit-matrix products instead of nibble lookups.
enum class Isa { kPortable, kSsse3, kAvx2, kAvx512, kAvx2Gfni };
Isa best_isa();  // the fastest this CPU runs
bool isa_supported(Isa isa);

// A present shard and its index (original or recovery numbering).
struct IndexedShard {
  size_t index = 0;
  ByteView bytes;
};

// Where a rebuilt original goes: its index and a caller buffer of the shard length.
struct RestoreTarget {
  size_t index = 0;
  std::span<uint8_t> bytes;
};

// Encoder and decoder with reusable scratch space: after the first call of a given shape
// no call allocates. Not thread-safe; one per thread.
class Coder {
 public:
  explicit Coder(Isa isa = best_isa());
  ~Coder();
  Coder(Coder&&) noexcept;
  Coder& operator=(Coder&&) noexcept;

  // Writes the m recovery shards of the k originals into `recovery` (m buffers of the
  // originals' length).
  [[nodiscard]] std::expected<void, Error> encode(size_t original_count, size_t recovery_count,
                                                  std::span<const ByteView> originals,
                                                  std::span<const std::span<uint8_t>> recovery);
  [[nodiscard]] std::expected<std::vector<Bytes>, Error> encode(size_t original_count, size_t recovery_count,
                                                                std::span<const ByteView> originals);

  // Rebuilds the missing originals from the shards present (originals numbered 0..k-1,
  // recovery 0..m-1). `targets` names which missing originals to write; each must be
  // missing from `originals`. Needs at least k shards in all.
  [[nodiscard]] std::expected<void, Error> decode(size_t original_count, size_t recovery_count,
                                                  std::span<const IndexedShard> originals,
                                                  std::span<const IndexedShard> recovery,
                                                  std::span<const RestoreTarget> targets);
  struct Restored {
    size_t index;
    Bytes bytes;
  };
  // Every missing original, in index order.
  [[nodiscard]] std::expected<std::vector<Restored>, Error> decode(size_t original_count, size_t recovery_count,
                                                                   std::span<const IndexedShard> originals,
                                                                   std::span<const IndexedShard> recovery);

  // The butterflies an encode of this shape runs with the vector kernels' schedule, in
  // shard rows: a butterfly takes two rows through a multiply-add, or through XORs alone
  // where the constant is zero. For benchmarks: it runs the schedule with kernels that
  // count instead of compute, on 64-byte shards, and allocates.
  struct Work {
    size_t multiply_butterflies = 0;
    size_t xor_butterflies = 0;
  };
  [[nodiscard]] static std::expected<Work, Error> encode_work(size_t original_count, size_t recovery_count);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rs16
