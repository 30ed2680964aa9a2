// Sharp-text refinement: tile hashes, damage records and PNG refinement records.
#include "qv_engine/video/refiner.hpp"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <tuple>

namespace qv_engine::refine {

using qv_base::put_le;

namespace {

constexpr uint64_t kK = 0x9e3779b97f4a7c15ULL;
// Multiplying by an odd number and rotating can both be undone, so no bit of the state is lost. A
// product only carries upwards; the rotation brings the high bits down for the next multiplication
// to spread.
constexpr uint64_t mix(uint64_t v) { return std::rotl(v * kK, 29); }

// Assembles the bytes little-endian by hand, so the hash depends neither on the host's byte order
// nor on the alignment of p.
uint64_t load_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Source columns (or rows) of tile index t along one axis: [from, to).
struct Span {
  uint64_t from = 0;
  uint64_t to = 0;
};
// Rounds the start down and the end up, so the span covers each source sample that touches the
// tile. With 1000 source columns encoded as 600, tile 0 takes [0, 107) and tile 1 starts at 106: a
// change in the shared column 106 alters both hashes.
Span source_span(uint32_t origin, uint32_t src_len, uint32_t enc_len, uint32_t t) {
  const uint64_t e0 = uint64_t(t) * kTileSize;
  const uint64_t e1 = std::min<uint64_t>(e0 + kTileSize, enc_len);
  const uint64_t enc = std::max<uint32_t>(enc_len, 1);
  uint64_t from = origin + e0 * src_len / enc;
  uint64_t to = origin + (e1 * src_len + enc - 1) / enc;
  to = std::min<uint64_t>(to, uint64_t(origin) + src_len);
  if (to <= from) to = from + 1;
  return {from, to};
}

uint64_t tile_hash(ByteView picture, size_t stride, Span cols, Span rows) {
  // Four independent chains take 8 bytes each of a 32-byte block. They carry on from row to row,
  // so the order of the rows counts too.
  uint64_t lane[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL};
  const uint64_t seg_len = 4 * (cols.to - cols.from);
  for (uint64_t y = rows.from; y < rows.to; ++y) {
    const uint64_t start = y * stride + 4 * cols.from;
    // A row that would reach past the buffer is left out of the hash, which keeps the reads in
    // bounds.
    if (start + seg_len > picture.size()) continue;
    const uint8_t* p = picture.data() + start;
    uint64_t i = 0;
    for (; i + 32 <= seg_len; i += 32) {
      lane[0] = mix(lane[0] ^ load_u64(p + i));
      lane[1] = mix(lane[1] ^ load_u64(p + i + 8));
      lane[2] = mix(lane[2] ^ load_u64(p + i + 16));
      lane[3] = mix(lane[3] ^ load_u64(p + i + 24));
    }
    // The tail goes in byte by byte, with its position j above the byte's 8 bits. A row of 107
    // pixels is 428 bytes: 13 blocks, then 12 tail bytes.
    for (uint64_t j = 0; i < seg_len; ++i, ++j) lane[j % 4] = mix(lane[j % 4] ^ (uint64_t(p[i]) + 256 * j));
  }
  uint64_t h = mix(lane[0]) ^ lane[1];
  h = mix(h) ^ lane[2];
  h = mix(h) ^ lane[3];
  return mix(h);
}

struct Piece {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

}  // namespace

void tile_hashes(ByteView picture, size_t stride, const Geometry& g, std::vector<uint64_t>& out) {
  const uint32_t cols = g.cols(), rows = g.rows();
  out.resize(size_t(cols) * rows);
  for (uint32_t r = 0; r < rows; ++r) {
    const Span rs = source_span(g.y, g.h, g.eh, r);
    for (uint32_t c = 0; c < cols; ++c)
      out[size_t(r) * cols + c] = tile_hash(picture, stride, source_span(g.x, g.w, g.ew, c), rs);
  }
}

// px, py, width and height are in encoded pixels, while the geometry's x and y offset them into
// the capture. Pixels with no source data stay black.
Bytes tile_rgb(ByteView picture, size_t stride, const Geometry& g, uint32_t px, uint32_t py, uint32_t width,
               uint32_t height) {
  Bytes out(size_t(width) * height * 3, 0);
  auto pixel_at = [&](uint64_t sx, uint64_t sy) -> const uint8_t* {
    const uint64_t at = sy * stride + 4 * sx;
    return at + 4 <= picture.size() ? picture.data() + at : nullptr;
  };
  if (g.w == g.ew && g.h == g.eh) {
    for (uint32_t j = 0; j < height; ++j)
      for (uint32_t i = 0; i < width; ++i) {
        const uint8_t* p = pixel_at(uint64_t(g.x) + px + i, uint64_t(g.y) + py + j);
        if (!p) continue;
        uint8_t* o = &out[(size_t(j) * width + i) * 3];
        // The source stores blue first, so the copy swaps the outer channels.
        o[0] = p[2];
        o[1] = p[1];
        o[2] = p[0];
      }
    return out;
  }
  const double sx = double(g.w) / std::max<uint32_t>(g.ew, 1);
  const double sy = double(g.h) / std::max<uint32_t>(g.eh, 1);
  for (uint32_t j = 0; j < height; ++j) {
    // The clamp to the crop's height keeps rounding in the product from pulling in a row below the
    // crop; x1 does the same for columns.
    const double y0 = (py + j) * sy, y1 = std::min((py + j + 1) * sy, double(g.h));
    for (uint32_t i = 0; i < width; ++i) {
      const double x0 = (px + i) * sx, x1 = std::min((px + i + 1) * sx, double(g.w));
      double sum[3] = {0, 0, 0}, weight = 0;
      for (uint64_t yy = uint64_t(y0); double(yy) < y1; ++yy) {
        // The weight is the part of the source row that lies inside the output pixel. At a ratio
        // of 1.5, output row 1 covers 1.5 to 3.0: source row 1 weighs 0.5 and row 2 weighs 1.
        const double wy = std::min(double(yy + 1), y1) - std::max(double(yy), y0);
        if (wy <= 0) continue;
        for (uint64_t xx = uint64_t(x0); double(xx) < x1; ++xx) {
          const double wx = std::min(double(xx + 1), x1) - std::max(double(xx), x0);
          if (wx <= 0) continue;
          const uint8_t* p = pixel_at(g.x + xx, g.y + yy);
          // A missing source pixel adds to neither sum nor weight, so the average is taken over
          // those present.
          if (!p) continue;
          const double w = wx * wy;
          sum[0] += w * p[2];
          sum[1] += w * p[1];
          sum[2] += w * p[0];
          weight += w;
        }
      }
      uint8_t* o = &out[(size_t(j) * width + i) * 3];
      // The lower bound on the weight avoids 0 / 0 when no source pixel was found; the result is
      // then black.
      for (int c = 0; c < 3; ++c) o[c] = uint8_t(std::min(255.0, std::round(sum[c] / std::max(weight, 1e-9))));
    }
  }
  return out;
}

// An empty result means failure, which build handles like a piece that is too large.
Bytes encode_png(ByteView rgb, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || rgb.size() < size_t(width) * height * 3) return {};
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes into a buffer
  // of that size. A row stride of 0 means tightly packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) return {};
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr)) return {};
  out.resize(size);
  png_image_free(&image);
  return out;
}

