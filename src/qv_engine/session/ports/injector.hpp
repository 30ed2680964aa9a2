#pragma once
// control::Injector: what the sharer's remote-control gate needs of the platform's input
// injector. The application adapts the platform's injector to it when the user joins; the
// gate owns it from then on. Tests use a recorder.
//
// Threads: the gate calls both operations with the session's shared-state lock held, so
// the injector it holds must return at once and must not call back into the session. The
// platform's injector is slow (a round trip to the display server), so the application
// wraps it in control::QueuedInjector, which calls it only on its own thread "qv-inject".

#include "qv_engine/proto/input.hpp"

namespace qv_engine::control {

class Injector {
 public:
  virtual ~Injector() = default;
  // Performs one event on this machine. Failures are the injector's own.
  virtual void inject(const proto::InputEvent& event) = 0;
  // Whether the local keyboard's Escape key is down now.
  virtual bool local_escape_down() = 0;
};

}  // namespace qv_engine::control
