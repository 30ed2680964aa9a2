#pragma once
// program: the program mix's signal path. Producers all over the core (the DAW capture,
// the session's audio tick, the sound mixer and sender, the DAW link's relay copy) fill
// six `Feed`s; the program's worker thread pulls one 20 ms step from them with `Core`,
// limits it, encodes it as Opus and frames it as one program audio packet (kind 7).
//
// Audio is 48 kHz interleaved stereo f32; one step is 960 frames = 1920 samples.
//
// Threads: a feed is shared by its producer and the worker, each call taking the feed's
// own short lock (never two feed locks at once); `active` is read without it. `Core`,
// `Framer` belong to the worker thread; `RelayCopy` to the DAW link's event handling.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "qv_engine/audio/daw.hpp"
#include "qv_engine/audio/musicsend.hpp"
#include "qv_engine/session/ports/views.hpp"

namespace qv_engine::program {

using qv_base::Bytes;
using qv_base::ByteView;

// Which DAW feed the mix adds.
using DawSource = session::DawSource;

// A first-in-first-out buffer of one producer's audio. It primes before output starts and
// after every underrun; a producer that runs ahead loses its oldest audio instead of
// adding delay (pulling trims above `max_frames`, pushing above twice that).
class Feed {
 public:
  // `clock` stamps the pushes; it outlives the feed.
  Feed(uint64_t prime_frames, uint64_t max_frames, const qv_base::Clock& clock = qv_base::SystemClock::instance())
      : prime_frames_(prime_frames), max_frames_(max_frames), clock_(clock) {}

  // Ignored while inactive. A trailing odd sample is dropped.
  void push_stereo(std::span<const float> samples);
  // Each sample becomes a stereo frame (left = right).
  void push_mono(std::span<const float> samples);
  // Adds up to out.size() due samples times `gain` into `out`; returns the largest
  // absolute sample taken (before the gain), 0 when none were.
  float pull_add(std::span<float> out, float gain);
  // Time since the last push; none before the first one or after switching off.
  std::optional<std::chrono::microseconds> since_push() const;
  // Switching off empties the feed.
  void set_active(bool on);
  bool active() const { return active_.load(std::memory_order_relaxed); }

  size_t queued() const;  // samples
  bool playing() const;

 private:
  template <class Fill>
  void push_with(size_t count, Fill fill);
  void drop_front(size_t n);  // under mu_
  void trim_to_prime();       // under mu_

  const uint64_t prime_frames_, max_frames_;
  const qv_base::Clock& clock_;
  std::atomic<bool> active_{false};
  mutable std::mutex mu_;
  // A ring of samples; grows (rarely) when a push needs room, never shrinks.
  std::vector<float> buf_;  // guarded by mu_
  size_t head_ = 0, size_ = 0;
  std::optional<int64_t> last_push_us_;  // on clock_
  bool playing_ = false;
};

// The six feeds, in mixing order.
struct Feeds {
  explicit Feeds(const qv_base::Clock& clock = qv_base::SystemClock::instance());
  std::shared_ptr<Feed> daw_local, voices, mic, sounds, own_sound, daw_relay;
  void set_all_active(bool on);
};

// Frames Opus payloads as program audio packets: the 20-byte message header (kind 7),
// the 24-byte audio frame header, the payload.
struct Framer {
  uint64_t position = 0;
  uint32_t stream = 0;
  uint32_t seq = 0;
  [[nodiscard]] Bytes frame(ByteView payload, uint64_t now_us);
};

// One 20 ms step of the feeds into one packet. Belongs to the worker thread.
class Core {
 public:
  Core();
  // Fills `mix` with one limited step; returns the peak of `daw_local`.
  float mix_from(Feeds& feeds, DawSource source);
  // One step; a packet when asked to send and encoding worked.
  [[nodiscard]] std::optional<Bytes> step_from(Feeds& feeds, bool send, DawSource source, bool capturing,
                                               bool playing, uint64_t now_us);

  std::optional<Framer> framer;
  uint32_t quiet_ms = 0, loud_ms = 0;
  bool deaf = false;
  float gain = 1.0f;                                 // the limiter's current gain
  static constexpr float kCeiling = 0.8912509f;      // 1 dB below full scale
  static constexpr float kRelease = 0.00013887882f;  // about 150 ms at 48 kHz
  std::span<const float> mix() const { return mix_; }

 private:
  void limit();
  musicsend::MusicEncoder encoder_;
  std::vector<float> mix_, scratch_;
  Bytes packet_;
};

// Turns relayed frames of the user's own DAW audio into samples of one feed: conceals
// gaps of up to five frames, restarts its decoder on longer ones and on a new stream.
class RelayCopy {
 public:
  RelayCopy();
  // True when the frame was used.
  bool push(ByteView frame, Feed& feed);
  void reset();

 private:
  std::vector<float> buf_;
  uint8_t codec_ = 255;
  std::unique_ptr<daw::Decoder> decoder_;
  std::optional<std::pair<uint32_t, uint32_t>> last_;  // (stream, seq)
};

// A random 32-bit stream id with its lowest bit set.
uint32_t random_stream_id();

}  // namespace qv_engine::program
