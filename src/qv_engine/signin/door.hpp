#pragma once
// signin door: the operations of the lobby where hosts open the door of a session to
// strangers, strangers knock, and the service matches strangers into rooms; with the
// session's contribution receipt, broadcasting and its viewer chat, and the evidence
// clip of an abuse report.
//
// Every operation goes through one entry, Api::door: door_request checks the page's
// arguments and maps the operation to a method, a path and a body, or gives the text of
// the first failed check; the answer comes back cleaned by clean_json. The body builders
// of the lobby records (the door card, the open-door query, room events, abuse reports,
// viewer-chat moderation) are in signin/door_lobby.cpp, the clip offer and upload in
// signin/clips.cpp. Pure functions except the Api calls; any thread.

#include <nlohmann/json.hpp>  // DoorRequest holds a JSON body

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_engine/signin/api.hpp"

namespace qv_engine::signin::door {

// A builder's result, or the text of the first check that failed (meant for the page).
template <class T>
using Built = std::expected<T, std::string>;

struct DoorRequest {
  std::string path;          // "/session/api" + the operation's path
  std::string method;        // "GET", "POST", "PUT" or "DELETE"
  std::optional<Json> body;  // an object for POST and PUT; none for GET and DELETE
};

// The request of an operation, or "unknown operation" and the argument texts.
Built<DoorRequest> door_request(std::string_view operation, const Json& arguments);
// An answer made fit for the pages: at most 8 levels deep, 200 items a list, 64 members
// an object (keys of at most 40 letters, digits, "-" and "_"), texts cleaned to 2000
// characters, non-finite numbers null.
Json clean_json(const Json& value, unsigned depth);

// Exactly 12 of ASCII letters, digits, "-" and "_": door and knock ids.
bool valid_door_id(std::string_view id);
// Exactly 11 of the same: stream link ids.
bool valid_link_id(std::string_view id);
Built<std::string> id_arg(const Json& arguments);   // "bad id"
Built<std::string> sid_arg(const Json& arguments);  // "bad session"
// Drops controls and invisible format characters, keeps at most n characters and
// shrinks every run of white space to one space, none at the ends.
std::string clean_line(std::string_view text, size_t n);
// "1h", "24h" or "7d".
std::optional<std::string> link_ttl(std::string_view ttl);
// Non-empty, of ASCII letters, digits, "." and "-".
std::optional<std::string> rules_version_ok(std::optional<std::string_view> version);
// The known contributions ("mix", "beat", "vocal", "melody", "lyrics") in order.
std::vector<std::string> contribution_list(const Json& list);
// The non-negative integers of the list, in order, at most n.
std::vector<uint64_t> destination_ids(const Json& list, size_t n);

// ---- lobby records (signin/door_lobby.cpp) ----

// A member of the arguments; null when absent, null, or the arguments are no object.
const Json& arg(const Json& arguments, std::string_view key);

Built<std::string> check_lang(const Json& item);               // two lower-case ASCII letters
Built<std::string> check_slug(const Json& item);               // 1 to 40 of a-z, 0-9, "-"
Built<std::vector<std::string>> lang_list(const Json& value);  // at most 5
Built<std::vector<std::string>> slug_list(const Json& value, size_t limit);
// clean_text to n characters, then trimmed of white space.
std::string clean_field(std::string_view text, size_t n);

Built<Json> card_body(const Json& arguments);
// Empty, or "?" and the parts joined with "&".
Built<std::string> doors_query(const Json& arguments);
Built<Json> events_body(const Json& arguments);
Built<Json> report_body(const Json& arguments, bool with_uid);
Built<Json> mod_body(const Json& arguments);

// ---- report clips (signin/clips.cpp) ----

inline constexpr uint64_t kMaxClipBytes = 26'214'400;  // 25 MiB
inline constexpr uint32_t kMaxClipSeconds = 30;

// Where and how the service takes a report's evidence clip.
struct ClipOffer {
  std::string path;                // /session/api/door/reports/{id}/clip
  std::vector<std::string> types;  // "video/mp4" or "video/webm", in the offered order
  uint64_t max_bytes = kMaxClipBytes;
  uint32_t seconds = kMaxClipSeconds;
  bool operator==(const ClipOffer&) const = default;
};

// The offer in a report answer, only for an upload address on the service's own origin.
std::optional<ClipOffer> parse_clip_offer(const Json& answer);
std::vector<std::string> clip_types(const Json& list);
// The path of an upload address "https://<service domain>/session/api/door/reports/{id}/clip".
std::optional<std::string> valid_clip_url(std::string_view url);
// A report id: 6 to 64 of ASCII letters, digits, "-" and "_" (clip offers and evidence).
bool valid_report_id(std::string_view id);

}  // namespace qv_engine::signin::door

namespace qv_engine::signin {
// A transfer that failed without an answer.
ApiError upload_error(std::string_view transport_text);
}  // namespace qv_engine::signin
