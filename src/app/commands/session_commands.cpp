/*
 * Registers the commands that just pass their arguments on to the live session. A fixed table
 * pairs a command name with a small function that picks arguments by index; registration wraps
 * each pair in a body that finds the session, runs the function and replies null. Whatever a
 * session method may return therefore does not reach the caller.
 */
#include "app/commands/session_commands.hpp"

namespace qv_app::commands {
namespace {

using dispatch::Args;
using dispatch::Env;
using dispatch::Result;

using Call = void (*)(LiveSession&, const Args&);

// Captureless lambdas convert to this plain function pointer, which lets the table be constexpr.
// Indexes count within one command's own arguments: set_volume reads a whole number at 0 and a
// float at 1.
struct Entry {
  std::string_view name;
  Call call;
};

// Argument indexes follow the command table's reading order.
constexpr Entry kEntries[] = {
    {"b2b_cue", [](LiveSession& s, const Args& a) { s.set_b2b_cue(a.flag(0)); s.notify_ui(); }},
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

}  // namespace

void add_session_commands(dispatch::Dispatcher& dispatcher, SessionSource session) {
  for (const Entry& e : kEntries) {
    // The session is looked up when the command runs, not here, so registering needs no session. A
    // failed lookup returns its own error and the entry is not called.
    dispatcher.set_body(e.name, [session, call = e.call](Env&, const Args& args) -> Result {
      auto s = session();
      if (!s) return std::unexpected(s.error());
      call(**s, args);
      return dispatch::reply_null();
    });
  }
}

}  // namespace qv_app::commands
