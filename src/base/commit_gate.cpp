#include "base/commit_gate.hpp"

namespace qv_base {
namespace {

thread_local CommitGate* t_gate = nullptr;

}  // namespace

bool CommitGate::claim() {
  uint8_t open = kOpen;
  return state_.compare_exchange_strong(open, kClaimed, std::memory_order_acq_rel) || open == kClaimed;
}

bool CommitGate::expire() {
  uint8_t open = kOpen;
  return state_.compare_exchange_strong(open, kExpired, std::memory_order_acq_rel) || open == kExpired;
}

CommitGateScope::CommitGateScope(CommitGate* gate) : previous_(t_gate) { t_gate = gate; }
CommitGateScope::~CommitGateScope() { t_gate = previous_; }

bool claim_commit() { return !t_gate || t_gate->claim(); }
bool commit_expired() { return t_gate && t_gate->expired(); }

}  // namespace qv_base
