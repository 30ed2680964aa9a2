#pragma once
// Test helpers around the App's live slot: a slot that carries only a joined identity (for
// what reads the joined session's id and title without a live session behind it), and a
// look at the running recording.

#include <memory>
#include <mutex>
#include <string>

#include "app/core/app.hpp"

namespace qv_app::testing {

inline std::shared_ptr<core::LiveSlot> install_joined(core::App& app, std::string id, std::string title) {
  auto slot = std::make_shared<core::LiveSlot>();
  slot->joined = core::JoinedSession{std::move(id), std::move(title)};
  app.set_live_slot(slot);
  return slot;
}

// The joined session's running recording, if any.
inline std::shared_ptr<record::recorder::Recording> recording_of(const core::App& app) {
  const std::shared_ptr<core::LiveSlot> slot = app.live_slot();
  if (!slot) return nullptr;
  std::lock_guard lock(slot->recording_mutex);
  return slot->recording;
}

}  // namespace qv_app::testing
