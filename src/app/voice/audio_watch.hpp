#pragma once
// audio_watch: the background threads that keep the voice audio and push-to-talk in step
// with the machine. "qv-audio-watch" (one per joined session) looks every 2 s at the
// voice streams' liveness and at the chosen and default devices, and reopens the voice
// audio with a growing pause between attempts; restart_voice_audio reopens it once after
// the user picked other devices; "qv-ptt" reads the push-to-talk key every 15 ms.
//
// The voice audio lives in `App::voice` as an `audio::VoiceAudio` (only this module and
// the join command store it there). Lock order as `App` says: the session lock only while
// holding the voice lock. A voice audio is always released outside both locks, since
// releasing it joins "qv-voice".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/core/app.hpp"
#include "app/voice/audio.hpp"

namespace qv_app::voice::audio_watch {

inline constexpr std::chrono::seconds kWatchPeriod{2};
inline constexpr std::chrono::milliseconds kPttPeriod{15};

// What the watcher and the restart need beyond `App`; tests replace the machine's parts.
struct Deps {
  // Starts the voice audio for a session (the join command's own start).
  std::function<std::expected<std::unique_ptr<audio::VoiceAudio>, std::string>(
      const std::shared_ptr<qv_engine::session::Session>&, const std::string& mic, const std::string& output)>
      start;
  std::function<bool(bool input, std::string_view name)> device_present = audio::device_present;
  // The system default device's name; none when it cannot be read.
  std::function<std::optional<std::string>(bool input)> default_name;
  // The session's state is "stopped".
  std::function<bool(const qv_engine::session::Session&)> stopped;
  std::function<void(qv_engine::session::Session&, std::string_view kind, std::string_view detail)> diag_event;
  const qv_base::Clock* clock = &qv_base::SystemClock::instance();
};
// The real machine and session; `start` must still be set by the caller.
Deps machine_deps();

// The pause between reopens: the first reason is acted on at once, a lasting fault is
// retried after 2, 4, 8, 16, 32 and then every 60 s; 60 quiet seconds start over.
class ReopenPacer {
 public:
  // A reason at now_us: true when the reopen may happen now (it is then counted).
  bool on_reason(int64_t now_us);
  // No reason at now_us.
  void on_quiet(int64_t now_us);

 private:
  std::optional<int64_t> last_us_;
  uint32_t count_ = 0;
};

// The voice audio that `App::voice` holds, if any.
std::shared_ptr<audio::VoiceAudio> voice_of(core::App& app);

// One look at the devices: the reopen reason or none.
std::optional<std::string> reopen_reason_now(core::App& app, const Deps& deps, int64_t now_us);

// The watcher's body for `watched`; returns when the session is gone, no longer current
// or stopped, or when `stop` is requested.
void audio_watch(core::App& app, std::weak_ptr<qv_engine::session::Session> watched, const Deps& deps,
                 std::stop_token stop = {});
// Starts "qv-audio-watch" as a thread of the App's, stopped and joined when the App ends;
// a failure to start is ignored.
void start_audio_watch(std::shared_ptr<core::App> app, std::weak_ptr<qv_engine::session::Session> watched,
                       Deps deps);

// Reopens the voice audio with the chosen devices; the new one is kept only while the
// session it was started for is still the current one.
void restart_voice_audio(core::App& app, const std::string& mic, const std::string& output, const Deps& deps);

// Push-to-talk: the key state reader and what the poller tells the session.
struct PttDeps {
  // Whether the named key ("right_alt", "right_cmd", "right_ctrl", "f13", "f14") is down.
  std::function<bool(std::string_view key)> key_down;
  // Tells the session that the key is held or released.
  std::function<void(qv_engine::session::Session&, bool held)> set_held;
  const qv_base::Clock* clock = &qv_base::SystemClock::instance();
};
// Reads this machine's keyboard (X11); `set_held` is the session's push-to-talk entry.
PttDeps machine_ptt_deps(std::function<void(qv_engine::session::Session&, bool held)> set_held);
// The "qv-ptt" body for start-up's background work.
std::function<void(std::stop_token, std::shared_ptr<core::App>)> ptt_work(
    std::function<void(qv_engine::session::Session&, bool held)> set_held);

// The key a setting names: "right_alt" for an empty or unknown name.
std::string_view ptt_key_of(std::string_view setting);
// One pass of "qv-ptt" given the remembered state; the new remembered state.
bool ptt_pass(core::App& app, const PttDeps& deps, bool held_before);
// The poller's body until stop.
void ptt_poller(core::App& app, const PttDeps& deps, std::stop_token stop);

}  // namespace qv_app::voice::audio_watch
