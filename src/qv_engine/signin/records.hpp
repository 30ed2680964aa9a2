#pragma once
// signin records: sessions, users, invitations and members as the service describes
// them, with their readers and cleaners. Nothing the service sends reaches the pages or
// the session before it has passed these.
//
// Two styles of reading: strict (read_session, read_user) fails the whole record on a
// missing required key or a value of the wrong type; lenient (parse_user, parse_invite,
// parse_member, Allowed::from_value, BroadcastInfo::from_value) falls back per field and
// rejects a record only when its key identifier is malformed. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_engine/signin/api.hpp"
#include "support/json/strict.hpp"

namespace qv_engine::signin {

struct User {
  int64_t uid = 0;
  std::string name;
  std::string handle;
  std::string avatar;  // a URL on the service's media path, or empty
  bool operator==(const User&) const = default;
};

// The room's media permissions.
struct Allowed {
  bool daw_audio = false;
  bool mic = false;
  bool camera = false;
  bool screen = false;
  bool control = false;
  bool operator==(const Allowed&) const = default;

  // Each key is true only when its value is the JSON literal true; a non-object gives
  // nothing.
  static std::optional<Allowed> from_value(const Json& v);
};

// The broadcast state of a session; exists only while the broadcast is live.
struct BroadcastInfo {
  std::string id;          // at most 40 of letters, digits, "-", "_"; may be empty
  std::string started_at;  // a well-formed time stamp or empty
  bool live = true;
  bool page = false;
  bool operator==(const BroadcastInfo&) const = default;

  static std::optional<BroadcastInfo> from_value(const Json& v);
};

struct SessionInfo {
  std::string sid;
  std::string title;
  std::string role;
  std::optional<User> owner;
  uint32_t members = 0;
  bool live = false;
  std::optional<std::string> invite_url;
  std::string status;
  std::string starts_at;
  uint32_t duration_min = 0;
  bool open_door = false;
  bool stranger = false;
  bool ready = false;
  std::optional<Allowed> allowed;
  std::string files;
  uint64_t relay_epoch = 0;
  std::optional<BroadcastInfo> broadcast;

  // Cleans every field that reaches the pages; run right after read_session.
  void sanitize();
};

struct Invite {
  std::string sid;  // always passes valid_sid
  std::string title;
  std::string role;  // "owner", "cohost", "musician" or "listener"
  User from;
  User owner;
  std::string invited_at;
  std::string status;         // "upcoming", "now" or empty
  std::string starts_at;      // well-formed time stamp or empty
  std::string expires_at;     // well-formed time stamp or empty
  uint32_t members = 0;       // at most 100
  uint32_t duration_min = 0;  // at most 720
  bool live = true;
};

struct Member {
  int64_t uid = 0;
  std::string name;
  std::string handle;
  std::string role;
  std::string avatar;
};

// The answer of Api::sessions: the signed-in user (the empty user when the answer has
// none), at most 200 sessions and at most 50 pending invitations, all cleaned.
struct SessionsAnswer {
  User user;
  std::vector<SessionInfo> sessions;
  std::vector<Invite> invites;
};

// The session created by Api::create_session, read from its answer (the "session"
// object when there is one, else the answer itself): nothing when it has no valid sid.
std::optional<SessionInfo> parse_created(const Json& answer);

// Strict readers, with the JSON layer's typed errors. The key names the offending field
// ("title", "owner.name"); text() reads "missing field `title`", "invalid type for
// `members`, expected an unsigned 32-bit integer".
[[nodiscard]] std::expected<SessionInfo, qv_json::JsonError> read_session(const Json& v);
[[nodiscard]] std::expected<User, qv_json::JsonError> read_user(const Json& v);
// Cleans a strictly read user for the pages: name and handle lose control characters
// (80 and 60 characters at most), an avatar outside the service's media path is dropped.
void sanitize_user(User& user);

// Lenient readers: nothing for a rejected record.
std::optional<User> parse_user(const Json& v);
std::optional<Invite> parse_invite(const Json& v);
std::optional<Member> parse_member(const Json& v);

// Reads at most the first n elements of a JSON array (refused ones count too) and keeps
// the accepted records in order.
template <class Array, class Record>
std::vector<Record> parse_list(const Array& elements, size_t n, std::optional<Record> (*parse)(const Json&)) {
  std::vector<Record> out;
  size_t seen = 0;
  for (const auto& e : elements) {
    if (seen++ >= n) break;
    if (auto r = parse(e)) out.push_back(std::move(*r));
  }
  return out;
}

// "https://<service domain>/session/join/<sid>/<key>", optionally ending in "/"s.
bool valid_invite_url(std::string_view url);
// Trimmed, without leading "@", 1 to 40 of letters, digits, "_", ".", "-", lower-cased.
std::optional<std::string> clean_handle(std::string_view handle);
// "/media/..." for a picture on the service's own site, else nothing.
std::optional<std::string> avatar_path(std::string_view url);
// The ASCII letters, digits, "-" and "_" of the text, at most limit of them.
std::string clean_id(std::string_view text, size_t limit);
// At least 19 characters: four digits, "-" at the 5th and 8th, "T" at the 11th.
bool stamp_shape(std::string_view stamp);

}  // namespace qv_engine::signin
