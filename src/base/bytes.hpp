#pragma once
// Little-endian byte layouts: a bounds-checked reader over a span and writers that
// append to a growing buffer or fill a span whose size the caller checked once.
// Pure helpers; no allocation except where a writer appends to a vector.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace qv_base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Little-endian cursor. A read past the end gives 0 (or an empty span) and marks the
// reader failed; check failed() once, after the last read.
class LeReader {
 public:
  explicit LeReader(ByteView in) : in_(in) {}

  template <std::unsigned_integral T>
  T get() {
    if (in_.size() - pos_ < sizeof(T)) return fail<T>();
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= T(T(in_[pos_ + i]) << (8 * i));
    pos_ += sizeof(T);
    return v;
  }
  template <std::unsigned_integral T>
  T get_be() {
    if (in_.size() - pos_ < sizeof(T)) return fail<T>();
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = T((v << 8) | in_[pos_ + i]);
    pos_ += sizeof(T);
    return v;
  }
  // The next n bytes, viewed in place.
  ByteView take(size_t n) {
    if (in_.size() - pos_ < n) {
      fail<uint8_t>();
      return {};
    }
    ByteView out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(size_t n) { take(n); }
  ByteView rest() { return take(remaining()); }

  size_t pos() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  bool failed() const { return failed_; }

 private:
  template <class T>
  T fail() {
    failed_ = true;
    pos_ = in_.size();
    return T{};
  }
  ByteView in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

template <std::unsigned_integral T>
void put_le(Bytes& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(uint8_t(v >> (8 * i)));
}
template <std::unsigned_integral T>
void put_be(Bytes& out, T v) {
  for (size_t i = sizeof(T); i-- > 0;) out.push_back(uint8_t(v >> (8 * i)));
}
inline void put_bytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
inline void put_bytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Writes into a span that the caller has sized; returns the position after the bytes.
template <std::unsigned_integral T>
uint8_t* store_le(uint8_t* at, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) at[i] = uint8_t(v >> (8 * i));
  return at + sizeof(T);
}
template <std::unsigned_integral T>
T load_le(const uint8_t* at) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= T(T(at[i]) << (8 * i));
  return v;
}

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace qv_base
