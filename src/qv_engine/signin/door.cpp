// The door operations: one table from operation name to method, path and body, the
// argument checks in the order that decides which error a page sees, and the cleaning
// of every answer before it reaches a page.

#include "qv_engine/signin/door.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/try.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {
namespace door {
namespace {

using qv_json::lenient::as_i64;
using qv_json::lenient::as_u64;

constexpr size_t kMaxKeyBytes = 40;
constexpr size_t kMaxMembers = 64;
constexpr size_t kMaxItems = 200;
constexpr size_t kMaxTextChars = 2000;
// The outermost value counts as depth 0, so values at depth 8 are still copied and those at depth
// 9 become null.
constexpr unsigned kMaxDepth = 8;
constexpr int64_t kShareTotal = 10'000;  // hundredths of a percent

// Empty text passes too, so the id checks compare the length themselves, and clean_json keeps a
// member whose key is empty.
bool id_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return qv_base::is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// Puts the common prefix in front, so the table below names paths from "/door" or "/sessions" on.
// The path is not escaped here: callers must pass ids that were checked first, or text built from
// checked values.
Built<DoorRequest> request(std::string path, const char* method, std::optional<Json> body = std::nullopt) {
  return DoorRequest{"/session/api" + std::move(path), method, std::move(body)};
}

Built<DoorRequest> fail(const char* text) { return std::unexpected(std::string(text)); }

// "receipt_split": keys are member uids in decimal, values shares in hundredths of a
// percent that add up to 100 %. Two keys naming one number ("7" and "+07") are refused:
// the object sent could hold only one of them, and its shares would no longer add up.
Built<Json> split_body(const Json& split) {
  // An absent split reads as null as well, so both cases send an explicit null instead of an
  // error.
  if (split.is_null()) return Json{{"split", nullptr}};
  if (!split.is_object() || split.empty() || split.size() > 10) return std::unexpected(std::string("bad split"));
  Json out = Json::object();
  int64_t total = 0;
  // Each key is reduced to its plain decimal form before it is stored: sign off, digits checked,
  // value range checked, then printed again. "+07" ends up as "7" and "-0" as "0".
  for (const auto& [key, value] : split.items()) {
    std::string_view k = key;
    bool negative = false;
    if (!k.empty() && (k.front() == '+' || k.front() == '-')) {
      negative = k.front() == '-';
      k.remove_prefix(1);
    }
    // Catches a key that was empty or a lone sign. Without the emptiness test all_of would pass it
    // and it would count as uid 0.
    if (k.empty() || !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(std::string("bad split"));
    // Fits a signed 64-bit number: magnitude at most 2^63 - 1, or 2^63 when negative.
    uint64_t magnitude = 0;
    // The test runs before the multiplication, because unsigned overflow wraps silently and a very
    // long key could then pass as a small number.
    for (char c : k) {
      if (magnitude > (UINT64_MAX - uint64_t(c - '0')) / 10) return std::unexpected(std::string("bad split"));
      magnitude = magnitude * 10 + uint64_t(c - '0');
    }
    if (magnitude > uint64_t(INT64_MAX) + (negative ? 1 : 0)) return std::unexpected(std::string("bad split"));
    // The negation is done on the unsigned value, since negating -2^63 as a signed number would
    // overflow. For "-5", 0 - 5 wraps to 2^64 - 5, which converts to -5.
    const int64_t number = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    const auto share = as_u64(value);
    // With each share capped at 10000 and at most ten entries, the total stays within 100000 and
    // cannot overflow.
    if (!share || *share > uint64_t(kShareTotal)) return std::unexpected(std::string("bad split"));
    const std::string plain = std::to_string(number);
    if (out.contains(plain)) return std::unexpected(std::string("bad split"));
    out[plain] = *share;
    total += int64_t(*share);
  }
  // Shares must be exact, with no rounding allowance: 3333 + 3333 + 3334 passes, three times 3333
  // gives 9999 and is refused.
  if (total != kShareTotal) return std::unexpected(std::string("The shares must add up to exactly 100%."));
  return Json{{"split", std::move(out)}};
}

// Builds a partial change: a field that is absent or null is left out of the body, while an empty
// list is sent as an empty list. A bad list fails the whole change.
Built<Json> profile_body(const Json& args) {
  Json body = Json::object();
  if (const Json& v = arg(args, "languages"); !v.is_null()) body["languages"] = QV_TRY(lang_list(v));
  if (const Json& v = arg(args, "daws"); !v.is_null()) body["daws"] = QV_TRY(slug_list(v, 5));
  for (const char* key : {"show_on_page", "adult"})
    if (const Json& v = arg(args, key); v.is_boolean()) body[key] = v;
  // Agreeing to the rules counts only as true together with a usable version; false is ignored, so
  // false on its own ends in "nothing to change".
  if (const Json& rules = arg(args, "rules"); rules.is_boolean() && rules.get<bool>()) {
    const Json& v = arg(args, "rules_version");
    std::optional<std::string> version;
    // The cleaned text is a temporary that lives until the end of this statement, which is enough
    // because rules_version_ok returns its own copy.
    if (v.is_string()) version = rules_version_ok(clean_field(v.get_ref<const std::string&>(), 32));
    if (!version) return std::unexpected(std::string("bad rules version"));
    body["rules"] = true;
    body["rules_version"] = *version;
  }
  if (body.empty()) return std::unexpected(std::string("nothing to change"));
  return body;
}

// With a role the body is a whole door card under card_body's checks; without one the other card
// fields are ignored and at most the offset is sent.
Built<Json> ready_on_body(const Json& args) {
  Json body = Json::object();
  if (!arg(args, "my_role").is_null()) {
    body = QV_TRY(card_body(args));
    // card_body adds the hours whenever they are given, but a ready request goes out without them.
    body.erase("hours");
  }
  // An offset out of range is skipped here, not clamped. For 900 with a role, the 840 already set
  // by card_body stays; without a role no offset is sent.
  if (auto offset = as_i64(arg(args, "utc_offset")); offset && *offset >= -720 && *offset <= 840)
    body["utc_offset"] = *offset;
  return body;
}

}  // namespace

bool valid_door_id(std::string_view id) { return id.size() == 12 && id_chars(id); }
bool valid_link_id(std::string_view id) { return id.size() == 11 && id_chars(id); }

// The type is tested first because get_ref throws on a value that is not a string. The result goes
// straight into a path, so callers rely on this check having passed.
Built<std::string> id_arg(const Json& args) {
  const Json& id = arg(args, "id");
  if (!id.is_string() || !valid_door_id(id.get_ref<const std::string&>()))
    return std::unexpected(std::string("bad id"));
  return id.get<std::string>();
}

Built<std::string> sid_arg(const Json& args) {
  const Json& sid = arg(args, "sid");
  if (!sid.is_string() || !valid_sid(sid.get_ref<const std::string&>()))
    return std::unexpected(std::string("bad session"));
  return sid.get<std::string>();
}

// Works in two passes: the first drops unwanted characters and counts the kept ones up to n, the
// second rebuilds the text from its words. Blanks count before they are squeezed, so the result
// can be shorter than n.
std::string clean_line(std::string_view text, size_t n) {
  std::string kept;
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size() && count < n) {
    const char32_t c = qv_base::next_char(text, pos);
    // Covers the control ranges, zero-width and direction marks, and the byte order mark. Tab and
    // newline fall under 0x20 and vanish without leaving a blank, so "a", tab, "b" becomes "ab".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF)
      continue;
    qv_base::append_utf8(kept, c);
    ++count;
  }
  std::string out;
  for (std::string_view word : qv_base::split_white_space(kept)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::optional<std::string> link_ttl(std::string_view ttl) {
  if (ttl == "1h" || ttl == "24h" || ttl == "7d") return std::string(ttl);
  return std::nullopt;
}

std::optional<std::string> rules_version_ok(std::optional<std::string_view> version) {
  if (!version || version->empty()) return std::nullopt;
  for (char c : *version)
    if (!qv_base::is_ascii_alnum(c) && c != '.' && c != '-') return std::nullopt;
  return std::string(*version);
}

// Unknown names and non-strings are skipped without an error and duplicates are kept, so a list
// with nothing known in it gives an empty list.
std::vector<std::string> contribution_list(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (!item.is_string()) continue;
    const auto& s = item.get_ref<const std::string&>();
    if (s == "mix" || s == "beat" || s == "vocal" || s == "melody" || s == "lyrics") out.push_back(s);
  }
  return out;
}

// The limit counts accepted ids, so skipped items do not use up places. Duplicates are kept.
std::vector<uint64_t> destination_ids(const Json& list, size_t n) {
  std::vector<uint64_t> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (out.size() >= n) break;
    if (auto id = as_u64(item)) out.push_back(*id);
  }
  return out;
}

// Copies by recursion, one depth step per list or object. Whatever does not fit is cut, skipped or
// made null; the answer as a whole is not refused.
Json clean_json(const Json& value, unsigned depth) {
  if (depth > kMaxDepth) return nullptr;
  switch (value.type()) {
    case Json::value_t::boolean: return value;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return value;
    // JSON has no notation for infinity or NaN, so such a number becomes null.
    case Json::value_t::number_float: return std::isfinite(value.get<double>()) ? value : Json(nullptr);
    case Json::value_t::string: return clean_text(value.get_ref<const std::string&>(), kMaxTextChars);
    case Json::value_t::array: {
      Json out = Json::array();
      for (size_t i = 0; i < value.size() && i < kMaxItems; ++i) out.push_back(clean_json(value[i], depth + 1));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, member] : value.items()) {
        // The limit looks at members already kept, so keys refused below do not count towards it.
        // A refused key takes its whole subtree with it.
        if (out.size() >= kMaxMembers) break;
        if (key.size() > kMaxKeyBytes || !id_chars(key)) continue;
        out[key] = clean_json(member, depth + 1);
      }
      return out;
    }
    default: return nullptr;
  }
}

