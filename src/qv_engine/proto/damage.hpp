#pragma once
// proto::Damage: which 64 x 64 tiles of a screen frame changed, as the sharer's encoder
// records it. It rides inside the frame (video/refine.hpp carries it in an SEI message)
// and, once taken out, on the received frame record (proto::Frame::damage). A plain value;
// any thread.

#include <cstdint>

#include "base/bytes.hpp"

namespace qv_engine::proto {

// Little-endian record:
//
//   0        1       2         4          6          8
//   +--------+-------+---------+----------+----------+--------------------------------+
//   | ver 1  | flags | gen u16 | cols u16 | rows u16 | bitmap, ceil(cols x rows / 8)  |
//   +--------+-------+---------+----------+----------+--------------------------------+
//
// flags bit 0 = full: the receiver forgets every refinement tile. Tile i (row-major) is
// bit (i mod 8) of bitmap byte i / 8.
struct Damage {
  qv_base::Bytes bitmap;
  uint16_t gen = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool full = false;

  // The record's bytes (refine::take_damage reads them back, checked).
  qv_base::Bytes encode() const {
    qv_base::Bytes out;
    encode_to(out);
    return out;
  }
  // The same into `out` (cleared first; keeps its capacity).
  void encode_to(qv_base::Bytes& out) const {
    out.clear();
    out.reserve(8 + bitmap.size());
    out.push_back(1);
    out.push_back(full ? 1 : 0);
    qv_base::put_le(out, gen);
    qv_base::put_le(out, cols);
    qv_base::put_le(out, rows);
    qv_base::put_bytes(out, bitmap);
  }
  bool operator==(const Damage&) const = default;
};

}  // namespace qv_engine::proto
