/*
 * Binds command names to single calls on the live session. A static table pairs each name with a
 * small function that reads the arguments by position and makes the call. Registration wraps each
 * entry in a body that fetches the current session, returns the failure if there is none, runs the
 * function and replies null. The table knows only the LiveSession interface; an adapter made
 * afresh for each command forwards to the engine's session and keeps nothing but its reference.
 */
#include "app/session/session_commands.hpp"

#include "qv_engine/session/session.hpp"

namespace qv_app::session {
namespace {

using core::dispatch::Args;
using core::dispatch::Env;
using core::dispatch::Result;

using Call = void (*)(LiveSession&, const Args&);

// The name is a view, so it must refer to text that outlives the table, as the string literals
// below do. The call is a plain function pointer, and only a lambda without captures converts to
// one, so an entry can use nothing but its two parameters.
struct Entry {
  std::string_view name;
  Call call;
};

// Argument indexes follow the command table's reading order.
constexpr Entry kEntries[] = {
    {"b2b_cue",
     [](LiveSession& s, const Args& a) {
       // The flag is stored before the pages are notified, so the state they are handed already
       // has the new value.
       s.set_b2b_cue(a.flag(0));
       s.notify_ui();
     }},
    {"b2b_start", [](LiveSession& s, const Args& a) { s.b2b_start(a.u32(0)); }},
    {"b2b_stop", [](LiveSession& s, const Args&) { s.b2b_stop(); }},
    {"camera_off", [](LiveSession& s, const Args&) { s.camera_off(); }},
    {"deny_control", [](LiveSession& s, const Args& a) { s.deny_control(a.u32(0)); }},
    {"dismiss_hand", [](LiveSession& s, const Args& a) { s.dismiss_hand(a.u32(0)); }},
    {"dismiss_host_ask", [](LiveSession& s, const Args& a) { s.dismiss_host_ask(a.u32(0)); }},
    {"dismiss_note", [](LiveSession& s, const Args&) { s.dismiss_note(); }},
    {"grant_speak", [](LiveSession& s, const Args& a) { s.grant_speak(a.i64(0), a.flag(1)); }},
    {"host_request", [](LiveSession& s, const Args&) { s.host_request(); }},
    {"lower_all_hands", [](LiveSession& s, const Args&) { s.lower_all_hands(); }},
    {"mute_all", [](LiveSession& s, const Args& a) { s.mute_all(a.flag(0)); }},
    {"raise_hand", [](LiveSession& s, const Args& a) { s.raise_hand(a.flag(0)); }},
    {"request_control", [](LiveSession& s, const Args&) { s.request_control(); }},
    {"request_keyframe", [](LiveSession& s, const Args&) { s.request_keyframe(); }},
    {"set_muted", [](LiveSession& s, const Args& a) { s.set_muted(a.flag(0)); }},
    {"set_volume", [](LiveSession& s, const Args& a) { s.set_volume(a.u32(0), a.f32(1)); }},
    {"sound_stop_peer", [](LiveSession& s, const Args& a) { s.stop_peer_sound(a.u32(0)); }},
    {"voice_permit", [](LiveSession& s, const Args& a) { s.voice_permit(a.i64(0), a.flag(1)); }},
};

// The running session behind the commands.
class RunningSession final : public LiveSession {
 public:
  // Shares ownership, so the engine's session cannot be destroyed while this adapter exists.
  explicit RunningSession(std::shared_ptr<qv_engine::session::Session> s) : s_(std::move(s)) {}
  void b2b_start(uint32_t peer) override { s_->b2b_start(peer); }
  void b2b_stop() override { s_->b2b_stop(); }
  void camera_off() override { s_->camera_off(); }
  void deny_control(uint32_t peer) override { s_->deny_control(peer); }
  void dismiss_hand(uint32_t peer) override { s_->dismiss_hand(peer); }
  void dismiss_host_ask(uint32_t peer) override { s_->dismiss_host_ask(peer); }
  void dismiss_note() override { s_->dismiss_note(); }
  void grant_speak(int64_t uid, bool allow) override { s_->grant_speak(uid, allow); }
  void host_request() override { s_->host_request(); }
  void lower_all_hands() override { s_->lower_all_hands(); }
  void mute_all(bool on) override { s_->mute_all(on); }
  void raise_hand(bool up) override { s_->raise_hand(up); }
  void request_control() override { s_->request_control(); }
  void request_keyframe() override { s_->request_keyframe(); }
  void set_muted(bool muted) override { s_->set_muted(muted); }
  void set_volume(uint32_t peer, float volume) override { s_->set_volume(peer, volume); }
  void stop_peer_sound(uint32_t peer) override { s_->stop_peer_sound(peer); }
  void voice_permit(int64_t uid, bool allow) override { s_->voice_permit(uid, allow); }
  void set_b2b_cue(bool on) override { s_->set_b2b_cue(on); }
  void notify_ui() override { s_->notify_ui(); }

 private:
  std::shared_ptr<qv_engine::session::Session> s_;
};

}  // namespace

// The returned function holds its own reference to the application and looks the session up at
// each call. A command sent after leaving one session and joining another therefore reaches the
// new one.
SessionSource app_session_source(std::shared_ptr<core::App> app) {
  return [app]() -> std::expected<std::shared_ptr<LiveSession>, core::CommandError> {
    auto s = app->current_session();
    if (!s) return std::unexpected(s.error());
    return std::make_shared<RunningSession>(std::move(*s));
  };
}

void add_session_commands(core::dispatch::Dispatcher& dispatcher, SessionSource session) {
  for (const Entry& e : kEntries) {
    dispatcher.set_body(e.name, [session, call = e.call](Env&, const Args& args) -> Result {
      auto s = session();
      // Without a session the entry's function does not run, and the source's own error goes back
      // unchanged. The first dereference below opens the expected value, the second the shared
      // pointer in it.
      if (!s) return std::unexpected(s.error());
      call(**s, args);
      return core::dispatch::reply_null();
    });
  }
}

}  // namespace qv_app::session
