/*
 * Turns the service's JSON into checked session, user, invitation and member records. The strict
 * readers store text as it came and report typed errors, so their results must go through
 * sanitize_user or SessionInfo::sanitize before use. The lenient parsers clean each field while
 * reading it, and their results need no second pass. Both ways rest on the small text checks at
 * the end, which the API calls also use to vet their arguments before building a request. No state
 * is kept between calls.
 */
#include "qv_engine/signin/records.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "qv_engine/net/policy.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {
namespace {

using qv_json::lenient::as_i64;
using qv_json::lenient::field;

const Json* member(const Json& obj, const char* key) { return field(obj, key); }
std::string str_or_empty(const Json& obj, const char* key) { return qv_json::lenient::str(obj, key); }
bool bool_or_false(const Json& obj, const char* key) { return qv_json::lenient::boolean(obj, key); }
// Caps are below 2^32.
uint32_t capped(const Json& obj, const char* key, uint64_t cap) {
  return uint32_t(qv_json::lenient::capped(obj, key, cap));
}

// Cleans first, then tests the shape, and gives the whole stamp or nothing. "2025-03-01 20:00:00"
// loses its space, is left with 18 characters and comes back empty.
std::string clean_stamp(std::string_view text) {
  std::string t = clean_time(text, 40);
  return stamp_shape(t) ? t : std::string();
}

// The alphabet of broadcast ids and of the key in an invitation link. It has no "/", "." or "?",
// so such a value stays within one path segment.
bool id_char(char c) { return qv_base::is_ascii_alnum(c) || c == '-' || c == '_'; }

using qv_json::JsonError;

JsonError refusal(JsonError::Code code, std::string key = {}, const char* want = "") {
  JsonError e;
  e.code = code;
  e.key = std::move(key);
  e.detail = want;
  return e;
}
JsonError missing(const char* key) { return refusal(JsonError::Code::kMissing, key); }
JsonError bad_type(const char* key, const char* want) { return refusal(JsonError::Code::kType, key, want); }

}  // namespace

std::optional<Allowed> Allowed::from_value(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  return Allowed{bool_or_false(v, "daw_audio"), bool_or_false(v, "mic"), bool_or_false(v, "camera"),
                 bool_or_false(v, "screen"), bool_or_false(v, "control")};
}

// Anything but the literal true under "live" gives nothing, so a caller can take the presence of a
// BroadcastInfo as "on air".
std::optional<BroadcastInfo> BroadcastInfo::from_value(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* live = member(v, "live");
  if (!live || !live->is_boolean() || !live->get<bool>()) return std::nullopt;
  BroadcastInfo b;
  // Characters that do not fit are dropped here, not refused, so the id can end up shorter or
  // empty.
  b.id = clean_id(str_or_empty(v, "id"), 40);
  b.page = bool_or_false(v, "page");
  b.started_at = clean_stamp(str_or_empty(v, "started_at"));
  b.live = true;
  return b;
}

// Name and handle are required; uid and avatar may be missing, but a present value of the wrong
// type still fails the user. The text is stored uncleaned.
std::expected<User, JsonError> read_user(const Json& v) {
  if (!v.is_object()) return std::unexpected(refusal(JsonError::Code::kNotObject));
  User u;
  if (const Json* uid = member(v, "uid")) {
    const auto n = as_i64(*uid);
    if (!n) return std::unexpected(bad_type("uid", "a signed 64-bit integer"));
    u.uid = *n;
  }
  // Each key is paired with the member it fills. Name comes first, so a user lacking both fields
  // is reported as missing "name".
  for (auto [key, field] : {std::pair{"name", &u.name}, std::pair{"handle", &u.handle}}) {
    const Json* s = member(v, key);
    if (!s) return std::unexpected(missing(key));
    if (!s->is_string()) return std::unexpected(bad_type(key, "a string"));
    *field = s->get<std::string>();
  }
  if (const Json* avatar = member(v, "avatar")) {
    if (!avatar->is_string()) return std::unexpected(bad_type("avatar", "a string"));
    u.avatar = avatar->get<std::string>();
  }
  return u;
}

void sanitize_user(User& user) {
  user.name = clean_text(user.name, 80);
  user.handle = clean_text(user.handle, 60);
  // avatar_path serves only as a test here: the full URL is kept, not the shortened path it
  // returns.
  if (!avatar_path(user.avatar)) user.avatar.clear();
}

