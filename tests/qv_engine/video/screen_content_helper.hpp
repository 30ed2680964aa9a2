#pragma once
// Synthetic screen content for the codec tests: a window with a title bar, lines of
// "text" (short dark strokes), a coloured panel and a cursor that moves each frame.

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace qv_test {

inline qv_base::Bytes screen_frame(size_t w, size_t h, int frame) {
  qv_base::Bytes px(w * h * 4);
  auto put = [&](size_t x, size_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &px[(y * w + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  };
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      if (y < 32) {
        put(x, y, 40, 60, 140);  // title bar
      } else if (x > w * 2 / 3 && y > h / 2) {
        put(x, y, 200, 120, 40);  // panel
      } else {
        // Text lines every 20 rows: strokes of 1-3 pixels in 8-pixel cells.
        const size_t line = (y - 32) % 20;
        const size_t cell = x % 8;
        const bool ink = line >= 4 && line < 14 && ((x / 8 + y / 20 * 7) % 5 != 0) &&
                         (cell == 1 || (cell == 3 && line % 3 == 0) || (cell == 5 && line > 8));
        if (ink) put(x, y, 20, 20, 20);
        else put(x, y, 255, 255, 255);
      }
    }
  // A 12 x 18 cursor moving right and down.
  const size_t cx = (size_t(frame) * 37) % (w - 12), cy = 40 + (size_t(frame) * 11) % (h - 60);
  for (size_t y = cy; y < cy + 18; ++y)
    for (size_t x = cx; x < cx + 12; ++x) put(x, y, 0, 0, 0);
  return px;
}

}  // namespace qv_test
