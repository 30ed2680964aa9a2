// Device pairing sign-in and the compatibility notice.

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {
namespace {

using qv_json::lenient::opt_u64;

// The pointer leads into answer and is good only while that object lives unchanged. Null covers
// both a missing key and a value that is not a string, so callers need a single test.
const std::string* string_at(const Json& answer, const char* key) {
  const Json* v = qv_json::lenient::field(answer, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Letters, digits and "-" only, 16 at most: "AB12-CD34" passes, "AB 12" does not.
bool valid_user_code(std::string_view code) {
  if (code.size() > 16) return false;
  for (char c : code)
    if (!qv_base::is_ascii_alnum(c) && c != '-') return false;
  return true;
}

}  // namespace

// Sent without a token, because the device has none until a poll is approved. Reading the answer
// is left to read_pair_code, which needs only a status and a JSON value and so runs without a
// request.
std::expected<PairCode, ApiError> Api::pair_start(std::string_view version, std::string_view platform,
                                                  std::string_view device_name) const {
  const Json body{{"client", "app"},
                  {"version", std::string(version)},
                  {"platform", std::string(platform)},
                  {"device_name", clean_text(device_name, 60)}};
  auto [status, answer] = QV_TRY(request("POST", "/session/api/pair/start", &body, std::nullopt));
  return read_pair_code(status, answer);
}

// The three strings are required and are checked in turn, so the error names the first one that
// fails. The interval and lifetime are optional and leave PairCode's defaults in place when
// absent.
std::expected<PairCode, ApiError> read_pair_code(uint16_t status, const Json& answer) {
  if (status != 200) return std::unexpected(ApiError::http_status(status));
  PairCode code;
  const std::string* verify_url = string_at(answer, "verify_url");
  if (!verify_url) return std::unexpected(ApiError::unexpected("verify_url"));
  // The address must pass the URL policy before it is handed to the caller.
  if (!policy::check_url(*verify_url, "https", "http"))
    return std::unexpected(ApiError::unexpected("verify_url host"));
  const std::string* user_code = string_at(answer, "user_code");
  if (!user_code || !valid_user_code(*user_code)) return std::unexpected(ApiError::unexpected("user_code"));
  const std::string* device_code = string_at(answer, "device_code");
  if (!device_code) return std::unexpected(ApiError::unexpected("device_code"));
  code.verify_url = *verify_url;
  code.user_code = *user_code;
  code.device_code = *device_code;

  // Keeps the interval within 1 to 30: 0 becomes 1, so polling always has a pause, 5 stays 5, and
  // 45 becomes 30.
  if (const auto n = opt_u64(answer, "interval")) code.interval = *n == 0 ? 1 : std::min<uint64_t>(*n, 30);
  if (const auto n = opt_u64(answer, "expires_in")) code.expires_in = *n;
  return code;
}

std::expected<PairPoll, ApiError> Api::pair_poll(std::string_view device_code) const {
  const Json body{{"device_code", std::string(device_code)}};
  auto [status, answer] = QV_TRY(request("POST", "/session/api/pair/poll", &body, std::nullopt));
  return read_pair_poll(status, answer);
}

// The service reports the state of a pairing through the HTTP status. Approved, pending, slow
// down, denied and expired are all ordinary results; only a status outside this table, or an
// approval without a usable token, becomes an error.
std::expected<PairPoll, ApiError> read_pair_poll(uint16_t status, const Json& answer) {
  PairPoll poll;
  switch (status) {
    case 200: {
      const std::string* token = string_at(answer, "device_token");
      // The token goes into every later Authorization header.
      if (!token || !valid_token(*token)) return std::unexpected(ApiError::unexpected("device_token"));
      poll.kind = PairPoll::Kind::kApproved;
      poll.device_token = *token;
      // The user's details are optional: an approval with a good token stands even when the name
      // or handle is missing.
      if (const Json* user = qv_json::lenient::field(answer, "user")) {
        if (const std::string* name = string_at(*user, "name")) poll.name = clean_text(*name, 80);
        if (const std::string* handle = string_at(*user, "handle")) poll.handle = clean_text(*handle, 60);
      }
      return poll;
    }
    // Pending and slow down are returned as values so that the caller can go on polling with the
    // same device code.
    case 428: poll.kind = PairPoll::Kind::kPending; return poll;
    case 429: poll.kind = PairPoll::Kind::kSlowDown; return poll;
    // 410 ends the pairing in two ways, told apart by the body. Without the exact text "denied" it
    // counts as expired.
    case 410: {
      const std::string* s = string_at(answer, "status");
      poll.kind = s && *s == "denied" ? PairPoll::Kind::kDenied : PairPoll::Kind::kExpired;
      return poll;
    }
    default: return std::unexpected(ApiError::http_status(status));
  }
}

std::expected<Compat, ApiError> Api::compat() const {
  const auto body = QV_TRY(get_bytes("/session/api/compat", 16384));
  auto parsed = parse_compat(body);
  if (!parsed) return std::unexpected(ApiError::unexpected("compat"));
  return *parsed;
}

// Only a body that is not a JSON object fails. Each field is then read by itself, so a malformed
// "app_min" is skipped and keeps its default while the notes and "plugin_min" are still used.
std::optional<Compat> parse_compat(std::span<const uint8_t> body) {
  Json v;
  if (!qv_json::parse_lenient(qv_base::as_text(body), v, qv_json::kMaxServiceDepth) || !v.is_object())
    return std::nullopt;
  Compat c;
  if (const std::string* notes = string_at(v, "notes")) c.notes = clean_text(*notes, 300);
  if (const std::string* s = string_at(v, "app_min"); s && valid_version(*s)) c.app_min = *s;
  if (const std::string* s = string_at(v, "plugin_min"); s && valid_version(*s)) c.plugin_min = *s;
  return c;
}

// Exactly three dot-separated parts of 1 to 6 digits: "1.12.0" passes, "1.2" has too few parts,
// and "1..2" has an empty one.
bool valid_version(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    // After a trailing dot start equals the text's length, which substr allows; it gives an empty
    // part, so "1.2.3." is refused on the next line.
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty() || part.size() > 6) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

}  // namespace qv_engine::signin
