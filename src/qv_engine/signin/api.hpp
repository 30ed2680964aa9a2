#pragma once
// signin: the client of the service's REST API. Every call is a blocking JSON-over-HTTPS
// request made on the caller's own thread; answers are checked and cleaned here before
// any field of them reaches the rest of the core.
//
// An `Api` is created once (`Api::with_base`), shared by reference count, and immutable
// afterwards: any thread may call any method at any time, concurrently. TLS is always
// verified against the system trust store (plus the test CA in builds with test seams);
// redirects are never followed.
//
// The records the service describes (sessions, users, invitations, members) live in
// signin/records.hpp, the relay token answer in signin/token.hpp; callers of the calls
// that return them include those headers.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace qv_engine::signin {

using Json = nlohmann::json;

// The failure of a service call. `text` is set for Network and Unexpected, `status` for
// Status. The carried text of Unexpected is written for users and may be shown as is.
struct ApiError {
  enum class Kind { kSignedOut, kRemoved, kEnded, kNetwork, kStatus, kUnexpected };
  // What the service's code says happened, for the refusals a caller acts on whatever
  // the words: the thing asked about is no longer there ("no_invite", "no_request",
  // "gone"), or the session has ended ("ended").
  enum class Why : uint8_t { kOther, kGone, kEnded };
  Kind kind = Kind::kUnexpected;
  std::string text;
  uint16_t status = 0;
  Why why = Why::kOther;

  static ApiError signed_out() { return {Kind::kSignedOut, {}, 0, Why::kOther}; }
  static ApiError removed() { return {Kind::kRemoved, {}, 0, Why::kOther}; }
  static ApiError ended() { return {Kind::kEnded, {}, 0, Why::kOther}; }
  static ApiError network(std::string text) { return {Kind::kNetwork, std::move(text), 0, Why::kOther}; }
  static ApiError http_status(uint16_t status) { return {Kind::kStatus, {}, status, Why::kOther}; }
  static ApiError unexpected(std::string text) { return {Kind::kUnexpected, std::move(text), 0, Why::kOther}; }
  ApiError because(Why w) && {
    why = w;
    return std::move(*this);
  }

  // "signed_out", "removed", "ended", "network: {}", "<domain> answered {}",
  // "unexpected answer: {}".
  std::string display() const;
  bool operator==(const ApiError&) const = default;
};

// The installation tag sent in token and ticket requests. Set once at start-up; later
// sets are ignored. Reads are safe from any thread, also while it is being set.
class E2eClientCell {
 public:
  // True when this call set the value.
  bool set(std::string tag);
  // The tag, or nothing while unset.
  std::optional<std::string_view> get() const;

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::string tag_;  // written once, before ready_ is released
};
extern E2eClientCell E2E_CLIENT;

// Progress reporting of download_to_file. `done` is shared with whoever shows progress
// (one writer: the download). `offset` is what the job had done before this file and
// `total` what the whole job expects, both in bytes.
struct ProgressSink {
  std::shared_ptr<std::atomic<uint64_t>> done;
  uint64_t offset = 0;
  uint64_t total = 0;
  std::function<void(const Json&)> emit;  // {"mb": n, "total_mb": n}; may be empty
};

// The answer of pair_start.
struct PairCode {
  std::string verify_url;     // passed the URL policy: https, a service host, port 443
  std::string user_code;      // at most 16 bytes of letters, digits and "-"
  std::string device_code;    // opaque; passed back unchanged in polls
  uint64_t expires_in = 600;  // seconds
  uint64_t interval = 2;      // seconds between polls, 1 to 30
};

// The outcome of one pair_poll.
struct PairPoll {
  enum class Kind { kPending, kSlowDown, kExpired, kDenied, kApproved };
  Kind kind = Kind::kPending;
  // Set for Approved only. The token is in the bearer-token character set; name and
  // handle are free of control characters.
  std::string device_token;
  std::string name;
  std::string handle;
};

// The service's compatibility notice.
struct Compat {
  std::string app_min;     // valid_version or empty
  std::string plugin_min;  // valid_version or empty
  std::string notes;       // at most 300 characters, no control characters
};

