#pragma once
// single: the single-instance lock. One copy of the application runs per user: the first
// start listens on a Unix stream socket in a private per-user directory; a later start of
// the same user connects, hands over its command line and ends.
//
// Message: the arguments (program path first) joined with one NUL between items, no
// terminator, cut to 65,536 bytes; the end of the connection ends it. Peers are checked
// with SO_PEERCRED. Writes and reads wait at most 2 seconds each.
//
// Threads: acquire_in() at start-up; serve() on the one thread that owns the listening
// socket ("qv-single").

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv_platform::single {

inline constexpr size_t kMaxMessageBytes = 65536;
inline constexpr int kIoTimeoutS = 2;

// This process now listens; it owns the descriptor until it hands it to serve().
struct Primary {
  int fd = -1;
};
// A running instance of the same user took this start's arguments; the caller ends.
struct Forwarded {};
// The lock was not taken; the caller goes on without it. The text says why.
struct LockError {
  std::string text;
};
using Instance = std::variant<Primary, Forwarded, LockError>;

// Where the lock directory goes: $XDG_RUNTIME_DIR when set and not empty, else $TMPDIR,
// else "/tmp".
std::string user_base_dir();
// Takes the lock in base + "/com.quorvel.session" (created 0700, and refused unless it is
// a directory of this user closed to everyone else), or forwards `args` to the instance
// that holds it. A stale socket left by a crashed instance is replaced.
Instance acquire_in(const std::string& base, const std::vector<std::string>& args);

// The forwarded message of an argument list.
std::string encode_args(const std::vector<std::string>& args);
// The argument list of a message; empty items are kept. Nothing unless valid UTF-8.
std::optional<std::vector<std::string>> decode_args(std::string_view message);

// Accepts second starts on the listening socket until `stop` is requested, calling
// `deliver` with each accepted argument list, one connection at a time. Peers of another
// user, failed or timed-out reads and messages that are not UTF-8 are dropped silently.
// Closes the socket on return.
void serve(int listen_fd, std::stop_token stop, const std::function<void(std::vector<std::string>)>& deliver);

}  // namespace qv_platform::single
