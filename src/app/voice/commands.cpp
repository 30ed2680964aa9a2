/*
 * Runs the microphone check and the test chime for the page and lists the devices, answering JSON
 * text or a failure text. One check sits in app.mic_test, guarded by app.mic_test_mutex: start
 * replaces it, stop empties it and the level reader looks through it. Start and stop must win
 * claim_commit before their result counts, so a page already told of a timeout isn't contradicted
 * later.
 */
#include "app/voice/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/voice/audio.hpp"
#include "app/voice/devtest.hpp"
#include "base/commit_gate.hpp"
#include "support/json/write.hpp"

namespace qv_app::voice::audio_commands {
namespace {

// Stops a running check (sets its flag, waits for its thread) while the field is held, so
// that a start or stop that comes meanwhile waits for the old thread to end.
void stop_held(std::shared_ptr<voice::devtest::MicTest>& slot) { slot.reset(); }

}  // namespace

// Two lock sections with the slow opening between them, so a stop or a level read doesn't wait for
// the device. The old check ends before the new one opens its stream, even when the new one then
// fails.
Result device_test_start(core::App& app, std::optional<std::string> mic) {
  {
    std::lock_guard lock(app.mic_test_mutex);
    stop_held(app.mic_test);
  }
  const std::string name = mic ? *mic : app.settings_copy().mic;
  auto test = voice::devtest::start_mic_test(name, app.background);
  if (!test) return std::unexpected(test.error());
  // Copied now because the check moves into the slot below, where another worker may end it before
  // the reply is built.
  const std::string opened = (*test)->name;
  // A page told that the check is not answering shows none: this one ends at once.
  if (!qv_base::claim_commit()) return std::unexpected(std::string(core::dispatch::kTooLateText));
  {
    std::lock_guard lock(app.mic_test_mutex);
    // Another start may have stored its check while this one was opening, so the slot is emptied
    // again.
    stop_held(app.mic_test);
    app.mic_test = std::move(*test);
  }
  return qv_json::dump(nlohmann::json(opened));
}

Result device_test_stop(core::App& app) {
  std::lock_guard lock(app.mic_test_mutex);
  // Claimed before the check is touched: a refused stop leaves it running.
  if (!qv_base::claim_commit()) return std::unexpected(std::string(core::dispatch::kTooLateText));
  stop_held(app.mic_test);
  return "null";
}

float device_test_level(core::App& app) {
  std::lock_guard lock(app.mic_test_mutex);
  return app.mic_test ? app.mic_test->level->load(std::memory_order_relaxed) : 0.0f;
}

std::string device_test_tone_name(core::App& app, std::optional<std::string> output) {
  return output ? *output : app.settings_copy().output;
}

Result device_test_tone(const std::string& name) {
  auto played = voice::devtest::play_tone(name);
  if (!played) return std::unexpected(played.error());
  return qv_json::dump(nlohmann::json(*played));
}

Result audio_devices() {
  auto [inputs, outputs] = voice::audio::list_devices();
  return qv_json::dump(nlohmann::json{{"inputs", inputs}, {"outputs", outputs}});
}

void add_device_test_commands(core::dispatch::Dispatcher& d, std::shared_ptr<core::App> app) {
  using core::dispatch::Args;
  using core::dispatch::Env;
  d.set_body("device_test_start",
             [app](Env&, const Args& a) -> Result { return device_test_start(*app, a.text_opt(0)); });
  d.set_body("device_test_stop", [app](Env&, const Args&) -> Result { return device_test_stop(*app); });
  d.set_body("device_test_level",
             [app](Env&, const Args&) -> Result { return core::dispatch::reply_f32(device_test_level(*app)); });
  d.set_body("device_test_tone", [app](Env&, const Args& a) -> Result {
    return device_test_tone(device_test_tone_name(*app, a.text_opt(0)));
  });
}

}  // namespace qv_app::voice::audio_commands