// The answer of the device-key registration, cleaned for the page.
struct DeviceKeyAnswer {
  std::string status;       // the service's status word: at most 10 characters, no controls
  std::string code;         // confirmation code: at most 9 of letters, digits, "-"
  std::string fingerprint;  // at most 24 of hexadecimal digits and spaces
  bool operator==(const DeviceKeyAnswer&) const = default;
};

// A request outside the JSON core: file chunks, downloads, clips and diagnostics. The
// path goes after the base as the request core's paths do; `headers` are whole header
// lines ("Name: value").
struct RawCall {
  std::string_view method = "GET";  // "GET", "PUT", "POST" or "DELETE"
  std::string_view path;
  std::vector<std::string> headers;
  std::span<const uint8_t> body;  // sent for PUT and POST
  bool large = false;             // the large-transfer agent (no whole-call limit)
  // A PUT whose body is zeroed in the transfer's own buffers once sent (sent as HTTP/1.1).
  bool secret_body = false;
  uint32_t timeout_ms = 0;  // a whole-call limit for this call alone; 0 keeps the agent's
  // Each header line of the answer, without its line end.
  std::function<void(std::string_view line)> on_header{};
  // Each piece of the answer body with the answer's status; false stops the transfer.
  // Empty: the body is read and dropped.
  std::function<bool(uint16_t status, std::span<const uint8_t> bytes)> on_body{};
};

// How a RawCall ended: the status once a head arrived (0 before), and the transport's
// text when the exchange failed or was stopped by on_body.
struct RawOutcome {
  uint16_t status = 0;
  std::optional<std::string> error;
};

struct User;
struct SessionInfo;
struct SessionsAnswer;
struct TrAccess;
struct TrTicket;
namespace chat {
struct ChatMsg;
struct ChatPage;
struct Started;
struct ChunkDone;
struct ChunkFail;
struct FetchFail;
struct FetchCheck;
}  // namespace chat
namespace social {
struct Contact;
struct ContactRequests;
struct RequestSent;
struct MemberRef;
struct Privacy;
struct Avatar;
}  // namespace social
struct Member;
struct Invite;
struct TokenAnswer;

// Status and JSON answer of a request. Json is complete only where json.hpp is included.
using Answer = std::pair<uint16_t, Json>;

class Api {
 public:
  // The client for a base URL that passes the URL policy (https, a service host, port
  // 443), or the policy's refusal text.
  [[nodiscard]] static std::expected<std::shared_ptr<Api>, std::string> with_base(std::string_view base);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The base URL without trailing "/".
  const std::string& base() const { return base_; }

  // One JSON request: base + path. "DELETE", "GET" and "PUT" are sent as such, anything
  // else as POST. GET and DELETE send no body; POST and PUT send the compact JSON of
  // `body` or "{}". The status is not judged here. Fails with Network when no answer
  // arrives or its body cannot be read in full, and with Unexpected ("path", "token") for
  // a path or token it refuses to send. A 2xx whose body is larger than 256 KiB or not
  // JSON fails as Unexpected, never as an empty record; an empty body is a null answer,
  // and so is an unreadable body of any other status, which the status then judges.
  [[nodiscard]] std::expected<Answer, ApiError> request(std::string_view method, std::string_view path,
                                                        const Json* body,
                                                        std::optional<std::string_view> token) const;
  // request + check_status.
  [[nodiscard]] std::expected<Json, ApiError> get_json(std::optional<std::string_view> token,
                                                       std::string_view path) const;
  [[nodiscard]] std::expected<Json, ApiError> post_json(std::optional<std::string_view> token,
                                                        std::string_view path, const Json* body) const;

  // The body of a plain GET of a file under the base, at most limit_bytes. Only status
  // 200 succeeds. get_large_bytes uses the large-transfer time limits.
  [[nodiscard]] std::expected<std::vector<uint8_t>, ApiError> get_bytes(std::string_view path,
                                                                        size_t limit_bytes) const;
  [[nodiscard]] std::expected<std::vector<uint8_t>, ApiError> get_large_bytes(std::string_view path,
                                                                              size_t limit_bytes) const;
  // Streams a large GET into dest (created or emptied, mode 0666 before the umask) and
  // gives the bytes written. `cancel` is read after each 256 KiB chunk; a stopped
  // download leaves the partial file for the caller to remove.
  [[nodiscard]] std::expected<uint64_t, ApiError> download_to_file(std::string_view path, const std::string& dest,
                                                                   uint64_t limit_bytes,
                                                                   const std::atomic<bool>& cancel,
                                                                   const ProgressSink& sink) const;

