// Contacts, contact requests, blocks, privacy, the inbox, people search and avatars.

#include "qv_engine/signin/contacts.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_engine/signin/chat.hpp"
#include "qv_engine/signin/unicode.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" gives "%C3%A9" and a
// space gives "%20". Run it once only, since "%" is itself escaped.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    if (qv_base::is_ascii_alnum(ch) || ch == '-' || ch == '.' || ch == '_') {
      out.push_back(ch);
      continue;
    }
    // char may be signed, and a byte such as 0xC3 would then shift to a negative index into kHex.
    // As 195 it gives 12 and 3, which print as "C3".
    const auto b = uint8_t(ch);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace social {
namespace {

using qv_json::lenient::field;

constexpr size_t kMaxContacts = 500;
constexpr size_t kMaxRequests = 200;
constexpr size_t kMaxInboxInvites = 50;
constexpr size_t kMaxReminders = 20;
constexpr size_t kMaxHandles = 20;
constexpr size_t kContactQueryChars = 40;
constexpr size_t kHandleQueryChars = 30;
constexpr int64_t kMaxStartsInS = 86'400;
constexpr size_t kMaxAvatarBytes = 1'048'576;

const Json kNull;
const Json& member(const Json& v, std::string_view key) {
  const Json* f = field(v, key);
  return f ? *f : kNull;
}

std::string str_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The elements of answer[key] when it is an array, else an empty array.
const Json& array_of(const Json& answer, std::string_view key) {
  // Static, so the returned reference stays valid when the answer has no such list. Otherwise the
  // reference points into answer, which must outlive it.
  static const Json kEmpty = Json::array();
  const Json& a = member(answer, key);
  return a.is_array() ? a : kEmpty;
}

std::optional<Contact> read_contact(const Json& v) {
  auto user = parse_user(v);
  if (!user) return std::nullopt;
  return Contact{std::move(*user), clean_invite_setting(str_or_empty(member(v, "invites")))};
}

std::optional<Blocked> read_blocked(const Json& v) {
  auto user = parse_user(v);
  if (!user) return std::nullopt;
  return Blocked{std::move(*user), chat::stamp_of(member(v, "blocked_at"))};
}

bool valid_uid(int64_t uid) { return uid >= 1 && uid <= kMaxUid; }

// Checks the member locally, so contact_request and block can return an error without sending
// anything. kind alone picks the field to use; the other one is ignored.
std::expected<Json, ApiError> member_body(const MemberRef& who) {
  if (who.kind == MemberRef::Kind::kUid) {
    if (!valid_uid(who.uid)) return std::unexpected(ApiError::unexpected("bad member"));
    return Json{{"uid", who.uid}};
  }
  auto handle = clean_handle(who.handle);
  if (!handle) return std::unexpected(ApiError::unexpected("That is not a Quorvel handle"));
  return Json{{"handle", std::move(*handle)}};
}

}  // namespace

// Meant for values being read: an unknown or empty setting becomes "contacts". set_privacy refuses
// unknown values instead, so a mistyped setting is not silently changed.
std::string clean_invite_setting(std::string_view setting) {
  if (setting == "anyone" || setting == "nobody" || setting == "contacts") return std::string(setting);
  return "contacts";
}

std::string search_text(std::string_view query, size_t limit) {
  std::string_view q = qv_base::trim_white_space(query);
  while (!q.empty() && q.front() == '@') q.remove_prefix(1);
  // Counts the characters kept, not those read, so dropped ones do not use up the limit: "@a!bcd"
  // with a limit of 3 gives "abc".
  size_t kept = 0;
  return keep_chars(q, [&](char32_t c) {
    if (kept >= limit) return false;
    const bool keep = c == ' ' || c == '-' || c == '.' || c == '_' || alpha_or_numeric(c);
    kept += keep;
    return keep;
  });
}

std::optional<std::string> sniff_picture(std::span<const uint8_t> b) {
  auto starts = [&](size_t at, std::string_view sig) {
    // The length test comes first so that short or empty input fails the match instead of being
    // read past its end.
    if (b.size() < at + sig.size()) return false;
    for (size_t i = 0; i < sig.size(); ++i)
      if (b[at + i] != uint8_t(sig[i])) return false;
    return true;
  };
  if (starts(0, "\x89PNG")) return "image/png";
  if (starts(0, "\xFF\xD8\xFF")) return "image/jpeg";
  // RIFF is a general container, also used by WAV, so the form name at byte 8 must match too;
  // bytes 4 to 7 hold a size and are skipped. The 13 asks for at least one byte after the 12-byte
  // header.
  if (b.size() >= 13 && starts(0, "RIFF") && starts(8, "WEBP")) return "image/webp";
  if (starts(0, "GIF8")) return "image/gif";
  return std::nullopt;
}

std::optional<ContactRequest> read_request(const Json& v) {
  auto user = parse_user(member(v, "user"));
  if (!user) return std::nullopt;
  return ContactRequest{std::move(*user), chat::stamp_of(member(v, "sent_at"))};
}

// A valid sid and a readable starts_in are required. A missing title becomes "A session", and a
// malformed starts_at is left empty.
std::optional<Reminder> read_reminder(const Json& v) {
  const Json& sid = member(v, "sid");
  if (!sid.is_string() || !valid_sid(sid.get_ref<const std::string&>())) return std::nullopt;
  const auto starts_in = qv_json::lenient::as_i64(member(v, "starts_in"));
  if (!starts_in) return std::nullopt;
  const Json& title = member(v, "title");
  Reminder r;
  r.sid = sid.get<std::string>();
  r.title = clean_text(title.is_string() ? title.get_ref<const std::string&>() : "A session", 120);
  r.starts_at = chat::stamp_of(member(v, "starts_at"));
  // Limited to one day either way: 90000 becomes 86400 and -90000 becomes -86400. A negative value
  // means the start has passed. starts_at is not adjusted to match.
  r.starts_in_s = std::clamp(*starts_in, -kMaxStartsInS, kMaxStartsInS);
  return r;
}

std::vector<Contact> parse_contacts(const Json& answer) {
  return parse_list(array_of(answer, "contacts"), kMaxContacts, &read_contact);
}

std::vector<Blocked> parse_blocks(const Json& answer) {
  return parse_list(array_of(answer, "blocked"), kMaxContacts, &read_blocked);
}

Privacy parse_privacy(const Json& answer) {
  Privacy p;
  p.session_invites = clean_invite_setting(str_or_empty(member(answer, "session_invites")));
  const Json& contacts = member(answer, "email_contacts");
  const Json& sessions = member(answer, "email_sessions");
  // Only a JSON boolean is taken; a missing value or the text "false" counts as true.
  p.email_contacts = contacts.is_boolean() ? contacts.get<bool>() : true;
  p.email_sessions = sessions.is_boolean() ? sessions.get<bool>() : true;
  return p;
}

Inbox parse_inbox(const Json& answer) {
  Inbox in;
  in.reminders = parse_list(array_of(answer, "reminders"), kMaxReminders, &read_reminder);
  in.invites = parse_list(array_of(answer, "invites"), kMaxInboxInvites, &parse_invite);
  in.contact_requests = parse_list(array_of(answer, "contact_requests"), kMaxRequests, &read_request);
  return in;
}

}  // namespace social

