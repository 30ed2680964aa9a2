// The session chat: reading a page, posting a message, and the text rules of messages,
// file names and links.

#include "qv_engine/signin/chat.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_engine/signin/unicode.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {
namespace chat {
namespace {

using qv_json::lenient::as_i64;
using qv_json::lenient::as_u64;
using qv_json::lenient::field;

const Json kNull;

// An absent key gives JSON null with static storage, so the readers below can test the type at
// once without a pointer check. A key that is found gives a reference into v, which must outlive
// it.
const Json& member(const Json& v, std::string_view key) {
  const Json* f = field(v, key);
  return f ? *f : kNull;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string trimmed(std::string_view s) { return std::string(qv_base::trim_white_space(s)); }

}  // namespace

std::string message_chars(std::string_view text) {
  return keep_chars(text, [](char32_t c) {
    if (c == '\t' || c == '\n') return true;
    return !qv_base::is_control(c) && !is_bidi_control(c);
  });
}

std::optional<std::string> clean_message(std::string_view text) {
  // Controls go before the trim: with U+0001 followed by " hi", trimming first would stop at the
  // control and leave the blank in front.
  std::string kept = trimmed(message_chars(text));
  // The limit counts characters, not bytes, so 4000 two-byte letters pass although they take 8000
  // bytes. A longer text is refused here, while read_message cuts it.
  if (kept.empty() || qv_base::char_count(kept) > kMaxMessageChars) return std::nullopt;
  return kept;
}

// The steps build on each other: the directory part goes first, then controls, outer dots and
// blanks, then the length is cut, and reserved names are tested last, once the stem is final. For
// example "C:\docs\..report?.txt." becomes "..report?.txt.", then "report?.txt", then
// "report_.txt".
std::string clean_file_name(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (const size_t slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  s = keep_chars(s, [](char32_t c) { return !qv_base::is_control(c) && !is_bidi_control(c); });
  s = trimmed(s);
  const size_t first = s.find_first_not_of('.');
  // A name of dots alone, such as "..", becomes empty and ends as "file". Once a first non-dot
  // exists a last one does too, so the length cannot underflow.
  s = first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of('.') - first + 1);
  // Removing dots can expose blanks: "... report" needs this second trim to become "report".
  s = trimmed(s);
  if (qv_base::first_chars(s, kMaxFileNameChars).size() < s.size()) {
    // A long name loses the end of its stem, never its extension: the kind of file is
    // judged by it.
    const size_t dot = s.rfind('.');
    // The extension includes its dot and takes at most 17 bytes, so the subtraction below leaves
    // at least 183 characters for the stem. With 250 letters and ".txt", the first 196 letters are
    // kept and the result has 200 characters.
    const std::string ext = dot != std::string::npos && dot > 0 && s.size() - dot - 1 <= kMaxExtensionBytes
                                ? s.substr(dot)
                                : std::string();
    const std::string stem = s.substr(0, s.size() - ext.size());
    s = trimmed(qv_base::first_chars(stem, kMaxFileNameChars - qv_base::char_count(ext))) + ext;
  }
  for (char& c : s)
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  if (s.empty()) return "file";
  // Windows reserves device names whatever extension follows, so only the part before the first
  // dot is compared: "CON.tar.gz" gives "con" and returns "_CON.tar.gz", while "console.txt" is
  // left alone.
  const std::string stem = qv_base::ascii_lower(s.substr(0, s.find('.')));
  if (stem.empty()) return s;
  static constexpr std::string_view kReserved[] = {"con", "prn", "aux", "nul"};
  bool reserved = false;
  for (std::string_view r : kReserved) reserved |= stem == r;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9')
    reserved = true;
  return reserved ? "_" + s : s;
}

bool link_ok(std::string_view url) {
  if (url.size() > kMaxLinkBytes) return false;
  size_t pos = 0;
  while (pos < url.size()) {
    // next_char moves pos past the character it decodes, which is what advances this loop.
    const char32_t c = qv_base::next_char(url, pos);
    if (qv_base::is_white_space(c) || qv_base::is_control(c) || is_bidi_control(c) || c == '"' || c == '<' ||
        c == '>' || c == '\\')
      return false;
  }
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return false;
  // Without a path, query or fragment, find_first_of gives npos and min turns it into the full
  // length. From "localhost:8080/a?b" the authority is "localhost:8080", split below into host
  // "localhost" and port "8080".
  const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  // Text before an "@" can pass for the host while the browser goes to what follows it. An "@" in
  // the path is accepted.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    host = authority.substr(0, colon);
  }
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  pos = 0;
  while (pos < host.size()) {
    const char32_t c = qv_base::next_char(host, pos);
    if (c != '-' && c != '.' && !alpha_or_numeric(c)) return false;
  }
  return true;
}

bool valid_file_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxFileIdBytes) return false;
  for (char c : id)
    if (!qv_base::is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

std::string stamp_of(const Json& v) {
  if (!v.is_string()) return {};
  std::string t = clean_time(v.get_ref<const std::string&>(), 40);
  return stamp_shape(t) ? t : std::string();
}

std::optional<ChatFile> read_file(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json& id = member(v, "id");
  if (!id.is_string() || !valid_file_id(id.get_ref<const std::string&>())) return std::nullopt;
  ChatFile f;
  f.id = id.get<std::string>();
  // Size is capped first because received is then capped by it: a size of 100 with received 250 is
  // stored as 100 and 100. A missing size makes both 0.
  f.size = std::min(as_u64(member(v, "size")).value_or(0), kMaxFileBytes);
  const Json& name = member(v, "name");
  f.name = clean_file_name(name.is_string() ? name.get_ref<const std::string&>() : "file");
  f.received = std::min(as_u64(member(v, "received")).value_or(0), f.size);
  const Json& complete = member(v, "complete");
  f.complete = complete.is_boolean() && complete.get<bool>();
  const Json& deleted = member(v, "deleted");
  f.deleted = deleted.is_boolean() && deleted.get<bool>();
  f.uploader = std::max<int64_t>(as_i64(member(v, "uploader")).value_or(0), 0);
  const Json& digest = member(v, "sha256");
  if (digest.is_string()) {
    const auto& d = digest.get_ref<const std::string&>();
    if (d.size() == 64 && std::all_of(d.begin(), d.end(), is_hex)) f.sha256 = qv_base::ascii_lower(d);
  }
  return f;
}

std::optional<ChatMsg> read_message(const Json& v) {
  const auto id = as_i64(member(v, "id"));
  if (!id || *id < 1) return std::nullopt;
  ChatMsg m;
  m.id = *id;
  const Json& text = member(v, "text");
  if (text.is_string())
    m.text = qv_base::first_chars(message_chars(text.get_ref<const std::string&>()), kMaxMessageChars);
  m.file = read_file(member(v, "file"));
  // Text of blanks alone counts as none, but a readable file is enough to keep the message.
  if (qv_base::trim_white_space(m.text).empty() && !m.file) return std::nullopt;
  m.author = parse_user(member(v, "author"));
  m.created = stamp_of(member(v, "created"));
  return m;
}

ChatPage parse_messages(const Json& answer) {
  ChatPage page;
  const Json& list = member(answer, "messages");
  if (list.is_array()) {
    size_t seen = 0;
    for (const Json& e : list) {
      // Counts the elements looked at, rejected ones included, so a long list of bad entries also
      // ends after 200.
      if (seen++ >= kMaxPageMessages) break;
      auto m = read_message(e);
      // Ids must rise strictly against the last kept message: 5, 7, 7, 6, 9 yields 5, 7, 9.
      // Duplicates go the same way.
      if (!m || (!page.messages.empty() && m->id <= page.messages.back().id)) continue;
      page.messages.push_back(std::move(*m));
    }
  }
  const Json& more = member(answer, "more");
  page.more = more.is_boolean() && more.get<bool>();
  return page;
}

}  // namespace chat