// Three degrees of strictness. "sid", "title" and "role" must be present as strings; owner,
// members, live, invite_url and status may be missing but must have the right type; from starts_at
// on, bad values fall back. So "live": "yes" fails the whole record, while "open_door": "yes" just
// reads as false.
std::expected<SessionInfo, JsonError> read_session(const Json& v) {
  if (!v.is_object()) return std::unexpected(refusal(JsonError::Code::kNotObject));
  SessionInfo s;
  for (auto [key, field] : {std::pair{"sid", &s.sid}, std::pair{"title", &s.title}, std::pair{"role", &s.role}}) {
    const Json* x = member(v, key);
    if (!x) return std::unexpected(missing(key));
    if (!x->is_string()) return std::unexpected(bad_type(key, "a string"));
    *field = x->get<std::string>();
  }
  // A null owner is treated like a missing one.
  if (const Json* owner = member(v, "owner"); owner && !owner->is_null()) {
    auto u = read_user(*owner);
    // read_user's not-an-object error carries no key, so it is replaced with one that names
    // "owner".
    if (!u && u.error().code == JsonError::Code::kNotObject)
      return std::unexpected(bad_type("owner", "an object or null"));
    if (!u) {
      JsonError e = std::move(u).error();
      // read_user knows only its own keys, so the outer part is added here: "name" becomes
      // "owner.name".
      e.key = "owner." + e.key;
      return std::unexpected(std::move(e));
    }
    s.owner = std::move(*u);
  }
  if (const Json* m = member(v, "members")) {
    const auto n = qv_json::lenient::as_u64(*m);
    // Checked before the narrowing cast; otherwise 4294967296 would wrap round to 0.
    if (!n || *n > std::numeric_limits<uint32_t>::max())
      return std::unexpected(bad_type("members", "an unsigned 32-bit integer"));
    s.members = uint32_t(*n);
  }
  if (const Json* live = member(v, "live")) {
    if (!live->is_boolean()) return std::unexpected(bad_type("live", "a boolean"));
    s.live = live->get<bool>();
  }
  if (const Json* url = member(v, "invite_url"); url && !url->is_null()) {
    if (!url->is_string()) return std::unexpected(bad_type("invite_url", "a string or null"));
    s.invite_url = url->get<std::string>();
  }
  if (const Json* status = member(v, "status")) {
    if (!status->is_string()) return std::unexpected(bad_type("status", "a string"));
    s.status = status->get<std::string>();
  }
  s.starts_at = str_or_empty(v, "starts_at");
  // A wide limit that only has to fit the field; sanitize lowers it to 720.
  s.duration_min = capped(v, "duration_min", 10'000);
  s.open_door = bool_or_false(v, "open_door");
  s.stranger = bool_or_false(v, "stranger");
  s.ready = bool_or_false(v, "ready");
  if (const Json* a = member(v, "allowed")) s.allowed = Allowed::from_value(*a);
  s.files = str_or_empty(v, "files");
  if (const Json* e = member(v, "relay_epoch")) {
    const auto n = qv_json::lenient::as_u64(*e);
    // The epoch never fails the record: an unreadable value becomes 0 and a huge one stops at
    // 1,000,000.
    s.relay_epoch = n ? std::min<uint64_t>(*n, 1'000'000) : 0;
  }
  if (const Json* b = member(v, "broadcast")) s.broadcast = BroadcastInfo::from_value(*b);
  return s;
}

// Works in place and never fails: a bad value is emptied, cut or replaced. The sid is not checked
// here, so callers test it with valid_sid themselves. Later steps use earlier ones: the duration
// needs the cleaned start, and the permissions need the stranger flag.
void SessionInfo::sanitize() {
  if (invite_url && !valid_invite_url(*invite_url)) invite_url.reset();
  title = clean_text(title, 120);
  // "ended" is kept because Api::sessions filters on it afterwards; an unknown status becomes
  // empty.
  if (status != "upcoming" && status != "ended" && status != "now") status.clear();
  starts_at = clean_stamp(starts_at);
  duration_min = std::min<uint32_t>(duration_min, 720);
  // A length is kept only along with a start. With a good stamp 9000 becomes 720; with a malformed
  // one it becomes 0.
  if (starts_at.empty()) duration_min = 0;
  // An unknown value falls back to "audio_midi" in an open-door session and to empty in others.
  if (files != "all" && files != "audio_midi") files = open_door ? "audio_midi" : "";
  // The role and the owner reach the pages as they are.
  role = clean_text(role, 16);
  if (owner) sanitize_user(*owner);
  // These three fields have meaning only with an open door. The early return also skips the
  // permission defaults below, so allowed stays unset for other sessions.
  if (!open_door) {
    stranger = false;
    ready = false;
    allowed.reset();
    return;
  }
  // Used when the service sent no permissions. The order is that of the fields in Allowed: audio,
  // mic and camera are on for everyone, while screen and control are off for a stranger.
  if (!allowed) allowed = Allowed{true, true, true, !stranger, !stranger};
  if (stranger) invite_url.reset();  // a stranger never gets the room's link
}

// The handle is the one field that decides: without a valid one there is no user. A bad uid
// becomes 0, and a bad avatar is left empty.
std::optional<User> parse_user(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* h = member(v, "handle");
  if (!h || !h->is_string()) return std::nullopt;
  auto handle = clean_handle(h->get_ref<const std::string&>());
  if (!handle) return std::nullopt;
  User u;
  const Json* name = member(v, "name");
  // Falls back to the cleaned handle when there is no name. This must run before the next line,
  // which moves the handle away.
  u.name = clean_text(name && name->is_string() ? name->get_ref<const std::string&>() : *handle, 80);
  u.handle = std::move(*handle);
  if (const Json* uid = member(v, "uid")) u.uid = as_i64(*uid).value_or(0);
  const Json* avatar = member(v, "avatar");
  if (avatar && avatar->is_string() && avatar_path(avatar->get_ref<const std::string&>()))
    u.avatar = avatar->get<std::string>();
  return u;
}

// Refuses a malformed sid, since answering the invitation puts it into a path, and drops sessions
// that are over. Every other field has a fallback.
std::optional<Invite> parse_invite(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* sid = member(v, "sid");
  if (!sid || !sid->is_string() || !valid_sid(sid->get_ref<const std::string&>())) return std::nullopt;
  // The end of a session can be told by the status text or by a boolean flag; either is enough.
  const Json* ended = member(v, "ended");
  if (str_or_empty(v, "status") == "ended" || (ended && ended->is_boolean() && ended->get<bool>()))
    return std::nullopt;

  Invite inv;
  inv.sid = sid->get<std::string>();
  const Json* from = member(v, "from");
  const Json* owner = member(v, "owner");
  std::optional<User> from_user = from ? parse_user(*from) : std::nullopt;
  std::optional<User> owner_user = owner ? parse_user(*owner) : std::nullopt;
  // Without a usable sender the owner stands in, and failing that an empty user.
  inv.from = from_user ? *from_user : owner_user.value_or(User{});
  const std::string role = str_or_empty(v, "role");
  // Unlike the roles one can invite with, "owner" is accepted here. An unknown or missing role
  // reads as "musician".
  inv.role = role == "owner" || role == "cohost" || role == "musician" || role == "listener" ? role : "musician";
  const Json* title = member(v, "title");
  inv.title = clean_text(title && title->is_string() ? title->get_ref<const std::string&>() : "A session", 120);
  inv.invited_at = clean_time(str_or_empty(v, "invited_at"), 40);
  const Json* live = member(v, "live");
  // A missing or mistyped "live" counts as true, the opposite of read_session, where a missing one
  // means false.
  inv.live = live && live->is_boolean() ? live->get<bool>() : true;
  inv.members = capped(v, "members", 100);
  inv.owner = owner_user.value_or(User{});
  const std::string status = str_or_empty(v, "status");
  inv.status = status == "upcoming" || status == "now" ? status : "";
  inv.starts_at = clean_stamp(str_or_empty(v, "starts_at"));
  inv.duration_min = capped(v, "duration_min", 720);
  inv.expires_at = clean_stamp(str_or_empty(v, "expires_at"));
  return inv;
}

// Only a uid that does not read as an integer rejects the member; missing text just stays empty.
std::optional<Member> parse_member(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* uid = member(v, "uid");
  const auto n = uid ? as_i64(*uid) : std::nullopt;
  if (!n) return std::nullopt;
  Member m;
  m.uid = *n;
  // These reach the member list of the pages.
  m.name = clean_text(str_or_empty(v, "name"), 120);
  m.handle = clean_text(str_or_empty(v, "handle"), 60);
  m.role = clean_text(str_or_empty(v, "role"), 16);
  const std::string avatar = str_or_empty(v, "avatar");
  if (avatar_path(avatar)) m.avatar = avatar;
  return m;
}

// Drops the characters a time stamp does not use, without checking the order of the rest. The
// limit n counts the kept characters, so dropped ones do not use it up.
std::string clean_time(std::string_view text, size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if (qv_base::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == ':') out.push_back(c);
  }
  return out;
}

