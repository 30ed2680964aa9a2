#pragma once
// translate::dub: the queue of dubbed speech between the translator and the session's
// audio. The translator pushes rendered clips (48 kHz mono); the session's audio tick
// pulls one 20 ms frame at a time and learns whose dubbing started or stopped, to duck
// that member's own voice.
//
// One DubBus per translator, shared by the translator, the application and the session.
// One mutex guards everything; each call holds it only for its own work and calls out of
// nothing while holding it. pull allocates nothing.

#include "qv_engine/translate/pipeline.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace qv_engine::translate::dub {

inline constexpr size_t kFrameSamples = 960;   // 20 ms at 48 kHz
inline constexpr size_t kMaxQueued = 960'000;  // 20 s at 48 kHz
inline constexpr uint32_t kRateHz = 48'000;

struct DubItem {
  std::vector<float> samples;
  size_t pos = 0;
  uint32_t peer = 0;
  float gain = 1.0f;
};

// What one pull changed: whose dubbing stopped (or was replaced) and whose started.
struct DubChange {
  std::optional<uint32_t> released;
  std::optional<uint32_t> dubbed;
  bool operator==(const DubChange&) const = default;
};

class DubBus final : public pipeline::DubSink {
 public:
  void push(uint32_t peer, std::vector<float> samples, float gain) override;
  // DubBus::pull: fills `out` (960 samples) from the queue.
  DubChange pull(std::span<float, kFrameSamples> out);
  void clear() override;
  int64_t queued_us() const override;
  bool playing() const override;
  void set_muted(uint32_t peer, bool muted) override;

 private:
  size_t waiting_locked() const;
  mutable std::mutex mu_;
  std::deque<DubItem> queue_;  // guarded by mu_
  bool dubbing_ = false;       // guarded by mu_: the last pulled frame's state
  uint32_t dubbed_peer_ = 0;   // guarded by mu_
  std::set<uint32_t> muted_;   // guarded by mu_
};

// The duck target of a member being dubbed: about -12 dB.
inline constexpr float kDuckGain = 0.251f;

// translate::pipeline::apply_duck: after a pull, under the voice receiver's lock. `talkers`
// gives a talker record by peer id (or null); the record's `gain_target` is its duck target.
template <class Talkers>
void apply_duck(Talkers& talkers, const DubChange& change) {
  if (change.released)
    if (auto* t = talkers.talker(*change.released)) t->gain_target = 1.0f;
  if (change.dubbed)
    if (auto* t = talkers.talker(*change.dubbed)) t->gain_target = kDuckGain;
}

}  // namespace qv_engine::translate::dub
