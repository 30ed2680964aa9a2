#pragma once
// recording commands: `rec_start`, `rec_stop` and `rec_status`, the page's local
// recording of the live session.
//
// A start checks that the user may record (owner, co-host or host), asks the room to
// record, waits until the session reports that the service told every member, and only
// then lets the recorder create the files and start its thread. Every failure after the
// room was asked withdraws the request. The App's recording slot is reserved while a
// start runs, so two overlapping starts cannot both record. A stop tells the room that
// the recording ends, stops the recorder and reports its files and its first write error.
//
// Threads: the bodies run on the dispatcher's workers; the App's locks are held only to
// read or swap a slot, never while waiting for the room or for the recording thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app.hpp"
#include "app/core/dispatch.hpp"
#include "app/record/recording.hpp"
#include "base/clock.hpp"
#include "qv_engine/session/ports/ui_state.hpp"

namespace qv_app::record {

// What recording needs of the live session.
class RecSession {
 public:
  virtual ~RecSession() = default;
  virtual qv_engine::session::UiState state() = 0;
  // Asks the room to record this member, or tells it that the recording ended.
  virtual void set_rec(bool on) = 0;
  // The user's own encoder makes a key frame next; or the sharer is asked for one.
  virtual void want_keyframe() = 0;
  virtual void request_keyframe() = 0;
  // Hands this member's own encoded screen pictures to the running recording, or stops.
  virtual void set_record_video(bool on) { (void)on; }
};

struct RecContext {
  std::shared_ptr<core::App> app;
  // The current session, or null when none.
  std::function<std::shared_ptr<RecSession>()> session;
  // The voice output's sample rate (0 until the output was opened).
  std::function<uint32_t()> output_rate;
  const qv_base::Clock* clock = &qv_base::SystemClock::instance();  // outlives the context
  // The pause between two looks at the room's answer; the whole pause is slept.
  std::function<void(int64_t us)> sleep_us;
  // How long the room has to confirm that everybody was told.
  int64_t confirm_wait_us = 5'000'000;
};

inline constexpr int64_t kRecPollUs = 100'000;

using Result = std::expected<std::string, core::CommandError>;

// {"dir", "reels_dir"}
Result rec_start(RecContext& ctx, bool picture, bool stems, const std::optional<std::string>& stamp,
                 std::optional<bool> reels);
// {"dir", "files", "error"}
Result rec_stop(RecContext& ctx);
// {"on", "secs", "bytes", "dir", "error", "dropped", "paused"}, or {"on": false} alone.
std::string rec_status(core::App& app);
// The rec_status reply for a status: {"on":false} without a recording, else the seven
// status keys, listed alphabetically.
std::string rec_status_text(const std::optional<recorder::RecStatus>& status);

void add_recording_commands(core::dispatch::Dispatcher& dispatcher, std::shared_ptr<RecContext> ctx);
// The program's context: the App's current session and the voice audio's output rate.
std::shared_ptr<RecContext> program_rec_context(std::shared_ptr<core::App> app,
                                                std::function<uint32_t()> output_rate);

}  // namespace qv_app::record
