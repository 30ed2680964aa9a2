#pragma once
// musicsend::SoundSender: shares the sound of an application on this machine with the
// room. The platform's capture pushes interleaved stereo into one or two `InputRing`s;
// the sender's thread "qv-sound-send" takes 20 ms from them every 20 ms, mixes and softly
// limits it, measures its tempo, feeds the program mix (scaled by the back-to-back
// program gain), encodes it as one Opus stereo frame and queues it on the sound lane as
// a media message of kind 5. It announces the sound with a "sound" control message and
// withdraws it when stopped.
//
// Threads: the capture callback pushes into a ring under the ring's lock; the sender's
// thread takes from the rings (one lock at a time) and updates the view under the view's
// lock; the session reads the view and stops the sender. The sender never holds two locks.
// The sender owns its thread: stop() wakes it, and destroying the sender joins it after at
// most the step under way.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/thread.hpp"
#include "qv_engine/audio/b2b.hpp"
#include "qv_engine/audio/musicsend.hpp"
#include "qv_engine/audio/program.hpp"
#include "qv_engine/net/net.hpp"
#include "qv_engine/session/ports/sound_send.hpp"

namespace qv_engine::musicsend {

using qv_base::Bytes;
using qv_base::ByteView;

// Captured sound waiting for the sender: at most 200 ms at 48 kHz stereo.
class InputRing {
 public:
  static constexpr size_t kMaxSamples = 19'200;
  // Appends; the oldest stereo frames go while more than 200 ms are held.
  void push(std::span<const float> samples);
  // Adds up to out.size() samples times `gain` into `out` (missing ones count as 0);
  // stores and returns the largest absolute sample taken.
  float take_add(std::span<float> out);
  size_t queued() const;

  std::atomic<float> gain{1.0f};
  std::atomic<float> peak{0.0f};

 private:
  mutable std::mutex mu_;
  std::deque<float> queue_;  // guarded by mu_
};

using SenderView = session::SenderView;

// A shared sound's label as the room shows it: valid text without control characters,
// at most 40 characters, trimmed; "Computer sound" when nothing is left.
std::string clean_sound_label(std::string_view text);

// The limiter of the shared sound: above 0.7 the level bends toward 1.0.
float soft_limit(float x);

// The pacing rule of a 20 ms step loop with absolute deadlines from `start_us`: returns
// the new step count and how long to sleep (0: go on at once). Behind by more than
// 200 ms, the lost steps are skipped instead of made up.
struct Pace {
  uint64_t steps = 0;
  int64_t sleep_us = 0;
};
Pace pace_step(int64_t start_us, uint64_t steps, int64_t now_us);

// The work of one 20 ms step, apart from pacing; belongs to the sender's thread.
class SendStep {
 public:
  // Fails when the encoder cannot be made.
  [[nodiscard]] static std::expected<std::unique_ptr<SendStep>, std::string> make();

  struct Inputs {
    std::span<const std::shared_ptr<InputRing>> rings;
    program::Feed* feed = nullptr;  // may be null
    b2b::Gains* gains = nullptr;    // may be null
    int64_t now_us = 0;             // monotonic, for the gains and the bit-rate window
    uint64_t send_us = 0;           // media clock, for the message header
  };
  // One step: the message to send on the sound lane, or none when encoding failed (the
  // sequence is used up either way). `view` is updated under its lock.
  std::optional<Bytes> run(const Inputs& in, std::mutex& view_mu, SenderView& view);

  uint32_t stream() const { return stream_; }
  uint32_t seq() const { return seq_; }
  std::span<const float> mix() const { return mix_; }
  // Test seam: the next `run` fails its encoding.
  bool fail_next_encode = false;

 private:
  SendStep() = default;
  MusicEncoder encoder_;
  uint32_t stream_ = 0, seq_ = 0;
  uint64_t step_count_ = 0;
  std::vector<float> mix_ = std::vector<float>(daw::kSamples), program_ = std::vector<float>(daw::kSamples);
  Bytes packet_;
  float prev_gain_ = 1.0f;
  std::deque<std::pair<int64_t, size_t>> window_;  // (now_us, message bytes) over 2 s
  b2b::TempoMeter tempo_;
};

class SoundSender final : public session::SoundSend, public std::enable_shared_from_this<SoundSender> {
 public:
  // Returns the time on the session's media clock in microseconds.
  using MediaClock = std::function<uint64_t()>;

  // Keeps the first two rings, cleans the label, announces the sound and starts the
  // thread. Fails with "sound thread" when the
  // thread cannot be started.
  [[nodiscard]] static std::expected<std::shared_ptr<SoundSender>, std::string> start_b2b(
      net::Sender sender, std::vector<std::shared_ptr<InputRing>> rings, std::string label, MediaClock clock,
      std::shared_ptr<program::Feed> feed, std::shared_ptr<b2b::Gains> gains);

  // Stops the thread and waits for the step under way.
  ~SoundSender() override;
  SoundSender(const SoundSender&) = delete;
  SoundSender& operator=(const SoundSender&) = delete;

  // Sends {"label":…,"on":true,"t":"sound"} on the control lane.
  void announce() override;
  void stop() override;
  SenderView view_record();
  SenderView view() override { return view_record(); }
  std::optional<session::SoundTempo> tempo() override;
  bool set_input_level(size_t input, float level) override {
    if (input >= sources_.size()) return false;
    sources_[input]->gain.store(level, std::memory_order_relaxed);
    return true;
  }

 private:
  SoundSender() = default;
  void thread_main(std::stop_token stop);

  std::vector<std::shared_ptr<InputRing>> sources_;
  std::optional<net::Sender> sender_;
  std::mutex view_mu_;
  SenderView view_;  // guarded by view_mu_
  std::atomic<bool> stop_{false};
  std::shared_ptr<program::Feed> feed_;
  std::shared_ptr<b2b::Gains> b2b_;
  MediaClock clock_;
  qv_base::Pause pause_;         // the thread's
  qv_base::NamedThread thread_;  // last: joined before the state it uses goes
};

}  // namespace qv_engine::musicsend
