#pragma once
// runtime::SequenceChecker: the debug-build guard of state that one sequence owns. A
// sequence is either one thread (the checker binds to the first thread that asks) or a
// strand of the runtime, whose tasks may run on any worker but never two at a time (the
// owner binds the checker to it). QV_DCHECK_SEQUENCE asserts that the caller runs in the
// owning sequence; release builds check nothing.
//
// Threads: any; binding happens before the sequence starts.

#include <cassert>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qv_engine::runtime {

class SequenceChecker {
 public:
  // Binds to a sequence that `in_sequence` recognises (a strand's running_in_this_thread).
  void bind(std::function<bool()> in_sequence) {
    std::lock_guard lock(mutex_);
    in_sequence_ = std::move(in_sequence);
    thread_.reset();
  }
  // Whether the caller runs in the owning sequence; an unbound checker binds to the
  // calling thread.
  bool is_current() const {
    std::lock_guard lock(mutex_);
    if (in_sequence_) return in_sequence_();
    if (!thread_) thread_ = std::this_thread::get_id();
    return *thread_ == std::this_thread::get_id();
  }

 private:
  mutable std::mutex mutex_;
  std::function<bool()> in_sequence_;
  mutable std::optional<std::thread::id> thread_;
};

}  // namespace qv_engine::runtime

#ifdef NDEBUG
#define QV_DCHECK_SEQUENCE(checker) ((void)0)
#else
#define QV_DCHECK_SEQUENCE(checker) assert((checker).is_current() && "called outside the owning sequence")
#endif
