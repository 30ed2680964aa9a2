#pragma once
// session commands: the synchronous commands whose body is one call on the live session
// (hands, host, mute, remote control, volumes, back-to-back). Each reads its arguments,
// takes the current session (or fails "not in a session"), calls the session and replies
// null. A bad argument is reported before the session is looked at.
//
// The bodies run on the thread that delivers the call; the session reference they take
// keeps the session alive until the call ends, even if the user leaves meanwhile.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/core/app.hpp"
#include "app/core/dispatch.hpp"

namespace qv_app::session {

// What the session commands need of the live session. The application's adapter forwards
// each to the method of the same name on the running session.
class LiveSession {
 public:
  virtual ~LiveSession() = default;
  virtual void b2b_start(uint32_t peer) = 0;
  virtual void b2b_stop() = 0;
  virtual void camera_off() = 0;
  virtual void deny_control(uint32_t peer) = 0;
  virtual void dismiss_hand(uint32_t peer) = 0;
  virtual void dismiss_host_ask(uint32_t peer) = 0;
  virtual void dismiss_note() = 0;
  virtual void grant_speak(int64_t uid, bool allow) = 0;
  virtual void host_request() = 0;
  virtual void lower_all_hands() = 0;
  virtual void mute_all(bool on) = 0;
  virtual void raise_hand(bool up) = 0;
  virtual void request_control() = 0;
  virtual void request_keyframe() = 0;
  virtual void set_muted(bool muted) = 0;
  virtual void set_volume(uint32_t peer, float volume) = 0;
  virtual void stop_peer_sound(uint32_t peer) = 0;
  virtual void voice_permit(int64_t uid, bool allow) = 0;
  // Stores the back-to-back cue flag that the session's threads read (an atomic store,
  // no lock).
  virtual void set_b2b_cue(bool on) = 0;
  // Hands the pages a fresh state.
  virtual void notify_ui() = 0;
};

// The current session, or the not-in-a-session failure (App::session).
using SessionSource = std::function<std::expected<std::shared_ptr<LiveSession>, core::CommandError>()>;

// Sets the bodies of the nineteen session commands.
void add_session_commands(core::dispatch::Dispatcher& dispatcher, SessionSource session);

// The application's source: the session that `app` holds now, through the adapter that
// forwards each call to the running session.
SessionSource app_session_source(std::shared_ptr<core::App> app);

}  // namespace qv_app::session
