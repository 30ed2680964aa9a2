#include "support/shell/painted.hpp"

#include <algorithm>

namespace shell {

void painted_boxes(const uint8_t* pixels, size_t stride, const Box& area, std::vector<Box>& out) {
  // The boxes of the band being grown start at `band`; its rows all have the same runs.
  size_t band = out.size();
  size_t runs_before = 0;  // how many runs the band's rows have
  for (int y = area.y; y < area.y + area.h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(pixels + size_t(y) * stride);
    const size_t start = out.size();
    for (int x = area.x; x < area.x + area.w;) {
      if ((row[x] >> 24) < kPaintedAlpha) {
        ++x;
        continue;
      }
      const int from = x;
      while (x < area.x + area.w && (row[x] >> 24) >= kPaintedAlpha) ++x;
      out.push_back(Box{from, y, x - from, 1});
    }
    const size_t runs = out.size() - start;
    bool same = runs == runs_before && start > band;
    for (size_t i = 0; same && i < runs; ++i)
      same = out[band + i].x == out[start + i].x && out[band + i].w == out[start + i].w;
    if (same) {
      for (size_t i = 0; i < runs; ++i) ++out[band + i].h;
      out.resize(start);
    } else {
      band = start;
      runs_before = runs;
    }
  }
}

void update_shape(std::vector<Box>& shape, int top, int bottom, const uint8_t* pixels, size_t stride, int width,
                  std::vector<Box>& scratch) {
  scratch.clear();
  // Above the changed rows, then the changed rows read again, then below them.
  for (const Box& b : shape)
    if (b.y < top) scratch.push_back(Box{b.x, b.y, b.w, std::min(b.y + b.h, top) - b.y});
  painted_boxes(pixels, stride, Box{0, top, width, bottom - top}, scratch);
  for (const Box& b : shape)
    if (b.y + b.h > bottom) {
      const int from = std::max(b.y, bottom);
      scratch.push_back(Box{b.x, from, b.w, b.y + b.h - from});
    }
  // Joined: a band that starts where the one before ends, with the same runs.
  shape.clear();
  size_t prev = 0, prev_n = 0;  // the last band kept: where it starts in `shape`, its runs
  for (size_t i = 0; i < scratch.size();) {
    size_t n = 1;
    while (i + n < scratch.size() && scratch[i + n].y == scratch[i].y) ++n;
    bool same = prev_n == n && !shape.empty() && shape[prev].y + shape[prev].h == scratch[i].y;
    for (size_t k = 0; same && k < n; ++k)
      same = shape[prev + k].x == scratch[i + k].x && shape[prev + k].w == scratch[i + k].w;
    if (same) {
      for (size_t k = 0; k < n; ++k) shape[prev + k].h += scratch[i].h;
    } else {
      prev = shape.size();
      prev_n = n;
      shape.insert(shape.end(), scratch.begin() + long(i), scratch.begin() + long(i + n));
    }
    i += n;
  }
}

}  // namespace shell
