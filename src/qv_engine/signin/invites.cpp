// Invitations: inviting by handle, the user's open invitations, answering one, and
// withdrawing one that is still open.

#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/records.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {
namespace {

// Counts the entries read, refused ones included: with 60 in the answer and 10 of the first 50
// refused, 40 come back.
constexpr size_t kMaxInvites = 50;
// The largest signed 32-bit number; withdraw_invite refuses a higher uid before it builds a path.
constexpr int64_t kMaxInviteUid = 2'147'483'647;

// An invitation never grants the owner's role.
bool invite_role(std::string_view role) { return role == "cohost" || role == "musician" || role == "listener"; }

}  // namespace

// The result is plain text with three forms: "invited", "admitted", or "blocked:" followed by a
// message to show. A blocked invitation is therefore a value, not an ApiError, and callers must
// test for the prefix.
std::expected<std::string, ApiError> Api::invite(std::string_view token, std::string_view sid,
                                                 std::string_view handle, std::string_view role) const {
  // The cleaned form is what gets sent: " @Ann.B " goes out as "ann.b".
  auto clean = clean_handle(handle);
  if (!clean) return std::unexpected(ApiError::unexpected("That is not a Quorvel handle"));
  // The sid is put into the path without escaping, so it must pass valid_sid before the path is
  // built.
  if (!valid_sid(sid) || !invite_role(role)) return std::unexpected(ApiError::unexpected("bad invite"));
  const Json body{{"handle", *clean}, {"role", std::string(role)}};
  const std::string path = "/session/api/sessions/" + std::string(sid) + "/invite";
  auto [status, answer] = QV_TRY(request("POST", path, &body, token));
  if (status == 403 && qv_json::lenient::str(answer, "error") == "invite_blocked") {
    return "blocked:" + site_message(answer).value_or(
                            "They only take invites from contacts - send a contact request or "
                            "share the link.");
  }
  // The invite_blocked answer has to be picked out before this, because it is returned as a value;
  // the other answers go through the common status check.
  QV_TRY_VOID(check_status(status, answer));
  const Json* s = qv_json::lenient::field(answer, "status");
  // Only the exact text "admitted" counts; a missing or unknown status still reads as "invited".
  return std::string(s && s->is_string() && *s == "admitted" ? "admitted" : "invited");
}

std::expected<std::vector<Invite>, ApiError> Api::invites(std::string_view token) const {
  const Json answer = QV_TRY(get_json(token, "/session/api/invites"));
  // The list may be the whole answer or sit under "invites". An answer with neither gives an empty
  // list, not an error.
  const Json* list = answer.is_array() ? &answer : qv_json::lenient::field(answer, "invites");
  if (!list || !list->is_array()) return std::vector<Invite>{};
  return parse_list(*list, kMaxInvites, &parse_invite);
}

std::expected<void, ApiError> Api::answer_invite(std::string_view token, std::string_view sid, bool accept) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  // An explicit empty object, since a default-constructed Json would be null.
  const Json body = Json::object();
  const std::string path = "/session/api/invites/" + std::string(sid) + (accept ? "/accept" : "/decline");
  (void)QV_TRY(post_json(token, path, &body));
  return {};
}

std::expected<void, ApiError> Api::withdraw_invite(std::string_view token, std::string_view sid,
                                                   int64_t uid) const {
  // Both values become path segments; uid must be in 1 to kMaxInviteUid, so zero and negative
  // numbers stop here.
  if (!valid_sid(sid) || uid < 1 || uid > kMaxInviteUid)
    return std::unexpected(ApiError::unexpected("bad invite"));
  const Json body = Json::object();
  const std::string path =
      "/session/api/sessions/" + std::string(sid) + "/invites/" + std::to_string(uid) + "/withdraw";
  (void)QV_TRY(post_json(token, path, &body));
  return {};
}

}  // namespace qv_engine::signin
