#pragma once
// signin contacts: the social side of a signed-in user on the service - contacts and
// contact requests, the block list, privacy settings, the inbox, people search by handle
// and profile pictures. The calls are methods of Api (signin/contacts.cpp); the readers
// here never fail: unreadable elements are skipped, wrong shapes give empty lists. Pure
// functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/records.hpp"

namespace qv_engine::signin {

// ASCII letters, digits, "-", "." and "_" stay; every other byte of the UTF-8 text
// becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

namespace social {

inline constexpr int64_t kMaxUid = 2'147'483'647;

// Another user named in a request: by uid (1 to kMaxUid) or by a typed handle.
struct MemberRef {
  enum class Kind { kUid, kHandle };
  Kind kind = Kind::kUid;
  int64_t uid = 0;
  std::string handle;
  static MemberRef by_uid(int64_t uid) { return {Kind::kUid, uid, {}}; }
  static MemberRef by_handle(std::string handle) { return {Kind::kHandle, 0, std::move(handle)}; }
};

struct Contact {
  User user;
  std::string invites;  // "anyone", "nobody" or "contacts"
  bool operator==(const Contact&) const = default;
};

struct ContactRequest {
  User user;  // the other person
  std::string sent_at;
  bool operator==(const ContactRequest&) const = default;
};

struct ContactRequests {
  std::vector<ContactRequest> incoming;  // at most 200
  std::vector<ContactRequest> outgoing;  // at most 200
};

// The answer of a contact request: "requested" or "accepted", and the other person (the
// empty user when the answer names none).
struct RequestSent {
  std::string status;
  User user;
};

struct Blocked {
  User user;
  std::string blocked_at;
  bool operator==(const Blocked&) const = default;
};

struct Privacy {
  std::string session_invites = "contacts";  // "anyone", "nobody" or "contacts"
  bool email_contacts = true;
  bool email_sessions = true;
  bool operator==(const Privacy&) const = default;
};

struct Reminder {
  std::string sid;    // passes valid_sid
  std::string title;  // at most 120 characters
  std::string starts_at;
  int64_t starts_in_s = 0;  // -86400 to 86400
  bool operator==(const Reminder&) const = default;
};

struct Inbox {
  std::vector<Invite> invites;                   // at most 50
  std::vector<ContactRequest> contact_requests;  // at most 200
  std::vector<Reminder> reminders;               // at most 20
};

// A profile picture: "image/png", "image/jpeg", "image/webp" or "image/gif", and its
// bytes (at most 1 MiB).
struct Avatar {
  std::string type;
  std::vector<uint8_t> bytes;
};

std::vector<Contact> parse_contacts(const Json& answer);
std::vector<Blocked> parse_blocks(const Json& answer);
Privacy parse_privacy(const Json& answer);
Inbox parse_inbox(const Json& answer);
std::optional<ContactRequest> read_request(const Json& v);
std::optional<Reminder> read_reminder(const Json& v);

// "anyone", "nobody" and "contacts" stay; anything else is "contacts".
std::string clean_invite_setting(std::string_view setting);
// The people-search text: trimmed, leading "@" dropped, only letters, digits, blanks,
// "-", "." and "_", at most `limit` characters.
std::string search_text(std::string_view query, size_t limit);
// The picture type of the first bytes, or nothing.
std::optional<std::string> sniff_picture(std::span<const uint8_t> bytes);

}  // namespace social
}  // namespace qv_engine::signin
