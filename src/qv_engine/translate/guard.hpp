#pragma once
// translate::guard: decides from late playback callbacks when the translator must back off
// (strained) and when it may resume. Fed once per second by the guard thread that owns it;
// no lock. Instants are monotonic microseconds.

#include <cstdint>
#include <deque>
#include <optional>

namespace qv_engine::translate::guard {

class CpuGuard {
 public:
  CpuGuard(uint64_t count, int64_t now_us) : last_rise_us(now_us), last_count(count) {}

  // CpuGuard::tick: `count` is the running total of late callbacks; the result is present
  // only when the verdict changed (true: strained, false: relieved).
  std::optional<bool> tick(uint64_t count, int64_t now_us);

  std::deque<int64_t> events_us;
  int64_t last_rise_us = 0;
  uint64_t last_count = 0;
  bool overloaded = false;
};

}  // namespace qv_engine::translate::guard
