#pragma once
// A fuzz input read as a run of records, for the targets that feed a receiver packets
// over time: each record is a little-endian head of fixed fields, then a u16 length and
// that many payload bytes (cut at the input's end). A record whose head is cut short
// ends the run: once a read fails, every later read fails too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qv_fuzz {

class Records {
 public:
  explicit Records(std::span<const uint8_t> in) : in_(in) {}

  template <class T>
  std::optional<T> get() {
    if (failed_ || in_.size() - pos_ < sizeof(T)) {
      failed_ = true;
      return std::nullopt;
    }
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = T(v | T(T(in_[pos_ + i]) << (8 * i)));
    pos_ += sizeof(T);
    return v;
  }
  // The next u16 length's worth of bytes, or fewer at the end.
  std::optional<std::span<const uint8_t>> payload() {
    const auto n = get<uint16_t>();
    if (!n) return std::nullopt;
    const size_t take = std::min<size_t>(*n, in_.size() - pos_);
    const auto out = in_.subspan(pos_, take);
    pos_ += take;
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace qv_fuzz
