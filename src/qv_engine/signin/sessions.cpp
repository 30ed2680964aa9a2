// Sessions and members: the user's session list, creating and ending a session, its
// member list, member roles and the host rule.

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/records.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {
namespace {

constexpr std::string_view kLogTarget = "qv_engine::signin";
// Counts the entries looked at, so ended and unreadable ones use up places too.
constexpr size_t kMaxSessions = 200;
constexpr size_t kMaxInvites = 50;
constexpr size_t kMaxMembers = 100;
constexpr size_t kMaxTitleChars = 80;
constexpr uint32_t kMinDurationMin = 15;
constexpr uint32_t kMaxDurationMin = 720;

// Joins its parts without escaping; callers check the sid with valid_sid first.
std::string session_path(std::string_view sid, std::string_view rest) {
  return "/session/api/sessions/" + std::string(sid) + std::string(rest);
}

// The owner's role cannot be handed out through a role change.
bool member_role(std::string_view role) { return role == "cohost" || role == "musician" || role == "listener"; }

// The table of 401, 403 and other statuses most of these calls share; `ok` and 410 are
// the caller's.
ApiError refusal(uint16_t status) {
  if (status == 401) return ApiError::signed_out();
  if (status == 403) return ApiError::removed();
  return ApiError::http_status(status);
}

// 2025-03-01T20:00:00Z or with an offset after the seconds; the rest is the service's to
// judge.
bool start_shape(std::string_view t) {
  if (!stamp_shape(t)) return false;
  if (t.back() == 'Z') return true;
  // Looks for the sign only after the seconds, because the date has "-" of its own.
  // "2025-03-01T20:00:00+01:00" passes; the same text without the offset is 19 characters long and
  // fails.
  return t.size() > 19 && t.substr(19).find_first_of("+-") != std::string_view::npos;
}

}  // namespace

// Only the status can fail the call once the request has gone through. A body that is not an
// object gives an empty answer, and an unreadable user, session or invitation is left out without
// losing the others.
std::expected<SessionsAnswer, ApiError> Api::sessions(std::string_view token) const {
  auto [status, answer] = QV_TRY(request("GET", "/session/api/sessions", nullptr, token));
  if (status == 401) return std::unexpected(ApiError::signed_out());
  if (status != 200) return std::unexpected(ApiError::http_status(status));

  SessionsAnswer out;
  if (!answer.is_object()) return out;
  if (const Json* user = qv_json::lenient::field(answer, "user")) {
    if (auto u = read_user(*user)) {
      out.user = std::move(*u);
      sanitize_user(out.user);  // the strict reading cleans nothing itself
    }
  }
  if (const Json* list = qv_json::lenient::field(answer, "sessions"); list && list->is_array()) {
    size_t seen = 0;
    for (const Json& e : *list) {
      if (seen++ >= kMaxSessions) break;
      // Ended entries are skipped before the strict reading, so a malformed one among them causes
      // no warning.
      if (qv_json::lenient::boolean(e, "ended")) continue;
      auto s = read_session(e);
      // A record the app cannot read is left out; the others still show.
      if (!s) {
        // seen has already moved on, so seen - 1 is the entry's index in the array, counted from
        // 0.
        qv_base::log::warn(kLogTarget, "sessions: entry {} left out: {}", seen - 1, s.error().text());
        continue;
      }
      // Must run before the status test below, which relies on "ended" surviving the cleaning. It
      // leaves the sid alone, so the sid is tested separately.
      s->sanitize();
      if (!valid_sid(s->sid)) {
        qv_base::log::warn(kLogTarget, "sessions: entry {} left out: malformed session id", seen - 1);
        continue;
      }
      if (s->status != "ended") out.sessions.push_back(std::move(*s));
    }
  }
  if (const Json* list = qv_json::lenient::field(answer, "invites"); list && list->is_array())
    out.invites = parse_list(*list, kMaxInvites, &parse_invite);
  return out;
}

// Checks the title, start and length before anything is sent; a bad value gives an error with a
// text for the user.
std::expected<SessionInfo, ApiError> Api::create_session(std::string_view token, std::string_view title,
                                                         std::optional<std::string_view> starts_at,
                                                         std::optional<uint32_t> duration_min) const {
  // Controls go first, so that blanks behind them are trimmed as well; the cut comes last, so that
  // leading blanks do not use up the 80 characters.
  const std::string stripped = qv_base::strip_controls(title);
  const std::string clean_title = qv_base::first_chars(qv_base::trim_white_space(stripped), kMaxTitleChars);
  if (clean_title.empty()) return std::unexpected(ApiError::unexpected("Give the session a name"));

  Json body{{"title", clean_title}};
  const std::string_view start = starts_at ? qv_base::trim_white_space(*starts_at) : "";
  // A blank start counts as none. A length given without a start is then neither checked nor sent.
  if (!start.empty()) {
    // Cleaning does not repair a stamp: "2025-03-01 20:00:00Z" loses its space, has no "T" in the
    // 11th place and is refused.
    const std::string kept = clean_time(start, 40);
    if (!start_shape(kept)) return std::unexpected(ApiError::unexpected("Pick a start date and time"));
    body["starts_at"] = kept;
    if (duration_min) {
      // A length out of range is refused, not moved to the nearest limit: 15 and 720 pass, 14 and
      // 721 do not.
      if (*duration_min < kMinDurationMin || *duration_min > kMaxDurationMin)
        return std::unexpected(ApiError::unexpected("The length must be between 15 minutes and 12 hours"));
      body["duration_min"] = *duration_min;
    }
  }

  auto [status, answer] = QV_TRY(request("POST", "/session/api/sessions", &body, token));
  QV_TRY_VOID(check_status(status, answer));
  auto created = parse_created(answer);
  if (!created)
    return std::unexpected(
        ApiError::unexpected(std::string(policy::SERVICE_DOMAIN) + " sent an answer the app does not understand"));
  return std::move(*created);
}

// Copies the answer into a new object with every wrong or missing value but the sid replaced by a
// default, then sends it through read_session and sanitize. The strict reader can thus be reused
// for a sparse answer: {"sid": ...} alone gives a live session with the role "owner".
std::optional<SessionInfo> parse_created(const Json& answer) {
  const Json* inner = qv_json::lenient::field(answer, "session");
  // src refers to one of two parts of answer and copies nothing.
  const Json& src = inner && inner->is_object() ? *inner : answer;
  const Json* sid = qv_json::lenient::field(src, "sid");
  if (!sid || !sid->is_string()) return std::nullopt;

  const auto text = [&](const char* key, const char* fallback) {
    const Json* v = qv_json::lenient::field(src, key);
    // Returns the value only when it is a string, so read_session cannot fail on the type of these
    // keys.
    return v && v->is_string() ? *v : Json(fallback);
  };
  Json shaped{{"sid", *sid},
              {"title", text("title", "")},
              {"role", text("role", "owner")},
              {"live", qv_json::lenient::boolean(src, "live", true)},
              {"status", text("status", "")},
              {"starts_at", text("starts_at", "")},
              {"duration_min", qv_json::lenient::u64(src, "duration_min")}};
  auto s = read_session(shaped);
  if (!s) return std::nullopt;
  s->sanitize();
  if (!valid_sid(s->sid)) return std::nullopt;
  // Read separately, because the object above leaves the link out. A malformed link is dropped and
  // the session is still returned.
  if (const Json* url = qv_json::lenient::field(src, "invite_url");
      url && url->is_string() && valid_invite_url(url->get_ref<const std::string&>()))
    s->invite_url = url->get<std::string>();
  return std::move(*s);
}

std::expected<void, ApiError> Api::end_session(std::string_view token, std::string_view sid) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  auto [status, answer] = QV_TRY(request("POST", session_path(sid, "/end"), nullptr, token));
  // 410 counts as success: the session is already over, so ending it twice does no harm.
  if (status == 200 || status == 204 || status == 410) return {};
  return std::unexpected(refusal(status));
}

