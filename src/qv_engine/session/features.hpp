#pragma once
// Internal to the session's .cpp files: the relay-message handlers of hosting, speaking,
// hands and remote-control requests, which touch only the shared state. Each is called by
// on_control with `shared` locked and returns false for a type it does not handle.

#include <cstdint>
#include <string_view>

#include "qv_engine/session/read.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_engine::session::features {

// "host", "host_policy", "host_ask", "host_ask_sent", "hand", "speak", "mute_all".
bool on_hosting(Shared& sh, std::string_view type, const Json& m, int64_t now_us);
// "control", "cursor" and the request messages.
bool on_remote(Shared& sh, std::string_view type, const Json& m, int64_t now_us);
// The host's name as notes use it.
std::string host_or_default(const UiState& ui);
// Forgets the hosting asks of `peer`.
void drop_asks_of(Shared& sh, uint32_t peer);
// The own remote-control request's time to live until the relay says otherwise.
inline constexpr uint64_t kDefaultTtlS = 60;
// Ends this member's own remote-control request.
void end_own_request(ControlRequests& r, UiState& ui);
// Removes every request of `peer` from the host's list.
void forget_request(ControlRequests& r, UiState& ui, uint32_t peer);

}  // namespace qv_engine::session::features
