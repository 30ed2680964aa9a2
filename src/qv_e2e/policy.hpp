#pragma once
// policy: the sessions this installation has seen end-to-end encrypted (local pins).
//
// When a session's room first becomes encrypted the end-to-end link pins its id with the
// time; on later joins it looks the id up, so that a session that once ran encrypted is
// not silently accepted in the clear. Pins live in "e2e-pins.json" in the
// application-support folder: one compact JSON object, session id -> pinning time in
// seconds since 1970 (decimal integer), keys in byte order. The file is written under a
// temporary name ("e2e-pins.tmp"), mode 0600, and renamed into place.
//
// Limits: at most kMaxPins pins; a pin older than kMaxAgeS seconds is dropped whenever a
// new pin is added (loading never drops one); when more than kMaxPins remain, the pins
// pinned longest ago go first, so a fresh pin is never the one dropped.
//
// Threads: none; callers load a fresh value when they need one and pin under their own
// lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace qv_e2e::policy {

inline constexpr size_t kMaxPins = 2000;
inline constexpr uint64_t kMaxAgeS = 15'551'999;  // a pin that reaches 180 days goes
inline constexpr size_t kMaxPinsFileBytes = 262'143;
inline constexpr size_t kMaxPinnedSidBytes = 32;

struct LocalPins {
  std::filesystem::path path;
  std::map<std::string, uint64_t> pins;  // session id -> unix seconds, byte order
  // The file is there but could not be read as a whole (too long, unreadable, not a JSON
  // object): any session may be pinned in it, and it is never written over.
  bool unreadable = false;

  // The pins read from path; none when the file is missing. An entry whose time is not
  // a whole number is skipped alone; a file that cannot be read marks `unreadable`.
  static LocalPins load(std::filesystem::path path);
  // Pins sid at now_s (the first pinning time of a pinned id stays, and the file is not
  // written), expires old pins, trims to kMaxPins and saves. An id longer than
  // kMaxPinnedSidBytes is never pinned. A failed save, or a file that was unreadable,
  // keeps the pin in memory only.
  void pin(std::string_view sid, uint64_t now_s);
  // True for every id while the file is unreadable: a lost pin must not let a session
  // that ran encrypted be joined in the clear.
  bool pinned(std::string_view sid) const { return unreadable || pins.contains(std::string(sid)); }
};

}  // namespace qv_e2e::policy