// Exactly 22 letters, digits, "-" or "_". Callers put the sid into request paths as it is, so
// allowing "/", "." or "%" here would let it change the path.
bool valid_sid(std::string_view sid) {
  if (sid.size() != 22) return false;
  for (char c : sid)
    if (!qv_base::is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool valid_invite_url(std::string_view url) {
  const std::string prefix = "https://" + std::string(policy::SERVICE_DOMAIN) + "/session/join/";
  if (url.size() <= 32 || !url.starts_with(prefix)) return false;
  std::string_view rest = url.substr(prefix.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Splits at the first slash. A second one lands in the key, where id_char refuses it:
  // "<sid>/abc/" passes because its end was trimmed above, "<sid>/abc/x" does not.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view sid = rest.substr(0, slash);
  const std::string_view key = rest.substr(slash + 1);
  if (!valid_sid(sid) || key.empty() || key.size() > 64) return false;
  for (char c : key)
    if (!id_char(c)) return false;
  return true;
}

// Only the ends are trimmed; a space inside fails the handle. " @@Ann.B " gives "ann.b", "ann b"
// gives nothing.
std::optional<std::string> clean_handle(std::string_view handle) {
  // Trim Unicode white space at both ends.
  size_t begin = handle.size();
  // Goes by whole characters, as white space can take several bytes. next_char moves pos on, so
  // the start of each character is remembered first. For blank text begin stays at the size, which
  // is the test below.
  for (size_t pos = 0; pos < handle.size();) {
    const size_t at = pos;
    if (!is_unicode_space(qv_base::next_char(handle, pos))) {
      begin = at;
      break;
    }
  }
  if (begin == handle.size()) return std::nullopt;
  // Moves behind each character that is not white space, so it stops after the last one and spaces
  // in between stay in.
  size_t end = begin;
  for (size_t pos = begin; pos < handle.size();)
    if (!is_unicode_space(qv_base::next_char(handle, pos))) end = pos;
  std::string_view h = handle.substr(begin, end - begin);
  while (!h.empty() && h.front() == '@') h.remove_prefix(1);
  // Tested after the "@"s are gone, so "@" alone gives nothing. The size is in bytes, which equals
  // characters because only ASCII passes the loop below.
  if (h.empty() || h.size() > 40) return std::nullopt;
  for (char c : h)
    if (!qv_base::is_ascii_alnum(c) && c != '_' && c != '.' && c != '-') return std::nullopt;
  return qv_base::ascii_lower(h);
}

std::optional<std::string> avatar_path(std::string_view url) {
  // The slash at the end belongs to the test: without it a longer host name that merely begins
  // with the domain would match.
  const std::string prefix = "https://" + std::string(policy::SERVICE_DOMAIN) + "/";
  if (!url.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = url.substr(prefix.size());
  if (rest.size() < 6 || rest.size() > 300 || !rest.starts_with("media/") ||
      rest.find("..") != std::string_view::npos || rest.find("//") != std::string_view::npos)
    return std::nullopt;
  for (char c : rest)
    if (!qv_base::is_ascii_alnum(c) && !std::string_view("%-./_~").contains(c)) return std::nullopt;
  // Puts back the slash that the prefix took: a URL ending in "/media/a.png" gives "/media/a.png".
  std::string path(1, '/');
  path.append(rest);
  return path;
}

std::string clean_id(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) break;
    if (id_char(c)) out.push_back(c);
  }
  return out;
}

// 19 is the length of "2025-03-01T20:00:00". The size test comes first so that the indexes below
// are in range.
bool stamp_shape(std::string_view s) {
  if (s.size() < 19) return false;
  for (size_t i = 0; i < 4; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return s[4] == '-' && s[7] == '-' && s[10] == 'T';
}

}  // namespace qv_engine::signin
