/*
 * Connects live translation to the page commands and to the App. program_translation fills the
 * hooks of one shared TrState; the command bodies and the App's join and leave services then work
 * on that same state. Hooks that need the App reach it through a weak pointer, because the App is
 * meant to hold services that hold the state, and a strong pointer would close that ring. The
 * hooks are read without a lock, so they have to be in place before the first command or join.
 */
#include "app/translate/commands.hpp"

#include "app/core/app.hpp"
#include "app/voice/audio.hpp"
#include "app/translate/translate_brain.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/tr_access.hpp"
#include "qv_platform/tts.hpp"
#include "support/json/write.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

namespace qv_app::translate {

using core::dispatch::Args;
using core::dispatch::Env;
using core::dispatch::Result;

// state_view only reports the pack already kept in the state and checks nothing itself, so the
// check has to come first for a newly found pack to show in this reply.
Result translate_get_status(translate::TrState& st) {
  (void)translate::check_pack(st);
  return translate::state_view(st);
}

Result translate_room_access(translate::TrState& st, const std::string& sid) {
  // An empty token hook counts as signed out, and the token is settled before the service is
  // asked, so a signed-out page gets its answer without a request.
  const std::optional<std::string> token = st.hooks.token ? st.hooks.token() : std::nullopt;
  if (!token) return std::unexpected(core::CommandError::signed_out());
  if (!st.hooks.room_state) return std::unexpected(core::dispatch::not_built_text("translate_room"));
  return st.hooks.room_state(*token, sid);
}

void add_translation_commands(core::dispatch::Dispatcher& d, std::shared_ptr<translate::TrState> st) {
  d.set_body("translate_get", [st](Env&, const Args&) -> Result { return translate_get_status(*st); });
  d.set_body("translate_room",
             [st](Env&, const Args& a) -> Result { return translate_room_access(*st, a.text(0)); });
  // apply_patch takes the shared pointer, not a reference, because it may start a consent thread
  // that must keep the state alive after this call returns.
  d.set_body("translate_set",
             [st](Env&, const Args& a) -> Result { return translate::apply_patch(st, a.tr_patch(0)); });
  d.set_body("translate_mute", [st](Env&, const Args& a) -> Result {
    translate::mute_peer(*st, a.u32(0), a.flag(1));
    // The reply is JSON text, so a command with nothing to report answers with the literal null.
    return std::string("null");
  });
}

// The pack hooks are not set here. They must be filled before the first check_pack: with both
// verify_pack and pack_present empty, that call marks the pack as checked and later calls do not
// look again.
std::shared_ptr<translate::TrState> program_translation(const std::shared_ptr<core::App>& app) {
  translate::engine::ignore_sigpipe();
  auto st = std::make_shared<translate::TrState>();
  std::weak_ptr<core::App> weak = app;
  st->hooks.support_dir = [] { return core::support_dir(); };
  st->hooks.engine_exe = [] { return translate::engine::engine_path(); };
  st->hooks.emit = [weak](std::string_view event, std::string_view json) {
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
  // False once the App is gone, which launch_thread reports as a thread that was not started.
  st->hooks.launch = [weak](std::string name, std::function<void(std::stop_token)> body) {
    const auto a = weak.lock();
    return a && a->background.launch_stoppable(std::move(name), std::move(body));
  };
  // sysconf gives -1 on failure; that becomes 0, the "unknown" that engine_threads answers with
  // one thread.
  st->hooks.cpus = [] {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 0u;
  };
  st->hooks.voices = std::make_shared<qv_platform::tts::EspeakSynth>();
  // The handle start_translator gets is the joined session's.
  st->hooks.link = [](const std::shared_ptr<void>& handle) -> std::optional<translate::SessionLink> {
    // The cast is unchecked, so the handle must really be a Session. The link's functions hold it
    // weakly: they are kept with the running translator, which must not keep a left session alive.
    auto session = std::static_pointer_cast<qv_engine::session::Session>(handle);
    if (!session) return std::nullopt;
    std::weak_ptr<qv_engine::session::Session> weak = session;
    translate::SessionLink link;
    link.dub = session->dub_bus();
    link.send = [weak](std::vector<uint8_t> bytes) {
      if (auto s = weak.lock()) s->send_appdata(std::move(bytes));
    };
    link.attach = [weak](std::optional<translate::pipeline::InputSender> tx) {
      if (auto s = weak.lock()) s->attach_translator(std::move(tx));
    };
    return link;
  };
  st->hooks.brain = [weak](const std::string& sid) -> std::shared_ptr<qv_engine::translate::server::Brain> {
    const auto a = weak.lock();
    if (!a || !a->api) return nullptr;
    // The brain shares the api object but gets the token through a callback, so it can pick up a
    // changed sign-in instead of keeping the token of the join.
    return std::make_shared<translate::SiteBrain>(sid, a->api, [weak]() -> std::optional<std::string> {
      const auto a2 = weak.lock();
      if (!a2) return std::nullopt;
      auto t = a2->current_token();
      if (!t) return std::nullopt;
      return *t;
    });
  };
  // Relaxed order is enough, as the count stands alone and no other data is read on the strength
  // of it.
  st->hooks.late_callbacks = [] { return voice::audio::output_gaps.load(std::memory_order_relaxed); };
  // The service's word on translation in a session: the consent step and translate_room.
  st->hooks.consent = [weak](const std::string& token, const std::string& sid,
                             bool wish) -> std::expected<std::pair<std::string, bool>, std::string> {
    const auto a = weak.lock();
    if (!a || !a->api) return std::unexpected(std::string("no service"));
    auto access = a->api->translate_consent(token, sid, wish);
    if (!access) return std::unexpected(access.error().display());
    return std::pair{access->reason, access->allowed};
  };
  st->hooks.room_state = [weak](const std::string& token,
                                const std::string& sid) -> std::expected<std::string, std::string> {
    const auto a = weak.lock();
    if (!a || !a->api) return std::unexpected(std::string("no service"));
    auto access = a->api->translate_state(token, sid);
    if (!access) return std::unexpected(access.error().display());
    return qv_json::dump(nlohmann::json{{"server_uids", access->server_uids},
                                        {"stranger", access->stranger},
                                        {"allowed", access->allowed},
                                        {"reason", access->reason}});
  };
  return st;
}

// Stopping runs on the caller's thread and waits for the translator to end, while starting only
// notes the stop count and hands the work to a thread.
core::Services translation_services(std::shared_ptr<translate::TrState> st) {
  core::Services services;
  services.stop_translator = [st](core::App&) { translate::stop_translator(*st); };
  services.start_translator = [st](core::App&, std::shared_ptr<qv_engine::session::Session> session,
                                   std::string sid) {
    translate::start_on_join(st, std::move(session), std::move(sid));
  };
  return services;
}

}  // namespace qv_app::translate
