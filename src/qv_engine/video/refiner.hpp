#pragma once
// refiner: sharp-text refinement of the shared screen. Lossy H.264 blurs small text, so
// between video frames the sharer sends lossless PNG copies of the 64 x 64 tiles (of the
// encoded picture) that have stopped changing; a viewer paints them over the decoded
// video. The Refiner hashes every picture's tiles before it is encoded (observe, or
// peek for a picture that waits its turn), works out after each sent frame which tiles
// changed (on_sent: the damage record that rides in the frame's SEI), and builds
// refinement records of PNG pieces for the tiles that have been still long enough
// (candidates, build).
//
// A Refiner belongs to the encoder thread. Its lists keep their capacity, so hashing and
// damage records allocate nothing after the first frames; build allocates its records.
// Instants are microseconds of the caller's clock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "qv_engine/video/refine.hpp"

namespace qv_engine::refine {

inline constexpr uint32_t kTileSize = 64;
inline constexpr uint8_t kRecordVersion = 1;
inline constexpr size_t kRecordHeaderBytes = 13;
inline constexpr size_t kPieceHeaderBytes = 8;
// A record travels behind the 20-byte frame header; 33 bytes of the largest message
// size are kept back for both.
inline constexpr size_t kRecordReserve = 33;
inline constexpr int64_t kStillUs = 150'000;         // a changed tile waits this long
inline constexpr int64_t kSecondPassUs = 2'500'000;  // before its second refinement

// The part of the captured picture that is encoded (x, y, w, h in capture pixels) and
// the encoded size ew x eh.
struct Geometry {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  uint32_t ew = 0;
  uint32_t eh = 0;
  uint32_t cols() const { return (ew + kTileSize - 1) / kTileSize; }
  uint32_t rows() const { return (eh + kTileSize - 1) / kTileSize; }
  bool operator==(const Geometry&) const = default;
};

// Refinement record (the payload after the 20-byte header of a kind-12 message),
// little-endian:
//
//   0      1      2         4              8         10        12     13
//   +------+------+---------+--------------+---------+---------+------+--------- -
//   | 1    | 0    | gen u16 | frame u32    | ew u16  | eh u16  | n u8 | n pieces
//   +------+------+---------+--------------+---------+---------+------+--------- -
//
// Piece: u16 x, u16 y (encoded pixels), u8 width, u8 height, u16 PNG length L, L bytes
// of PNG (8-bit RGB, no interlacing) at encoded resolution. `frame` is the last sent
// frame's number.
class Refiner {
 public:
  // Refiner::observe: a picture about to be encoded. Takes the peeked hashes when the
  // caller says it was peeked and they fit the geometry; a new geometry forgets the
  // grid (new gen, the next damage record is "full").
  void observe(ByteView picture, size_t stride, const Geometry& geometry, bool peeked);
  // Refiner::peek: hashes a picture that waits for its turn, with the stored geometry,
  // when it fits the picture; else forgets the peeked hashes.
  void peek(ByteView picture, size_t stride, size_t full_width, size_t full_height);
  // Refiner::on_sent: after each encoded frame. Fills `damage` (its bitmap keeps its
  // capacity) and returns true; false without a geometry.
  bool on_sent(uint32_t frame_no, bool key, int64_t now_us, Damage& damage);
  // Refiner::candidates: tile indices in refinement order (into `out`).
  void candidates(int64_t now_us, std::vector<uint32_t>& out);
  // Refiner::build: records of PNG pieces within `budget_bytes`, none longer than
  // `max_record_bytes` - 20.
  std::vector<Bytes> build(int64_t now_us, double budget_bytes, size_t max_record_bytes, ByteView picture,
                           size_t stride);
  // Refiner::clear: forgets everything.
  void clear();

  const std::optional<Geometry>& geometry() const { return geometry_; }
  uint16_t gen() const { return gen_; }
  uint64_t refined_tiles() const { return refined_tiles_; }
  uint64_t refined_bytes() const { return refined_bytes_; }
  const std::vector<uint64_t>& hashes() const { return hashes_; }
  const std::vector<uint8_t>& levels() const { return level_; }

 private:
  void advance_gen();

  std::optional<Geometry> geometry_;
  std::vector<uint64_t> hashes_;
  std::vector<uint64_t> sent_hashes_;
  std::vector<int64_t> changed_at_;
  std::vector<uint8_t> level_;
  std::vector<int64_t> refined_at_;
  std::vector<uint64_t> peeked_;
  bool has_peeked_ = false;
  bool sent_ = false;
  uint32_t sent_frame_ = 0;
  uint64_t refined_tiles_ = 0;
  uint64_t refined_bytes_ = 0;
  uint16_t gen_ = 1;
  bool reset_ = true;
  std::vector<uint32_t> order_;  // candidates scratch
};

// The tile hash of every tile (row-major) into `out`.
void tile_hashes(ByteView picture, size_t stride, const Geometry& geometry, std::vector<uint64_t>& out);
// A piece of the encoded picture as RGB (3 bytes a pixel), copied when the source has
// the encoded size, else area-averaged.
Bytes tile_rgb(ByteView picture, size_t stride, const Geometry& geometry, uint32_t px, uint32_t py, uint32_t width,
               uint32_t height);
// An in-memory PNG: 8-bit RGB, colour type 2, no interlacing.
Bytes encode_png(ByteView rgb, uint32_t width, uint32_t height);

}  // namespace qv_engine::refine
