// Translation access: the session's state, the user's consent, the translation ticket
// and server translation of a text.

#include "qv_engine/signin/tr_access.hpp"

#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {
namespace {

using qv_json::lenient::as_i64;
using qv_json::lenient::field;

// The sid is inserted without escaping, so callers check it with valid_sid first.
std::string translate_path(std::string_view sid, std::string_view rest = {}) {
  return "/session/api/sessions/" + std::string(sid) + "/translate" + std::string(rest);
}

}  // namespace

TrAccess parse_tr_access(const Json& answer) {
  TrAccess out;
  if (const Json* uids = field(answer, "server_uids"); uids && uids->is_array()) {
    for (const Json& u : *uids) {
      // The cap counts the numbers kept, so mistyped elements are skipped without using up any of
      // the 64 places.
      if (out.server_uids.size() >= kMaxServerUids) break;
      if (auto n = as_i64(u)) out.server_uids.push_back(*n);
    }
  }
  // Only a JSON true sets either flag; a missing or mistyped member leaves the user not allowed.
  const Json* stranger = field(answer, "stranger");
  out.stranger = stranger && stranger->is_boolean() && stranger->get<bool>();
  const Json* allowed = field(answer, "allowed");
  out.allowed = allowed && allowed->is_boolean() && allowed->get<bool>();
  if (const Json* reason = field(answer, "reason"); reason && reason->is_string())
    out.reason = clean_text(reason->get_ref<const std::string&>(), kMaxReasonChars);
  return out;
}

// Reads the state with a GET; translate_consent posts to the same path and its reply is read by
// the same parser.
std::expected<TrAccess, ApiError> Api::translate_state(std::string_view token, std::string_view sid) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  return parse_tr_access(QV_TRY(get_json(token, translate_path(sid))));
}

std::expected<TrAccess, ApiError> Api::translate_consent(std::string_view token, std::string_view sid,
                                                         bool server) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  const Json body{{"server", server}};
  // The reply carries the access that holds after the choice, so the caller needs no second
  // request to learn it.
  return parse_tr_access(QV_TRY(post_json(token, translate_path(sid), &body)));
}

std::expected<TrTicket, ApiError> Api::translate_ticket(std::string_view token, std::string_view sid) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  // Posted without a body: the path and the device token say all the request needs.
  const Json answer = QV_TRY(post_json(token, translate_path(sid, "/ticket"), nullptr));
  const Json* ticket = field(answer, "ticket");
  if (!ticket || !ticket->is_string()) return std::unexpected(ApiError::unexpected("ticket"));
  const std::string& t = ticket->get_ref<const std::string&>();
  // The ticket goes into an Authorization header: token characters only, never a line
  // break that would start a header of the service's choosing.
  if (t.size() > kMaxTrTicketBytes || (!t.empty() && !valid_token(t)))
    return std::unexpected(ApiError::unexpected("ticket"));
  // A missing or non-integer expiry becomes 0 and does not fail the ticket.
  const Json* exp = field(answer, "exp");
  return TrTicket{t, exp ? as_i64(*exp).value_or(0) : 0};
}

// There are three outcomes to tell apart: an error, no value when the service asks for a fallback,
// and a list of name and text pairs, which may be empty.
std::expected<std::optional<std::vector<std::pair<std::string, std::string>>>, ApiError> Api::translate_text(
    std::string_view bearer, std::string_view src, std::span<const std::string> tgt, std::string_view text,
    std::span<const std::string> ctx) const {
  const Json body{{"src", std::string(src)},
                  {"tgt", Json(std::vector<std::string>(tgt.begin(), tgt.end()))},
                  {"text", std::string(text)},
                  {"ctx", Json(std::vector<std::string>(ctx.begin(), ctx.end()))},
                  {"domain", "studio"}};
  auto [status, answer] = QV_TRY(request("POST", "/session/api/translate", &body, bearer));
  // Handled ahead of check_status so that both refusals become "removed". This differs from
  // session_token, where 401 means signed out.
  if (status == 401 || status == 403) return std::unexpected(ApiError::removed());
  QV_TRY_VOID(check_status(status, answer));
  // Tested before "out" is read, so a fallback answer wins over any translations sent with it.
  if (const Json* fallback = field(answer, "fallback");
      fallback && fallback->is_boolean() && fallback->get<bool>())
    return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  // A missing "out" gives an empty list, and a value that is not a string drops only its own
  // entry. Each text is cleaned and capped at 1200 characters.
  if (const Json* o = field(answer, "out"); o && o->is_object()) {
    for (const auto& [name, value] : o->items())  // ascending byte order of the names
      if (value.is_string())
        out.emplace_back(name, clean_text(value.get_ref<const std::string&>(), kMaxTranslationChars));
  }
  return out;
}

}  // namespace qv_engine::signin
