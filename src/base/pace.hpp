#pragma once
// Sleeping on a clock, for loops that pace themselves (the voice frames, the device and
// key watchers). The process clock sleeps; a FakeClock moves forward to the time at once,
// as though the sleep had passed, so that such loops run in tests without waiting.

#include <cstdint>

#include "base/clock.hpp"

namespace qv_base {

// Returns once clock.now_us() has reached `t_us` (at once when it has already).
void sleep_until_us(const Clock& clock, int64_t t_us);

}  // namespace qv_base
