#pragma once
// Child processes started and forgotten: a helper program (xdg-open, gdbus) runs on its
// own while the caller goes on, and the process's one reaper thread ("qv-reaper") waits
// for it to end so that no zombie is left. The reaper watches each child through a pidfd,
// so it never reaps a child that someone else waits for. It is started by the first
// spawn and stopped and joined when the process exits; children still running then are
// left to the system.
//
// Threads: spawn_and_reap from any thread, the reaper's own included (a `done` callback
// may start the next program). `done` runs on the reaper thread and must not block.

#include <functional>
#include <string>
#include <vector>

namespace qv_base {

// Starts args[0] (looked up on PATH) with `args` and this process's environment. When
// the child ends, `done` (if any) gets its wait status. False when it could not start
// (then `done` is never called).
bool spawn_and_reap(std::vector<std::string> args, std::function<void(int status)> done = {});

}  // namespace qv_base
