#pragma once
// share: starting the user's screen share and keeping it alive. start_screen_share checks
// that sharing is allowed and possible, picks the Monitor, stops any earlier capture,
// starts the capture at 30 frames a second, and only once it runs makes the Monitor the
// share target and tells the session. Two companions follow each share: the watchdog
// ("qv-cursor"), which sends the pointer position to the viewers ten times a second and
// restarts a capture that ended by itself (after 1, 4, 9, 16 and 25 s, also while the X
// display is gone, telling the sharer's page why each time, and ending the share after
// the last try), and for a window the follower, which keeps the capture on the window as
// it moves.
//
// Every start bumps the share generation; a companion whose generation is no longer the
// current one ends at its next pass, so re-sharing never leaves two watchdogs behind.
//
// The companions are steppable tasks: `step(now_us)` does one pass and says when the
// next is due. ThreadShareRunner runs them on threads with the real clock; tests step
// them with their own times.
//
// Threads: start_screen_share runs on a blocking worker or on a watchdog thread. It takes
// the running-capture lock and the share-target lock one after the other, never both.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/dispatch_error.hpp"
#include "app/session/live/picture.hpp"
#include "base/bytes.hpp"
#include "qv_platform/capture.hpp"
#include "qv_platform/monitors.hpp"

namespace qv_app::session {

using qv_platform::Capture;
using qv_platform::FrameCallback;
using qv_platform::Monitor;

// What the share needs of the live session.
class ShareSession {
 public:
  virtual ~ShareSession() = default;
  virtual bool screen_locked() = 0;  // the first flag of the session's locks
  virtual bool sharing() = 0;        // `sharing` of the session's state
  // Announces the share; the session's refusal text (a screen lock, no host role) when it
  // will not share.
  [[nodiscard]] virtual std::expected<void, std::string> start_share_with(
      const std::string& label, uint32_t width, uint32_t height, const std::optional<std::string>& daw_area) = 0;
  // Fractions of the shared area (65535 = right or bottom edge); none = outside it.
  virtual void send_cursor(std::optional<std::pair<uint16_t, uint16_t>> at) = 0;
  virtual void set_screen_paused(std::string_view reason) = 0;
  // The sharer's own note on the share (why it stopped, that it starts again); the
  // session empties it when a share starts.
  virtual void set_share_note(std::string_view note) = 0;
  // Ends the user's share (the capture behind it is gone); nothing when not sharing.
  virtual void stop_share() = 0;
  // Hands one captured frame to the screen encoder; the pixels are valid during the call.
  virtual void push_screen_frame(qv_base::ByteView pixels, size_t width, size_t height, size_t bytes_per_row) = 0;
};

// What the share needs of the platform.
class SharePlatform {
 public:
  virtual ~SharePlatform() = default;
  virtual bool screen_access() = 0;
  virtual std::vector<Monitor> capture_targets() = 0;  // displays, then windows
  virtual std::vector<Monitor> windows() = 0;
  virtual std::optional<qv_platform::Bounds> window_bounds(std::string_view id) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Capture>, std::string> start_capture(const Monitor& m,
                                                                                           uint32_t fps,
                                                                                           FrameCallback cb) = 0;
  virtual std::optional<std::pair<double, double>> pointer() = 0;  // global points
};

// The X11 platform; `veiled` is handed to every display capture.
std::unique_ptr<SharePlatform> make_x11_share_platform(qv_platform::VeilCheck veiled);

// The application's share state (fields of the application record).
struct ShareState {
  qv_platform::ShareTarget share_target = std::make_shared<qv_platform::MonitorCell>();
  std::mutex capture_mutex;
  std::unique_ptr<Capture> capture;  // guarded by capture_mutex
  std::shared_ptr<PreviewCell> preview = std::make_shared<PreviewCell>();
  std::atomic<uint64_t> generation{0};  // bumped by every start
};

// One of the share's companions.
class ShareTask {
 public:
  virtual ~ShareTask() = default;
  virtual int64_t first_delay_us() const = 0;
  // One pass at `now_us`; the time of the next pass, or none when the task has ended.
  virtual std::optional<int64_t> step(int64_t now_us) = 0;
};

class ShareRunner {
 public:
  virtual ~ShareRunner() = default;
  // Runs the task until it ends; `name` is its thread's name (empty: unnamed).
  virtual void run(std::string name, std::shared_ptr<ShareTask> task) = 0;
};

// Runs each task on a thread of its own, on the monotonic clock. Destruction stops and
// joins every thread.
class ThreadShareRunner final : public ShareRunner {
 public:
  ThreadShareRunner();
  ~ThreadShareRunner() override;
  void run(std::string name, std::shared_ptr<ShareTask> task) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using SessionLookup = std::function<std::expected<std::shared_ptr<ShareSession>, core::CommandError>()>;

// Everything a share works with; all of it outlives the share.
struct ShareContext {
  SessionLookup session;  // the current session, or the "not in a session" error
  SharePlatform* platform = nullptr;
  ShareState* state = nullptr;
  ShareRunner* runner = nullptr;
  // The application's remote-control flag (set while someone controls this screen): a
  // capture started then runs without the local pointer. Null: never controlled.
  const std::atomic<bool>* controlled = nullptr;
};

// The failure while the X display cannot be reached.
inline constexpr std::string_view kNoDisplayText = "The X display can't be reached, so the screen can't be shared";

// Shows or hides the local pointer in the running capture, if one runs.
void set_share_cursor(ShareState& state, bool visible);

// Starts sharing the display or window `id` (empty: the main display). Error texts, in
// the order the conditions are tested: the session lookup's; "Screen sharing opens once
// you both add each other as contacts."; kNoDisplayText; "That screen or window is gone -
// pick it again"; "No display found"; the capture's own text (the share then ends: no
// target, the session told).
[[nodiscard]] std::expected<void, core::CommandError> start_screen_share(const ShareContext& ctx,
                                                                         std::string_view id);

// The capture's frame callback of a share: every frame to the session's encoder, and a
// thumbnail into the preview for the first frame and every 30th after it.
FrameCallback make_share_frame_callback(std::shared_ptr<PreviewCell> preview,
                                        std::shared_ptr<ShareSession> session);

// The cursor position sent to viewers for a pointer at (px, py) over the area (x, y, w, h).
std::optional<std::pair<uint16_t, uint16_t>> cursor_fraction(double px, double py, const Monitor& area);

}  // namespace qv_app::session
