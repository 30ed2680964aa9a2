/*
 * Turns the X server's displays and top-level windows into Monitor records and works out
 * rectangles from them. The two list functions and window_bounds() each open a connection of their
 * own, take a fresh snapshot and drop both on return, while pointer_location() keeps a connection
 * per thread. x11::window_region() computes on snapshots alone, and window_bounds() wraps it with
 * id parsing and fetching. daw_rect_on() works on records that its caller has already listed.
 */
#include "qv_platform/monitors.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/text.hpp"
#include "qv_platform/x11.hpp"

namespace qv_platform {

namespace x11 {

// Starts from the target's rectangle, widens it to the union of the application's windows, then
// clips that to one display. The result also lists the ids of the windows that overlap the clipped
// region, in the order of `windows`.
std::optional<WindowRegion> window_region(const std::vector<Display>& displays,
                                          const std::vector<TopWindow>& windows, uint32_t window_id) {
  const auto target =
      std::find_if(windows.begin(), windows.end(), [&](const TopWindow& w) { return w.id == window_id; });
  if (target == windows.end() || displays.empty()) return std::nullopt;
  const Rect& f = target->rect;
  const double cx = f.x + f.w * 0.5, cy = f.y + f.h * 0.5;
  // The first display stands in when the centre lies on none of them, for example in a gap between
  // displays. Edges are half-open, so a centre at x 1920 belongs to the display that starts there,
  // not to the one that ends there.
  const Display* display = &displays.front();
  for (const Display& d : displays)
    if (d.rect.x <= cx && cx < d.rect.x + d.rect.w && d.rect.y <= cy && cy < d.rect.y + d.rect.h) {
      display = &d;
      break;
    }

  // The target counts even when it is unmapped or tiny. Other windows need the same pid, and a
  // target without a pid is grouped with nothing else, so that windows lacking one are not taken
  // for one application.
  auto same_app = [&](const TopWindow& w) {
    if (w.id == target->id) return true;
    return target->pid && w.pid == target->pid && w.viewable && !w.override_redirect && w.rect.w >= 40 &&
           w.rect.h >= 30;
  };
  int32_t left = f.x, top = f.y, right = f.x + f.w, bottom = f.y + f.h;
  for (const TopWindow& w : windows) {
    if (!same_app(w)) continue;
    left = std::min(left, w.rect.x);
    top = std::min(top, w.rect.y);
    right = std::max(right, w.rect.x + w.rect.w);
    bottom = std::max(bottom, w.rect.y + w.rect.h);
  }
  const Rect& d = display->rect;
  left = std::max(left, d.x);
  top = std::max(top, d.y);
  right = std::min(right, d.x + d.w);
  bottom = std::min(bottom, d.y + d.h);
  // A union wholly off the display ends up with a negative size after the clipping, which this
  // test catches too: a left edge of 2000 against a right edge clipped to 1920 gives -80.
  if (right - left < 32 || bottom - top < 32) return std::nullopt;

  WindowRegion out{*display, Rect{left, top, right - left, bottom - top}, {}};
  for (const TopWindow& w : windows)
    if (same_app(w) && !intersect(w.rect, out.region).empty()) out.windows.push_back(w.id);
  return out;
}

}  // namespace x11

namespace {

// Texts that mark a music-production application, tested in this order.
constexpr std::array<std::string_view, 10> kDawMarks = {
    "FL Studio", "FL64",   "Ableton Live", "Logic Pro", "Cubase",
    "Nuendo",    "Reaper", "REAPER",       "Bitwig",    "Studio One",
};

constexpr size_t kMaxDisplays = 16;

bool is_built_in(std::string_view output_name) {
  for (std::string_view p : {"eDP", "LVDS", "DSI"})
    if (output_name.starts_with(p)) return true;
  return false;
}

uint32_t to_pixels(double points) {
  const double px = points * kPixelsPerPoint;
  // Written as a negated comparison so that NaN gives 0 too. Both range checks come before the
  // cast, which is undefined for a value that does not fit.
  if (!(px > 0)) return 0;
  if (px >= 4294967295.0) return UINT32_MAX;
  return uint32_t(px);
}

}  // namespace

std::expected<uint32_t, std::string> parse_id_number(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  uint64_t v = 0;
  bool overflow = false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::unexpected("invalid digit found in string");
    v = v * 10 + uint64_t(ch - '0');
    // Holding v at 2^32 keeps the next v * 10 + 9 far inside 64 bits, and "99999999999x" is
    // reported for its bad digit rather than for its size.
    if (v > UINT32_MAX) overflow = true, v = UINT32_MAX + uint64_t(1);  // keep scanning for bad digits
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return uint32_t(v);
}

std::string window_name(std::string_view app, std::string_view title) {
  std::string name(app);
  if (!title.empty()) {
    name += " - ";
    name += title;
  }
  return qv_base::first_chars(name, 80);
}

std::vector<Monitor> list_monitors() {
  auto conn = x11::Connection::open();
  if (!conn) return {};
  std::vector<Monitor> out;
  size_t n = 0;
  for (const x11::Display& d : x11::displays(*conn)) {
    if (n == kMaxDisplays) break;
    ++n;
    Monitor m;
    m.id = std::to_string(d.id);
    m.name = is_built_in(d.name) ? "Built-in display" : "Display " + std::to_string(n);
    m.width = uint32_t(std::max(d.rect.w, 0));
    m.height = uint32_t(std::max(d.rect.h, 0));
    m.x = d.rect.x;
    m.y = d.rect.y;
    m.w = d.rect.w;
    m.h = d.rect.h;
    m.primary = d.primary;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Monitor> list_windows() {
  auto conn = x11::Connection::open();
  if (!conn) return {};
  const uint32_t own_pid = uint32_t(getpid());
  std::vector<Monitor> out;
  for (const x11::TopWindow& w : x11::top_windows(*conn)) {
    if (!w.viewable || w.override_redirect || w.rect.w < 200 || w.rect.h < 150) continue;
    if (w.app == kOwnAppName || w.pid == own_pid) continue;
    Monitor m;
    m.id = "w:" + std::to_string(w.id);
    m.name = window_name(w.app, w.title);
    m.width = to_pixels(w.rect.w);
    m.height = to_pixels(w.rect.h);
    m.x = w.rect.x;
    m.y = w.rect.y;
    m.w = w.rect.w;
    m.h = w.rect.h;
    m.window = true;
    m.app = w.app;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<Bounds> window_bounds(std::string_view id) {
  if (!id.starts_with("w:")) return std::nullopt;
  const auto number = parse_id_number(id.substr(2));
  if (!number) return std::nullopt;
  auto conn = x11::Connection::open();
  if (!conn) return std::nullopt;
  const auto region = x11::window_region(x11::displays(*conn), x11::top_windows(*conn), *number);
  if (!region) return std::nullopt;
  return Bounds{double(region->region.x), double(region->region.y), double(region->region.w),
                double(region->region.h)};
}

std::optional<std::pair<double, double>> pointer_location() {
  // Asked ten times a second by the share's watchdog: one connection per thread.
  thread_local std::optional<x11::Connection> conn;
  // A broken connection is dropped and replaced within the same call; if that fails, conn stays
  // empty and the next call tries again.
  if (!conn || !conn->healthy()) {
    conn.reset();
    auto opened = x11::Connection::open();
    if (!opened) return std::nullopt;
    conn.emplace(std::move(*opened));
  }
  x11::Reply<xcb_query_pointer_reply_t> r(
      xcb_query_pointer_reply(conn->get(), xcb_query_pointer(conn->get(), conn->root()), nullptr));
  if (!r || !r->same_screen) return std::nullopt;
  return std::pair<double, double>(r->root_x, r->root_y);
}

bool display_available() { return x11::Connection::open().has_value(); }

bool is_daw_window(const Monitor& window) {
  for (std::string_view mark : kDawMarks)
    if (window.app.find(mark) != std::string::npos || window.name.find(mark) != std::string::npos) return true;
  return false;
}

std::optional<std::string> daw_rect_on(const Monitor& display, const std::vector<Monitor>& windows) {
  const double dx = display.x, dy = display.y, dw = display.w, dh = display.h;
  const Monitor* best = nullptr;
  for (const Monitor& w : windows) {
    if (!is_daw_window(w)) continue;
    const double cx = w.x + w.w * 0.5, cy = w.y + w.h * 0.5;
    if (!(dx <= cx && cx < dx + dw && dy <= cy && cy < dy + dh)) continue;
    if (!best || w.w * w.h >= best->w * best->h) best = &w;  // the later one wins a tie
  }
  if (!best || !(dw > 0) || !(dh > 0)) return std::nullopt;
  const double fx = std::clamp((best->x - dx) / dw, 0.0, 1.0);
  const double fy = std::clamp((best->y - dy) / dh, 0.0, 1.0);
  // The width is cut to what remains right of fx: on a display 1920 wide at x 0, a window at 960
  // with width 1200 has fx 0.5 and a share of 0.625, cut to 0.5.
  const double fw = std::min(std::clamp(best->w / dw, 0.0, 1.0), 1.0 - fx);
  const double fh = std::min(std::clamp(best->h / dh, 0.0, 1.0), 1.0 - fy);
  char text[64];
  std::snprintf(text, sizeof text, "%.4f,%.4f,%.4f,%.4f", fx, fy, fw, fh);
  return std::string(text);
}

}  // namespace qv_platform
