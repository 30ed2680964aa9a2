#pragma once
// people commands: invitations to sessions and the people search (session_invite,
// invites_list, invite_answer, invite_withdraw, handles_search), contacts and the inbox
// (inbox_poll, contacts_list, contact_requests_list, contact_request, contact_answer,
// contact_remove), blocks (blocks_list, block_member, unblock_member) and privacy
// (privacy_get, privacy_set). Each worker takes the device token, makes one call of the
// service client and builds the page's JSON; a failed call signs out in full on a
// signed-out answer and otherwise gives the readable text alone (plain_text).
//
// Threads: command workers; each call blocks its worker, avatar downloads included. The
// App's account lock is held only to copy or clear the token, the avatar cache's lock
// only inside avatar_url; never both, never across a request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/core/app.hpp"
#include "app/core/dispatch.hpp"

namespace qv_engine::signin {
struct User;
namespace social {
struct MemberRef;
struct Contact;
struct Blocked;
struct ContactRequest;
}  // namespace social
}  // namespace qv_engine::signin

namespace qv_app::people {

using PeopleResult = std::expected<std::string, core::CommandError>;

// The records the people pages receive. person_json looks the avatar up (cache, then the
// service) and carries it as a data URL, or "" when there is none; the *_json of a
// contact, a blocked member and a contact request add their own keys to it.
nlohmann::json person_json(core::App& app, const qv_engine::signin::User& u);
nlohmann::json contact_json(core::App& app, const qv_engine::signin::social::Contact& c, bool with_avatar);
nlohmann::json blocked_json(core::App& app, const qv_engine::signin::social::Blocked& b, bool with_avatar);
nlohmann::json contact_request_json(core::App& app, const qv_engine::signin::social::ContactRequest& r);

// How many members of a list get their picture looked up; later ones carry "" so that a
// long list cannot spend the command's time limit on downloads.
inline constexpr size_t kListAvatars = 60;
inline constexpr size_t kSearchResults = 8;
inline constexpr size_t kInboxInvites = 30;
inline constexpr size_t kInboxRequests = 30;
inline constexpr size_t kRequestsEachWay = 100;

PeopleResult session_invite(core::App& app, const std::string& sid, const std::string& handle,
                            const std::string& role);
PeopleResult invites_list(core::App& app);
PeopleResult invite_answer(core::App& app, const std::string& sid, bool accept);
PeopleResult invite_withdraw(core::App& app, const std::string& sid, int64_t uid);
PeopleResult handles_search(core::App& app, const std::string& q);

PeopleResult inbox_poll(core::App& app);
PeopleResult contacts_list(core::App& app, const std::optional<std::string>& q);
PeopleResult contact_requests_list(core::App& app);
PeopleResult contact_request(core::App& app, const qv_engine::signin::social::MemberRef& who);
PeopleResult contact_answer(core::App& app, int64_t uid, const std::string& action);
PeopleResult contact_remove(core::App& app, int64_t uid);

PeopleResult blocks_list(core::App& app);
PeopleResult block_member(core::App& app, const qv_engine::signin::social::MemberRef& who);
PeopleResult unblock_member(core::App& app, int64_t uid);

PeopleResult privacy_get(core::App& app);
PeopleResult privacy_set(core::App& app, const std::optional<std::string>& session_invites,
                         std::optional<bool> email_contacts, std::optional<bool> email_sessions);

// Sets the bodies of the seventeen commands above. A member named by `uid` or `handle`
// (contact_request, block_member): a given uid wins; with neither the command answers
// "Who?" at once and no worker runs.
void add_people_commands(core::dispatch::Dispatcher& dispatcher, std::shared_ptr<core::App> app);

}  // namespace qv_app::people
