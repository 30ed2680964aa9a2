/*
 * Connects the translator's state to the command dispatcher and to the application. The registered
 * commands share one state object, which reaches the token, the event channel and the processor
 * count through hooks, so the command code needs no App. The hooks hold the App weakly, while the
 * App's stop entry holds the state strongly.
 */
#include "app/commands/translation.hpp"

#include "app/app.hpp"

#include <unistd.h>

namespace qv_app::commands {

using dispatch::Args;
using dispatch::Env;
using dispatch::Result;

// The check's result is dropped, but it runs before the view is built, so whatever it changes in
// the state already shows in the reply.
Result translate_get_status(translate::TrState& st) {
  (void)translate::check_pack(st);
  return translate::state_view(st);
}

Result translate_room_access(translate::TrState& st, const std::string& sid) {
  // Calling an empty hook would throw, so a missing one counts as signed out. This is settled
  // before room_state is looked at.
  const std::optional<std::string> token = st.hooks.token ? st.hooks.token() : std::nullopt;
  if (!token) return std::unexpected(std::string("signed_out"));
  if (!st.hooks.room_state) return std::unexpected(dispatch::not_built_text("translate_room"));
  return st.hooks.room_state(*token, sid);
}

void add_translation_commands(dispatch::Dispatcher& d, std::shared_ptr<translate::TrState> st) {
  d.set_body("translate_get", [st](Env&, const Args&) -> Result { return translate_get_status(*st); });
  d.set_body("translate_room",
             [st](Env&, const Args& a) -> Result { return translate_room_access(*st, a.text(0)); });
  d.set_body("translate_set",
             [st](Env&, const Args& a) -> Result { return translate::apply_patch(st, a.tr_patch(0)); });
  d.set_body("translate_mute", [st](Env&, const Args& a) -> Result {
    translate::mute_peer(*st, a.u32(0), a.flag(1));
    return std::string("null");
  });
}

std::shared_ptr<translate::TrState> program_translation(const std::shared_ptr<App>& app) {
  translate::engine::ignore_sigpipe();
  auto st = std::make_shared<translate::TrState>();
  // Weak because the stop entry set below makes the App own this state; a strong pointer in the
  // hooks would close a cycle and neither would be freed.
  std::weak_ptr<App> weak = app;
  st->hooks.support_dir = [] { return support_dir(); };
  st->hooks.engine_exe = [] { return translate::engine::engine_path(); };
  st->hooks.emit = [weak](std::string_view event, std::string_view json) {
    // The locked pointer keeps the App alive during the call. With the App gone or no shell handle
    // set, the event is dropped.
    if (const auto a = weak.lock())
      if (const auto h = a->handle()) (void)h->emit(event, json);
  };
  st->hooks.token = [weak]() -> std::optional<std::string> {
    const auto a = weak.lock();
    if (!a) return std::nullopt;
    auto t = a->current_token();
    if (!t) return std::nullopt;
    return *t;
  };
  st->hooks.cpus = [] {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure, which a bare cast would turn into 4294967295 processors; here
    // it becomes 0.
    return n > 0 ? unsigned(n) : 0u;
  };
  app->services.stop_translator = [st](App&) { translate::stop_translator(*st); };
  return st;
}

}  // namespace qv_app::commands
