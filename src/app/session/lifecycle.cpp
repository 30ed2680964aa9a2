/*
 * Takes a live session apart and handles each state it reports while it runs. Leaving removes the
 * live slot from the `App` before ending what the slot holds, so a second leave finds no slot to
 * close. States flow through the notifier: first to the pages, then to the recording watch, then
 * to the run-time windows. Objects shared between these paths are swapped out of the slot under
 * their own mutex and ended after it is released.
 */
#include "app/session/lifecycle.hpp"

#include <nlohmann/json.hpp>

#include "app/voice/audio.hpp"
#include "app/record/recording.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/proto/wire_json.hpp"
#include "qv_engine/session/ports/ui_state.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/video/video.hpp"

namespace qv_app::session {

namespace {
// The "rec-saved" event: the recordings' sound folder, the files, and why they were saved.
void emit_rec_saved(core::App& app, const std::vector<std::string>& files, std::string_view why) {
  auto handle = app.handle();
  if (!handle) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["dir"] = qv_base::to_valid_utf8(record::recorder::music_dir());
  // Set even when nothing was saved, so the page gets an empty array and not a missing key.
  payload["files"] = nlohmann::json::array();
  for (const std::string& f : files) payload["files"].push_back(qv_base::to_valid_utf8(f));
  payload["why"] = std::string(why);
  handle->emit("rec-saved", qv_engine::wire_json::dump(payload));
}
// Ends what a slot taken out of the App still runs, in order: the recording, the screen
// capture, the voice audio, then the session itself.
void close_slot(core::App& app, core::LiveSlot& slot) {
  slot.left.store(true, std::memory_order_release);
  std::shared_ptr<record::recorder::Recording> recording;
  {
    std::lock_guard lock(slot.recording_mutex);
    // This and `rec_saved_waiter` may race for the same recording: whichever swaps the pointer out
    // finishes and announces it, and the other gets null and does nothing.
    recording = std::exchange(slot.recording, nullptr);
  }
  if (recording) {
    const std::vector<std::string> files = record::recorder::stop(*recording);
    qv_base::log::info(core::kTarget, "recording finished on leave: {} file(s)", files.size());
    emit_rec_saved(app, files, "left");
  }
  std::function<void()> stop;
  {
    std::lock_guard lock(slot.capture_mutex);
    stop = std::exchange(slot.capture_stop, {});
  }
  // Run without `capture_mutex`, so a stop that waits for a thread needing that mutex cannot
  // deadlock. Calling an empty function would throw, hence the test.
  if (stop) stop();
  std::shared_ptr<voice::audio::VoiceAudio> voice;
  {
    std::lock_guard lock(slot.voice_mutex);
    voice = std::exchange(slot.voice, nullptr);
  }
  voice.reset();  // stops the microphone and speaker streams, outside the lock
  // Switched off before the session leaves, so states reported during the leave are not emitted to
  // the pages.
  if (slot.to_pages) slot.to_pages->store(false, std::memory_order_release);
  if (slot.session) slot.session->leave();
}
}  // namespace

std::optional<core::DiagReport> leave_session(core::App& app) {
  std::optional<core::DiagReport> report;
  // Asked for first, while the session the report describes is still in the `App`.
  if (app.services.diag_session_role) report = app.services.diag_session_role(app);
  if (app.services.stop_translator) app.services.stop_translator(app);
  {
    std::lock_guard lock(app.auto_allow_mutex);
    app.auto_allow.clear();
  }
  if (std::shared_ptr<core::LiveSlot> slot = app.take_live_slot()) close_slot(app, *slot);
  if (app.services.clipbuf_wipe) app.services.clipbuf_wipe();
  return report;
}

void rec_saved_waiter(core::App& app) {
  // Taken out under the lock, so a second waiter finds the slot empty; finished without
  // it, so the status command never waits for the files.
  std::shared_ptr<core::LiveSlot> slot = app.live_slot();
  if (!slot) return;
  std::shared_ptr<record::recorder::Recording> recording;
  {
    std::lock_guard lock(slot->recording_mutex);
    recording = std::exchange(slot->recording, nullptr);
  }
  if (!recording) return;
  const std::vector<std::string> files = record::recorder::stop(*recording);
  qv_base::log::info(core::kTarget, "recording finished as the session ended: {} file(s)", files.size());
  emit_rec_saved(app, files, "ended");
}

void watch_rec_saved(core::App& app, const qv_engine::session::UiState& state, int64_t now_us,
                     const std::function<void()>& announce) {
  const std::shared_ptr<core::LiveSlot> slot = app.live_slot();
  if (!slot) return;
  {
    // A busy lock skips the watch for this state instead of making the notifying thread wait.
    std::unique_lock lock(slot->recording_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !slot->recording) return;
  }
  if (state.status == "stopped") {
    if (!app.background.launch("qv-rec-saved", [&app] { rec_saved_waiter(app); }))
      qv_base::log::warn(core::kTarget, "recording: could not start the waiter");
    return;
  }
  // Nothing is recorded while the room does not show the user as recording.
  record::recorder::set_paused(!state.my_rec);
  if (state.my_rec || state.status != "live") return;
  {
    std::lock_guard lock(slot->recording_mutex);
    // With the last request at 10,000,000 us, a state at 13,000,000 is still too early and one at
    // 13,000,001 asks again. With no earlier request it asks at once.
    if (slot->rec_announced_us && now_us - *slot->rec_announced_us <= kRecAnnounceAgainUs) return;
    slot->rec_announced_us = now_us;
  }
  // Called with the lock released, because asking may set off another state on this same thread,
  // which would try the mutex again.
  announce();
}

std::function<void(const qv_engine::session::UiState&)> on_session_state(
    core::App& app, std::function<void(const qv_engine::session::UiState&)> sync_windows,
    std::shared_ptr<std::atomic<bool>> to_pages) {
  // `app` is held by reference, so it must outlive the notifier.
  return [&app, sync = std::move(sync_windows),
          to_pages = std::move(to_pages)](const qv_engine::session::UiState& state) {
    // The switch gates only the event; the recording watch and the window sync run either way.
    if (to_pages->load(std::memory_order_acquire))
      if (auto handle = app.handle()) handle->emit("state", qv_engine::session::state_json(state));
    watch_rec_saved(app, state, qv_base::SystemClock::instance().now_us(), [&app] {
      if (auto session = app.current_session()) (*session)->set_rec(true);
    });
    if (sync) sync(state);
  };
}

qv_engine::video::EncoderFactory make_video_encoder(bool hw_encoder) {
  return qv_engine::video::make_encoder_factory(hw_encoder);
}

}  // namespace qv_app::session