std::expected<std::vector<Member>, ApiError> Api::members(std::string_view token, std::string_view sid) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  auto [status, answer] = QV_TRY(request("GET", session_path(sid, "/members"), nullptr, token));
  // Tested before refusal(), which would report 410 as a plain HTTP status and hide that the
  // session has ended.
  if (status == 410) return std::unexpected(ApiError::ended());
  if (status != 200) return std::unexpected(refusal(status));
  const Json* list = qv_json::lenient::field(answer, "members");
  if (!list || !list->is_array()) return std::vector<Member>{};
  return parse_list(*list, kMaxMembers, &parse_member);
}

// The uid, sid and role are all checked before the request, since the first two become part of the
// path. Only 200 counts as done.
std::expected<void, ApiError> Api::set_member_role(std::string_view token, std::string_view sid, int64_t uid,
                                                   std::string_view role) const {
  if (uid <= 0 || !valid_sid(sid) || !member_role(role))
    return std::unexpected(ApiError::unexpected("bad role change"));
  const Json body{{"role", std::string(role)}};
  const std::string path = session_path(sid, "/members/" + std::to_string(uid) + "/role");
  auto [status, answer] = QV_TRY(request("POST", path, &body, token));
  if (status == 200) return {};
  return std::unexpected(refusal(status));
}

std::expected<bool, ApiError> Api::set_host_rule(std::string_view token, std::string_view sid, bool on) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  const Json body{{"host_owner_decides", on}};
  auto [status, answer] = QV_TRY(request("POST", session_path(sid, "/settings"), &body, token));
  if (status != 200) return std::unexpected(refusal(status));
  const Json* v = qv_json::lenient::field(answer, "host_owner_decides");
  // Gives the rule as the service reports it, which may differ from the request; without a boolean
  // in the answer the requested value is taken as set.
  return v && v->is_boolean() ? v->get<bool>() : on;
}

}  // namespace qv_engine::signin
