#pragma once
// lifecycle: what the application does around a live session's life: the notifier the join
// command hands a new session (the "state" event, the recording watch, the run-time
// windows), the recording's end when the session stops, and leaving the session.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app.hpp"
#include "qv_engine/video/video.hpp"

namespace qv_engine::session {
struct UiState;
}  // namespace qv_engine::session

namespace qv_app::session {

// Leaves the current session: takes its diagnostics report (the result; none without a
// session), stops translation, forgets remembered control permissions, finishes a running
// recording (announced with "rec-saved" once the shell runs), stops the screen capture,
// drops the voice audio and leaves the session, forgets the joined identity and token
// source, and wipes the clip buffer. Never fails; every step runs.
std::optional<core::DiagReport> leave_session(core::App& app);

// The notifier the join command hands a new session: emits "state" with the record's JSON to
// every window once the shell runs (a failure to emit is ignored), runs the recording
// watch, then keeps the run-time windows in step through `sync_windows` (may be empty). Called on whatever thread
// the session notifies from. `to_pages` is the session's switch for the pages: once the session is left it is off,
// so the last states of a session on its way out never reach a page that joins the next.
std::function<void(const qv_engine::session::UiState&)> on_session_state(
    core::App& app, std::function<void(const qv_engine::session::UiState&)> sync_windows,
    std::shared_ptr<std::atomic<bool>> to_pages = std::make_shared<std::atomic<bool>>(true));
// The notifier's recording watch, while a recording runs: when the session has stopped it
// starts `rec_saved_waiter` on a thread of its own; otherwise the recording is paused while
// the state does not show the room's confirmation (`my_rec`), and in a live session the
// room is asked again (`announce`) when more than 3 s passed since the last time.
inline constexpr int64_t kRecAnnounceAgainUs = 3'000'000;
void watch_rec_saved(core::App& app, const qv_engine::session::UiState& state, int64_t now_us,
                     const std::function<void()>& announce);
// Takes the recording out of its slot, finishes it and emits "rec-saved" ("why": "ended").
void rec_saved_waiter(core::App& app);
// The encoder factory the join command hands a new session. This platform has no hardware
// H.264 encoder, so `hw_encoder` only decides whether that is said in the log.
qv_engine::video::EncoderFactory make_video_encoder(bool hw_encoder);

}  // namespace qv_app::session
