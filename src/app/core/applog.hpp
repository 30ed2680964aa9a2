#pragma once
// applog: the application's log file, "quorvel-session.log" in the "logs" folder of the
// application-support folder, and the crash records written into it.
//
// Every component logs through the facade of base/log.hpp; init() points the facade here.
// A line is "<time stamp> <LEVEL padded to 5> <target>: <message>\n"; Debug and Trace are
// never produced, and records of the shell's window and web-view layers, the WebSocket
// library and the TLS library are dropped. A file above 2 MiB is renamed to
// "quorvel-session.1.log" before the next write. The folder is created 0700 and the file
// 0600: support cases read it, nobody else should.
//
// Crash records: an exception that escapes to std::terminate and a fatal signal (SEGV,
// BUS, FPE, ILL, ABRT, SYS, TRAP) each write "<time stamp> CRASH in thread '<name>': <what>"
// followed by a backtrace, then the process ends as it would have without us.
//
// Threads: any thread may log; one process-wide lock serialises whole records, rotation
// included. Logging failures are silent and never stop the application.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace qv_app::core::applog {

inline constexpr uint64_t kRotateBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kTarget = "QuorvelSession::applog";

// The folder and file below the application-support folder.
std::string log_dir();
std::string log_path();
std::string previous_log_path();

// Creates the folder, opens the file for appending, installs the facade's sink at Info and
// logs the start-up line "Quorvel Session <version> starting on linux <machine>". Without
// a file the process runs and logs nothing. Calling it again reopens at the current path.
void init(std::string_view version);
// Installs the terminate handler and the fatal-signal handlers that write crash records.
void install_crash_handlers();
// Detaches the sink and closes the file (for tests; a running program never calls it).
void shutdown();

// "YYYY-MM-DD hh:mm:ss.mmmZ" in UTC; a time before 1970 gives the epoch.
std::string timestamp();
std::string timestamp_of(int64_t unix_ms);

// Appends the bytes to the log file, rotating first when it has grown past 2 MiB.
void write_line(std::string_view bytes);

// The facade's filter: Error, Warn and Info, minus the excluded library targets.
bool enabled(qv_base::log::Level level, std::string_view target);
// One formatted record, line feed included.
std::string format_line(std::string_view stamp, qv_base::log::Level level, std::string_view target,
                        std::string_view message);

// The crash record of the calling thread: time stamp, " CRASH in thread '<name>': ",
// the text, a line feed, the backtrace, a line feed. Written bypassing the filter.
void write_crash_record(std::string_view what);
// The calling thread's name: its own, "main" for the main thread, "?" when unnamed.
std::string thread_label();

}  // namespace qv_app::core::applog