// The generation wraps from 65535 to 1, so 0 is not used.
void Refiner::advance_gen() {
  ++gen_;
  if (gen_ == 0) gen_ = 1;
}

void Refiner::observe(ByteView picture, size_t stride, const Geometry& geometry, bool peeked) {
  const size_t tiles = size_t(geometry.cols()) * geometry.rows();
  if (peeked && geometry_ && *geometry_ == geometry && has_peeked_ && peeked_.size() == tiles) {
    // Swapping avoids hashing the same picture twice and keeps both buffers' capacity. peeked_
    // then holds the older hashes, hence the flag is cleared.
    hashes_.swap(peeked_);
    has_peeked_ = false;
    return;
  }
  if (!geometry_ || !(*geometry_ == geometry)) {
    geometry_ = geometry;
    advance_gen();
    reset_ = true;
    // With the sent state gone, candidates and build return nothing until on_sent has run for the
    // new grid.
    sent_hashes_.clear();
    sent_ = false;
  }
  tile_hashes(picture, stride, geometry, hashes_);
  has_peeked_ = false;
}

void Refiner::peek(ByteView picture, size_t stride, size_t full_width, size_t full_height) {
  has_peeked_ = false;
  if (!geometry_) return;
  const Geometry& g = *geometry_;
  // The sums are made in 64 bits so that a large offset plus size cannot wrap and pass the check.
  if (full_width < uint64_t(g.x) + g.w || full_height < uint64_t(g.y) + g.h) return;
  if (picture.size() < stride * full_height) return;
  tile_hashes(picture, stride, g, peeked_);
  has_peeked_ = true;
}

