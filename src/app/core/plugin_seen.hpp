#pragma once
// plugin seen: the last DAW plug-in that reported itself over the application link, for the
// update check's plug-in advice and the program mix's choice of DAW. Any thread.

#include <nlohmann/json_fwd.hpp>

namespace qv_app::core::applink {

// The last plug-in that reported itself: {"daw","mode","seen_ms","ver"}, or
// {"seen_ms":null} before any.
void note_client(const nlohmann::json& client);
nlohmann::json plugin_seen();
// Forgets the report, as at start (for tests that need a fresh process state).
void forget_plugin_seen_for_test();

}  // namespace qv_app::core::applink