using social::MemberRef;

std::expected<std::vector<social::Contact>, ApiError> Api::contacts(std::string_view token,
                                                                    std::string_view query) const {
  // Cleaning comes before encoding; the other way round search_text would drop the "%" signs. A
  // query with nothing usable in it, such as "!!!", becomes empty and so fetches the whole list.
  const std::string q = percent_encode(social::search_text(query, social::kContactQueryChars));
  const std::string path = q.empty() ? "/session/api/contacts" : "/session/api/contacts?q=" + q;
  return social::parse_contacts(QV_TRY(get_json(token, path)));
}

std::expected<social::ContactRequests, ApiError> Api::contact_requests(std::string_view token) const {
  // Held in a local because array_of returns references into it for both lists.
  const Json answer = QV_TRY(get_json(token, "/session/api/contacts/requests"));
  return social::ContactRequests{
      parse_list(social::array_of(answer, "incoming"), social::kMaxRequests, &social::read_request),
      parse_list(social::array_of(answer, "outgoing"), social::kMaxRequests, &social::read_request)};
}

std::expected<social::RequestSent, ApiError> Api::contact_request(std::string_view token,
                                                                  const MemberRef& who) const {
  const Json body = QV_TRY(social::member_body(who));
  const Json answer = QV_TRY(post_json(token, "/session/api/contacts/requests", &body));
  const Json& status = social::member(answer, "status");
  // A missing or different status is reported as "requested". The user falls back to an empty
  // User{}, so success does not prove that it was filled in.
  const bool accepted = status.is_string() && status == "accepted";
  return social::RequestSent{accepted ? "accepted" : "requested",
                             parse_user(social::member(answer, "user")).value_or(User{})};
}

