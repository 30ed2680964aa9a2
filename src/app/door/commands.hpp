#pragma once
// door commands: the page commands of the open-door lobby and of door rooms.
//  - door_api: one named lobby operation of the service, answered as its HTTP status and
//    cleaned JSON body with pictures made self-contained; keeps door::DOOR_OPEN in step;
//  - door_report: an abuse report about a member of the joined room, followed by the
//    upload of the room's last 30 seconds (the clip) and its end-to-end evidence;
//  - door_room and door_refresh_token: the door rules of the joined room.
// Every service call goes through signin::Api.
//
// Threads: door_api and door_report on the dispatcher's workers (they block on the
// service); door_room and door_refresh_token where the dispatcher calls them. Locks are
// held only to copy a reference out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app.hpp"
#include "app/core/dispatch.hpp"

namespace qv_app::door {

using Result = core::dispatch::Result;

// `args_json` is the JSON text of the operation's arguments ("null" when absent).
Result call_api(core::App& app, const std::string& op, const std::string& args_json);
Result send_report(core::App& app, const std::string& sid, const std::string& category,
                   const std::optional<std::string>& note, std::optional<bool> block, std::optional<int64_t> uid);
Result room_state(core::App& app);
void refresh_token(core::App& app);

// How long a report waits for the clip buffer's answer.
inline constexpr auto kClipWait = std::chrono::seconds(10);

// Sets the four bodies.
void add_door_commands(core::dispatch::Dispatcher& dispatcher, const std::shared_ptr<core::App>& app);

// The services of the lobby door and the door rooms' clip buffer, for start-up to put in
// the App: the door's close on quit and the buffer's wipe when a session is left. Only
// those two entries are filled.
core::Services door_services();

}  // namespace qv_app::door
