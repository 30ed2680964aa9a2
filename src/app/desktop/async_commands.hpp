#pragma once
// async commands: the bodies of the asynchronous page commands that exist so far (sign-in
// and account, joining and sharing, the share picker's lists), set on the dispatcher
// over one CommandContext. The dispatcher's frame reads the arguments and applies each
// command's action label and time limit.
//
// Threads: wiring on the thread that builds the program; the bodies on the dispatcher's
// workers.

#include <memory>

#include "app/session/context.hpp"
#include "app/core/dispatch.hpp"

namespace qv_app::desktop {

// Sets the bodies; the context is shared with them and outlives the dispatcher's calls.
void add_async_commands(core::dispatch::Dispatcher& dispatcher, std::shared_ptr<session::CommandContext> ctx);

// The program's context: the system opener, the computer's name, X11 capture and this
// system's sound stand-in. `share_platform`, `share_runner` and `sound_platform` are owned
// by the caller and outlive the context.
std::shared_ptr<session::CommandContext> program_context(std::shared_ptr<core::App> app,
                                                         session::SharePlatform* share_platform,
                                                         session::ShareRunner* share_runner,
                                                         voice::SoundPlatform* sound_platform);

// The services these commands bring, for start-up to put in the App: the voice audio's
// restart after a device change and the stop of sound sharing on quit (through `ctx`,
// which it does not keep alive). Only those two entries are filled.
core::Services context_services(const std::shared_ptr<session::CommandContext>& ctx);

}  // namespace qv_app::desktop
