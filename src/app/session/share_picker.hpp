#pragma once
// listing commands: what the share picker shows: the displays and windows that can be
// shared (list_monitors), a small preview of one of them (share_thumb), and the
// applications whose sound can be shared (sound_apps).
//
// Threads: command workers. share_thumb runs a short capture of its own and waits for
// its first picture.

#include <chrono>
#include <string>

#include "app/session/context.hpp"

namespace qv_app::session {

inline constexpr std::chrono::milliseconds kThumbWait{2500};
inline constexpr uint32_t kThumbFps = 5;

Result list_monitors(session::SharePlatform& platform);
// Fails "gone" for an id that is not listed, with the capture's text when it cannot
// start, and "no picture" when none comes within `wait`.
Result share_thumb(session::SharePlatform& platform, const std::string& id,
                   std::chrono::milliseconds wait = kThumbWait);
Result sound_apps(voice::SoundPlatform& platform);

}  // namespace qv_app::session
