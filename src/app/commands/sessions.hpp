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

#include <nlohmann/json_fwd.hpp>

#include "app/commands/context.hpp"

namespace qv_engine::signin {
struct User;
struct SessionInfo;
}  // namespace qv_engine::signin

namespace qv_app::commands {

Result list_sessions(CommandContext& ctx);
Result session_create(CommandContext& ctx, const std::string& title, const std::optional<std::string>& starts_at,
                      std::optional<int64_t> duration_min);
Result end_session(CommandContext& ctx, const std::string& sid);
Result set_host_rule(CommandContext& ctx, const std::string& sid, bool on);
Result set_member_role(CommandContext& ctx, const std::string& sid, int64_t uid, const std::string& role);
Result members(CommandContext& ctx, const std::optional<std::string>& sid);
Result e2e_device(CommandContext& ctx);

// The picture of a user as a data URL ("data:<type>;base64,..."), from the App's cache or
// downloaded from the service's media path; the empty text for an address that is not
// one, or a picture that cannot be had (not cached: the next call tries again).
// The JSON forms of a user and a session that the pages (and the DAW plug-in) receive.
nlohmann::json user_json(const qv_engine::signin::User& u);
nlohmann::json session_json(const qv_engine::signin::SessionInfo& s);

std::string avatar_url(App& app, const std::string& url, int64_t uid);

}  // namespace qv_app::commands
