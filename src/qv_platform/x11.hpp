#pragma once
// x11: the small layer over the X protocol (XCB) that capture, the display and window
// lists and input injection share: one owned connection with its root window and cached
// atoms, the top-level windows with the properties we read, and the displays (RandR
// monitors). Included by the platform's .cpp files only; the public headers stay free of
// XCB.
//
// A Connection belongs to one thread at a time (XCB itself is thread-safe, our atom cache
// is not). Every call here blocks on round trips to the X server and keeps no state
// between calls beyond the atom cache.

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_platform::x11 {

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const Rect&) const = default;
};
Rect intersect(const Rect& a, const Rect& b);

class Connection {
 public:
  // Connects to the display that $DISPLAY names.
  [[nodiscard]] static std::expected<Connection, std::string> open();
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  xcb_connection_t* get() const { return conn_.get(); }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  // False once the connection broke (the server went away or a protocol error closed it).
  bool healthy() const;
  // The atom of `name`, interned on first use; XCB_ATOM_NONE when the server refuses.
  xcb_atom_t atom(std::string_view name);
  // Whether the server offers the extension.
  bool has_extension(const xcb_extension_t& ext) const;

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };
  Connection(std::unique_ptr<xcb_connection_t, Disconnect> conn, const xcb_screen_t* screen)
      : conn_(std::move(conn)), screen_(screen) {}

  std::unique_ptr<xcb_connection_t, Disconnect> conn_;
  const xcb_screen_t* screen_ = nullptr;  // inside the connection's setup data
  std::map<std::string, xcb_atom_t, std::less<>> atoms_;
};

// Owns a reply or event that XCB allocated with malloc.
template <class T>
struct Freed {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed<T>>;

// One top-level window as the window list and the capture see it.
struct TopWindow {
  xcb_window_t id = 0;
  Rect rect;                       // in root coordinates, without the border
  bool viewable = false;           // mapped, and its ancestors too
  bool override_redirect = false;  // menus, tooltips, pop-ups: not a normal window
  std::optional<uint32_t> pid;     // _NET_WM_PID
  std::string app;                 // WM_CLASS class, else its instance; empty when absent
  std::string instance;            // WM_CLASS instance
  std::string title;               // _NET_WM_NAME, else WM_NAME; UTF-8
  xcb_window_t transient_for = 0;  // WM_TRANSIENT_FOR: the window it belongs to (dialogs, menus)
  xcb_window_t leader = 0;         // WM_CLIENT_LEADER: the application's leader window
  // The child of the root window that holds it: the window manager's frame (title bar and
  // borders included) when one reparented it, else the window itself; and that window's
  // area in root coordinates, its border included.
  xcb_window_t toplevel = 0;
  Rect outer;
};

// The top-level windows in stacking order, bottom first: the window manager's client list
// when one runs (_NET_CLIENT_LIST_STACKING), else the children of the root window.
std::vector<TopWindow> top_windows(Connection& c);

// The children of the root window that are viewable and override-redirect (menus,
// tooltips, pop-ups, which no window manager frames), bottom first, leaving out `known`.
std::vector<TopWindow> popup_windows(Connection& c, const std::vector<TopWindow>& known);

// The windows that belong to an application of which some windows are veiled (`veiled`
// holds for them): those, and every window that names one of them in WM_TRANSIENT_FOR
// (through any chain), shares its client leader, or carries its _NET_WM_PID. Windows for
// which `spared` holds never count. Returns indexes into `windows`.
std::vector<size_t> veiled_family(const std::vector<TopWindow>& windows,
                                  const std::function<bool(const TopWindow&)>& veiled,
                                  const std::function<bool(const TopWindow&)>& spared);

// One display: a RandR monitor, or the whole screen when the server has no monitors.
struct Display {
  uint32_t id = 0;  // the monitor's first output (its name atom without one; the root window without monitors)
  std::string name;
  Rect rect;
  bool primary = false;
};
std::vector<Display> displays(Connection& c);

// The area a window capture shows: the union of the owning application's normal windows
// (same _NET_WM_PID; a window without one stands alone) clipped to the display under the
// window's centre, and those windows bottom first. None when the window is unknown, there
// is no display, or the clipped region is under 32 x 32.
struct WindowRegion {
  Display display;
  Rect region;
  std::vector<xcb_window_t> windows;  // the application's windows inside the region
};
std::optional<WindowRegion> window_region(const std::vector<Display>& displays,
                                          const std::vector<TopWindow>& windows, uint32_t window_id);

// The server's key map: keysyms_per_code keysyms for each key code from min_code up; empty
// (keysyms_per_code 0) when the server does not answer.
struct KeyMap {
  uint8_t min_code = 0;
  uint8_t keysyms_per_code = 0;
  std::vector<xcb_keysym_t> keysyms;
};
KeyMap key_map(Connection& c);

// Latin-1 (the STRING type of old properties) to UTF-8.
std::string latin1_to_utf8(std::string_view s);

}  // namespace qv_platform::x11
