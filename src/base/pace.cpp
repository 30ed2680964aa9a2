#include "base/pace.hpp"

#include <chrono>
#include <thread>

namespace qv_base {

void sleep_until_us(const Clock& clock, int64_t t_us) {
  const int64_t d = t_us - clock.now_us();
  if (d <= 0) return;
  if (const auto* fake = dynamic_cast<const FakeClock*>(&clock)) {
    // A fake clock is never made const: the loop holds it through a const reference only
    // because the real clock is handed out that way.
    const_cast<FakeClock*>(fake)->advance_us(d);
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(d));
}

}  // namespace qv_base
