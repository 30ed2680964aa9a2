#pragma once
// mls codec: the TLS presentation language as RFC 9420 uses it (big-endian integers,
// vectors with a variable-length length prefix of 1, 2 or 4 bytes, optional<T> as a
// presence byte). Every read is bounded by the input it was given: a vector's length is
// checked against the bytes left before anything is copied, so hostile input can cost
// no more memory than its own size. Pure functions, no state beyond the cursor.
//
// Vector length prefix (RFC 9420, 2.1.2):
//   00xxxxxx                       length < 2^6
//   01xxxxxx xxxxxxxx              length < 2^14
//   10xxxxxx xxxxxxxx x{16}        length < 2^30
//   11......                       invalid
// Only the shortest form is accepted, so every value has exactly one encoding and
// re-encoding a decoded structure reproduces the signed bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace mls {

using qv_base::Bytes;
using qv_base::ByteView;

// The library's failure. `what` is a literal naming the failed check.
struct Error {
  enum class Code {
    kMalformed,    // bytes that do not decode
    kUnsupported,  // a valid value this library does not implement
    kCrypto,       // a signature, tag, MAC or decryption failed
    kInvalid,      // decodes but breaks a protocol rule
    kState,        // the call does not fit the group's state
    kRefused,      // a hook refused
  } code;
  const char* what;
};
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error::Code code, const char* what) {
  return std::unexpected(Error{code, what});
}

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { qv_base::put_be(out_, v); }
  void u32(uint32_t v) { qv_base::put_be(out_, v); }
  void u64(uint64_t v) { qv_base::put_be(out_, v); }
  void raw(ByteView b) { qv_base::put_bytes(out_, b); }
  void varint(size_t v);
  // opaque x<V>
  void opaque(ByteView b) {
    varint(b.size());
    raw(b);
  }
  // T x<V>: the body writes the elements; the length prefix is put in front.
  template <class F>
  void vec(F&& body) {
    const size_t start = out_.size();
    body();
    const size_t len = out_.size() - start;
    Writer p;
    p.varint(len);
    out_.insert(out_.begin() + std::ptrdiff_t(start), p.out_.begin(), p.out_.end());
  }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Cursor over untrusted bytes. A failed read marks the reader failed and every later read
// gives zeros or empty values; check ok() once at the end.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  uint8_t u8() { return uint8_t(be(1)); }
  uint16_t u16() { return uint16_t(be(2)); }
  uint32_t u32() { return uint32_t(be(4)); }
  uint64_t u64() { return be(8); }
  ByteView raw(size_t n);
  size_t varint();
  ByteView opaque_view() { return raw(varint()); }
  Bytes opaque() {
    ByteView v = opaque_view();
    return Bytes(v.begin(), v.end());
  }
  // The bytes of the next vector, as a reader of their own.
  Reader vec() { return Reader(opaque_view(), this); }
  // Reads elements with `item` until this (vector) reader is exhausted or failed.
  template <class F>
  void each(F&& item) {
    while (ok() && !done()) {
      const size_t before = pos_;
      item(*this);
      if (pos_ == before) fail();  // an element must consume input
    }
  }
  bool present() {  // optional<T> presence byte
    const uint8_t p = u8();
    if (p > 1) fail();
    return p == 1;
  }
  void fail() {
    failed_ = true;
    pos_ = in_.size();
    if (parent_ != nullptr) parent_->fail();
  }
  bool ok() const { return !failed_; }
  bool done() const { return pos_ == in_.size(); }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  Reader(ByteView in, Reader* parent) : in_(in), parent_(parent) {
    if (parent_ != nullptr && !parent_->ok()) failed_ = true;
  }
  uint64_t be(size_t n);
  ByteView in_;
  size_t pos_ = 0;
  bool failed_ = false;
  Reader* parent_ = nullptr;  // failures propagate to the enclosing reader
};

// Decodes a whole buffer with `read(Reader&, T&)`; trailing bytes are an error.
template <class T, class F>
Result<T> decode_all(ByteView in, F&& read) {
  Reader r(in);
  T v{};
  read(r, v);
  if (!r.ok() || !r.done()) return fail(Error::Code::kMalformed, "malformed encoding");
  return v;
}

}  // namespace mls
