#pragma once
// deeplink: links that open the application into a session, rejoining after a restart, and
// the restart itself.
//
// A join link is "quorvel-session://join/" followed by a session id and any number of "/".
// It reaches the application on the command line of a fresh start, from a second start
// through the single-instance socket, or as an opened address while it runs; each becomes
// the one pending session id that the main page takes (take_deeplink), announced with the
// "deep-link" event, and the main window comes to the front.
//
// A restart (relaunch_app) may first write "rejoin.json" in the support folder with the
// session the user is in; the next start's page takes it (take_rejoin) and rejoins when it
// is younger than 300 000 ms. The restart starts this program's own executable again with
// "--relaunch-after <pid>": the new process waits (at most 10 s) until this one has ended,
// so that it, not the old one, holds the single-instance lock. No shell is involved.
//
// Threads: any; the pending link and the joined session are locked only to copy or swap.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app.hpp"
#include "app/core/dispatch.hpp"

namespace qv_app::core::deeplink {

inline constexpr std::string_view kJoinPrefix = "quorvel-session://join/";
inline constexpr std::string_view kSchemePrefix = "quorvel-session://";
inline constexpr int64_t kRejoinFreshMs = 300'000;
inline constexpr std::string_view kRelaunchAfter = "--relaunch-after";
// Tells the next start that an update was just installed, so that it confirms it.
inline constexpr std::string_view kPostUpdate = "--post-update";

// The session id of a join link, or none.
std::optional<std::string> parse_join_link(std::string_view link);

// Acts on one link: a join link becomes the pending session id, is announced to the pages
// ("deep-link" with {"sid"}) and brings the main window to the front. Anything else is
// dropped silently.
void handle_deep_link(App& app, ShellHandle& handle, std::string_view link);
// A second start's arguments: the main window comes to the front, and the first argument
// with the link scheme is handled as a link.
void on_second_instance(App& app, ShellHandle& handle, const std::vector<std::string>& args);

// {"sid": id} and the pending link forgotten, or "null".
std::string take_deeplink(App& app);

// Writes "rejoin.json" at `path` for the joined session (nothing when none is joined).
void write_rejoin(App& app, const std::string& path, bool share, int64_t now_ms);
// Reads and deletes "rejoin.json": {"sid","title","share"} when it is fresh and names a
// valid session, else "null".
std::string take_rejoin(const std::string& path, int64_t now_ms);
// The reply of take_rejoin for a record's text: the record is dated by a non-negative
// integer "ts" less than kRejoinFreshMs before now_ms and names a valid session.
std::string read_rejoin(std::string_view text, int64_t now_ms);
std::string rejoin_path();

// How a restart starts the next process: the executable and its arguments. Fails with a
// reason the caller logs.
using Spawn =
    std::function<std::expected<void, std::string>(const std::string& exe, const std::vector<std::string>& args)>;
// The arguments of the restarted process: the executable's path, the wait for `pid`, then
// `extra` (such as kPostUpdate).
std::vector<std::string> relaunch_args(const std::string& exe, int64_t pid,
                                       const std::vector<std::string>& extra = {});
// Starts this program again (waiting for this process to end) with `extra` arguments and
// asks the shell to exit with status 0; when the new process cannot be started the
// application still exits.
void relaunch(ShellHandle& handle, const Spawn& spawn, const std::vector<std::string>& extra = {});
// posix_spawn of the executable this process runs ("/proc/self/exe" resolved).
std::expected<void, std::string> spawn_self(const std::string& exe, const std::vector<std::string>& args);
std::string self_exe();

// At the start of a restarted process: when the arguments begin (after the program name)
// with "--relaunch-after <pid>", waits while that process lives, polling `alive` at most 50
// times with `pause` between, and removes the two arguments. Other arguments are kept.
void wait_for_predecessor(std::vector<std::string>& args, const std::function<bool(int64_t pid)>& alive,
                          const std::function<void()>& pause);

// The commands take_deeplink, take_rejoin and relaunch_app.
void add_deeplink_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<App> app, Spawn spawn);

}  // namespace qv_app::core::deeplink
