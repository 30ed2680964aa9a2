/*
 * Keeps the instants of recent late callbacks and reports strain at three within ten seconds, then
 * relief once the total has not risen for over thirty.
 */
#include "qv_engine/translate/guard.hpp"

#include <algorithm>

namespace qv_engine::translate::guard {

namespace {
constexpr int64_t kWindowUs = 10'000'000;
constexpr int64_t kReliefUs = 30'000'000;
constexpr uint64_t kMaxPerTick = 50;
constexpr size_t kStrainEvents = 3;
}  // namespace

std::optional<bool> CpuGuard::tick(uint64_t count, int64_t now_us) {
  const bool rose = count > last_count;
  if (rose) {
    // A jump from 10 to 500 adds 50 instants, not 490, which bounds the growth per tick.
    const uint64_t n = std::min(count - last_count, kMaxPerTick);
    for (uint64_t i = 0; i < n; ++i) events_us.push_back(now_us);
  }
  while (!events_us.empty() && events_us.front() <= now_us && now_us - events_us.front() > kWindowUs)
    events_us.pop_front();
  if (rose) last_rise_us = now_us;
  last_count = count;
  if (events_us.size() >= kStrainEvents) {
    if (overloaded) return std::nullopt;
    overloaded = true;
    return true;
  }
  // Relief needs both a drained window and the longer quiet time, so the verdict does not flap.
  if (overloaded && now_us - last_rise_us > kReliefUs) {
    overloaded = false;
    return false;
  }
  return std::nullopt;
}

}  // namespace qv_engine::translate::guard
