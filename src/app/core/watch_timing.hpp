#pragma once
// The pace of the room watch on a joined session (app/door.hpp): how long its thread
// sleeps between rounds and how often a round reports the session's quality. The program
// uses the defaults; tests shorten them so that none waits out a real interval.

#include <chrono>
#include <cstdint>

namespace qv_app::core::door {

struct WatchTiming {
  std::chrono::milliseconds round{1000};
  int64_t quality_every_us = 5'000'000;
};

}  // namespace qv_app::core::door
