/*
 * Decodes a single FLAC frame into 64-bit samples, stored one channel after another. decode_frame
 * parses the header with one bit reader, then verifies the header checksum, the caller's limits
 * and the whole-frame checksum before any sample is written. A second reader, ending before the
 * final checksum, feeds each channel through subframe, which calls residual for the predicted
 * types and rebuilds the samples in place. Stereo decorrelation is undone last, once both channels
 * are complete. Readers latch a `bad` flag instead of failing at once, so callers test it at
 * checkpoints.
 */
#include "qv_engine/audio/flac_frame.hpp"

namespace qv_engine::flac {
namespace {

// Big-endian bit reader over a byte span. Reads past the end set `bad` and give 0.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> in) : in_(in) {}
  uint64_t bits(unsigned n) {  // n <= 57
    uint64_t v = 0;
    // Most significant bit first. Once the input ends, the remaining bits come back as 0 and only
    // `bad` tells them from real zeros.
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  unsigned bit() {
    if (pos_ >= in_.size() * 8) {
      bad = true;
      return 0;
    }
    // The upper part of the position picks the byte and the low three bits the bit within it:
    // position 10 reads byte 1, bit 5.
    const unsigned b = (in_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    return b;
  }
  int64_t signed_bits(unsigned n) {
    // Width 0 must return here, since the sign mask below would shift by a wrapped, out-of-range
    // count.
    if (n == 0) return 0;
    const uint64_t v = bits(n);
    const uint64_t sign = uint64_t(1) << (n - 1);
    // Sign extension by flipping the sign bit and subtracting its weight. With n = 4, binary 1110
    // is 14: 14 ^ 8 = 6, and 6 - 8 = -2.
    return int64_t(v ^ sign) - int64_t(sign);
  }
  // Zeros before the next one; refuses absurd runs (a frame is far shorter).
  uint32_t unary() {
    uint32_t n = 0;
    // Past the end bit() keeps returning 0, so the test of `bad` is what stops the loop on
    // truncated input.
    while (!bad && bit() == 0) {
      if (++n > 1u << 20) bad = true;
    }
    return n;
  }
  void align() { pos_ = (pos_ + 7) & ~size_t(7); }
  size_t byte_pos() const { return pos_ >> 3; }
  bool bad = false;

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

uint8_t crc8(std::span<const uint8_t> data) {
  uint8_t crc = 0;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

uint16_t crc16(std::span<const uint8_t> data) {
  uint16_t crc = 0;
  for (uint8_t b : data) {
    crc ^= uint16_t(b) << 8;
    for (int i = 0; i < 8; ++i) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

// Prediction runs in wrapping arithmetic: a hostile frame with a valid CRC can carry
// residuals that overflow, and that must give garbage samples, never undefined behaviour.
int64_t wadd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
int64_t wsub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
int64_t wmul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

// Indexed by the header's 3-bit sample size code; 0 marks the codes that decode_frame refuses.
constexpr uint32_t kBitsForCode[8] = {0, 8, 12, 0, 16, 20, 24, 32};

// Fills out[order] to out[block - 1] with residuals and leaves the first `order` entries, the
// warm-up samples already read by subframe, untouched.
bool residual(BitReader& r, uint32_t block, uint32_t order, int64_t* out) {
  const uint64_t method = r.bits(2);
  if (method > 1) return false;
  const unsigned param_bits = method == 0 ? 4 : 5;
  const uint64_t escape = method == 0 ? 15 : 31;
  const uint32_t partition_order = uint32_t(r.bits(4));
  const uint32_t partitions = 1u << partition_order;
  // Partitions must divide the block evenly. A block of 4096 with partition order 3 gives 8
  // partitions of 512 samples.
  if (block % partitions != 0) return false;
  const uint32_t per = block / partitions;
  // The first partition is shortened by the warm-up samples (512 - 2 = 510 for order 2); without
  // this check that subtraction could wrap to a huge count and write past the buffer.
  if (per < order) return false;
  uint32_t at = order;
  for (uint32_t p = 0; p < partitions; ++p) {
    const uint32_t count = p == 0 ? per - order : per;
    const uint64_t k = r.bits(param_bits);
    if (k == escape) {
      // The escape code stores plain signed values of a given width. Width 0 consumes no bits and
      // makes the whole partition zero.
      const unsigned raw = unsigned(r.bits(5));
      for (uint32_t i = 0; i < count; ++i) out[at++] = r.signed_bits(raw);
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t q = r.unary();
        const uint64_t v = (q << k) | r.bits(unsigned(k));
        // The low bit carries the sign. With k = 2, q = 3 and low bits 01, v is 13 and decodes to
        // -7; v = 12 decodes to 6.
        out[at++] = int64_t((v >> 1) ^ (0 - (v & 1)));
      }
    }
    if (r.bad) return false;
  }
  return true;
}

// Decodes one channel into `out`. For predicted types the same array first holds warm-up samples
// and residuals, then the finished samples.
bool subframe(BitReader& r, uint32_t block, uint32_t bps, int64_t* out) {
  if (r.bit() != 0) return false;
  const uint32_t type = uint32_t(r.bits(6));
  uint32_t wasted = 0;
  if (r.bit()) wasted = r.unary() + 1;
  // At least one significant bit must remain, which also keeps the subtraction below from
  // wrapping.
  if (wasted >= bps) return false;
  bps -= wasted;

  if (type == 0) {
    const int64_t v = r.signed_bits(bps);
    for (uint32_t i = 0; i < block; ++i) out[i] = v;
  } else if (type == 1) {
    for (uint32_t i = 0; i < block; ++i) out[i] = r.signed_bits(bps);
  } else if (type >= 8 && type <= 12) {
    const uint32_t order = type - 8;
    if (order > block) return false;
    for (uint32_t i = 0; i < order; ++i) out[i] = r.signed_bits(bps);
    if (!residual(r, block, order, out)) return false;
    for (uint32_t i = order; i < block; ++i) {
      static constexpr int64_t kFixed[5][4] = {
          {0, 0, 0, 0}, {1, 0, 0, 0}, {2, -1, 0, 0}, {3, -3, 1, 0}, {4, -6, 4, -1}};
      int64_t pred = 0;
      for (uint32_t c = 0; c < order; ++c) pred = wadd(pred, wmul(kFixed[order][c], out[i - 1 - c]));
      // Must run in ascending order, as each prediction reads finished samples. With order 2,
      // previous samples 10 and 12 and residual 1: 2 * 12 - 10 + 1 = 15.
      out[i] = wadd(out[i], pred);
    }
  } else if (type >= 32) {
    // Types 32 to 63 map to orders 1 to 32, which is exactly the size of `coef`.
    const uint32_t order = type - 31;
    if (order > block) return false;
    for (uint32_t i = 0; i < order; ++i) out[i] = r.signed_bits(bps);
    const uint32_t precision = uint32_t(r.bits(4)) + 1;
    if (precision == 16) return false;
    const int64_t shift = r.signed_bits(5);
    if (shift < 0) return false;
    int64_t coef[32];
    for (uint32_t i = 0; i < order; ++i) coef[i] = r.signed_bits(precision);
    if (!residual(r, block, order, out)) return false;
    for (uint32_t i = order; i < block; ++i) {
      int64_t sum = 0;
      for (uint32_t c = 0; c < order; ++c) sum = wadd(sum, wmul(coef[c], out[i - 1 - c]));
      out[i] = wadd(out[i], sum >> shift);
    }
  } else {
    return false;  // reserved types
  }
  if (r.bad) return false;
  // Restores the low zero bits that were left out of the coding; the shift goes through unsigned
  // so that overflow wraps.
  if (wasted)
    for (uint32_t i = 0; i < block; ++i) out[i] = int64_t(uint64_t(out[i]) << wasted);
  return true;
}

}  // namespace

uint32_t header_bits_per_sample(std::span<const uint8_t> frame) {
  if (frame.size() < 4) return 0;
  // The size code sits in bits 1 to 3 of the fourth byte: 0x18 gives code 4, so 16 bits.
  return kBitsForCode[(frame[3] >> 1) & 7];
}

Result decode_frame(std::span<const uint8_t> frame, std::span<int64_t> samples, uint32_t max_block,
                    uint32_t max_channels) {
  auto fail = [](FrameError e) { return Result{.ok = false, .error = e}; };
  if (frame.size() < 6) return fail(FrameError::kShort);
  BitReader r(frame);
  if (r.bits(14) != 0x3FFE || r.bit() != 0) return fail(FrameError::kSync);
  r.bit();  // blocking strategy: fixed or variable, the same to a lone frame
  const uint32_t bs_code = uint32_t(r.bits(4));
  const uint32_t rate_code = uint32_t(r.bits(4));
  const uint32_t chan_code = uint32_t(r.bits(4));
  const uint32_t bps = kBitsForCode[r.bits(3)];
  if (r.bit() != 0 || bs_code == 0 || rate_code == 15 || chan_code > 10 || bps == 0)
    return fail(FrameError::kHeader);

  // Frame or sample number, UTF-8-like coded in 1 to 7 bytes.
  const uint32_t lead = uint32_t(r.bits(8));
  int extra = 0;
  if (lead >= 0x80) {
    if ((lead & 0xE0) == 0xC0) extra = 1;
    else if ((lead & 0xF0) == 0xE0) extra = 2;
    else if ((lead & 0xF8) == 0xF0) extra = 3;
    else if ((lead & 0xFC) == 0xF8) extra = 4;
    else if ((lead & 0xFE) == 0xFC) extra = 5;
    else if (lead == 0xFE) extra = 6;
    else return fail(FrameError::kHeader);
  }
  for (int i = 0; i < extra; ++i)
    if ((r.bits(8) & 0xC0) != 0x80) return fail(FrameError::kHeader);

  uint32_t block;
  if (bs_code == 1) block = 192;
  else if (bs_code <= 5) block = 576u << (bs_code - 2);
  else if (bs_code == 6) block = uint32_t(r.bits(8)) + 1;
  else if (bs_code == 7) block = uint32_t(r.bits(16)) + 1;
  else block = 256u << (bs_code - 8);
  // The explicit rate is skipped unread; its bytes still have to be consumed so that the header
  // length, and with it the CRC-8 position, comes out right.
  if (rate_code == 12) r.bits(8);
  else if (rate_code == 13 || rate_code == 14) r.bits(16);

  if (r.bad) return fail(FrameError::kShort);
  const size_t header_len = r.byte_pos();
  if (frame.size() < header_len + 1 + 2) return fail(FrameError::kShort);
  if (crc8(frame.first(header_len)) != frame[header_len]) return fail(FrameError::kHeaderCrc);
  r.bits(8);

  const uint32_t channels = chan_code <= 7 ? chan_code + 1 : 2;
  // The buffer must hold max_block samples for each channel even when the block is shorter,
  // because channels are spaced max_block apart.
  if (channels > max_channels || block > max_block || samples.size() < size_t(channels) * max_block)
    return fail(FrameError::kTooLarge);

  // The frame's CRC-16 covers everything before its last two bytes.
  const size_t body_end = frame.size() - 2;
  const uint16_t stored = uint16_t(frame[body_end] << 8 | frame[body_end + 1]);
  if (crc16(frame.first(body_end)) != stored) return fail(FrameError::kFrameCrc);

  BitReader body(frame.first(body_end));
  // Skips the header and its CRC byte. This can exceed the 57 bits that `bits` can return, which
  // is harmless as the value is discarded.
  body.bits(unsigned(header_len + 1) * 8);
  for (uint32_t c = 0; c < channels; ++c) {
    // The side channel carries one more bit.
    const bool side = (chan_code == 8 && c == 1) || (chan_code == 9 && c == 0) || (chan_code == 10 && c == 1);
    if (!subframe(body, block, bps + (side ? 1 : 0), samples.data() + size_t(c) * max_block))
      return fail(FrameError::kSubframe);
  }
  body.align();
  // After the padding the subframes must end exactly at the CRC-16; leftover bytes are refused
  // just like a short read.
  if (body.bad || body.byte_pos() != body_end) return fail(FrameError::kSubframe);

  int64_t* a = samples.data();
  int64_t* b = samples.data() + max_block;
  for (uint32_t i = 0; i < block && chan_code >= 8; ++i) {
    if (chan_code == 8) {  // left, side
      b[i] = wsub(a[i], b[i]);
    } else if (chan_code == 9) {  // side, right
      a[i] = wadd(a[i], b[i]);
    } else {  // mid, side
      // Halving the sum dropped its low bit, which equals the low bit of the difference. Left 7
      // and right 4 give mid 5, side 3: mid becomes 11, then (11 + 3) / 2 = 7 and (11 - 3) / 2 =
      // 4.
      const int64_t mid = int64_t(uint64_t(a[i]) << 1) | (b[i] & 1);
      const int64_t s = b[i];
      a[i] = wadd(mid, s) >> 1;
      b[i] = wsub(mid, s) >> 1;
    }
  }
  // `error` only fills its field here; it has no meaning while `ok` is true.
  return Result{.ok = true, .error = FrameError::kShort, .info = {block, channels, bps}};
}

}  // namespace qv_engine::flac
