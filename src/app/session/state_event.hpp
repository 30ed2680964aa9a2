#pragma once
// state event: the "state" event that every page receives, made from the live session's
// UI state record. Pure; any thread. The record is only read.

#include <expected>
#include <string>
#include <string_view>

#include "qv_engine/session/ports/ui_state.hpp"

namespace qv_app::session {

struct Event {
  std::string name;
  std::string payload;  // compact JSON text
};

inline constexpr std::string_view kStateEvent = "state";

// The event `name` carrying `state` as JSON; the writer's failure as text.
std::expected<Event, std::string> state_event(std::string_view name, const qv_engine::session::UiState& state);

}  // namespace qv_app::session
