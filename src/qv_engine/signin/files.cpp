// Chat file transfer: starting an upload, its chunks, resumable downloads and deleting a
// file; the tables of allowed kinds of file and the download failure classes.
//
// Chunks and downloads go through the large-transfer agent: an 8 MiB chunk or a 1 GiB
// file on a slow link takes longer than the standard agent's whole-call limit, while
// the large agent still ends a call on which nothing moves for a minute.

#include "qv_engine/signin/files.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_engine/net/policy.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {
namespace chat {
namespace {

using qv_json::lenient::as_u64;
using qv_json::lenient::field;

// The allowed kinds of file by extension; the first fourteen are sound and MIDI.
constexpr std::string_view kAllowed[] = {
    "wav",         "wave",  "aif",   "aiff",      "flac",   "mp3",  "m4a", "aac",  "ogg",       "opus", "alac",
    "caf",         "mid",   "midi",  "flp",       "als",    "alp",  "adg", "adv",  "agr",       "ptx",  "pts",
    "cpr",         "rpp",   "song",  "bwproject", "logicx", "band", "fxp", "fxb",  "vstpreset", "nmsv", "h2p",
    "serumpreset", "vital", "nki",   "nkm",       "sfz",    "sf2",  "jpg", "jpeg", "png",       "gif",  "webp",
    "heic",        "mp4",   "mov",   "m4v",       "webm",   "pdf",  "txt", "md",   "rtf",       "csv",  "docx",
    "xlsx",        "pptx",  "pages", "numbers",   "key",    "zip",
};
// Counts from the front of kAllowed, from "wav" to "midi". A new sound extension has to be
// inserted inside that front block and this number raised with it; appended at the end, it would
// pass the full table but not the "audio_midi" rule.
constexpr size_t kAudioMidiCount = 14;

// Looks only at the first `count` entries, so one table serves both rules. The match is exact,
// which is why callers lower-case the extension first; `count` must not exceed the table's length.
bool in_table(std::string_view ext, size_t count) {
  return std::find(std::begin(kAllowed), std::begin(kAllowed) + count, ext) != std::begin(kAllowed) + count;
}

}  // namespace

std::string fetch_words(const FetchFail& fail) {
  using K = FetchFail::Kind;
  // There is no default case: a kind added to the enum without a case here ends at the last return
  // and shows its raw text.
  switch (fail.kind) {
    case K::kGone:
      return "This file is no longer available - it was removed, or the session's files were cleared.";
    case K::kNotReady: return "Still uploading - try again once it shows as sent.";
    case K::kEnded: return "The session ended, so its files were removed.";
    case K::kNotMember: return "You're not in this session any more.";
    case K::kSignedOut: return "signed_out";
    // The detail in fail.text is left out here; a caller that wants the status or network error
    // must read it from the FetchFail itself.
    case K::kServer:
      return std::string(policy::SERVICE_DOMAIN) +
             " couldn't hand the file over right now. Try again in a minute.";
    case K::kRestart: return "The download has to start again.";
    case K::kCancelled: return "cancelled";
    case K::kFailed: return fail.text;
  }
  return fail.text;
}

// A 403, 404 or 410 gets its specific kind only when the answer carried an error code. Without
// one, the same status falls through to kServer, so a bare 404 is not reported to the user as a
// removed file.
FetchFail classify_fetch(uint16_t status, std::optional<std::string_view> code) {
  using K = FetchFail::Kind;
  if (status == 401) return {K::kSignedOut, {}};
  if (status == 403 && code) return {K::kNotMember, {}};
  if (status == 404 && code) return {K::kGone, {}};
  // An absent code compares unequal to "not_ready", so a 409 without a code, or with another one,
  // ends as kServer.
  if (status == 409 && code == "not_ready") return {K::kNotReady, {}};
  if (status == 410 && code) return {K::kEnded, {}};
  if (status == 416) return {K::kRestart, {}};
  return {K::kServer, ApiError::http_status(status).display()};
}

std::optional<uint64_t> resume_point(const Json& answer) {
  if (const Json* file = field(answer, "file"); file && file->is_object()) {
    if (const Json* received = field(*file, "received"))
      if (auto n = as_u64(*received)) return n;
  }
  // Reached also when "received" is present but does not convert to a number. The message is then
  // searched for digits: "expected 8388608, got 0" gives 8388608, since only the first run counts.
  const Json* message = field(answer, "message");
  if (!message || !message->is_string()) return std::nullopt;
  const std::string& text = message->get_ref<const std::string&>();
  const size_t first = text.find_first_of("0123456789");
  if (first == std::string::npos) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = first; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = uint64_t(text[i] - '0');
    // Tests before multiplying, so n never wraps. 18446744073709551615 is still accepted; with a
    // final 6 instead of 5 the limit is 1844674407370955160, n is one above it, and the result is
    // nothing rather than a wrong offset.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool allowed_file(std::string_view name) {
  // The decision is made on the cleaned name because that is the name file_start sends. "Take.WAV"
  // passes as "wav", "set.mp3.exe" is judged by "exe", and a name whose only dot is its first
  // character is refused.
  const std::string clean = clean_file_name(name);
  const size_t dot = clean.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(clean).substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxExtensionBytes) return false;
  return in_table(qv_base::ascii_lower(ext), std::size(kAllowed));
}

