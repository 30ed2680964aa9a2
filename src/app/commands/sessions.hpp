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
struct Invite;
struct ApiError;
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
// An invitation as the pages receive it; `from` and `owner` as user_json gives them.
nlohmann::json invite_json(const qv_engine::signin::Invite& i);

// The page's text for a failed service call that signs out in full: a signed-out answer
// forgets the device token (keychain and App) and gives "signed_out"; a readable text is
// given alone; anything else as api_error_text words it.
std::string plain_text(App& app, const qv_engine::signin::ApiError& e);

std::string avatar_url(App& app, const std::string& url, int64_t uid);

}  // namespace qv_app::commands
