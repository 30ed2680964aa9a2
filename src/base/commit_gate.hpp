#pragma once
// commit_gate: the right of a piece of timed work to make its effect. The work's owner
// waits for it up to a deadline; when the deadline comes first, the owner tells whoever
// asked that the work is not answering, and from then on the work must change nothing:
// what it makes afterwards would come unannounced, after the asker was told otherwise.
//
// The work claims the gate right before it makes its effect (a capture announced, a
// recording stored, a device opened for good). A claim that comes first holds the
// deadline off for good: the work's own outcome is the answer, so what follows the claim
// must be quick. A claim after the deadline fails, and the work drops what it prepared.
// Work that only asks something of others (the service) needs no claim: the service
// client refuses to start a request once the gate has expired and ends one under way.
//
// The owner sets the gate of the work it runs on the work's thread (CommitGateScope), so
// that code deep down (the service client, the share start) finds it without its being
// handed down. Without a gate, work is untimed: every claim succeeds and nothing expires.
// Thread-safe: claim and expire race on one atomic.

#include <atomic>
#include <cstdint>

namespace qv_base {

class CommitGate {
 public:
  // The work's claim: true when it may make its effect (and the deadline no longer can
  // pass), false when the owner already gave up on it. Claiming twice is fine.
  bool claim();
  // The owner's deadline: true when it came first (the work must make no effect now),
  // false when the work had claimed.
  bool expire();
  bool expired() const { return state_.load(std::memory_order_acquire) == kExpired; }

 private:
  enum : uint8_t { kOpen, kClaimed, kExpired };
  std::atomic<uint8_t> state_{kOpen};
};

// Sets the calling thread's gate for the scope (the previous one comes back after it).
class CommitGateScope {
 public:
  explicit CommitGateScope(CommitGate* gate);
  ~CommitGateScope();
  CommitGateScope(const CommitGateScope&) = delete;
  CommitGateScope& operator=(const CommitGateScope&) = delete;

 private:
  CommitGate* previous_;
};

// The calling thread's gate: claims it (true without a gate), or asks whether it expired
// (false without a gate).
bool claim_commit();
bool commit_expired();

}  // namespace qv_base