// Differs from allowed_file at the edges: without cleaning or a test for a leading dot, ".wav"
// passes here. "notes.pdf" fails under "audio_midi" and passes under any other rule text,
// including an empty or unknown one.
bool file_allowed_by_rule(std::string_view name, std::string_view rule) {
  const size_t dot = name.rfind('.');
  const std::string ext =
      dot == std::string_view::npos ? std::string() : qv_base::ascii_lower(name.substr(dot + 1));
  if (ext.empty()) return false;
  return in_table(ext, rule == "audio_midi" ? kAudioMidiCount : std::size(kAllowed));
}

// The header only forward-declares the context type, so the release is defined here, where the
// OpenSSL header is included.
void Hasher::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
Hasher::~Hasher() = default;

// A unique_ptr cannot be copied, so the copy gets a context of its own and the digest state is
// duplicated into it. Feeding one hasher afterwards leaves the other unchanged.
Hasher::Hasher(const Hasher& other) : ctx_(EVP_MD_CTX_new()) { EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()); }

Hasher& Hasher::operator=(const Hasher& other) {
  if (this != &other) EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get());
  return *this;
}

void Hasher::update(std::span<const uint8_t> bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
void Hasher::update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

std::string Hasher::hex() const {
  // Finalizing ends a context's use for further input, so it is done on a copy; this object can
  // still be fed and asked again.
  Hasher copy(*this);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.ctx_.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first, then the low four: the byte 0xa7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::optional<ContentRange> content_range(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || qv_base::ascii_lower(line.substr(0, colon)) != "content-range")
    return std::nullopt;
  std::string_view v = qv_base::trim_ascii(line.substr(colon + 1));
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  ContentRange r;
  // Reads one decimal number from the front of `v`, consumes it together with `stop`, and leaves
  // `v` at the next number. A `stop` of 0 means the text must end there. No digits, overflow or a
  // different separator fails the whole line.
  auto number = [&](uint64_t& out, char stop) {
    size_t i = 0;
    out = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      if (out > (UINT64_MAX - uint64_t(v[i] - '0')) / 10) return false;
      out = out * 10 + uint64_t(v[i] - '0');
      ++i;
    }
    if (i == 0) return false;
    v.remove_prefix(i);
    if (stop == 0) return v.empty();
    if (v.empty() || v.front() != stop) return false;
    v.remove_prefix(1);
    return true;
  };
  if (!number(r.first, '-') || !number(r.last, '/') || !number(r.size, 0)) return std::nullopt;
  return r;
}

}  // namespace chat

