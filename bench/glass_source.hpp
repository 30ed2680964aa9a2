#pragma once
// A synthetic screen for the encoder benchmarks: text-like content (lines of short dark
// strokes on white, a title bar, a coloured panel), a moving test pattern (colour bars
// sliding sideways and a box bouncing across the text), and a stamp: 32 black or white
// 16 x 16 blocks along the top-left edge carrying a frame number, which survives H.264
// coding and is read back from the decoded picture's luma.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace glass {

inline constexpr size_t kStampBits = 32;
inline constexpr size_t kStampBlock = 16;

class SyntheticScreen {
 public:
  SyntheticScreen(size_t width, size_t height) : w_(width), h_(height), base_(width * height * 4) {
    for (size_t y = 0; y < h_; ++y)
      for (size_t x = 0; x < w_; ++x) {
        uint8_t r = 255, g = 255, b = 255;
        if (y < 40) {
          r = 40, g = 60, b = 140;  // title bar
        } else if (x > w_ * 2 / 3 && y > h_ / 2) {
          r = 200, g = 120, b = 40;  // panel
        } else {
          const size_t line = (y - 40) % 20, cell = x % 8;
          const bool ink = line >= 4 && line < 14 && ((x / 8 + y / 20 * 7) % 5 != 0) &&
                           (cell == 1 || (cell == 3 && line % 3 == 0) || (cell == 5 && line > 8));
          if (ink) r = g = b = 20;
        }
        put(base_, x, y, r, g, b);
      }
  }

  size_t width() const { return w_; }
  size_t height() const { return h_; }

  // Frame n into `out` (resized to width x height x 4; keeps its capacity). Without
  // `motion` only the stamp changes from frame to frame (a mostly still desktop with one
  // small busy region); the bars and the box stay where frame 0 has them.
  void draw(uint32_t n, qv_base::Bytes& out, bool motion = true) const {
    out.resize(base_.size());
    std::copy(base_.begin(), base_.end(), out.begin());
    const uint32_t stamp_n = n;
    if (!motion) n = 0;
    // Colour bars sliding right, 8 pixels a frame, in a band under the title bar.
    static constexpr uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                            {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    const size_t band_top = 40, band_h = std::min<size_t>(64, h_ / 8), bar_w = std::max<size_t>(w_ / 8, 1);
    for (size_t y = band_top; y < band_top + band_h && y < h_; ++y)
      for (size_t x = 0; x < w_; ++x) {
        const auto& c = kBars[((x + n * 8) / bar_w) % 8];
        put(out, x, y, c[0], c[1], c[2]);
      }
    // A 96 x 64 box bouncing over the text.
    const size_t bw = 96, bh = 64;
    const size_t span_x = w_ > bw ? w_ - bw : 1, span_y = h_ > bh + 120 ? h_ - bh - 120 : 1;
    const size_t px = (n * 13) % (2 * span_x), py = (n * 7) % (2 * span_y);
    const size_t bx = px < span_x ? px : 2 * span_x - px, by = 120 + (py < span_y ? py : 2 * span_y - py);
    for (size_t y = by; y < by + bh && y < h_; ++y)
      for (size_t x = bx; x < bx + bw && x < w_; ++x) put(out, x, y, 30, 160, 90);
    stamp(stamp_n, out);
  }

  // The frame number in a decoded luma plane (width x height, no padding), or nothing
  // when a block is neither clearly dark nor clearly bright. `full_width` is the width
  // the picture was drawn at (0: the same), for a picture sent at a smaller size.
  static std::optional<uint32_t> read_stamp(const uint8_t* luma, size_t width, size_t height,
                                            size_t full_width = 0) {
    const double k = full_width ? double(width) / double(full_width) : 1.0;
    const size_t lo = size_t(4 * k), hi = std::max(lo + 1, size_t(12 * k));
    if (double(width) < kStampBits * kStampBlock * k || height < hi) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < kStampBits; ++i) {
      const size_t x0 = size_t(double(i * kStampBlock) * k);
      unsigned sum = 0, count = 0;
      for (size_t y = lo; y < hi; ++y)
        for (size_t x = x0 + lo; x < x0 + hi && x < width; ++x, ++count) sum += luma[y * width + x];
      const unsigned mean = count ? sum / count : 128;
      if (mean > 96 && mean < 160) return std::nullopt;
      if (mean >= 160) v |= 1u << i;
    }
    return v;
  }

 private:
  void put(qv_base::Bytes& px, size_t x, size_t y, uint8_t r, uint8_t g, uint8_t b) const {
    uint8_t* p = &px[(y * w_ + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  }
  void stamp(uint32_t n, qv_base::Bytes& px) const {
    for (size_t i = 0; i < kStampBits && (i + 1) * kStampBlock <= w_; ++i) {
      const uint8_t v = (n >> i) & 1 ? 255 : 0;
      for (size_t y = 0; y < kStampBlock && y < h_; ++y)
        for (size_t x = i * kStampBlock; x < (i + 1) * kStampBlock; ++x) put(px, x, y, v, v, v);
    }
  }

  size_t w_, h_;
  qv_base::Bytes base_;
};

}  // namespace glass
