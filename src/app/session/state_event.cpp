/*
 * Packs a name with the record's JSON text, and turns a std::exception thrown on the way into
 * "state: ..." error text.
 */
#include "app/session/state_event.hpp"

#include <exception>

namespace qv_app::session {

std::expected<Event, std::string> state_event(std::string_view name, const qv_engine::session::UiState& state) {
  try {
    return Event{std::string(name), qv_engine::session::state_json(state)};
  } catch (const std::exception& e) {
    return std::unexpected(std::string("state: ") + e.what());
  }
}

}  // namespace qv_app::session
