#pragma once
// A virtual X server for the application's window and capture tests: one per test process,
// on a display it picks itself (GTK opens its display once); DISPLAY points at it.

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

namespace qv_test {

// A virtual X server on a display it picks itself, one per test process: GTK opens its
// display once. The server ends with the process (parent-death signal).
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;  // Xvfb writes the number once ready
    close(fds[0]);
    if (!line.empty()) display_ = ":" + line;
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Starts the server on first use and points DISPLAY at it; false when Xvfb cannot run.
inline bool open_display() {
  static const bool kOpen = [] {
    static Xvfb x;  // lives as long as the process
    if (x.display().empty()) return false;
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);  // no GPU buffers under a virtual X server
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    return true;
  }();
  return kOpen;
}

}  // namespace qv_test