namespace {

using chat::content_range;
using chat::ContentRange;
using chat::FetchFail;

// The larger limit is for file_chunk, whose answer can hold a chat message besides the file
// record; the smaller one is for deletions and for the error answers of downloads.
constexpr size_t kMaxChunkAnswerBytes = 262'144;
constexpr size_t kMaxSmallAnswerBytes = 65'536;

std::string bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token); }

// An answer body read into text up to a limit; a longer or broken body counts as empty.
struct SmallBody {
  size_t limit = 0;
  std::string data;
  bool too_big = false;
  // The returned function holds a pointer to this object, which must therefore stay in place until
  // the call has ended.
  std::function<bool(uint16_t, std::span<const uint8_t>)> sink() {
    return [this](uint16_t, std::span<const uint8_t> bytes) {
      // `data` never grows past `limit`, so the subtraction cannot wrap. A piece that does not fit
      // is dropped whole and the body is stopped.
      if (bytes.size() > limit - data.size()) {
        too_big = true;
        return false;
      }
      data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return true;
    };
  }
  // Yields a null Json on any failure, so field lookups by the callers find nothing and only the
  // HTTP status is left to go by.
  Json json(const RawOutcome& out) const {
    if (too_big || out.error) return Json();
    Json v;
    if (!qv_json::parse_lenient(data, v, qv_json::kMaxServiceDepth)) return Json();
    return v;
  }
};

std::optional<std::string> error_code(const Json& answer) {
  const Json* e = qv_json::lenient::field(answer, "error");
  if (!e || !e->is_string()) return std::nullopt;
  return e->get<std::string>();
}

