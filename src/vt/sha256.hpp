#pragma once
// SHA-256 (FIPS 180-4) of the engine's own, for the pack checks: the engine links no
// cryptography library. Pure computation; one hasher belongs to one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vt {
namespace detail {

class Sha256 {
 public:
  Sha256();
  // Feeds any number of bytes; whole 64-byte blocks are compressed as they fill.
  void update(std::span<const uint8_t> data);
  // Compresses one 64-byte block.
  void block(const uint8_t* p);
  // Finishes the padding and length and gives the digest as 64 lower-case hex digits.
  // The hasher is spent afterwards.
  std::string hex();

 private:
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t buffered_ = 0;
  uint64_t total_bytes_ = 0;
};

}  // namespace detail

}  // namespace vt