bool Refiner::on_sent(uint32_t frame_no, bool key, int64_t now_us, Damage& damage) {
  if (!geometry_) return false;
  const size_t n = hashes_.size();
  const bool count_changed = n != sent_hashes_.size();
  // A key frame restarts the wait and the level of every tile, but does not by itself make the
  // damage record full.
  if (reset_ || count_changed || key) {
    changed_at_.assign(n, now_us);
    level_.assign(n, 0);
    refined_at_.assign(n, now_us);
  }
  const bool full = reset_ || count_changed;
  damage.bitmap.assign((n + 7) / 8, 0);
  for (size_t i = 0; i < n; ++i) {
    // Testing full first also guards the index: after a count change sent_hashes_ has another
    // length.
    if (full || hashes_[i] != sent_hashes_[i]) {
      // Bits run from the lowest up: tile 10 is bit 2 of byte 1.
      damage.bitmap[i / 8] |= uint8_t(1u << (i % 8));
      changed_at_[i] = now_us;
      level_[i] = 0;
    }
  }
  sent_hashes_.assign(hashes_.begin(), hashes_.end());
  sent_ = true;
  sent_frame_ = frame_no;
  reset_ = false;
  damage.gen = gen_;
  damage.cols = uint16_t(geometry_->cols());
  damage.rows = uint16_t(geometry_->rows());
  damage.full = full;
  return true;
}

void Refiner::candidates(int64_t now_us, std::vector<uint32_t>& out) {
  out.clear();
  const size_t n = hashes_.size();
  if (!sent_ || sent_hashes_.size() != n || (has_peeked_ && peeked_.size() != n)) return;
  if (level_.size() != n || changed_at_.size() != n || refined_at_.size() != n) return;
  for (size_t i = 0; i < n; ++i) {
    // The viewers' video does not show this content yet, so the tile waits for the next on_sent.
    if (hashes_[i] != sent_hashes_[i]) continue;
    // The waiting picture already changes this tile, so a refinement would soon be outdated.
    if (has_peeked_ && peeked_[i] != hashes_[i]) continue;
    // Level 2 matches neither case: after two passes a tile rests until on_sent puts it back to 0.
    const bool due = (level_[i] == 0 && now_us - changed_at_[i] >= kStillUs) ||
                     (level_[i] == 1 && now_us - refined_at_[i] >= kSecondPassUs);
    if (due) out.push_back(uint32_t(i));
  }
  // First passes come before second ones, then the latest change first (the negated instant), then
  // the index, which makes the order total.
  std::sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) {
    return std::tuple(level_[a], -changed_at_[a], a) < std::tuple(level_[b], -changed_at_[b], b);
  });
}