// Accepts both letter cases; users of the digest lower-case it before sending or comparing,
// because Hasher::hex gives lower-case digits.
bool digest_shape(std::string_view d) {
  return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::expected<chat::Started, ApiError> Api::file_start(std::string_view token, std::string_view sid,
                                                       std::string_view name, uint64_t size,
                                                       std::string_view sha256) const {
  // The id becomes part of the request path below, so it is checked before anything is built from
  // it.
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  const std::string clean = chat::clean_file_name(name);
  if (!chat::allowed_file(clean)) return std::unexpected(ApiError::unexpected(chat::kBlockedFileText));
  if (size == 0) return std::unexpected(ApiError::unexpected("The file is empty."));
  if (size > chat::kMaxFileBytes) return std::unexpected(ApiError::unexpected("Files can be up to 1 GB."));
  Json body{{"name", clean}, {"size", size}};
  // The digest is optional: one that is not 64 hexadecimal digits is left out silently and the
  // upload starts without it.
  if (digest_shape(sha256)) body["sha256"] = qv_base::ascii_lower(sha256);
  const std::string path = "/session/api/sessions/" + std::string(sid) + "/files";
  auto [status, answer] = QV_TRY(request("POST", path, &body, token));
  if (status == 410) return std::unexpected(ApiError::ended());
  QV_TRY_VOID(check_status(status, answer));
  const Json* file = qv_json::lenient::field(answer, "file");
  auto record = file ? chat::read_file(*file) : std::nullopt;
  if (!record) return std::unexpected(ApiError::unexpected("file"));
  // Starts from the largest chunk size and keeps it when the answer names none. A named size is
  // clamped: 1000 becomes 65536 and 20000000 becomes 8388608, so file_chunk's upper limit accepts
  // chunks of the resulting size.
  chat::Started out{std::move(*record), chat::kMaxChunkBytes};
  if (const Json* cs = qv_json::lenient::field(answer, "chunk_size"))
    if (auto n = qv_json::lenient::as_u64(*cs))
      out.chunk_bytes = std::clamp(*n, chat::kMinChunkBytes, chat::kMaxChunkBytes);
  return out;
}

std::expected<chat::ChunkDone, chat::ChunkFail> Api::file_chunk(std::string_view token, std::string_view file_id,
                                                                uint64_t offset,
                                                                std::span<const uint8_t> bytes) const {
  using chat::ChunkFail;
  auto api_fail = [](ApiError e) { return std::unexpected(ChunkFail{ChunkFail::Kind::kApi, std::move(e), 0}); };
  if (!chat::valid_file_id(file_id) || bytes.empty() || bytes.size() > chat::kMaxChunkBytes)
    return api_fail(ApiError::unexpected("chunk"));
  if (!valid_token(token)) return api_fail(ApiError::unexpected("token"));
  const std::string path =
      "/session/api/files/" + std::string(file_id) + "/chunk?offset=" + std::to_string(offset);
  SmallBody answer_body{.limit = kMaxChunkAnswerBytes};
  RawCall call{.method = "PUT",
               .path = path,
               .headers = {"Content-Type: application/octet-stream", "Cache-Control: no-store", bearer(token)},
               .body = bytes,
               .large = true,
               .on_body = answer_body.sink()};
  auto out = raw(call);
  if (!out) return api_fail(out.error());
  // Status 0 means that no answer head arrived, so there is no status or body to judge.
  if (out->status == 0) return api_fail(ApiError::network(out->error.value_or("no answer")));
  // The answer broke off after its head (not stopped here for its length): the service
  // may or may not have kept the chunk, so this is a dropped connection (the next try at
  // this offset learns which).
  if (out->error && !answer_body.too_big) return api_fail(ApiError::network(*out->error));
  const Json answer = answer_body.json(*out);
  if (out->status == 410) return api_fail(ApiError::ended());
  // The body is needed to tell this 409 from others. With a usable offset the caller can continue
  // from there; without one the answer becomes a plain HTTP error, since there is nowhere to
  // resume.
  if (out->status == 409 && error_code(answer) == "wrong_offset") {
    if (auto at = chat::resume_point(answer))
      return std::unexpected(ChunkFail{ChunkFail::Kind::kWrongOffset, {}, *at});
    return api_fail(ApiError::http_status(409));
  }
  if (auto ok = check_status(out->status, answer); !ok) return api_fail(ok.error());
  const Json* file = qv_json::lenient::field(answer, "file");
  auto record = file ? chat::read_file(*file) : std::nullopt;
  if (!record) return api_fail(ApiError::unexpected("file"));
  // The message is optional: if it is missing or unreadable, the chunk still counts as accepted
  // and ChunkDone carries no message.
  const Json* message = qv_json::lenient::field(answer, "message");
  return chat::ChunkDone{std::move(*record), message ? chat::read_message(*message) : std::nullopt};
}

std::expected<void, ApiError> Api::file_delete(std::string_view token, std::string_view file_id) const {
  if (!chat::valid_file_id(file_id)) return std::unexpected(ApiError::unexpected("file"));
  if (!valid_token(token)) return std::unexpected(ApiError::unexpected("token"));
  const std::string path = "/session/api/files/" + std::string(file_id);
  SmallBody answer_body{.limit = kMaxSmallAnswerBytes};
  RawCall call{.method = "DELETE",
               .path = path,
               .headers = {"Cache-Control: no-store", bearer(token)},
               .on_body = answer_body.sink()};
  const RawOutcome out = QV_TRY(raw(call));
  if (out.status == 0) return std::unexpected(ApiError::network(out.error.value_or("no answer")));
  // A body that was too long or broke off is not an error in itself here: it is passed on as null,
  // next to the status.
  return check_status(out.status, answer_body.json(out));
}

std::expected<uint64_t, chat::FetchFail> Api::file_fetch(
    std::string_view token, std::string_view file_id, uint64_t size, uint64_t have,
    const std::function<std::expected<void, std::string>(std::span<const uint8_t>)>& sink,
    const std::atomic<bool>& cancel, const std::function<void(uint64_t)>& progress,
    const chat::FetchCheck* check) const {
  using K = FetchFail::Kind;
  auto fail = [](K kind, std::string text = {}) { return std::unexpected(FetchFail{kind, std::move(text)}); };
  if (!chat::valid_file_id(file_id)) return fail(K::kFailed, "bad file");
  if (!valid_token(token)) return fail(K::kFailed, "token");
  // Establishes total <= size, on which the subtraction in the body handler relies.
  if (have > size) return fail(K::kRestart);
  std::optional<chat::Hasher> hasher;
  // Works on a copy, so the caller's hasher still stands at its `have` bytes after a failed
  // attempt. Without a check, or with a malformed digest, no hash is computed and only the length
  // is verified.
  if (check && digest_shape(check->sha256)) hasher = check->held;

  const std::string path = "/session/api/files/" + std::string(file_id);
  RawCall call{
      .method = "GET", .path = path, .headers = {"Cache-Control: no-store", bearer(token)}, .large = true};
  if (have > 0) call.headers.push_back("Range: bytes=" + std::to_string(have) + "-");

  // What stopped the body, when the body was stopped here.
  std::optional<FetchFail> stopped;
  std::optional<ContentRange> range;
  SmallBody error_body{.limit = kMaxSmallAnswerBytes};
  // Counts the bytes held from before as well, so the progress figures and the final comparison
  // refer to the whole file.
  uint64_t total = have;
  bool head_checked = false;
  call.on_header = [&](std::string_view line) {
    if (auto r = content_range(line)) range = r;
  };
  call.on_body = [&](uint16_t status, std::span<const uint8_t> bytes) {
    // The body of an error answer must not reach the caller's file; it is collected separately,
    // for its error code.
    if (status != 200 && status != 206) return error_body.sink()(status, bytes);
    // Judged on the first piece, before any byte is written. With have = 1000 and size = 5000,
    // only "bytes 1000-4999/5000" passes; a 200 would bring the file from byte 0 and append it to
    // the part already held.
    if (!head_checked) {
      head_checked = true;
      // A resumed download continues only where the service says the bytes begin.
      if ((status == 200 && have > 0) ||
          (status == 206 && (!range || range->first != have || range->size != size || range->last + 1 != size))) {
        stopped = FetchFail{K::kRestart, {}};
        return false;
      }
    }
    if (cancel.load()) {
      stopped = FetchFail{K::kCancelled, {}};
      return false;
    }
    if (bytes.size() > size - total) {
      stopped = FetchFail{K::kFailed, "The file is bigger than announced."};
      return false;
    }
    total += bytes.size();
    // The piece is written before it is hashed and reported, so neither the hash nor the progress
    // includes bytes that the writer refused.
    if (auto w = sink(bytes); !w) {
      stopped = FetchFail{K::kFailed, "Could not save the file: " + w.error()};
      return false;
    }
    if (hasher) hasher->update(bytes);
    if (progress) progress(total);
    return true;
  };

  auto out = raw(call);
  if (!out) return fail(K::kFailed, out.error().text);
  // Comes before the status and error checks, because a body stopped by the handler may also show
  // up as a transport error and would hide the real reason.
  if (stopped) return std::unexpected(*stopped);
  if (out->status == 0) return fail(K::kServer, out->error.value_or("no answer"));
  if (out->status != 200 && out->status != 206)
    return std::unexpected(chat::classify_fetch(out->status, error_code(error_body.json(*out))));
  // An empty body sends no piece: the head is judged here.
  if (!head_checked && ((out->status == 200 && have > 0) ||
                        (out->status == 206 && (!range || range->first != have || range->size != size))))
    return fail(K::kRestart);
  if (out->error) return fail(K::kServer, *out->error);
  // Catches a cancellation made after the last piece was handled, when the body handler no longer
  // runs.
  if (cancel.load()) return fail(K::kCancelled);
  // A body can end without a transport error and still be short; the length is settled before the
  // digest is compared.
  if (total != size)
    return fail(K::kServer,
                "the download stopped at " + std::to_string(total) + " of " + std::to_string(size) + " bytes");
  if (hasher && hasher->hex() != qv_base::ascii_lower(check->sha256)) {
    // Bytes held from an earlier attempt may be what is wrong: start again from 0.
    if (have > 0) return fail(K::kRestart);
    return fail(K::kFailed, "The file does not match the one that was shared.");
  }
  return size;
}

}  // namespace qv_engine::signin
