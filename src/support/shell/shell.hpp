#pragma once
// shell: the desktop shell. Windows are GTK 3 windows holding a WebKitGTK 4.1 web view;
// the built-in pages come from the program through the "qv" URI scheme (origin
// "qv://app"), each with its content security policy; page calls arrive through a
// script-message handler with reply (invoke) and as POST requests to "/__ipc/<name>" of
// the page's own origin (rawInvoke); every call passes the calling window's grants first
// (route_call). Events go to every page that listens by evaluating script in it; a page's
// byte channel is the streamed response of "/__channel/<id>", each message framed as a
// u32 little-endian length and the bytes.
//
// Threads: create(), run() and the window operations belong to the main thread (the
// one that created the shell). emit(), run_on_main(), replies and channel messages may
// come from any thread; they are carried to the main thread. A window that closes drops
// the replies still owed to it (the page is gone); nothing else changes.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/shell/assets.hpp"
#include "support/shell/call.hpp"
#include "support/shell/grants.hpp"
#include "support/shell/window.hpp"

namespace shell {

struct ShellConfig {
  std::string product_name;
  std::string identifier;
  std::string version;
  const AssetTable* assets = nullptr;  // outlives the shell
  std::string policy;
  const Grants* grants = nullptr;  // outlives the shell
  std::vector<uint8_t> icon_rgba;  // square RGBA window icon; empty for none
  int icon_side = 0;
  // Where the pages' storage and the web view's caches live; empty: WebKit's own folders.
  std::string data_dir;
  // Lets a WebDriver drive the pages (test builds only): the context accepts automation,
  // the views say they are controlled by it, and the driver's browsing context is the
  // "main" window.
  bool automation = false;
};

// Whether `dri_dir` holds a GPU render node ("renderD..."). Without one the web engine's
// GL composition runs in software, where every repaint of a small change (a ticking clock)
// redraws and composes the whole window on the CPU; the views then draw without it.
bool has_render_node(const std::string& dri_dir = "/dev/dri");

class Shell final : public AppHandle {
 public:
  // Initialises GTK on the calling thread; fails without a display.
  static std::expected<std::unique_ptr<Shell>, std::string> create(ShellConfig config, CommandHandler handler);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Opens a window with its page; false when the label is taken.
  bool open_window(const WindowSpec& spec);
  // Closes a window; its pending replies are dropped.
  bool close_window(std::string_view label);
  bool has_window(std::string_view label) const;
  // Brings a window to the front: unminimised, shown and focused; false when there is none.
  bool present_window(std::string_view label);
  // Shows a window made hidden; moves it and sets its inner size (logical pixels); asks
  // for the user's attention (the urgency hint). False when there is no such window.
  bool show_window(std::string_view label);
  bool place_window(std::string_view label, int x, int y, int width, int height);
  bool request_attention(std::string_view label);
  // The monitor that holds the window: x, y, width, height in logical pixels.
  std::optional<std::array<int, 4>> monitor_of(std::string_view label) const;

  // The window's own controls. Each is false (or empty) when there is no such window.
  bool minimize_window(std::string_view label);
  std::optional<bool> is_maximized(std::string_view label) const;
  bool set_maximized(std::string_view label, bool on);
  // Outer position and inner size in physical pixels: x, y, width, height.
  std::optional<std::array<int, 4>> window_bounds(std::string_view label) const;
  // Moves the window's outer corner and sets its inner size, in physical pixels.
  bool set_window_bounds(std::string_view label, const std::array<int, 4>& bounds);
  // Minimum and current inner size in logical pixels.
  bool set_min_size(std::string_view label, int width, int height);
  bool set_size(std::string_view label, int width, int height);
  bool set_keep_above(std::string_view label, bool on);
  // The web view's zoom: 1.0 is the page's own size.
  bool set_zoom(std::string_view label, double factor);

  // Runs the main loop until quit(); returns the status given to quit(). Closing the main
  // window quits with 0.
  int run();
  void quit(int status);

  void emit(std::string_view name, std::string_view payload_json) override;
  void run_on_main(std::function<void()> work) override;
  // Runs `work` on the main thread after `ms` milliseconds, unless the shell is gone by
  // then. Main thread.
  void run_after(int ms, std::function<void()> work);

  // Runs `done` on the main thread once the window's page has finished loading (at once
  // when it has); never for a window that closes first.
  void when_loaded(std::string_view label, std::function<void()> done);

  // Runs `script` as the body of an async function in the window's page; `done` gets what
  // it returns (a promise is awaited) as JSON text, or the failure, on the main thread.
  void evaluate(std::string_view label, std::string_view script,
                std::function<void(std::expected<std::string, std::string>)> done);
  // Renders the window's page into a PNG file; `done` gets whether it worked.
  void snapshot_png(std::string_view label, std::string path, std::function<void(bool)> done);

 private:
  struct Impl;
  explicit Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell
