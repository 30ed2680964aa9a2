#pragma once
// painted: what a window that shows only its page's drawing (the click-through overlays
// over a shared screen) lets the X server show. Without a compositor the server shows a
// transparent window's pixels as they are, the transparent ones black; so such a window's
// visible shape is cut to the pixels its page paints, and the pointer passes through all
// of it (see the shell).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace shell {

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
};

// A pixel counts as painted from this alpha on: the frame's border (0.6) and the points'
// dark rings (0.55) do, the faint outer parts of soft shadows do not.
inline constexpr uint8_t kPaintedAlpha = 128;

// The painted pixels of `area` in a picture of 32-bit pixels with alpha in the top byte
// (cairo's ARGB32), as boxes: the runs of each row, consecutive rows with the same runs
// joined into one band. Appends to `out`.
void painted_boxes(const uint8_t* pixels, size_t stride, const Box& area, std::vector<Box>& out);

// A shape of boxes in bands (as painted_boxes makes it: the boxes of a band share their
// top and height, bands in order from the top) brought up to date after rows `top` up to
// `bottom` of a picture `width` pixels wide changed: those rows are read again, the rest
// is kept, and neighbouring bands with the same runs are joined. `scratch` is working
// room kept between calls.
void update_shape(std::vector<Box>& shape, int top, int bottom, const uint8_t* pixels, size_t stride, int width,
                  std::vector<Box>& scratch);

}  // namespace shell
