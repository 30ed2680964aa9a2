#pragma once
// capture: captures one display, or the area of one application's windows, from the X
// server and hands every frame, as 32-bit BGRA pixels, to the caller's callback. Displays
// and regions are read with MIT-SHM straight into shared memory; windows are redirected
// with Composite so that their contents stay readable while other windows cover them.
//
// An X11 display capture cannot leave applications out as a compositor-level capture can:
// the windows of this process and those whose names the veil check matches are painted
// black in the frame before it is handed on (their rectangles come from the window list,
// read again whenever the server reports a window change). This process's click-through
// overlays over the shared area are filled from the pixels beside what they show.
//
// Frames are taken when something changed: the X server's damage reports (DAMAGE), the
// window list, the settings, the pointer. A still screen yields no frames after the first
// three (the encoder holds the last one); moving content yields at most `fps` a second.
// Without DAMAGE every tick takes a frame.
//
// Threads: start_capture blocks its caller (a worker) until the capture thread
// "qv-capture" has taken its first frame, at most 10 s. The callback runs on that thread,
// never concurrently with itself. The Capture operations may be called from any thread;
// the owner serialises them. Destroying the Capture stops and joins the thread, after
// which the callback has been destroyed. A start that gets no answer in time cuts the
// thread's connection to the server, so a thread stuck waiting for a silent server ends
// and is joined before start_capture returns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qv_platform/monitors.hpp"

namespace qv_platform {

// Called with (pixels, width, height, bytes per row): exactly bytes-per-row x height bytes
// of BGRA (the alpha byte is whatever the server gives), rows top-down, each row possibly
// padded beyond width x 4. The pixels are valid only during the call.
using FrameCallback = std::move_only_function<void(std::span<const uint8_t> pixels, size_t width, size_t height,
                                                   size_t bytes_per_row)>;

// Whether any of an application's names (WM_CLASS instance and class) is on the veil list.
using VeilCheck = std::function<bool(const std::vector<std::string>& names)>;

// How often the capture loop ran and how many frames it handed on: a still screen gives
// ticks without frames.
struct CaptureCounters {
  uint64_t ticks = 0;
  uint64_t frames = 0;
};

class Capture {
 public:
  virtual ~Capture() = default;
  // Stops taking frames; does not wait. May be called more than once.
  virtual void stop() = 0;
  // True once the capture ended by itself (the X connection broke, the window is gone).
  virtual bool failed() const = 0;
  // New output size for a source of w x h points.
  virtual void resize(double w, double h) = 0;
  // Shows or hides the pointer in the frames (shown at start).
  virtual void set_cursor(bool show) = 0;
  // New captured region in global points (window captures); a display capture takes
  // only the size, as resize does.
  virtual void set_region(double x, double y, double w, double h) = 0;
  // For tests and benchmarks.
  virtual CaptureCounters counters() const { return {}; }
};

// Starts capturing `monitor` at `fps` frames a second (clamped to 1..60, 0 counts as 1).
// Errors, exact texts: "cannot open the X display"; the id number errors of
// parse_id_number; "window not found"; "display not found"; "screen capture failed: "
// followed by the reason (including a start that did not answer within 10 s). On an
// error the callback has been destroyed without being called.
// `start_limit` is the wait for the first frame; tests shorten it.
[[nodiscard]] std::expected<std::unique_ptr<Capture>, std::string> start_capture(
    const Monitor& monitor, uint32_t fps, FrameCallback callback, VeilCheck veiled = {},
    std::chrono::milliseconds start_limit = std::chrono::seconds(10));

struct PixelSize {
  uint64_t w = 0;
  uint64_t h = 0;
  bool operator==(const PixelSize&) const = default;
};
// The output size for a wanted size: at most 4096 per side and 3840 x 2160 pixels in all,
// aspect kept, both sides even. Nothing for a zero side.
std::optional<PixelSize> fit_capture_size(uint64_t w, uint64_t h);

// The minimum interval between frames for a requested rate, in microseconds.
int64_t frame_interval_us(uint32_t fps);

// Waits at most `limit_ms` for the capture thread's first answer (empty = started, else
// the reason it did not start). A start that does not answer in time is a failure.
struct StartWait {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> answer;  // guarded by mutex; the first answer wins
  void give(std::string reason);
};
[[nodiscard]] std::expected<void, std::string> await_start(StartWait& wait, int64_t limit_ms);

}  // namespace qv_platform
