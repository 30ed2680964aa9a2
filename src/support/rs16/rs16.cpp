#include "support/rs16/rs16.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/try.hpp"
#include "support/rs16/field.hpp"

namespace rs16 {

using detail::Kernels;
using detail::kModulus;
using detail::MulTable;

namespace {

size_t pow2_at_least(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

unsigned log2_of(size_t pow2) { return unsigned(__builtin_ctzll(pow2)); }

std::unexpected<Error> fail(Error::Code code) { return std::unexpected(Error{code}); }

// A shard's tail of 2t bytes (t low bytes, then t high bytes) spread into a zero-padded
// 64-byte block, and back.
void tail_in(uint8_t* block, ByteView tail) {
  const size_t t = tail.size() / 2;
  std::memset(block, 0, kBlockBytes);
  std::memcpy(block, tail.data(), t);
  std::memcpy(block + 32, tail.data() + t, t);
}

void tail_out(std::span<uint8_t> tail, const uint8_t* block) {
  const size_t t = tail.size() / 2;
  std::memcpy(tail.data(), block, t);
  std::memcpy(tail.data() + t, block + 32, t);
}

// Shard bytes to the internal row: whole 64-byte blocks as they are, then the tail.
void copy_in(uint8_t* row, ByteView src) {
  const size_t full = src.size() / kBlockBytes * kBlockBytes;
  std::memcpy(row, src.data(), full);
  if (full != src.size()) tail_in(row + full, src.subspan(full));
}

void copy_out(std::span<uint8_t> dst, const uint8_t* row) {
  const size_t full = dst.size() / kBlockBytes * kBlockBytes;
  std::memcpy(dst.data(), row, full);
  if (full != dst.size()) tail_out(dst.subspan(full), row + full);
}

// 64-byte aligned scratch that only grows; nullptr when the memory is not there.
class Scratch {
 public:
  uint8_t* get(size_t bytes) {
    if (bytes > cap_) {
      buf_.reset();
      cap_ = 0;
      const size_t rounded = (bytes + 4095) / 4096 * 4096;
      if (rounded < bytes) return nullptr;
      buf_.reset(static_cast<uint8_t*>(std::aligned_alloc(64, rounded)));
      if (!buf_) return nullptr;
      cap_ = rounded;
    }
    return buf_.get();
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> buf_;
  size_t cap_ = 0;
};

// Values of the erasure locator in log form, for N a power of two up to the field:
// out[i] = sum over erased e != i of log(i ^ e), mod 65535. At a kept point that is the
// log of the locator's value there; at an erased point, of its derivative.
class Locator {
 public:
  // state[i] == 0 marks an erased point.
  void compute(const uint8_t* state, size_t n, std::span<const uint32_t> erased_list,
               std::span<const uint32_t> wanted, uint32_t* out) {
    const auto& f = detail::field();
    const size_t direct_cost = wanted.size() * erased_list.size();
    const size_t walsh_cost = 4 * n * (log2_of(n) + 1);
    if (direct_cost <= walsh_cost) {
      for (uint32_t i : wanted) {
        uint64_t sum = 0;
        for (uint32_t e : erased_list) sum += f.log[i ^ e];
        out[i] = uint32_t(sum % kModulus);
      }
      return;
    }
    // XOR convolution through the Walsh-Hadamard transform. H*H = n*I, and n is a power
    // of two, whose inverse mod 65535 is 2^(16 - log n) because 2^16 = 1 there.
    const std::vector<uint32_t>& log_walsh = log_transform(n);
    a_.resize(n);
    for (size_t i = 0; i < n; ++i) a_[i] = state[i] == 0 ? 1 : 0;
    walsh(a_.data(), n);
    for (size_t i = 0; i < n; ++i) {
      int64_t v = (a_[i] % int64_t(kModulus)) * int64_t(log_walsh[i]) % int64_t(kModulus);
      a_[i] = v < 0 ? v + kModulus : v;
    }
    walsh(a_.data(), n);
    const uint64_t inv_n = (uint64_t(1) << (16 - log2_of(n))) % kModulus;
    for (uint32_t i : wanted) {
      int64_t v = a_[i] % int64_t(kModulus);
      if (v < 0) v += kModulus;
      out[i] = uint32_t(uint64_t(v) * inv_n % kModulus);
    }
  }

 private:
  static void walsh(int64_t* a, size_t n) {
    for (size_t w = 1; w < n; w <<= 1)
      for (size_t r = 0; r < n; r += 2 * w)
        for (size_t j = r; j < r + w; ++j) {
          const int64_t x = a[j];
          const int64_t y = a[j + w];
          a[j] = x + y;
          a[j + w] = x - y;
        }
  }
  // The transform of log restricted to [0, n), mod 65535; built once per size.
  static const std::vector<uint32_t>& log_transform(size_t n) {
    static std::array<std::once_flag, 17> once;
    static std::array<std::vector<uint32_t>, 17> cache;
    const unsigned t = log2_of(n);
    std::call_once(once[t], [n, t] {
      std::vector<int64_t> v(n);
      const auto& f = detail::field();
      for (size_t i = 0; i < n; ++i) v[i] = f.log[i];
      walsh(v.data(), n);
      std::vector<uint32_t> r(n);
      for (size_t i = 0; i < n; ++i) {
        int64_t x = v[i] % int64_t(kModulus);
        r[i] = uint32_t(x < 0 ? x + kModulus : x);
      }
      cache[t] = std::move(r);
    });
    return cache[t];
  }
  std::vector<int64_t> a_;
};

// Kernels that count the butterflies they are asked for (in 64-byte blocks, one a row
// on 64-byte shards) into `tally_work` instead of computing; the two-layer ones as their
// four butterflies.
thread_local Coder::Work* tally_work = nullptr;

void tally(bool zero, size_t bytes) {
  (zero ? tally_work->xor_butterflies : tally_work->multiply_butterflies) += bytes / kBlockBytes;
}
void tally_xor(uint8_t*, const uint8_t*, size_t bytes) { tally(true, bytes); }
void tally_mul(uint8_t*, const uint8_t*, const MulTable&, size_t) {}
void tally_butterfly(uint8_t*, uint8_t*, const MulTable& t, size_t bytes) { tally(t.zero, bytes); }
void tally_rows(uint8_t*, uint8_t*, const uint8_t*, const uint8_t*, const MulTable& t, size_t bytes) {
  tally(t.zero, bytes);
}
void tally_four(uint8_t*, uint8_t*, uint8_t*, uint8_t*, const MulTable& t1, const MulTable& t2a,
                const MulTable& t2b, size_t bytes) {
  tally(t1.zero, 2 * bytes);
  tally(t2a.zero, bytes);
  tally(t2b.zero, bytes);
}
const Kernels kTallyKernels{tally_xor,  tally_mul,  tally_butterfly, tally_butterfly, tally_rows,
                            tally_rows, tally_rows, tally_four,      tally_four};

}  // namespace

const char* Error::message() const {
  switch (code) {
    case Code::kCounts: return "shard counts outside the coder's limits";
    case Code::kShardBytes: return "shard length zero, odd or unequal";
    case Code::kShardList: return "shard list or index does not fit the counts";
    case Code::kTooFewShards: return "fewer shards present than originals";
    case Code::kOutOfMemory: return "no memory for the coder's scratch space";
  }
  return "unknown";
}

std::expected<Rate, Error> choose_rate(size_t original_count, size_t recovery_count) {
  if (original_count == 0 || recovery_count == 0 || original_count > kFieldOrder || recovery_count > kFieldOrder)
    return fail(Error::Code::kCounts);
  const size_t k_pow2 = pow2_at_least(original_count);
  const size_t m_pow2 = pow2_at_least(recovery_count);
  if (m_pow2 <= k_pow2) {
    if (m_pow2 + original_count > kFieldOrder) return fail(Error::Code::kCounts);
    return Rate::kHigh;
  }
  if (k_pow2 + recovery_count > kFieldOrder) return fail(Error::Code::kCounts);
  return Rate::kLow;
}

bool isa_supported(Isa isa) {
  switch (isa) {
    case Isa::kPortable: return true;
    case Isa::kSsse3: return detail::ssse3_kernels() != nullptr;
    case Isa::kAvx2: return detail::avx2_kernels() != nullptr;
    case Isa::kAvx512: return detail::avx512_kernels() != nullptr;
    case Isa::kAvx2Gfni: return detail::avx2_gfni_kernels() != nullptr;
  }
  return false;
}

Isa best_isa() {
  if (isa_supported(Isa::kAvx2Gfni)) return Isa::kAvx2Gfni;
  if (isa_supported(Isa::kAvx512)) return Isa::kAvx512;
  if (isa_supported(Isa::kAvx2)) return Isa::kAvx2;
  if (isa_supported(Isa::kSsse3)) return Isa::kSsse3;
  return Isa::kPortable;
}

struct Coder::Impl {
  explicit Impl(const Kernels& kernels) : k(kernels) {
    detail::field();
    detail::skew_table(0);
  }
  explicit Impl(Isa isa) : Impl(detail::kernels(isa)) {}

  const Kernels& k;
  size_t len = 0;     // bytes of one shard
  size_t stride = 0;  // bytes of one row: the shard length rounded up to whole blocks
  Scratch work_buf;
  Scratch temp_buf;
  MulTable local[3];
  Locator locator;
  std::vector<uint8_t> state;  // per point: 0 erased, 1 present, 2 known zero
  std::vector<uint32_t> erased_list;
  std::vector<uint32_t> wanted;
  std::vector<uint32_t> log_lambda;
  std::vector<const uint8_t*> present;

  uint8_t* row(uint8_t* base, size_t i) const { return base + i * stride; }

  // The table of a constant; `slot` keeps up to three built on the spot alive at once.
  const MulTable& table_for_value(uint32_t value, int slot = 0) {
    if (const MulTable* t = detail::skew_table(value)) return *t;
    detail::make_table(uint16_t(value), local[slot]);
    return local[slot];
  }

  // Values on points offset..offset+size-1 to coefficients in the novel basis. Rows from
  // `live` on are zero on entry. The skew of a block at level l is the subspace
  // polynomial s_l at the block's first point, which in Cantor coordinates is just
  // that point shifted right by l. Layers go in pairs where the kernels allow.
  // Layers below `w_first` are done already. With `add_to`, the last layer adds its
  // results into those rows instead of storing them (needs w_first <= size / 2).
  void ifft(uint8_t* base, size_t size, size_t offset, size_t live, size_t w_first = 1,
            uint8_t* add_to = nullptr) {
    const size_t w_end = add_to ? size / 2 : size;
    size_t w = w_first;
    while (w < w_end) {
      const unsigned l = log2_of(w);
      if (4 * w <= w_end && k.ifft4) {
        for (size_t r = 0; r < size && r < live; r += 4 * w) {
          const MulTable& t1 = table_for_value(uint32_t((r + offset) >> (l + 1)), 0);
          const MulTable& t2a = table_for_value(uint32_t((r + offset) >> l), 1);
          const MulTable& t2b = table_for_value(uint32_t((r + 2 * w + offset) >> l), 2);
          for (size_t j = r; j < r + w; ++j)
            k.ifft4(row(base, j), row(base, j + w), row(base, j + 2 * w), row(base, j + 3 * w), t1, t2a, t2b,
                    stride);
        }
        w <<= 2;
        continue;
      }
      for (size_t r = 0; r < size && r < live; r += 2 * w) {
        const uint32_t s = uint32_t((r + offset) >> l);
        if (s == 0) {
          k.xor_into(row(base, r + w), row(base, r), w * stride);
          continue;
        }
        const MulTable& t = table_for_value(s);
        for (size_t j = r; j < r + w; ++j) k.ifft_butterfly(row(base, j), row(base, j + w), t, stride);
      }
      w <<= 1;
    }
    if (!add_to) return;
    const MulTable& t = table_for_value(uint32_t(offset >> log2_of(w)));
    for (size_t j = 0; j < w; ++j)
      k.ifft_add(row(add_to, j), row(add_to, j + w), row(base, j), row(base, j + w), t, stride);
  }

  // The first IFFT layer straight from the caller's shards (`rows` of them, at points
  // offset..) into rows 0..size-1 of `base`, and the zero rows the later layers read; so
  // the shards are read once, by the transform, instead of copied in first. size >= 2.
  void ifft_first_layer(uint8_t* base, size_t size, size_t offset, std::span<const ByteView> shards) {
    const size_t rows = shards.size();
    const size_t full = len / kBlockBytes * kBlockBytes;
    for (size_t j = 0; j < rows; j += 2) {
      uint8_t* x = row(base, j);
      uint8_t* y = row(base, j + 1);
      const MulTable& t = table_for_value(uint32_t(j + offset));
      if (j + 1 == rows) {  // the partner is a zero row
        copy_in(x, shards[j]);
        std::memset(y, 0, stride);
        k.ifft_butterfly(x, y, t, stride);
        continue;
      }
      k.ifft_from(x, y, shards[j].data(), shards[j + 1].data(), t, full);
      if (full == len) continue;
      tail_in(x + full, shards[j].subspan(full));
      tail_in(y + full, shards[j + 1].subspan(full));
      k.ifft_butterfly(x + full, y + full, t, kBlockBytes);
    }
    const size_t written = (rows + 1) / 2 * 2;
    std::memset(row(base, written), 0, (size - written) * stride);
  }

  // Coefficients of the caller's shards (at points offset.., the rest zero) into `base`,
  // or added into `add_to` (which then is not `base`).
  void ifft_shards(uint8_t* base, size_t size, size_t offset, std::span<const ByteView> shards, uint8_t* add_to) {
    const size_t rows = shards.size();
    if (size < (add_to ? 4u : 2u)) {  // no separate first (and last) layer
      for (size_t i = 0; i < rows; ++i) copy_in(row(base, i), shards[i]);
      std::memset(row(base, rows), 0, (size - rows) * stride);
      ifft(base, size, offset, rows);
      if (add_to) k.xor_into(add_to, base, size * stride);
      return;
    }
    ifft_first_layer(base, size, offset, shards);
    ifft(base, size, offset, rows, 2, add_to);
  }

  // Coefficients to values on points offset..offset+size-1; only outputs in
  // [out_lo, out_hi) are computed, the other rows are left undefined. The layers of
  // width `w_last` and below are left to the caller.
  void fft(uint8_t* base, size_t size, size_t offset, size_t out_lo, size_t out_hi, size_t w_last = 0) {
    size_t w = size / 2;
    while (w > w_last) {
      const unsigned l = log2_of(w);
      if (w / 2 > w_last && k.fft4) {
        const size_t q = w / 2;
        for (size_t r = 0; r < size; r += 2 * w) {
          if (r + 2 * w <= out_lo || r >= out_hi) continue;
          const MulTable& t1 = table_for_value(uint32_t((r + offset) >> l), 0);
          const MulTable& t2a = table_for_value(uint32_t((r + offset) >> (l - 1)), 1);
          const MulTable& t2b = table_for_value(uint32_t((r + w + offset) >> (l - 1)), 2);
          for (size_t j = r; j < r + q; ++j)
            k.fft4(row(base, j), row(base, j + q), row(base, j + w), row(base, j + w + q), t1, t2a, t2b, stride);
        }
        w >>= 2;
        continue;
      }
      for (size_t r = 0; r < size; r += 2 * w) {
        if (r + 2 * w <= out_lo || r >= out_hi) continue;
        const uint32_t s = uint32_t((r + offset) >> l);
        if (s == 0) {
          k.xor_into(row(base, r + w), row(base, r), w * stride);
          continue;
        }
        const MulTable& t = table_for_value(s);
        for (size_t j = r; j < r + w; ++j) k.fft_butterfly(row(base, j), row(base, j + w), t, stride);
      }
      w >>= 1;
    }
  }

  // Values at points offset.. of the coefficients in `base`, written to the caller's
  // shards (as many as `out` holds, at most size): the last FFT layer stores straight
  // into them instead of leaving the values to be copied out.
  void fft_to_shards(uint8_t* base, size_t size, size_t offset, std::span<const std::span<uint8_t>> out) {
    const size_t outs = out.size();
    if (size < 2) {
      fft(base, size, offset, 0, outs);
      for (size_t j = 0; j < outs; ++j) copy_out(out[j], row(base, j));
      return;
    }
    fft(base, size, offset, 0, outs, 1);
    const size_t full = len / kBlockBytes * kBlockBytes;
    for (size_t j = 0; j < outs; j += 2) {
      uint8_t* x = row(base, j);
      uint8_t* y = row(base, j + 1);
      const MulTable& t = table_for_value(uint32_t(j + offset));
      const bool pair = j + 1 < outs;  // else the second value is not wanted
      k.fft_to(out[j].data(), pair ? out[j + 1].data() : y, x, y, t, full);
      if (full == len) continue;
      k.fft_butterfly(x + full, y + full, t, kBlockBytes);
      tail_out(out[j].subspan(full), x + full);
      if (pair) tail_out(out[j + 1].subspan(full), y + full);
    }
  }

  void mul_row(uint8_t* r, uint32_t log_c) {
    const auto& f = detail::field();
    const MulTable& t = table_for_value(f.exp[log_c]);
    k.mul(r, r, t, stride);
  }

  // The originals in chunks of M, each chunk's coefficients at its points M + first..
  // summed into the first chunk's; then the values at points 0..m-1.
  bool encode_high(size_t kc, size_t rc, std::span<const ByteView> originals,
                   std::span<const std::span<uint8_t>> recovery) {
    const size_t m = pow2_at_least(rc);
    uint8_t* acc = work_buf.get(m * stride);
    uint8_t* tmp = kc > m ? temp_buf.get(m * stride) : nullptr;
    if (!acc || (kc > m && !tmp)) return false;
    for (size_t first = 0; first < kc; first += m) {
      const size_t rows = std::min(m, kc - first);
      if (first == 0) {
        ifft_shards(acc, m, m, originals.first(rows), nullptr);
      } else {
        ifft_shards(tmp, m, m + first, originals.subspan(first, rows), acc);
      }
    }
    fft_to_shards(acc, m, 0, recovery);
    return true;
  }

  bool encode_low(size_t kc, size_t rc, std::span<const ByteView> originals,
                  std::span<const std::span<uint8_t>> recovery) {
    const size_t kp = pow2_at_least(kc);
    uint8_t* coef = work_buf.get(kp * stride);
    uint8_t* spare = rc > kp ? temp_buf.get(kp * stride) : nullptr;
    if (!coef || (rc > kp && !spare)) return false;
    ifft_shards(coef, kp, 0, originals, nullptr);
    for (size_t first = 0; first < rc; first += kp) {
      const size_t outs = std::min(kp, rc - first);
      uint8_t* dst = coef;
      if (first + kp < rc) {  // later chunks still need the coefficients
        dst = spare;
        std::memcpy(dst, coef, kp * stride);
      }
      fft_to_shards(dst, kp, kp + first, recovery.subspan(first, outs));
    }
    return true;
  }
};

Coder::Coder(Isa isa) : impl_(std::make_unique<Impl>(isa)) {}
Coder::~Coder() = default;
Coder::Coder(Coder&&) noexcept = default;
Coder& Coder::operator=(Coder&&) noexcept = default;

std::expected<void, Error> Coder::encode(size_t original_count, size_t recovery_count,
                                         std::span<const ByteView> originals,
                                         std::span<const std::span<uint8_t>> recovery) {
  const Rate rate = QV_TRY(choose_rate(original_count, recovery_count));
  if (originals.size() != original_count || recovery.size() != recovery_count)
    return fail(Error::Code::kShardList);
  const size_t len = originals[0].size();
  if (len == 0 || len % 2 != 0) return fail(Error::Code::kShardBytes);
  for (ByteView o : originals)
    if (o.size() != len) return fail(Error::Code::kShardBytes);
  for (std::span<uint8_t> r : recovery)
    if (r.size() != len) return fail(Error::Code::kShardBytes);
  Impl& s = *impl_;
  s.len = len;
  s.stride = (len + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  const bool done = rate == Rate::kHigh ? s.encode_high(original_count, recovery_count, originals, recovery)
                                        : s.encode_low(original_count, recovery_count, originals, recovery);
  if (!done) return fail(Error::Code::kOutOfMemory);
  return {};
}

std::expected<std::vector<Bytes>, Error> Coder::encode(size_t original_count, size_t recovery_count,
                                                       std::span<const ByteView> originals) {
  QV_TRY(choose_rate(original_count, recovery_count));
  if (originals.size() != original_count) return fail(Error::Code::kShardList);
  std::vector<Bytes> out(recovery_count, Bytes(originals[0].size()));
  std::vector<std::span<uint8_t>> spans(out.begin(), out.end());
  auto done = encode(original_count, recovery_count, originals, spans);
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<Coder::Work, Error> Coder::encode_work(size_t original_count, size_t recovery_count) {
  const Rate rate = QV_TRY(choose_rate(original_count, recovery_count));
  std::vector<Bytes> originals(original_count, Bytes(kBlockBytes));
  std::vector<Bytes> recovery(recovery_count, Bytes(kBlockBytes));
  const std::vector<ByteView> views(originals.begin(), originals.end());
  const std::vector<std::span<uint8_t>> spans(recovery.begin(), recovery.end());
  Impl s(kTallyKernels);
  s.len = s.stride = kBlockBytes;
  Work work;
  tally_work = &work;
  const bool done = rate == Rate::kHigh ? s.encode_high(original_count, recovery_count, views, spans)
                                        : s.encode_low(original_count, recovery_count, views, spans);
  tally_work = nullptr;
  if (!done) return fail(Error::Code::kOutOfMemory);
  return work;
}

std::expected<void, Error> Coder::decode(size_t original_count, size_t recovery_count,
                                         std::span<const IndexedShard> originals,
                                         std::span<const IndexedShard> recovery,
                                         std::span<const RestoreTarget> targets) {
  const Rate rate = QV_TRY(choose_rate(original_count, recovery_count));
  if (originals.size() + recovery.size() < original_count) return fail(Error::Code::kTooFewShards);
  const size_t len = !originals.empty() ? originals[0].bytes.size() : recovery[0].bytes.size();
  if (len == 0 || len % 2 != 0) return fail(Error::Code::kShardBytes);

  Impl& s = *impl_;
  // Points: high rate puts recovery at 0.. and originals at M..; low rate originals at
  // 0.. and recovery at K..
  const size_t k_pow2 = pow2_at_least(original_count);
  const size_t m_pow2 = pow2_at_least(recovery_count);
  const bool high = rate == Rate::kHigh;
  const size_t orig_at = high ? m_pow2 : 0;
  const size_t rec_at = high ? 0 : k_pow2;
  const size_t n = high ? pow2_at_least(m_pow2 + original_count) : pow2_at_least(k_pow2 + recovery_count);
  s.state.assign(n, 0);
  s.present.assign(n, nullptr);
  if (high) {
    std::fill(s.state.begin() + ptrdiff_t(m_pow2 + original_count), s.state.end(), 2);
  } else {
    std::fill(s.state.begin() + ptrdiff_t(original_count), s.state.begin() + ptrdiff_t(k_pow2), 2);
  }
  auto place = [&](std::span<const IndexedShard> list, size_t count, size_t at) -> std::expected<void, Error> {
    for (const IndexedShard& sh : list) {
      if (sh.index >= count || s.state[at + sh.index] != 0) return fail(Error::Code::kShardList);
      if (sh.bytes.size() != len) return fail(Error::Code::kShardBytes);
      s.state[at + sh.index] = 1;
      s.present[at + sh.index] = sh.bytes.data();
    }
    return {};
  };
  QV_TRY_VOID(place(originals, original_count, orig_at));
  QV_TRY_VOID(place(recovery, recovery_count, rec_at));
  size_t lo = n;
  size_t hi = 0;
  for (const RestoreTarget& t : targets) {
    if (t.index >= original_count || s.state[orig_at + t.index] != 0) return fail(Error::Code::kShardList);
    if (t.bytes.size() != len) return fail(Error::Code::kShardBytes);
    lo = std::min(lo, orig_at + t.index);
    hi = std::max(hi, orig_at + t.index + 1);
  }
  if (targets.empty()) return {};

  s.len = len;
  s.stride = (len + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  s.erased_list.clear();
  s.wanted.clear();
  size_t live = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s.state[i] == 0) s.erased_list.push_back(uint32_t(i));
    if (s.state[i] == 1) {
      s.wanted.push_back(uint32_t(i));
      live = i + 1;
    }
  }
  for (const RestoreTarget& t : targets) s.wanted.push_back(uint32_t(orig_at + t.index));
  s.log_lambda.resize(n);
  s.locator.compute(s.state.data(), n, s.erased_list, s.wanted, s.log_lambda.data());

  // g = f * locator is known at every point (zero where f is erased); its derivative at
  // an erased point is f there times the locator's derivative.
  uint8_t* work = s.work_buf.get(n * s.stride);
  if (!work) return fail(Error::Code::kOutOfMemory);
  for (size_t i = 0; i < live; ++i) {
    uint8_t* r = s.row(work, i);
    if (s.state[i] != 1) {
      std::memset(r, 0, s.stride);
      continue;
    }
    copy_in(r, ByteView(s.present[i], len));
    s.mul_row(r, s.log_lambda[i]);
  }
  std::memset(s.row(work, live), 0, (n - live) * s.stride);
  s.ifft(work, n, 0, live);
  // Formal derivative in the novel basis: the Cantor subspace polynomials have
  // derivative 1, so coefficient i moves to i - 2^b for each bit b of i. The original
  // coefficients stay too; that adds g itself, which is zero at the erased points.
  for (size_t i = 1; i < n; ++i) {
    const size_t w = i & (~i + 1);
    s.k.xor_into(s.row(work, i - w), s.row(work, i), w * s.stride);
  }
  s.fft(work, n, 0, lo, hi);
  for (const RestoreTarget& t : targets) {
    const size_t at = orig_at + t.index;
    uint8_t* r = s.row(work, at);
    s.mul_row(r, (kModulus - s.log_lambda[at]) % kModulus);
    copy_out(t.bytes, r);
  }
  return {};
}

std::expected<std::vector<Coder::Restored>, Error> Coder::decode(size_t original_count, size_t recovery_count,
                                                                 std::span<const IndexedShard> originals,
                                                                 std::span<const IndexedShard> recovery) {
  QV_TRY(choose_rate(original_count, recovery_count));
  if (originals.empty() && recovery.empty()) return fail(Error::Code::kTooFewShards);
  const size_t len = !originals.empty() ? originals[0].bytes.size() : recovery[0].bytes.size();
  std::vector<uint8_t> have(original_count, 0);
  for (const IndexedShard& sh : originals) {
    if (sh.index >= original_count) return fail(Error::Code::kShardList);
    have[sh.index] = 1;
  }
  std::vector<Restored> out;
  for (size_t i = 0; i < original_count; ++i)
    if (!have[i]) out.push_back(Restored{i, Bytes(len)});
  std::vector<RestoreTarget> targets;
  targets.reserve(out.size());
  for (Restored& r : out) targets.push_back(RestoreTarget{r.index, r.bytes});
  auto done = decode(original_count, recovery_count, originals, recovery, targets);
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace rs16
