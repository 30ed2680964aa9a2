#pragma once
// The steps of a long end-to-end test, each printed as it starts and ends with the
// seconds it took and the machine's load average, so that a slow or failed run shows where
// its time went and which step it was in. Printed at once (not at the test's end): a run
// that its time limit kills still shows the step it was in. One thread only.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace qv_test {

// The one-minute load average ("?" where /proc does not tell it).
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  return in >> one ? one : "?";
}

class Steps {
 public:
  using Clock = std::chrono::steady_clock;
  struct Done {
    std::string name;
    double seconds;
    std::string load;
  };

  // Ends the step under way and starts `name`.
  void begin(std::string name) {
    end();
    name_ = std::move(name);
    started_ = Clock::now();
    std::printf("[ step     ] %s (load %s)\n", name_.c_str(), load_average().c_str());
    std::fflush(stdout);
  }
  // Ends the step under way, if any.
  void end() {
    if (name_.empty()) return;
    const Done d{name_, seconds_since(started_), load_average()};
    std::printf("[     done ] %s: %.1f s (load %s)\n", d.name.c_str(), d.seconds, d.load.c_str());
    std::fflush(stdout);
    done_.push_back(d);
    name_.clear();
  }

  // The step under way ("" between steps).
  const std::string& current() const { return name_; }
  double current_seconds() const { return name_.empty() ? 0 : seconds_since(started_); }
  double total_seconds() const { return seconds_since(first_); }
  const std::vector<Done>& done() const { return done_; }

  // Every finished step with its time, one a line.
  std::string table() const {
    std::string out;
    char line[256];
    for (const Done& d : done_) {
      std::snprintf(line, sizeof line, "%7.1f s  load %-6s %s\n", d.seconds, d.load.c_str(), d.name.c_str());
      out += line;
    }
    return out;
  }

 private:
  static double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  }
  Clock::time_point first_ = Clock::now();
  Clock::time_point started_ = first_;
  std::string name_;
  std::vector<Done> done_;
};

}  // namespace qv_test
