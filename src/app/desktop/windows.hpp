#pragma once
// windows: the small always-on-top windows over the desktop while the user shares a
// screen: a coloured edge around the shared area and a banner at its top while somebody
// controls the computer ("control-edge", "control-banner"), a click-through frame around
// the shared area ("share-frame"), and the window that asks the sharer to allow or deny a
// remote-control request ("control-request").
//
// Every new session state goes through on_state, which decides from the state (and the
// settings, the share target and the remembered control permissions) which windows should
// exist. The decisions are made on the calling thread; creating, moving, showing and
// closing windows is queued to the shell's main thread through the Scheduler, which also
// times the banner's late reveal (1.5 s) and the frame's following of a moving window
// (every 0.5 s). Tests put a recording shell and a manual scheduler here.
//
// Threads: on_state and on_left from any thread (the session's notifier, the leave
// worker); the queued work on the main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/core/app.hpp"
#include "qv_engine/session/ports/ui_state.hpp"
#include "qv_platform/monitors.hpp"
#include "support/shell/window.hpp"

namespace shell {
class Shell;
}

namespace qv_app::desktop::windows {

// An area in logical points, origin at the top left of the primary screen.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// The window operations, called on the shell's main thread only.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual bool exists(std::string_view label) = 0;
  // False when the window could not be made (for example the label is taken).
  virtual bool open(const shell::WindowSpec& spec) = 0;
  virtual void close(std::string_view label) = 0;
  virtual void show(std::string_view label) = 0;
  // Moves the window and sets its inner size.
  virtual void place(std::string_view label, const Rect& area) = 0;
  virtual void request_attention(std::string_view label) = 0;
  // The screen that holds the window, or none when unknown.
  virtual std::optional<Rect> screen_of(std::string_view label) = 0;
};

// Runs work on the shell's main thread: now (from any thread), or after a delay (asked on
// the main thread; dropped when the shell goes first).
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void on_main(std::function<void()> work) = 0;
  virtual void after_ms(int64_t ms, std::function<void()> work) = 0;
};

inline constexpr int64_t kBannerRevealMs = 1500;
inline constexpr int64_t kFrameFollowMs = 500;

struct Deps {
  std::shared_ptr<core::App> app;
  std::shared_ptr<WindowShell> shell;
  std::shared_ptr<Scheduler> scheduler;
  // The share target: the Monitor being shared, or none.
  qv_platform::ShareTarget target;
  // Shows or hides the local pointer in the running capture's picture (none: no capture).
  std::function<void(bool visible)> set_cursor;
  // Grants control to a requester whose permission was remembered (through the session).
  std::function<void(uint32_t peer, bool mouse_only)> grant;
};

// The window specs, placed on a target or a screen.
shell::WindowSpec edge_spec(const Rect& target);
shell::WindowSpec banner_spec(const Rect& target);
shell::WindowSpec frame_spec();
shell::WindowSpec request_spec(const std::optional<Rect>& main_screen);

// Where a main window opens beside the windows of this application that already show (a
// second start under another account, in another home folder). With none, nothing is
// chosen and the window opens centred. Otherwise it opens in the corner of `screen` where
// it covers the least of them (a later corner only by 5 % of its area), so that none is
// hidden behind it: top left first (a centred first window keeps its window keys, its
// right side and its bottom in view, and so does the screen's bottom), then bottom right,
// top right, bottom left. A window larger than the screen opens at its top left. `taken`
// are those windows' frames.
struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
std::optional<Point> beside(const Rect& screen, int width, int height, std::span<const Rect> taken);
// The window placed beside this application's main windows on the X server (by their
// title), on the display that holds the topmost; unchanged without an X display.
void place_beside_others(shell::WindowSpec& window);

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  explicit Controller(Deps deps);

  // A new session state: the control windows, the share frame, then the request window.
  void on_state(const qv_engine::session::UiState& state);
  // The session was left: every window of this kind closes.
  void on_left();

  void sync_control_windows(const qv_engine::session::UiState& state, std::optional<qv_platform::Monitor> target);
  void sync_share_frame(const qv_engine::session::UiState& state);
  void sync_request_window(const qv_engine::session::UiState& state);

 private:
  void open_control_windows(bool active, std::optional<qv_platform::Monitor> target);
  void open_share_frame(bool want);
  void follow_share_frame(Rect placed);
  void open_request_window(bool request);

  Deps d_;
  // The requester that was last granted from the remembered permissions, so that the
  // grant goes out once per request rather than with every state until the request clears.
  std::mutex granted_mutex_;
  std::optional<uint32_t> granted_;  // guarded by granted_mutex_
};

// The program's: the shell's windows, its main loop and GLib timers.
std::shared_ptr<WindowShell> shell_windows(shell::Shell& sh);
std::shared_ptr<Scheduler> shell_scheduler(shell::Shell& sh);

}  // namespace qv_app::desktop::windows