  // Device pairing: start once, then poll with the device code every `interval` seconds
  // until Approved, Denied or Expired.
  [[nodiscard]] std::expected<PairCode, ApiError> pair_start(std::string_view version, std::string_view platform,
                                                             std::string_view device_name) const;
  [[nodiscard]] std::expected<PairPoll, ApiError> pair_poll(std::string_view device_code) const;
  [[nodiscard]] std::expected<Compat, ApiError> compat() const;

  // Sessions and members (signin/sessions.cpp). Every call checks its arguments before
  // sending: a refusal is Unexpected with a short text and nothing is sent.
  [[nodiscard]] std::expected<SessionsAnswer, ApiError> sessions(std::string_view token) const;
  // "Give the session a name", "Pick a start date and time", "The length must be between
  // 15 minutes and 12 hours" are refusals meant for the user.
  [[nodiscard]] std::expected<SessionInfo, ApiError> create_session(std::string_view token, std::string_view title,
                                                                    std::optional<std::string_view> starts_at,
                                                                    std::optional<uint32_t> duration_min) const;
  // An already ended session (410) counts as ended.
  [[nodiscard]] std::expected<void, ApiError> end_session(std::string_view token, std::string_view sid) const;
  [[nodiscard]] std::expected<std::vector<Member>, ApiError> members(std::string_view token,
                                                                     std::string_view sid) const;
  // role: "cohost", "musician" or "listener" exactly.
  [[nodiscard]] std::expected<void, ApiError> set_member_role(std::string_view token, std::string_view sid,
                                                              int64_t uid, std::string_view role) const;
  // The rule's value as the service confirms it.
  [[nodiscard]] std::expected<bool, ApiError> set_host_rule(std::string_view token, std::string_view sid,
                                                            bool on) const;

  // The relay token of a session (signin/token.cpp).
  [[nodiscard]] std::expected<TokenAnswer, ApiError> session_token(std::string_view token,
                                                                   std::string_view sid) const;

  // Invitations (signin/invites.cpp). invite gives "invited", "admitted" or "blocked:"
  // followed by a message for the user.
  [[nodiscard]] std::expected<std::string, ApiError> invite(std::string_view token, std::string_view sid,
                                                            std::string_view handle, std::string_view role) const;
  [[nodiscard]] std::expected<std::vector<Invite>, ApiError> invites(std::string_view token) const;
  [[nodiscard]] std::expected<void, ApiError> answer_invite(std::string_view token, std::string_view sid,
                                                            bool accept) const;
  [[nodiscard]] std::expected<void, ApiError> withdraw_invite(std::string_view token, std::string_view sid,
                                                              int64_t uid) const;

  // End-to-end calls (signin/e2e_calls.cpp).
  [[nodiscard]] std::expected<std::string, ApiError> e2e_ticket(std::string_view token,
                                                                std::string_view sid) const;
  [[nodiscard]] std::expected<std::string, ApiError> e2e_state(std::string_view token, std::string_view sid) const;
  [[nodiscard]] std::expected<void, ApiError> e2e_removed(std::string_view token, std::string_view sid,
                                                          uint64_t uid, uint64_t epoch) const;
  [[nodiscard]] std::expected<DeviceKeyAnswer, ApiError> e2e_register_key(std::string_view token,
                                                                          std::string_view key,
                                                                          std::string_view device_id,
                                                                          std::string_view inst) const;
  // Whether the service verified the bundle.
  [[nodiscard]] std::expected<bool, ApiError> report_evidence(std::string_view token, std::string_view report_id,
                                                              const Json& bundle) const;

  // The session chat (signin/chat.cpp, records in signin/chat.hpp). A negative `after`
  // reads from the start; 403 on reading is Removed, 410 on posting Ended.
  [[nodiscard]] std::expected<chat::ChatPage, ApiError> chat_list(std::string_view token, std::string_view sid,
                                                                  int64_t after) const;
  [[nodiscard]] std::expected<chat::ChatMsg, ApiError> chat_send(std::string_view token, std::string_view sid,
                                                                 std::string_view text) const;

