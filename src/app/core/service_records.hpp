#pragma once
// service records: the service's users, sessions and invitations as the pages (and the DAW
// plug-in) receive them, members' pictures as data URLs, and the texts of failed service
// calls, which forget the account when the service says it is signed out.
//
// Threads: any; a picture download blocks its caller.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/core/app.hpp"

namespace qv_engine::signin {
struct User;
struct SessionInfo;
struct Invite;
struct ApiError;
}  // namespace qv_engine::signin

namespace qv_app::core {

// Forgets the signed-out account: the device token in the keychain and in `App`. Gives
// the signed-out failure for the page.
core::CommandError lose_account(core::App& app);

// The picture of a user as a data URL ("data:<type>;base64,..."), from the App's cache or
// downloaded from the service's media path; the empty text for an address that is not
// one, or a picture that cannot be had (not cached: the next call tries again).
// The JSON forms of a user and a session that the pages (and the DAW plug-in) receive.
nlohmann::json user_json(const qv_engine::signin::User& u);
nlohmann::json session_json(const qv_engine::signin::SessionInfo& s);
// An invitation as the pages receive it; `from` and `owner` as user_json gives them.
nlohmann::json invite_json(const qv_engine::signin::Invite& i);

// The page's failure for a service call that signs out in full: a signed-out answer
// forgets the device token (keychain and App) and gives the signed-out failure; a
// readable text is given as it is, anything else as api_error_text words it, each with
// its fail_kind.
core::CommandError plain_text(core::App& app, const qv_engine::signin::ApiError& e);
// The page's failure for a service call that keeps the account: api_error_text's words,
// with the kind of what happened (see fail_kind).
core::CommandError api_failure(const qv_engine::signin::ApiError& e);
// What a failed service call means for the page: signed out, unreachable, the thing
// asked about gone, the session ended, or anything else.
core::FailKind fail_kind(const qv_engine::signin::ApiError& e);

std::string avatar_url(core::App& app, const std::string& url, int64_t uid);

}  // namespace qv_app::core
