#pragma once
// The programs' windows as the X server holds them, for the tests of the real windows.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qv_platform/xvfb.hpp"

namespace qv_test {

// A text property of a window ("" when it has none).
inline std::string text_property(qv_test::XClient& x, xcb_window_t w, std::string_view name) {
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      x.c(), xcb_get_property(x.c(), 0, w, x.atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
  std::string out;
  if (r) out.assign(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
  std::free(r);
  return out;
}

// A program's main window: the largest mapped window that a window manager framed with
// the program's _NET_WM_PID (0 when there is none).
inline xcb_window_t main_window_of(qv_test::XClient& x, pid_t pid) {
  xcb_window_t best = 0;
  uint32_t best_area = 0;
  xcb_query_tree_reply_t* t = xcb_query_tree_reply(x.c(), xcb_query_tree(x.c(), x.root()), nullptr);
  if (!t) return 0;
  const xcb_window_t* tops = xcb_query_tree_children(t);
  const std::vector<xcb_window_t> frames(tops, tops + xcb_query_tree_children_length(t));
  std::free(t);
  for (xcb_window_t f : frames) {
    xcb_query_tree_reply_t* k = xcb_query_tree_reply(x.c(), xcb_query_tree(x.c(), f), nullptr);
    if (!k) continue;
    const xcb_window_t* kids = xcb_query_tree_children(k);
    const std::vector<xcb_window_t> clients(kids, kids + xcb_query_tree_children_length(k));
    std::free(k);
    for (xcb_window_t w : clients) {
      const std::string p = text_property(x, w, "_NET_WM_PID");
      if (p.size() < 4 || pid_t(*reinterpret_cast<const uint32_t*>(p.data())) != pid) continue;
      xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(x.c(), xcb_get_geometry(x.c(), w), nullptr);
      const uint32_t area = g ? uint32_t(g->width) * g->height : 0;
      std::free(g);
      if (area > best_area) best = w, best_area = area;
    }
  }
  return best;
}

}  // namespace qv_test
