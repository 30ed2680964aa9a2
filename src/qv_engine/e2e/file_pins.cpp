/*
 * Loads the pins from path_ afresh at each call, under mutex_, so that calls on one object take
 * turns.
 */
#include "qv_engine/e2e/file_pins.hpp"

#include "qv_e2e/policy.hpp"

namespace qv_engine::e2e_link {

bool FilePins::pinned(std::string_view sid) {
  std::lock_guard lock(mutex_);
  return qv_e2e::policy::LocalPins::load(path_).pinned(sid);
}

void FilePins::pin(std::string_view sid, uint64_t unix_s) {
  std::lock_guard lock(mutex_);
  auto pins = qv_e2e::policy::LocalPins::load(path_);
  pins.pin(sid, unix_s);
}

}  // namespace qv_engine::e2e_link