namespace {
std::string chat_path(std::string_view sid) { return "/session/api/sessions/" + std::string(sid) + "/chat"; }
}  // namespace

std::expected<chat::ChatPage, ApiError> Api::chat_list(std::string_view token, std::string_view sid,
                                                       int64_t after) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  const std::string path = chat_path(sid) + "?after=" + std::to_string(std::max<int64_t>(after, 0));
  auto [status, answer] = QV_TRY(request("GET", path, nullptr, token));
  // Tested ahead of check_status so that a 403 reaches the caller as removed(); chat_send treats
  // 410 as ended() in the same way.
  if (status == 403) return std::unexpected(ApiError::removed());
  QV_TRY_VOID(check_status(status, answer));
  return chat::parse_messages(answer);
}

std::expected<chat::ChatMsg, ApiError> Api::chat_send(std::string_view token, std::string_view sid,
                                                      std::string_view text) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  auto cleaned = chat::clean_message(text);
  if (!cleaned)
    return std::unexpected(
        ApiError::unexpected("Messages can be 1 to " + std::to_string(chat::kMaxMessageChars) + " characters."));
  const Json body{{"text", std::move(*cleaned)}};
  auto [status, answer] = QV_TRY(request("POST", chat_path(sid), &body, token));
  if (status == 410) return std::unexpected(ApiError::ended());
  QV_TRY_VOID(check_status(status, answer));
  // A good status is not enough: the reply must hold a message that read_message accepts, so the
  // caller gets an id of at least 1. This error comes after the service has answered the POST, so
  // sending again may post the text twice.
  const Json* m = qv_json::lenient::field(answer, "message");
  auto msg = m ? chat::read_message(*m) : std::nullopt;
  if (!msg) return std::unexpected(ApiError::unexpected("message"));
  return std::move(*msg);
}

}  // namespace qv_engine::signin
