#pragma once
// control::QueuedInjector: puts the platform's input injector on a thread of its own.
// The remote-control gate calls its injector with the session's shared-state lock held,
// and the voice thread and the session's strand wait on that lock; a round trip to the
// display server, or a question about the local keyboard, must not happen under it. This
// injector copies each event into a bounded queue of preallocated slots and returns; the
// thread "qv-inject" performs the events in order with the injector it wraps.
//
// Releases are never lost. Presses, moves, wheel and text are taken only while
// kReleaseReserveSlots slots are still free. A release that finds the queue full is kept
// in a set of pending releases (one per key usage, one per button, one release-all),
// performed after everything queued before it; while releases are pending, presses and
// moves are dropped, so that nothing is performed ahead of them. Each dropped event is
// counted. Two releases of one key with no performed press between them do the same as
// one, so the set loses nothing.
//
// The local Escape: `local_escape_down` answers from the value the thread last read from
// the platform. The thread reads it every kEscapeRefreshMs while someone asks (a due read
// goes before the next queued event, so a flood of input cannot delay it), and stops
// asking the platform once nobody has asked for kEscapeIdleMs; the answer is then false
// until the next read.
//
// Ownership: owns the wrapped injector; the gate owns this one. Destruction performs
// everything still queued (a controller's held keys are released when a session ends),
// then joins the thread; it waits for the platform as long as that takes.
//
// Threads: `inject`, `local_escape_down`, `dropped` and `escape_watching` from any
// thread; they wait only for the queue's own short lock, never for the platform. The
// wrapped injector is called on "qv-inject" only. After the first text event no event
// allocates (text longer than proto::kMaxInputTextBytes grows its slot once).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qv_engine/session/gate.hpp"
#include "qv_engine/session/ports/injector.hpp"

namespace qv_engine::control {

// Buttons the wire can name (one byte).
inline constexpr size_t kInjectButtons = 256;
// Room kept for releases: every key and button that can be held, twice.
inline constexpr size_t kReleaseReserveSlots = 2 * (kMaxHeldKeys + 8);
// One second of events at the gate's rate limit, with the release room on top: a platform
// that stalls for a second loses nothing.
inline constexpr size_t kInjectQueueSlots = 1024;
static_assert(kInjectQueueSlots >= kMaxEventsPerSecond + kReleaseReserveSlots);
inline constexpr int64_t kEscapeRefreshMs = 20;  // the Escape hold is 1 s: plenty
inline constexpr int64_t kEscapeIdleMs = 250;    // the gate asks every 50 ms while it cares

class QueuedInjector final : public Injector {
 public:
  // `platform` must not be null. Starts the thread; throws std::system_error when the
  // thread cannot be started.
  explicit QueuedInjector(std::unique_ptr<Injector> platform);
  ~QueuedInjector() override;
  QueuedInjector(const QueuedInjector&) = delete;
  QueuedInjector& operator=(const QueuedInjector&) = delete;

  // Queues `event` for the thread; never waits for the platform.
  void inject(const proto::InputEvent& event) override;
  // The Escape key as the thread last read it; asking keeps the thread reading.
  bool local_escape_down() override;

  // Presses and moves dropped because the queue was full.
  uint64_t dropped() const;
  // Whether the thread is reading the local Escape key now.
  bool escape_watching() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv_engine::control
