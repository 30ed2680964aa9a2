#pragma once
// async commands: the bodies of the asynchronous page commands that exist so far (sign-in
// and account, joining and sharing, the share picker's lists), set on the dispatcher
// over one CommandContext. The dispatcher's frame reads the arguments and applies each
// command's action label and time limit.
//
// Threads: wiring on the thread that builds the program; the bodies on the dispatcher's
// workers.

#include <memory>

#include "app/commands/context.hpp"
#include "app/core/dispatch.hpp"

namespace qv_app::commands {

// Sets the bodies; the context is shared with them and outlives the dispatcher's calls.
void add_async_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<CommandContext> ctx);

// The program's context: the system opener, the computer's name, X11 capture, this
// system's sound stand-in, and the services' hook that stops sound sharing on quit.
// `share_platform`, `share_runner` and `sound_platform` are owned by the caller and
// outlive the context.
std::shared_ptr<CommandContext> program_context(std::shared_ptr<App> app, SharePlatform* share_platform,
                                                ShareRunner* share_runner, SoundPlatform* sound_platform);

}  // namespace qv_app::commands
