#pragma once
// Busy processes that compete for the processor while this object lives, standing for a
// desktop whose other programs keep every core busy. They are separate processes so that
// a benchmark counting its own process's CPU time does not count theirs. Each spins only
// while the benchmark lives: one that is killed (and so never reaches the destructor)
// leaves no busy process behind on a shared machine.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

class BusyLoad {
 public:
  explicit BusyLoad(unsigned processes) {
    char sh[] = "/bin/sh", dash_c[] = "-c", loop[] = "while kill -0 $PPID 2>/dev/null; do :; done";
    char* argv[] = {sh, dash_c, loop, nullptr};
    for (unsigned i = 0; i < processes; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~BusyLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

  // Twice as many as the machine has cores.
  static unsigned twice_the_cores() { return 2 * std::max(1u, std::thread::hardware_concurrency()); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace bench