std::expected<void, ApiError> Api::contact_answer(std::string_view token, int64_t uid,
                                                  std::string_view action) const {
  // Both values become parts of the path, so they are checked before it is built.
  if (!social::valid_uid(uid) || (action != "accept" && action != "decline" && action != "cancel"))
    return std::unexpected(ApiError::unexpected("bad request"));
  const Json body = Json::object();
  const std::string path = "/session/api/contacts/requests/" + std::to_string(uid) + "/" + std::string(action);
  (void)QV_TRY(post_json(token, path, &body));
  return {};
}

std::expected<void, ApiError> Api::contact_remove(std::string_view token, int64_t uid) const {
  if (!social::valid_uid(uid)) return std::unexpected(ApiError::unexpected("bad member"));
  const Json body = Json::object();
  (void)QV_TRY(post_json(token, "/session/api/contacts/" + std::to_string(uid) + "/remove", &body));
  return {};
}

std::expected<User, ApiError> Api::block(std::string_view token, const MemberRef& who) const {
  const Json body = QV_TRY(social::member_body(who));
  const Json answer = QV_TRY(post_json(token, "/session/api/blocks", &body));
  return parse_user(social::member(answer, "user")).value_or(User{});
}

std::expected<void, ApiError> Api::unblock(std::string_view token, int64_t uid) const {
  if (!social::valid_uid(uid)) return std::unexpected(ApiError::unexpected("bad member"));
  const Json body = Json::object();
  (void)QV_TRY(post_json(token, "/session/api/blocks/" + std::to_string(uid) + "/unblock", &body));
  return {};
}

std::expected<social::Privacy, ApiError> Api::set_privacy(std::string_view token,
                                                          std::optional<std::string_view> session_invites,
                                                          std::optional<bool> email_contacts,
                                                          std::optional<bool> email_sessions) const {
  // Starts as an object so that a call with no settings posts {} and not null.
  Json body = Json::object();
  if (session_invites) {
    if (*session_invites != "anyone" && *session_invites != "nobody" && *session_invites != "contacts")
      return std::unexpected(ApiError::unexpected("bad setting"));
    body["session_invites"] = std::string(*session_invites);
  }
  // Tests whether a value was given, not whether it is true: false is sent, and nullopt leaves the
  // key out.
  if (email_contacts) body["email_contacts"] = *email_contacts;
  if (email_sessions) body["email_sessions"] = *email_sessions;
  // The result is read from the service's answer, not from the arguments, so it also covers
  // settings this call left out.
  return social::parse_privacy(QV_TRY(post_json(token, "/session/api/privacy", &body)));
}

std::expected<std::vector<User>, ApiError> Api::handles(std::string_view token, std::string_view query) const {
  const std::string q = social::search_text(query, social::kHandleQueryChars);
  // Counted after cleaning, so "@a" is one character and gives an empty list without a request.
  if (qv_base::char_count(q) < 2) return std::vector<User>{};
  auto [status, answer] = QV_TRY(request("GET", "/session/api/handles?q=" + percent_encode(q), nullptr, token));
  QV_TRY_VOID(check_status(status, answer));
  const Json* list = &social::array_of(answer, "handles");
  // A bare array wins, then an array under "members", then one under "handles". list points into
  // answer or at the static empty array, so answer must live until parse_list is done.
  if (answer.is_array()) list = &answer;
  else if (social::member(answer, "members").is_array()) list = &social::member(answer, "members");
  return parse_list(*list, social::kMaxHandles, &parse_user);
}

std::expected<social::Avatar, ApiError> Api::avatar(std::string_view url) const {
  const auto path = avatar_path(url);
  if (!path) return std::unexpected(ApiError::unexpected("avatar url"));
  std::vector<uint8_t> bytes = QV_TRY(get_bytes(*path, social::kMaxAvatarBytes));
  // The type comes from the leading bytes, not from the URL, and content outside the four known
  // formats is an error. This has to happen before bytes is moved into the result.
  auto type = social::sniff_picture(bytes);
  if (!type) return std::unexpected(ApiError::unexpected("not an image"));
  return social::Avatar{std::move(*type), std::move(bytes)};
}

}  // namespace qv_engine::signin
