#pragma once
// A private virtual X server for the platform tests, started once per test process on a
// free display number (Xvfb -displayfd) and stopped at exit; and a small X client to
// make windows, paint and read events back.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_test {

// Starts the server on first use and points $DISPLAY at it. False when Xvfb cannot run.
bool start_xvfb();
// The server's process id (0 when it does not run): benchmarks read its CPU time.
int xvfb_pid();

// A window manager (openbox) on the private server while the object lives: it frames
// the windows mapped from then on (title bar, borders) and publishes
// _NET_CLIENT_LIST_STACKING. ok() is false when openbox cannot run.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool ok() const { return ok_; }

 private:
  int pid_ = 0;
  bool ok_ = false;
};

struct WindowSpec {
  int16_t x = 0, y = 0;
  uint16_t w = 100, h = 100;
  uint32_t colour = 0x00ff00;   // 0xRRGGBB background
  std::optional<uint32_t> pid;  // _NET_WM_PID
  std::string instance, app;    // WM_CLASS
  std::string title;            // _NET_WM_NAME
  bool override_redirect = false;
  uint32_t event_mask = 0;
};

class XClient {
 public:
  XClient();
  ~XClient();
  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return root_; }

  xcb_window_t create_window(const WindowSpec& spec);  // mapped, painted, synced
  void destroy_window(xcb_window_t w);
  void fill_root(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t colour);
  void focus(xcb_window_t w);
  void sync();  // a round trip: every request before it has been handled
  // Sets a window property of 32-bit values (WM_TRANSIENT_FOR, WM_CLIENT_LEADER, ...).
  void set_property(xcb_window_t w, std::string_view name, xcb_atom_t type, const std::vector<uint32_t>& values);
  xcb_atom_t atom(std::string_view name);
  // The child of the root window that holds `w` (its window manager frame, or itself),
  // and that window's area in root coordinates with its border.
  struct Area {
    xcb_window_t window = 0;
    int16_t x = 0, y = 0;
    uint16_t w = 0, h = 0;
  };
  Area toplevel(xcb_window_t w);
  // The next event, waiting at most `limit` (a safety cap, never a timing assumption).
  std::unique_ptr<xcb_generic_event_t, void (*)(void*)> next_event(std::chrono::milliseconds limit);
  // The first keysym of a key code in the server's current map.
  uint32_t keysym_of(uint8_t keycode);

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_visualid_t visual_ = 0;
};

// Waits until `done` holds, checking every few milliseconds, at most `limit`.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qv_test
