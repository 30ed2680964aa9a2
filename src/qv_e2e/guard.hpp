#pragma once
// guard: the crash breadcrumb around a peer's commit.
//
// Just before the room processes another member's commit it writes a small file naming
// the session, the epoch and a check value of the commit; when processing returns it
// deletes the file. A file still there when a room is next set up marks a commit that
// was being processed when the program died, and the room refuses a commit with the same
// check instead of crashing on it again.
//
// File ("e2e-breadcrumb.json" in the application-support folder), compact JSON with the
// keys sorted: {"e":EPOCH,"h":CHECK,"s":S,"sid":"SID"}, where CHECK is base64url (no
// padding) of the first 16 bytes of SHA-256("qv-crumb" | commit). It is written under a
// temporary name, mode 0600, and renamed into place, so a torn write leaves either the
// old file or none.
//
// Threads: none of its own; used under the end-to-end link's lock, one room at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv_e2e::guard {

using Check = std::array<uint8_t, 16>;

inline constexpr size_t kMaxBreadcrumbBytes = 512;
inline constexpr size_t kMaxSidChars = 32;

// First 16 bytes of SHA-256("qv-crumb" | input).
Check check_of(std::span<const uint8_t> input);

// What a breadcrumb left by a crash says.
struct LeftOver {
  std::string sid;  // at most kMaxSidChars characters
  uint64_t epoch = 0;
  Check check{};
  uint32_t s = 0;
  friend bool operator==(const LeftOver&, const LeftOver&) = default;
};

class Breadcrumb {
 public:
  explicit Breadcrumb(std::filesystem::path path) : path_(std::move(path)) {}

  // Writes the file for the input about to be processed. A failure to write is ignored:
  // the input is processed all the same.
  void enter(std::string_view sid, uint64_t epoch, uint32_t s, std::span<const uint8_t> input);
  // Deletes the file; a failure is ignored.
  void leave();
  // Reads and deletes a left-over file. Nothing when there is none (then nothing is
  // deleted) or when it is damaged, oversized or foreign (then it is deleted all the same).
  std::optional<LeftOver> take_left_over();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qv_e2e::guard
