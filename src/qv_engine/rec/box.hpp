#pragma once
// Big-endian box building for the movie and clip writers (ISO/IEC 14496-12 syntax):
// a box is a u32 size counting its own 8-byte header, a four-character type and its
// content; a full box continues with u8 version and 24 bits of flags.
// Boxes are built in place in one buffer: open() leaves room for the size, close()
// fills it in once the content is known.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"

namespace qv_engine::rec::box {

using qv_base::Bytes;

inline void u8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void u16(Bytes& b, uint16_t v) { qv_base::put_be<uint16_t>(b, v); }
inline void u32(Bytes& b, uint32_t v) { qv_base::put_be<uint32_t>(b, v); }
inline void u64(Bytes& b, uint64_t v) { qv_base::put_be<uint64_t>(b, v); }
inline void fourcc(Bytes& b, std::string_view t) { qv_base::put_bytes(b, t.substr(0, 4)); }
inline void zeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }

// Starts a box; returns where it starts, for close().
inline size_t open(Bytes& b, std::string_view type) {
  const size_t at = b.size();
  u32(b, 0);
  fourcc(b, type);
  return at;
}
inline size_t open_full(Bytes& b, std::string_view type, uint32_t flags = 0) {
  const size_t at = open(b, type);
  u32(b, flags & 0xFFFFFF);  // version 0
  return at;
}
inline void close(Bytes& b, size_t at) {
  const uint32_t size = uint32_t(b.size() - at);
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(size >> (24 - 8 * i));
}

// A media header: creation and modification times 0, the track's time scale and its
// duration in that scale, language "und".
inline void mdhd(Bytes& b, uint32_t scale, uint32_t duration) {
  const size_t at = open_full(b, "mdhd");
  u32(b, 0);  // created
  u32(b, 0);  // modified
  u32(b, scale);
  u32(b, duration);
  u16(b, 0x55C4);  // "und", packed ISO 639-2
  u16(b, 0);
  close(b, at);
}

// Sample durations as runs of equal ones: (count, duration) pairs.
inline void stts(Bytes& b, std::span<const uint32_t> durations) {
  const size_t at = open_full(b, "stts");
  const size_t count_at = b.size();
  u32(b, 0);
  uint32_t runs = 0;
  for (size_t i = 0; i < durations.size();) {
    size_t j = i;
    while (j < durations.size() && durations[j] == durations[i]) ++j;
    u32(b, uint32_t(j - i));
    u32(b, durations[i]);
    ++runs;
    i = j;
  }
  for (int k = 0; k < 4; ++k) b[count_at + size_t(k)] = uint8_t(runs >> (24 - 8 * k));
  close(b, at);
}

// The identity transformation matrix of the header boxes.
inline void matrix(Bytes& b) {
  const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) u32(b, v);
}

// A track header (enabled, in the movie and in previews): duration in the movie's
// milliseconds, volume 8.8 (0x0100 for sound, 0 for pictures), size in whole pixels.
inline void tkhd(Bytes& b, uint32_t id, uint32_t duration_ms, uint16_t volume, uint16_t w, uint16_t h) {
  const size_t at = open_full(b, "tkhd", 3);
  u32(b, 0);  // created
  u32(b, 0);  // modified
  u32(b, id);
  u32(b, 0);
  u32(b, duration_ms);
  zeros(b, 8);
  u16(b, 0);  // layer
  u16(b, 0);  // alternate group
  u16(b, volume);
  u16(b, 0);
  matrix(b);
  u32(b, uint32_t(w) << 16);
  u32(b, uint32_t(h) << 16);
  close(b, at);
}

}  // namespace qv_engine::rec::box
