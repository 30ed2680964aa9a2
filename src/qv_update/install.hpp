#pragma once
// install: the two small records that self-updates keep in the application-support
// folder. The pending install record ("update-pending.json") says where an update was
// staged and how far its swap got; install::confirm turns a swapped install into a
// confirmed one at the first start after it. The update memory ("update-memory.json")
// remembers the highest application version seen on this machine, which keeps an older
// but validly signed update list from rolling the application back.
//
// Both records are written to a temporary file, flushed to disk and renamed over the old
// one, so a crash or a full disk leaves either the old record or the new one, never a torn
// file. Plain functions; callers serialise writers of the same file.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qv_update::install {

struct Layout {
  std::filesystem::path install;  // the installed application
  std::filesystem::path staging;  // where the new version was staged
  std::filesystem::path backup;   // where the previous version is kept
  std::filesystem::path state;    // this record's own path; write_pending writes there
};

enum class Phase { kStaged, kSwapped, kConfirmed, kRolledBack };

// The failure of reading or writing one of the records.
struct InstallError {
  enum class Code : uint8_t {
    kIo,          // the file could not be read or written; detail is the system's text
    kFormat,      // not a record: detail says what was wrong ("missing field `phase`")
    kNotSwapped,  // confirm: the record is in another phase; detail names it
  };
  Code code = Code::kIo;
  std::string detail;

  std::string text() const;
  bool operator==(const InstallError&) const = default;
};

struct Pending {
  Layout layout;
  std::string new_version;
  std::string old_version;
  Phase phase = Phase::kStaged;
  std::filesystem::path exe_rel;  // the executable, relative to the application bundle
};

// The record at path, or why it cannot be used (unreadable, not JSON, a key missing or of
// the wrong type, an unknown phase).
[[nodiscard]] std::expected<Pending, InstallError> read_pending(const std::filesystem::path& path);

// Writes the record, pretty-printed, to its layout's "state" path (folders created).
[[nodiscard]] std::expected<void, InstallError> write_pending(const Pending& record);

// Turns a record in phase Swapped into Confirmed and saves it to its "state" path. Any
// other phase (kNotSwapped) or an unusable record leaves the file alone.
[[nodiscard]] std::expected<void, InstallError> confirm(const std::filesystem::path& path);

struct Memory {
  std::string highest;           // version text, empty when none
  std::vector<std::string> bad;  // version texts

  // The memory at path, or why it cannot be used.
  [[nodiscard]] static std::expected<Memory, InstallError> read(const std::filesystem::path& path);
  // read, or the empty memory when the file is missing or unusable: a first start has none.
  static Memory load(const std::filesystem::path& path);
  // Writes {"highest":...,"bad":[...]} compactly (folders created).
  [[nodiscard]] std::expected<void, InstallError> save(const std::filesystem::path& path) const;

  friend bool operator==(const Memory&, const Memory&) = default;
};

// The temporary name a record is first written to (qv_base::temp_path_for).
std::filesystem::path temp_path_for(const std::filesystem::path& path);

}  // namespace qv_update::install