// Compares the operation name with one entry after another, and the first match returns. Where
// several arguments can fail, the order of the statements decides which text the page gets, so
// moving a check changes visible behaviour.
Built<DoorRequest> door_request(std::string_view op, const Json& args) {
  const Json empty = Json::object();
  // No arguments.
  if (op == "door") return request("/door", "GET");
  if (op == "door_close") return request("/door", "DELETE");
  if (op == "heartbeat") return request("/door/heartbeat", "POST", empty);
  if (op == "knocks") return request("/door/knocks", "GET");
  if (op == "my_knock") return request("/knock", "GET");
  if (op == "ready") return request("/ready", "GET");
  if (op == "ready_off") return request("/ready", "DELETE");
  if (op == "broadcast_destinations") return request("/broadcast/destinations", "GET");
  if (op == "door_open") return request("/door", "PUT", QV_TRY(card_body(args)));
  // A door or knock id.
  if (op == "knock_accept" || op == "knock_decline" || op == "knock_skip") {
    const std::string id = QV_TRY(id_arg(args));
    // "knock_" has six characters, so the rest of the name is the last path segment:
    // "knock_accept" posts to ".../accept".
    return request("/door/knocks/" + id + "/" + std::string(op.substr(6)), "POST", empty);
  }
  if (op == "knock_report") {
    // The id is checked in a statement of its own because C++ leaves the evaluation order of call
    // arguments open. This way "bad id" comes before any fault of the report.
    const std::string id = QV_TRY(id_arg(args));
    return request("/door/knocks/" + id + "/report", "POST", QV_TRY(report_body(args, false)));
  }
  if (op == "doors") return request("/doors" + QV_TRY(doors_query(args)), "GET");
  if (op == "door_skip") return request("/doors/" + QV_TRY(id_arg(args)) + "/skip", "POST", empty);
  if (op == "door_report") {
    const std::string id = QV_TRY(id_arg(args));
    return request("/doors/" + id + "/report", "POST", QV_TRY(report_body(args, false)));
  }
  if (op == "knock") return request("/doors/" + QV_TRY(id_arg(args)) + "/knock", "POST", empty);
  if (op == "knock_withdraw") return request("/doors/" + QV_TRY(id_arg(args)) + "/knock", "DELETE");
  // A stranger room.
  if (op == "room_leave") return request("/door/sessions/" + QV_TRY(sid_arg(args)) + "/leave", "POST", empty);
  if (op == "room_skip") {
    Json body = Json::object();
    // A missing or zero uid is left out, and the request then carries an empty object.
    if (auto uid = as_u64(arg(args, "uid")); uid && *uid > 0) body["uid"] = *uid;
    return request("/door/sessions/" + QV_TRY(sid_arg(args)) + "/skip", "POST", std::move(body));
  }
  if (op == "room_report") {
    const std::string sid = QV_TRY(sid_arg(args));
    return request("/door/sessions/" + sid + "/report", "POST", QV_TRY(report_body(args, true)));
  }
  if (op == "room_events") {
    const std::string sid = QV_TRY(sid_arg(args));
    return request("/door/sessions/" + sid + "/events", "POST", QV_TRY(events_body(args)));
  }
  // Ready mode and the match profile.
  if (op == "ready_on") return request("/ready", "PUT", QV_TRY(ready_on_body(args)));
  if (op == "ready_next" || op == "ready_skip") {
    const Json& again = arg(args, "again");
    // Anything but an explicit false means true, an absent value included.
    Json body{{"again", again.is_boolean() ? again.get<bool>() : true}};
    return request("/ready/sessions/" + QV_TRY(sid_arg(args)) + "/" + std::string(op.substr(6)), "POST",
                   std::move(body));
  }
  if (op == "profile") {
    const Json& choices = arg(args, "choices");
    return request(choices.is_boolean() && choices.get<bool>() ? "/match/profile?choices=1" : "/match/profile",
                   "GET");
  }
  if (op == "profile_set") return request("/match/profile", "PUT", QV_TRY(profile_body(args)));
  // The contribution receipt.
  if (op == "receipt") return request("/sessions/" + QV_TRY(sid_arg(args)) + "/receipt", "GET");
  if (op == "receipt_accept" || op == "receipt_decline") {
    const auto version = as_u64(arg(args, "version"));
    // Version 0 is accepted; only a missing or unreadable one fails, and it does so before the
    // session id is looked at.
    if (!version) return fail("bad version");
    return request("/sessions/" + QV_TRY(sid_arg(args)) + "/receipt/" + std::string(op.substr(8)), "POST",
                   Json{{"version", *version}});
  }
  if (op == "receipt_split") {
    Json body = QV_TRY(split_body(arg(args, "split")));
    return request("/sessions/" + QV_TRY(sid_arg(args)) + "/receipt/split", "POST", std::move(body));
  }
  if (op == "receipt_contribution") {
    const Json& list = arg(args, "contributions");
    // Checked here because contribution_list turns a non-list into an empty list, which would then
    // be sent as if the page had chosen nothing.
    if (!list.is_array()) return fail("bad list");
    Json body{{"contributions", contribution_list(list)}};
    return request("/sessions/" + QV_TRY(sid_arg(args)) + "/receipt/contribution", "POST", std::move(body));
  }
  // Broadcasting and its viewer chat.
  if (op == "broadcast") return request("/sessions/" + QV_TRY(sid_arg(args)) + "/broadcast", "GET");
  if (op == "broadcast_start") {
    Json body{{"destinations", destination_ids(arg(args, "destinations"), 10)}};
    for (const char* key : {"page", "link"})
      if (const Json& v = arg(args, key); v.is_boolean()) body[key] = v;
    return request("/sessions/" + QV_TRY(sid_arg(args)) + "/broadcast", "POST", std::move(body));
  }
  if (op == "broadcast_stop") return request("/sessions/" + QV_TRY(sid_arg(args)) + "/broadcast", "DELETE");
  if (op == "stream_chat") {
    // "after" is sent in every case, as 0 when missing, while "rev" appears only when given:
    // "?after=0&rev=3".
    std::string query = "?after=" + std::to_string(as_u64(arg(args, "after")).value_or(0));
    if (auto rev = as_u64(arg(args, "rev"))) query += "&rev=" + std::to_string(*rev);
    return request("/sessions/" + QV_TRY(sid_arg(args)) + "/stream/chat" + query, "GET");
  }
  if (op == "stream_say") {
    const Json& text = arg(args, "text");
    // The limit is one above the allowed 300 so that an overlong line shows: 305 letters come back
    // as 301 and are refused, where a limit of 300 would cut them to a line that passes.
    std::string line = clean_line(text.is_string() ? text.get_ref<const std::string&>() : "", 301);
    if (line.empty() || qv_base::char_count(line) > 300) return fail("bad text");
    return request("/sessions/" + QV_TRY(sid_arg(args)) + "/stream/chat", "POST", Json{{"text", std::move(line)}});
  }
  if (op == "stream_mod") {
    const std::string sid = QV_TRY(sid_arg(args));
    return request("/sessions/" + sid + "/stream/mod", "POST", QV_TRY(mod_body(args)));
  }
  if (op == "stream_links") return request("/sessions/" + QV_TRY(sid_arg(args)) + "/stream/links", "GET");
  if (op == "stream_link_add") {
    const Json& ttl = arg(args, "ttl");
    const Json& label = arg(args, "label");
    // An unknown or missing lifetime falls back to "24h" instead of failing. The label is sent
    // even when it is empty.
    Json body{
        {"ttl", (ttl.is_string() ? link_ttl(ttl.get_ref<const std::string&>()) : std::nullopt).value_or("24h")},
        {"label", clean_field(label.is_string() ? label.get_ref<const std::string&>() : "", 40)}};
    return request("/sessions/" + QV_TRY(sid_arg(args)) + "/stream/links", "POST", std::move(body));
  }
  if (op == "stream_link_revoke") {
    // id_arg does not fit here, since link ids have 11 characters and not 12, and the page gets a
    // different text.
    const Json& id = arg(args, "id");
    if (!id.is_string() || !valid_link_id(id.get_ref<const std::string&>())) return fail("bad link");
    return request("/sessions/" + QV_TRY(sid_arg(args)) + "/stream/links/" + id.get<std::string>(), "DELETE");
  }
  return fail("unknown operation");
}

}  // namespace door

std::expected<Answer, ApiError> Api::door(std::string_view token, std::string_view operation,
                                          const Json& arguments) const {
  // The request must outlive the call below, which receives a pointer to the body held inside it.
  auto req = door::door_request(operation, arguments);
  // A failed check ends here with its text in the error, before anything is sent.
  if (!req) return std::unexpected(ApiError::unexpected(std::move(req).error()));
  auto [status, answer] = QV_TRY(request(req->method, req->path, req->body ? &*req->body : nullptr, token));
  // Only 401 becomes an error. Any other status goes back with its cleaned answer, so callers must
  // look at the status themselves.
  if (status == 401) return std::unexpected(ApiError::signed_out());
  return Answer{status, door::clean_json(answer, 0)};
}

}  // namespace qv_engine::signin
