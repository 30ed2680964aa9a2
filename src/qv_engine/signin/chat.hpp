#pragma once
// signin chat: the records of a session's text chat (messages and the files they share),
// their readers, and the rules that clean a message text and a file name before they
// are sent or shown and that decide whether a chat link may be opened. The calls are
// Api::chat_list and Api::chat_send (signin/chat.cpp); the file transfer is in
// signin/files.hpp. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/records.hpp"

namespace qv_engine::signin::chat {

inline constexpr size_t kMaxMessageChars = 4000;
inline constexpr size_t kMaxPageMessages = 200;
inline constexpr uint64_t kMaxFileBytes = 1'073'741'824;  // 1 GiB
inline constexpr size_t kMaxFileIdBytes = 40;
inline constexpr size_t kMaxFileNameChars = 200;
inline constexpr size_t kMaxExtensionBytes = 16;  // after the last dot; a longer tail is no extension
inline constexpr size_t kMaxLinkBytes = 2048;

// A file shared in the chat, as the service describes it.
struct ChatFile {
  std::string id;         // valid_file_id
  std::string name;       // after clean_file_name; never empty
  uint64_t size = 0;      // at most kMaxFileBytes
  uint64_t received = 0;  // at most size
  bool complete = false;
  int64_t uploader = 0;  // never negative
  bool deleted = false;
  // The SHA-256 the uploader announced, as 64 lower-case hexadecimal digits, or empty
  // when the service gives none; a download is checked against it.
  std::string sha256;
  bool operator==(const ChatFile&) const = default;
};

struct ChatMsg {
  int64_t id = 0;       // at least 1
  std::string text;     // message character rule, at most 4000 characters
  std::string created;  // time-stamp rule: empty or a well-formed stamp
  std::optional<User> author;
  std::optional<ChatFile> file;
  bool operator==(const ChatMsg&) const = default;
};

// One page of the chat: at most 200 messages with increasing ids.
struct ChatPage {
  std::vector<ChatMsg> messages;
  bool more = false;  // the service holds messages after this page
};

// Never fails: a wrong shape gives an empty page.
ChatPage parse_messages(const Json& answer);
std::optional<ChatMsg> read_message(const Json& v);
std::optional<ChatFile> read_file(const Json& v);

// The message character rule: drops C0 controls except tab and line feed, DEL and C1
// controls, and the bidirectional controls.
std::string message_chars(std::string_view text);
// The message to send: the rule, then trimmed; nothing when empty or over 4000
// characters.
std::optional<std::string> clean_message(std::string_view text);
// A name safe to show and to use as the last part of a path on the user's disk; never
// empty ("file").
std::string clean_file_name(std::string_view name);
// Whether a chat link may be opened: http(s), a plain host (no user part), no blanks,
// quotes, angle brackets, backslashes or controls, at most 2048 bytes.
bool link_ok(std::string_view url);

// 1 to 40 of ASCII letters, digits, "-" and "_".
bool valid_file_id(std::string_view id);
// The time-stamp rule for a time the service sends as text: the clean_time of a string
// (40 characters) when it has the shape of a stamp, else empty.
std::string stamp_of(const Json& v);

}  // namespace qv_engine::signin::chat
