#pragma once
// monitors: what the user can share. The displays (RandR monitors) and the normal
// application windows on screen, each as a Monitor; where a shared window's region is
// now; which part of a display a music-production application covers; and the share
// target cell that the share code, the injector and the share windows read.
//
// Geometry is in global screen coordinates of the X screen: origin at the top-left of the
// screen, y downwards. X11 has one pixel per point, so a window's `width` and `height`
// equal its `w` and `h`.
//
// The list functions open their own X connection, block on round trips and keep no state;
// call them from worker threads. They never fail: without an X display the lists are empty.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv_platform {

// One capture source: a display or an application window.
struct Monitor {
  std::string id;       // display: decimal display id; window: "w:" and the decimal window id
  std::string name;     // "Built-in display" / "Display N"; window: "App - Title", at most 80 characters
  uint32_t width = 0;   // pixels
  uint32_t height = 0;  // pixels
  double x = 0;         // global points
  double y = 0;
  double w = 0;
  double h = 0;
  bool primary = false;
  bool window = false;
  std::string app;  // the owning application's name; empty for a display
  bool operator==(const Monitor&) const = default;
};

// The share target: the Monitor being shared, or none. Shared by the share code (which
// writes it), the input injector and the share windows (which read it). The mutex is held
// only to copy or replace the value.
class MonitorCell {
 public:
  std::optional<Monitor> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<Monitor> m) {
    std::lock_guard lock(mutex_);
    value_ = std::move(m);
  }
  // Runs `f` on the value under the lock; for read-modify-write (the window follower).
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Monitor> value_;  // guarded by mutex_
};
using ShareTarget = std::shared_ptr<MonitorCell>;

// The pixels per point of window captures and window records (1 on X11).
inline constexpr double kPixelsPerPoint = 1.0;
// This application's windows carry this application name and are never listed.
inline constexpr std::string_view kOwnAppName = "Quorvel Session";

// The displays, in the server's monitor order; at most 16.
std::vector<Monitor> list_monitors();
// The normal windows on screen (mapped, not pop-ups, at least 200 x 150 points), bottom of
// the stack first; never this application's own.
std::vector<Monitor> list_windows();

struct Bounds {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Bounds&) const = default;
};
// The region a window capture of `id` ("w:" and a window id) shows now: the union of the
// owning application's normal windows, clipped to the display under the window's centre,
// at least 32 x 32 points. None for a malformed id, a window that is gone or a region too small.
std::optional<Bounds> window_bounds(std::string_view id);

// Where the pointer is now, in global points; none without a display. Keeps one X
// connection per calling thread.
std::optional<std::pair<double, double>> pointer_location();
// Whether the X display can be opened: what screen access amounts to here.
bool display_available();

// Whether a listed window belongs to a music-production application.
bool is_daw_window(const Monitor& window);
// The part of `display` that the largest music-production window centred on it covers,
// as "fx,fy,fw,fh" with four decimals each; none when there is no such window.
std::optional<std::string> daw_rect_on(const Monitor& display, const std::vector<Monitor>& windows);

// The decimal number of a display or window id: digits with an optional leading "+".
// Errors: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
[[nodiscard]] std::expected<uint32_t, std::string> parse_id_number(std::string_view text);

// The name of a window record: "App - Title", or "App" alone for an empty title, cut
// after its 80th character.
std::string window_name(std::string_view app, std::string_view title);

}  // namespace qv_platform
