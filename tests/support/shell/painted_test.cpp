#include "support/shell/painted.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using shell::Box;

// A picture of 32-bit pixels, alpha in the top byte, all transparent at first.
struct Picture {
  int w, h;
  std::vector<uint32_t> px;
  Picture(int width, int height) : w(width), h(height), px(size_t(width) * size_t(height), 0) {}
  void fill(const Box& b, uint32_t v) {
    for (int y = b.y; y < b.y + b.h; ++y)
      for (int x = b.x; x < b.x + b.w; ++x) px[size_t(y) * size_t(w) + size_t(x)] = v;
  }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(px.data()); }
  size_t stride() const { return size_t(w) * 4; }
  std::vector<Box> shape() const {
    std::vector<Box> s, scratch;
    shell::update_shape(s, 0, h, data(), stride(), w, scratch);
    return s;
  }
};

// A frame as the overlay page draws it: a 2-pixel border at 0.6 alpha, a tag near the
// top left, a soft shadow under the tag too faint to count.
Picture framed(int w, int h) {
  Picture p(w, h);
  const uint32_t border = 0x99918f8bu, tag = 0xe6121110u, shadow = 0x40000000u;
  p.fill({0, 0, w, 2}, border);
  p.fill({0, h - 2, w, 2}, border);
  p.fill({0, 2, 2, h - 4}, border);
  p.fill({w - 2, 2, 2, h - 4}, border);
  p.fill({8, 30, 40, 6}, shadow);
  p.fill({8, 8, 40, 24}, tag);
  return p;
}

TEST(PaintedShape, OnlyThePaintedPixelsInAFewBands) {
  const Picture p = framed(200, 120);
  const std::vector<Box> want = {
      {0, 0, 200, 2},                                       // the top border
      {0, 2, 2, 6},     {198, 2, 2, 6},                     // the sides above the tag
      {0, 8, 2, 24},    {8, 8, 40, 24},   {198, 8, 2, 24},  // the sides and the tag
      {0, 32, 2, 86},   {198, 32, 2, 86},                   // the sides below (the shadow is left out)
      {0, 118, 200, 2},                                     // the bottom border
  };
  EXPECT_EQ(p.shape(), want);
}

// The shape kept up to date as parts of the picture change equals the shape read afresh,
// whichever rows are read again, and stays as few bands as that.
TEST(PaintedShape, UpdatingChangedRowsEqualsReadingAfresh) {
  struct Change {
    Box area;         // what changes
    uint32_t to;      // into
    int top, bottom;  // the rows read again (covering the change)
  };
  const std::vector<Change> changes = {
      {{8, 8, 40, 24}, 0, 0, 120},                  // the tag fades: all rows
      {{8, 8, 40, 24}, 0, 8, 32},                   // the tag fades: its rows
      {{60, 50, 44, 44}, 0xff808080u, 40, 100},     // a point is drawn
      {{60, 50, 44, 44}, 0, 50, 94},                // and goes
      {{0, 0, 200, 120}, 0, 0, 120},                // everything clears
      {{150, 100, 10, 10}, 0xff000000u, 100, 118},  // a pointer name near the bottom
  };
  Picture p = framed(200, 120);
  std::vector<Box> shape = p.shape(), scratch;
  for (const Change& c : changes) {
    p.fill(c.area, c.to);
    shell::update_shape(shape, c.top, c.bottom, p.data(), p.stride(), p.w, scratch);
    EXPECT_EQ(shape, p.shape()) << "after changing rows " << c.top << " to " << c.bottom;
  }
}

}  // namespace