std::vector<Bytes> Refiner::build(int64_t now_us, double budget_bytes, size_t max_record_bytes, ByteView picture,
                                  size_t stride) {
  std::vector<Bytes> records;
  if (!geometry_ || !sent_) return records;
  const Geometry g = *geometry_;
  // Avoids unsigned wrap for a tiny limit. A room of 0 yields no records, since no piece fits.
  const size_t room = max_record_bytes > kRecordReserve ? max_record_bytes - kRecordReserve : 0;
  const uint32_t piece_size = room < 4000 ? 32 : 64;
  const uint32_t cols = g.cols();

  candidates(now_us, order_);
  // Points into records, whose growth may move the elements; open_record therefore sets it again
  // after each emplace_back.
  Bytes* open = nullptr;
  size_t used = 0;
  // The piece count at offset 12 is kept current, so closing only forgets the record.
  auto close_open = [&] { open = nullptr; };
  auto open_record = [&] {
    Bytes& r = records.emplace_back();
    r.reserve(room + kRecordHeaderBytes);
    r.push_back(kRecordVersion);
    r.push_back(0);
    put_le(r, gen_);
    put_le(r, sent_frame_);
    put_le(r, uint16_t(std::min<uint32_t>(g.ew, 65535)));
    put_le(r, uint16_t(std::min<uint32_t>(g.eh, 65535)));
    r.push_back(0);  // piece count, kept current
    open = &r;
  };
  std::vector<Piece> work;
  for (uint32_t tile : order_) {
    // Checked between tiles only, so the last tile may overshoot the budget; a budget of 0 sends
    // nothing.
    if (double(used) >= budget_bytes) break;
    const uint32_t tx = (tile % cols) * kTileSize, ty = (tile / cols) * kTileSize;
    // Edge tiles are cut to the picture: at ew = 1000 the tile at x = 960 is 40 wide, giving
    // pieces of 32 and 8.
    const uint32_t tw = std::min(kTileSize, g.ew - tx), th = std::min(kTileSize, g.eh - ty);
    work.clear();
    for (uint32_t y = 0; y < th; y += piece_size)
      for (uint32_t x = 0; x < tw; x += piece_size)
        work.push_back({tx + x, ty + y, std::min(piece_size, tw - x), std::min(piece_size, th - y)});
    while (!work.empty()) {
      const Piece p = work.back();
      work.pop_back();
      const Bytes png = encode_png(tile_rgb(picture, stride, g, p.x, p.y, p.w, p.h), p.w, p.h);
      const size_t len = png.size();
      if (png.empty() || len + kPieceHeaderBytes > room || len > 65535) {
        // An oversized piece is split in four until both sides are at most 16; one that still does
        // not fit is dropped. Halves round up, so 17 becomes 9 and 8, and a side of 1 leaves no
        // second half.
        if (p.w > 16 || p.h > 16) {
          const uint32_t lw = (p.w + 1) / 2, lh = (p.h + 1) / 2;
          const uint32_t rw = p.w - lw, rh = p.h - lh;
          work.push_back({p.x, p.y, lw, lh});
          if (rw > 0) work.push_back({p.x + lw, p.y, rw, lh});
          if (rh > 0) work.push_back({p.x, p.y + lh, lw, rh});
          if (rw > 0 && rh > 0) work.push_back({p.x + lw, p.y + lh, rw, rh});
        }
        continue;
      }
      // The count is one byte, hence at most 255 pieces. The size limit comes to max_record_bytes
      // - 33 + 13, the promised max_record_bytes - 20.
      if (open && ((*open)[12] == 255 || open->size() + len + kPieceHeaderBytes > room + kRecordHeaderBytes))
        close_open();
      if (!open) open_record();
      put_le(*open, uint16_t(p.x));
      put_le(*open, uint16_t(p.y));
      open->push_back(uint8_t(p.w));
      open->push_back(uint8_t(p.h));
      put_le(*open, uint16_t(len));
      qv_base::put_bytes(*open, png);
      ++(*open)[12];
      used += len + kPieceHeaderBytes;
    }
    // Moves the tile on to its next pass; refined_at_ starts the wait for the second.
    level_[tile] = level_[tile] == 0 ? 1 : 2;
    refined_at_[tile] = now_us;
    ++refined_tiles_;
  }
  close_open();
  for (const Bytes& r : records) refined_bytes_ += r.size();
  return records;
}

void Refiner::clear() {
  geometry_.reset();
  hashes_.clear();
  sent_hashes_.clear();
  changed_at_.clear();
  level_.clear();
  refined_at_.clear();
  peeked_.clear();
  has_peeked_ = false;
  sent_ = false;
  sent_frame_ = 0;
  refined_tiles_ = 0;
  refined_bytes_ = 0;
  reset_ = true;
  // The generation moves on instead of restarting, so records from before and after a clear carry
  // different numbers.
  advance_gen();
}

}  // namespace qv_engine::refine
