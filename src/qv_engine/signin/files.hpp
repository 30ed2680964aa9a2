#pragma once
// signin files: the transfer of files shared in a session's chat. An upload starts with
// Api::file_start, goes to the service in chunks (Api::file_chunk) at the offset the
// service holds, and ends with the chat message that announces the file; a download
// (Api::file_fetch) resumes a caller's partial file and lands at the right offset or
// asks for a restart. This header holds the tables of allowed kinds of file, the
// failure classes of both directions with their user texts, and the SHA-256 hasher used
// to fingerprint a file. Pure functions; any thread. A Hasher belongs to one thread at a
// time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/chat.hpp"

struct evp_md_ctx_st;

namespace qv_engine::signin::chat {

inline constexpr uint64_t kMaxChunkBytes = 8'388'608;  // 8 MiB
inline constexpr uint64_t kMinChunkBytes = 65'536;     // the smallest chunk size the service may set
inline constexpr size_t kFetchPieceBytes = 262'144;

// The answer of file_start.
struct Started {
  ChatFile file;
  uint64_t chunk_bytes = kMaxChunkBytes;
};

// The answer of one accepted chunk; `message` is set on the chunk that completes the file.
struct ChunkDone {
  ChatFile file;
  std::optional<ChatMsg> message;
};

// The failure of one chunk: a service error, or the offset the service holds when it
// holds a different amount of the file than the chunk's offset said.
struct ChunkFail {
  enum class Kind { kApi, kWrongOffset };
  Kind kind = Kind::kApi;
  ApiError api;
  uint64_t offset = 0;  // kWrongOffset: continue from here
  bool operator==(const ChunkFail&) const = default;
};

// The failure of a download. `text` is the detail of kServer and kFailed.
struct FetchFail {
  enum class Kind { kGone, kNotReady, kEnded, kNotMember, kSignedOut, kServer, kRestart, kCancelled, kFailed };
  Kind kind = Kind::kFailed;
  std::string text;
  bool operator==(const FetchFail&) const = default;
};

// The text shown for a failed download.
std::string fetch_words(const FetchFail& fail);
// The failure for a status other than 200 and 206 and the answer's error code, if any.
FetchFail classify_fetch(uint16_t status, std::optional<std::string_view> code);
// Where the service wants an upload to go on: its "file"."received", else the first run
// of digits of its "message".
std::optional<uint64_t> resume_point(const Json& answer);
// The range of a "Content-Range: bytes <first>-<last>/<size>" header line (name in any
// case); nothing for any other line.
struct ContentRange {
  uint64_t first = 0, last = 0, size = 0;
};
std::optional<ContentRange> content_range(std::string_view line);
// Whether a file of this name may be sent (the cleaned name's extension is in the table).
bool allowed_file(std::string_view name);
// The refusal of a file that allowed_file turns away.
inline constexpr char kBlockedFileText[] =
    "This kind of file can't be sent here. Programs, installers and scripts are blocked.";
// The table of a door's file rule: "audio_midi" allows sound and MIDI only, any other
// rule the whole table. The name is taken as it is.
bool file_allowed_by_rule(std::string_view name, std::string_view rule);

// A running SHA-256 (FIPS 180-4). A plain value: copying it copies the running state.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher& other);
  Hasher& operator=(const Hasher& other);
  Hasher(Hasher&&) noexcept = default;
  Hasher& operator=(Hasher&&) noexcept = default;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  // The 64 lower-case hexadecimal digits of the digest of all bytes fed so far; feeding
  // may go on afterwards.
  std::string hex() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// Where a download's bytes go: each piece in order; an error text stops the download.
using FetchWriter = std::function<std::expected<void, std::string>(std::span<const uint8_t>)>;

// A download's check of the whole file: the expected SHA-256 (64 hexadecimal digits) and
// the hasher already fed with the `have` bytes the caller holds.
struct FetchCheck {
  std::string sha256;
  Hasher held;
};

}  // namespace qv_engine::signin::chat