  // Chat files (signin/files.cpp, records in signin/files.hpp). file_start refuses kinds
  // outside the table, empty files and files over 1 GiB; the digest is sent only when it
  // is 64 hexadecimal digits.
  [[nodiscard]] std::expected<chat::Started, ApiError> file_start(std::string_view token, std::string_view sid,
                                                                  std::string_view name, uint64_t size,
                                                                  std::string_view sha256) const;
  // One chunk of 1 to 8 MiB at `offset`; WrongOffset names where the service wants the
  // upload to go on.
  [[nodiscard]] std::expected<chat::ChunkDone, chat::ChunkFail> file_chunk(std::string_view token,
                                                                           std::string_view file_id,
                                                                           uint64_t offset,
                                                                           std::span<const uint8_t> bytes) const;
  // Downloads the file after the `have` bytes the caller holds into `sink` and gives
  // `size` once the caller holds the whole file. A resumed answer must say it starts at
  // `have` and ends at `size` - 1 of `size`, else Restart. `cancel` is read before each
  // piece, `progress` gets the running total. With `check` (a digest and the hasher of
  // the held bytes) the whole file must match the digest.
  [[nodiscard]] std::expected<uint64_t, chat::FetchFail> file_fetch(
      std::string_view token, std::string_view file_id, uint64_t size, uint64_t have,
      const std::function<std::expected<void, std::string>(std::span<const uint8_t>)>& sink,
      const std::atomic<bool>& cancel, const std::function<void(uint64_t)>& progress,
      const chat::FetchCheck* check = nullptr) const;
  [[nodiscard]] std::expected<void, ApiError> file_delete(std::string_view token, std::string_view file_id) const;

  // Contacts, blocks, privacy, people search and avatars (signin/contacts.cpp, records in
  // signin/contacts.hpp).
  [[nodiscard]] std::expected<std::vector<social::Contact>, ApiError> contacts(std::string_view token,
                                                                               std::string_view query) const;
  [[nodiscard]] std::expected<social::ContactRequests, ApiError> contact_requests(std::string_view token) const;
  [[nodiscard]] std::expected<social::RequestSent, ApiError> contact_request(std::string_view token,
                                                                             const social::MemberRef& who) const;
  // action: "accept", "decline" or "cancel" exactly.
  [[nodiscard]] std::expected<void, ApiError> contact_answer(std::string_view token, int64_t uid,
                                                             std::string_view action) const;
  [[nodiscard]] std::expected<void, ApiError> contact_remove(std::string_view token, int64_t uid) const;
  [[nodiscard]] std::expected<User, ApiError> block(std::string_view token, const social::MemberRef& who) const;
  [[nodiscard]] std::expected<void, ApiError> unblock(std::string_view token, int64_t uid) const;
  [[nodiscard]] std::expected<social::Privacy, ApiError> set_privacy(
      std::string_view token, std::optional<std::string_view> session_invites, std::optional<bool> email_contacts,
      std::optional<bool> email_sessions) const;
  [[nodiscard]] std::expected<std::vector<User>, ApiError> handles(std::string_view token,
                                                                   std::string_view query) const;
  [[nodiscard]] std::expected<social::Avatar, ApiError> avatar(std::string_view url) const;

  // The door operations (signin/door.cpp): the status and the cleaned answer of any
  // status but 401 (SignedOut); refused arguments are Unexpected and send nothing.
  [[nodiscard]] std::expected<Answer, ApiError> door(std::string_view token, std::string_view operation,
                                                     const Json& arguments) const;
  // A report's evidence clip (signin/clips.cpp): one PUT on the large-transfer agent; any
  // answer gives its status. The clip is read where it lies, never copied, and the
  // transfer zeroes what its buffers held of it.
  [[nodiscard]] std::expected<uint16_t, ApiError> put_clip(std::string_view token, std::string_view path,
                                                           std::string_view content_type, uint32_t seconds,
                                                           std::span<const uint8_t> clip) const;

