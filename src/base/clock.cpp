#include "base/clock.hpp"

#include <ctime>

namespace qv_base {
namespace {
int64_t read_us(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}
}  // namespace

int64_t SystemClock::now_us() const { return read_us(CLOCK_MONOTONIC); }
int64_t SystemClock::wall_ms() const { return read_us(CLOCK_REALTIME) / 1000; }

const SystemClock& SystemClock::instance() {
  // Never destroyed: detached threads may still read the clock while the process exits.
  static const SystemClock* const clock = new SystemClock();
  return *clock;
}

}  // namespace qv_base
