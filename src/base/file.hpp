#pragma once
// Files: an owning descriptor, the write loop that survives signals, small files read
// whole, and the atomic replace (write a temporary name, flush, rename over the old file)
// that every record others read goes through, so that a crash or a full disk leaves
// either the old file or the new one, never a torn one. Plain functions; callers
// serialise writers of the same file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qv_base {

// Owns a file descriptor; closes it on destruction. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and reports close's own failure (which can be a lost write on some file
  // systems); the descriptor is gone either way.
  [[nodiscard]] std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

// errno as an error code.
std::error_code last_error();

// Writes every byte, retrying after signals and short writes. A write that accepts nothing
// fails with io_error.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::span<const uint8_t> bytes);
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// The whole of a regular file of at most max_bytes. A FIFO or device under the name is
// refused (file_too_large for an oversized file, invalid_argument for one that is not
// regular) without blocking on it.
[[nodiscard]] std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path,
                                                                          size_t max_bytes);

// The temporary name a file is first written to: the extension replaced by "tmp"
// ("update-pending.json" -> "update-pending.tmp"), or "tmp" added when there is none.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Writes bytes to temp_path_for(path) with the given mode, flushes them and renames over
// path (parent folders created). On any failure the file at path is left as it was and the
// temporary file is removed.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                                std::string_view bytes, unsigned mode = 0600);

// Folders this user writes files into, checked so that no other user can have made them
// or can swap them (a home that fell back into the shared temporary folder). own_folder:
// a folder owned by the effective user that not everyone may write to; with `follow_link`
// a symbolic link to one counts, without it the name itself must be the folder. Group
// write is left alone: each user's files go to a group of their own on this system.
// safe_parent: a folder owned by this user or by root, which everyone may write to only
// when it is sticky (as the temporary folder), so nobody else renames what is kept in it.
bool own_folder(const std::filesystem::path& dir, bool follow_link);
bool safe_parent(const std::filesystem::path& dir);

// A path inside a folder that names nothing outside it: 1 to 200 bytes, "/"-separated
// parts that are each non-empty, not "." or "..", and made only of ASCII letters, digits,
// "-", "." and "_" (so no leading "/", "\\", ":" or white space).
inline constexpr size_t kMaxRelativePathBytes = 200;
bool safe_relative_path(std::string_view path);

}  // namespace qv_base
