#pragma once
// notify: desktop notifications. Posted through the desktop's notification service on the
// session bus (org.freedesktop.Notifications) when one runs; otherwise only logged. Each
// notification has its own identifier ("qv-", the wall-clock milliseconds, "-" and a
// per-process counter), so two posted in the same millisecond stay apart.
//
// Threads: any. Posting blocks the caller for at most two short bus calls.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv_app::core::notify {

// The next notification's identifier.
std::string next_id(int64_t wall_ms);

// Posts a notification with already cleaned texts and returns its identifier. Never fails:
// without a session bus or a notification service the title is logged instead.
std::string post(std::string_view title, std::string_view body);

}  // namespace qv_app::core::notify
