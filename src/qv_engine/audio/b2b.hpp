#pragma once
// b2b: the back-to-back hand-over of two performers and the tempo of a stream of music.
//
// `Gains` holds the room's current hand-over plan and turns it into per-member gains: how
// loud a member's shared music is in what the room and the program mix hear (`program`)
// and how loud the user hears it (`listen`; in cue mode both performers stay at 1.0). It is
// shared by the session (applies plans, reads the view), the sound mixer and the sound
// sender (read gains once per 20 ms block); every operation takes the plan lock once and
// briefly. Time is the caller's monotonic clock in microseconds.
//
// `TempoMeter` measures beats per minute and the beat phase of 48 kHz interleaved stereo;
// it belongs to one thread and reads no clock.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include "qv_engine/session/ports/neighbours.hpp"

namespace qv_engine::b2b {

using FadeView = session::FadeView;

// The estimate of a meter; the page receives it as "bpm", "confidence", "since_beat_ms".
using TempoView = session::TempoView;  // rounded bpm, confidence 0..1, time since the beat

// Onset strength of the low band every 5 ms over 12 s; the beat period by autocorrelation
// at one, two and four beats, the phase by comb summation.
class TempoMeter {
 public:
  static constexpr size_t kBlockFrames = 240;  // one onset value per 5 ms
  static constexpr size_t kHistory = 2400;     // 12 s
  static constexpr size_t kMinHistory = 1200;  // 6 s before the first estimate

  TempoMeter();
  // Interleaved stereo; a trailing odd sample is ignored.
  void push_stereo(std::span<const float> samples);
  // None with less than 6 s of history or no rhythm to measure. Allocates two working
  // copies of the history; meant for once a second.
  [[nodiscard]] std::optional<TempoView> estimate() const;

  size_t history_len() const { return history_.size(); }
  uint64_t count() const { return count_; }

 private:
  std::deque<float> history_;
  uint64_t count_ = 0;
  float lp_ = 0, acc_ = 0, prev_ = 0;
};

// Adds `input` into `out` with a gain ramping from g0 to g1: frame i of n gets
// g0 + (g1 - g0) * (i + 1) / n, n being the input's frame count. Only the frames both
// blocks hold are added.
void add_ramped(std::span<float> out, std::span<const float> input, float g0, float g1);

class Gains final : public session::Gains {
 public:
  // Replaces the plan with the message's (an invalid one switches it off).
  void apply(const nlohmann::json& plan, int64_t now_us) override;
  // The member's gain in what the room and the program mix hear.
  float program(uint32_t member, int64_t now_us);
  // The gain with which the user hears the member.
  float listen(uint32_t member, int64_t now_us);
  bool is_dj(uint32_t member);
  FadeView view(int64_t now_us) override;
  void set_me(uint32_t peer) override { own_id.store(peer); }
  void set_cue(bool on) override { cue.store(on); }

  std::atomic<bool> cue{false};
  std::atomic<uint32_t> own_id{0};  // the user's member id, 0 while unknown

 private:
  enum class Kind : uint8_t { kOff, kSteady, kFading };
  struct Plan {
    Kind kind = Kind::kOff;
    uint32_t a = 0, b = 0, air = 0, to = 0;
    int64_t start_us = 0, duration_us = 0;
  };
  void finish_if_due(int64_t now_us);  // under mu_
  float program_locked(uint32_t member, int64_t now_us);

  std::mutex mu_;
  Plan plan_;  // guarded by mu_
};

}  // namespace qv_engine::b2b
