#pragma once
// session list commands: the signed-in user's sessions and invitations (list_sessions),
// creating, ending and configuring a session, and its member list. Each makes one call of
// the service client with the device token; a signed-out answer of list_sessions and
// session_create forgets the account (the token in the keychain and in `App`).
//
// Threads: command workers; every call blocks its worker, avatar downloads included.

#include <cstdint>
#include <optional>
#include <string>

#include "app/session/context.hpp"
#include "app/core/service_records.hpp"

namespace qv_app::session {

Result list_sessions(CommandContext& ctx);
Result session_create(CommandContext& ctx, const std::string& title, const std::optional<std::string>& starts_at,
                      std::optional<int64_t> duration_min);
Result end_session(CommandContext& ctx, const std::string& sid);
Result set_host_rule(CommandContext& ctx, const std::string& sid, bool on);
Result set_member_role(CommandContext& ctx, const std::string& sid, int64_t uid, const std::string& role);
Result members(CommandContext& ctx, const std::optional<std::string>& sid);
Result e2e_device(CommandContext& ctx);

}  // namespace qv_app::session
