#pragma once
// joining commands: join and leave a live session, share a screen or window, share
// application sound, give up the host role.
//
// join leaves whatever session is joined, starts a new session on the relay the service
// names for it, and stores it in `App`; leave, signout and quitting end it through
// leave_current. Joins and leaves are serialised by the context's join/leave lock, so a
// join never replaces a session that a racing join or leave is still taking down, and
// every session that is replaced is left (its relay link and threads end).
//
// Threads: command workers; join blocks its worker while the session starts.

#include <optional>
#include <string>

#include "app/session/context.hpp"

namespace qv_engine::session {
class Session;
}

namespace qv_app::session {

Result join(CommandContext& ctx, const std::string& sid, const std::optional<std::string>& title);
Result leave(CommandContext& ctx);
Result start_share(CommandContext& ctx, const std::string& monitor);
Result stop_share(CommandContext& ctx);
Result host_release(CommandContext& ctx);
Result sound_start(CommandContext& ctx, const core::dispatch::SoundSpec& spec);
Result sound_stop(CommandContext& ctx);

// Stops sharing sound: the session's sound, the stored request, and the captures
// (dropped on a thread of their own, "qv-sound-teardown"). Never fails.
void stop_sound_sharing(CommandContext& ctx);
// The share's side alone, for a session that has ended: forgets the request and drops the
// captures on "qv-sound-teardown". Any thread; never waits for a capture.
void drop_sound_share(core::App& app, voice::SoundShare& sound);
// Under the join/leave lock: stops sharing sound, leaves the session with leave_session
// and starts the final diagnostics upload of a left session. False only when the leave
// came too late for the timed command it serves (its commit gate expired while it waited
// for the lock): then nothing was left.
bool leave_current(CommandContext& ctx);

// The label a sound share shows: "Computer sound" or the first application's name, with
// " + " and the second name when a second application is named.
std::string sound_label(const core::dispatch::SoundSpec& spec);
// The gain of a capture for a page's level: clamped to 0..2.
float sound_gain(float level);

// The ports of a running session (the sharing commands' view of it).
LivePorts ports_of(std::shared_ptr<qv_engine::session::Session> session);

}  // namespace qv_app::session