  // Translation access (signin/tr_access.cpp). translate_text takes the translation
  // ticket as its bearer; 401 and 403 are Removed; nothing means the service falls back.
  [[nodiscard]] std::expected<TrAccess, ApiError> translate_state(std::string_view token,
                                                                  std::string_view sid) const;
  [[nodiscard]] std::expected<TrAccess, ApiError> translate_consent(std::string_view token, std::string_view sid,
                                                                    bool server) const;
  [[nodiscard]] std::expected<TrTicket, ApiError> translate_ticket(std::string_view token,
                                                                   std::string_view sid) const;
  [[nodiscard]] std::expected<std::optional<std::vector<std::pair<std::string, std::string>>>, ApiError>
  translate_text(std::string_view bearer, std::string_view src, std::span<const std::string> tgt,
                 std::string_view text, std::span<const std::string> ctx) const;

  // Diagnostics and quality reports (signin/diag.cpp). post_diag gives any answer's
  // status and ends after its limit (2 s; a test on a loaded machine may allow more);
  // quality maps only 401 (SignedOut).
  void set_diag_limit_for_test(std::chrono::milliseconds limit) { diag_limit_ = limit; }
  [[nodiscard]] std::expected<uint16_t, ApiError> post_diag(std::string_view token,
                                                            std::span<const uint8_t> body) const;
  [[nodiscard]] std::expected<Answer, ApiError> quality(std::string_view token, std::string_view sid,
                                                        const Json& body) const;

  // Ends every call within `grace` from now, those under way and those made later (a
  // call under way notices within about a second): a quitting program gives its last
  // requests a short while, then stops waiting for the service. Stopped calls fail with
  // Network. A later close_by only ever brings the time nearer.
  void close_by(std::chrono::milliseconds grace) const;

  // One RawCall; nothing is judged here. Fails only for a path or token it refuses to
  // send (Unexpected "path") or when no HTTP handle can be had.
  [[nodiscard]] std::expected<RawOutcome, ApiError> raw(const RawCall& call) const;

  struct Impl;  // the HTTP agents; defined in signin.cpp

 private:
  Api(std::string base, std::unique_ptr<Impl> impl);

  std::string base_;
  std::unique_ptr<Impl> impl_;
  std::chrono::milliseconds diag_limit_{2'000};
};

// Judges a status and answer by the common mapping: 2xx success, 401 SignedOut, then
// the service's message, then a known error code, else Status.
[[nodiscard]] std::expected<void, ApiError> check_status(uint16_t status, const Json& answer);
// The user text for an error code (compared byte for byte) and status, if any.
std::optional<std::string> code_words(uint16_t status, std::string_view code);
// The answer's "message" (else "detail"), cleaned to 200 characters, unless blank.
std::optional<std::string> site_message(const Json& answer);

// 22 bytes of ASCII letters, digits, "-" and "_".
bool valid_sid(std::string_view sid);
// The string at answer[key] when it is 1 to max_bytes of ASCII letters, digits, "-",
// "." and "_".
std::optional<std::string> id_field(const Json& answer, std::string_view key, size_t max_bytes);
// {"e2e": 2, "inst": tag} once E2E_CLIENT is set.
std::optional<Json> client_info();

// The longest token that is put into an Authorization header.
inline constexpr size_t kMaxTokenBytes = 2048;
// A token fit for "Authorization: Bearer": 1 to kMaxTokenBytes of the bearer-token
// alphabet (letters, digits, "-._~+/") followed by any number of "=". Tokens the service
// hands out are refused as unexpected answers unless they pass.
bool valid_token(std::string_view token);

// The text without control characters, cut to its first n characters (base/text.hpp).
using qv_base::clean_text;
// Only ASCII letters, digits, "+", "-", ".", ":", at most n of them.
std::string clean_time(std::string_view text, size_t n);
// Unicode White_Space (base/text.hpp).
constexpr bool is_unicode_space(char32_t c) { return qv_base::is_white_space(c); }

// The compatibility notice, or nothing when the body is not a JSON object.
std::optional<Compat> parse_compat(std::span<const uint8_t> body);
// The pairing answers as pair_start and pair_poll read them, from the status and the
// answer that `request` gave.
[[nodiscard]] std::expected<PairCode, ApiError> read_pair_code(uint16_t status, const Json& answer);
[[nodiscard]] std::expected<PairPoll, ApiError> read_pair_poll(uint16_t status, const Json& answer);
// Three dot-separated parts of 1 to 6 ASCII digits each.
bool valid_version(std::string_view text);

}  // namespace qv_engine::signin
