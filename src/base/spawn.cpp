#include "base/spawn.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

extern char** environ;

namespace qv_base {
namespace {

constexpr const char* kTarget = "qv_base::spawn";

struct Child {
  pid_t pid = 0;
  UniqueFd pidfd;
  std::function<void(int)> done;
};

class Reaper {
 public:
  static Reaper& instance() {
    static Reaper reaper;
    return reaper;
  }

  // False when the child cannot be watched (no pidfd); it is then left unreaped.
  bool watch(pid_t pid, std::function<void(int)> done) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0) return false;
    {
      std::lock_guard lock(mutex_);
      added_.push_back(Child{pid, std::move(pidfd), std::move(done)});
    }
    wake();
    return true;
  }

  ~Reaper() { thread_.stop_and_join(); }

 private:
  Reaper()
      : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        thread_("qv-reaper", [this](std::stop_token stop) { run(stop); }) {}

  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run(std::stop_token stop) {
    std::stop_callback on_stop(stop, [this] { wake(); });
    std::vector<Child> children;  // this thread's own
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mutex_);
        for (Child& c : added_) children.push_back(std::move(c));
        added_.clear();
      }
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      for (const Child& c : children) fds.push_back(pollfd{c.pidfd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        log::error(kTarget, "poll failed: errno {}", errno);
        return;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t n = 0;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
      // Walk backwards so that erasing keeps the remaining indices valid.
      for (size_t i = children.size(); i-- > 0;) {
        if (!fds[i + 1].revents) continue;
        int status = 0;
        pid_t r = 0;
        while ((r = ::waitpid(children[i].pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r == 0) continue;  // not ended after all
        auto done = std::move(children[i].done);
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
        if (done && r > 0) done(status);
      }
    }
  }

  std::mutex mutex_;
  std::vector<Child> added_;  // guarded by mutex_: children the reaper has not taken yet
  UniqueFd wake_;
  NamedThread thread_;  // last: started once the members above exist
};

}  // namespace

bool spawn_and_reap(std::vector<std::string> args, std::function<void(int status)> done) {
  if (args.empty()) return false;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  if (!Reaper::instance().watch(pid, std::move(done)))
    log::warn(kTarget, "{} (pid {}) started but cannot be watched; it is left to the system", args[0], pid);
  return true;
}

}  // namespace qv_base
