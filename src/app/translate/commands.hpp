#pragma once
// translation commands: the page commands of live translation: "translate_get" (the panel's
// state record, after the kept pack check), "translate_room" (the service's translation
// access of one session), "translate_set" (a settings patch) and "translate_mute".
//
// Threads: wiring on the thread that builds the program; the bodies on the dispatcher's
// threads. The state is shared with the bodies and outlives the dispatcher's calls.

#include <memory>
#include <string>

#include "app/core/app.hpp"
#include "app/core/dispatch.hpp"
#include "app/translate/translate.hpp"

namespace qv_app::translate {

// translate_get's worker: runs the pack check (its result dropped), then the state record.
core::dispatch::Result translate_get_status(translate::TrState& st);
// translate_room's worker: "signed_out" without a device token, else the service's answer
// or its failure text.
core::dispatch::Result translate_room_access(translate::TrState& st, const std::string& sid);

void add_translation_commands(core::dispatch::Dispatcher& d, std::shared_ptr<translate::TrState> st);

// The program's translation state: the support folder, the engine beside the program, the
// shell's events and the signed-in account's token of `app`; SIGPIPE ignored.
std::shared_ptr<translate::TrState> program_translation(const std::shared_ptr<core::App>& app);

// The services live translation brings over `st`, for start-up to put in the App: its
// start when a session is joined and its stop when one is left. Only those two entries
// are filled.
core::Services translation_services(std::shared_ptr<translate::TrState> st);

}  // namespace qv_app::translate
