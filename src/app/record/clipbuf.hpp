#pragma once
// clipbuf: the last 30 seconds of what the user sees and hears in a door room, kept in
// memory only, so that an abuse report can carry them as an MP4 clip.
//
//  - The tap is one process-wide slot behind one mutex holding the sending end of a
//    bounded queue (256 items) to the "qv-clip" thread, and a buffer-on flag that
//    producers read before they build an item. push() only try-locks and never waits.
//    The sound taps (send_output, send_mic) write into single-producer rings that the
//    thread drains on its rounds: they take no lock they could wait for, wake nobody
//    and allocate nothing.
//  - The "qv-clip" thread (clip_thread) owns a Buffer: the clip ring, the picture
//    pipeline, the Opus encoder, the resampler and the microphone ring.
//  - start() turns the buffer on (the room watch calls it); wipe() turns it off and
//    forgets everything; clip() asks the thread for its content and clear() empties it.
//
// Threads: push from real-time callbacks; the rest from ordinary threads. A Buffer
// belongs to one thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "app/session/live/picture.hpp"
#include "base/clock.hpp"

namespace qv_engine::compose {
class ClipRing;
class Pipeline;
struct To48;
}  // namespace qv_engine::compose

namespace qv_app::record::clipbuf {

using qv_base::Bytes;

// One output block: the DAW and application sound as rendered for the device
// (interleaved, `channels` per frame), the other members' voices (mono) and the rate.
struct Audio {
  std::vector<float> mix;
  uint16_t channels = 2;
  std::vector<float> voices;
  uint32_t rate_hz = 48'000;
};
// A mono block of the user's microphone at `rate_hz`; the buffer converts it to the rate
// of the output blocks (0: the samples are at that rate already).
struct Mic {
  std::vector<float> samples;
  uint32_t rate_hz = 0;
};
// One encoded picture: source kind 0 the shared screen, 1 a member's camera.
struct Picture {
  uint32_t source_kind = 0;
  uint32_t peer = 0;
  Bytes data;
};
// The answer slot of a clip request: one place, filled once.
class Reply;
struct Request {
  std::shared_ptr<Reply> reply;
};
struct Wipe {};
struct Stop {};

using ClipItem = std::variant<Audio, Mic, Picture, Request, Wipe, Stop>;

inline constexpr int64_t kWindowUs = 30'000'000;
inline constexpr size_t kQueueItems = 256;
inline constexpr int64_t kTickUs = 100'000;
inline constexpr uint32_t kMinRateHz = 8'000;
inline constexpr uint32_t kMaxRateHz = 192'000;
inline constexpr uint32_t kWidth = 640;
inline constexpr uint32_t kHeight = 360;

// What the "qv-clip" thread keeps. Instants are monotonic microseconds given by the
// caller, so tests can feed half a minute in no time.
class Buffer {
 public:
  explicit Buffer(int64_t now_us);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void audio(const Audio& block, int64_t now_us);
  void mic(const Mic& block);
  void picture(const Picture& picture, int64_t now_us);
  // Composes a picture when at least 100 ms passed since the last one and trims the ring.
  void tick(int64_t now_us);
  // The ring's content as an MP4 file as of now; nothing when it holds nothing.
  std::optional<Bytes> clip(int64_t now_us) const;
  // Empties the ring, the pending 48 kHz sound and the microphone ring.
  void wipe();

  // The stereo mix of one output block before resampling (for tests, and the step the
  // audio path runs); takes microphone samples from the ring.
  std::vector<float> mix(const Audio& block);
  size_t mic_waiting() const;
  size_t sound_packets() const;
  size_t picture_groups() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the buffer runs (the producers' flag).
bool on();
// Hands an item to the thread without waiting; dropped when it cannot be queued at once.
void push(ClipItem item);
// Turns the buffer on unless it runs: a fresh queue, a detached "qv-clip" thread reading
// the clock given (which must live as long as the process), the flag set. True when it
// started it now.
bool start(const qv_base::Clock& clock = qv_base::SystemClock::instance());
// Turns the buffer off: the flag cleared, the sender taken out, a wipe and a stop queued.
void wipe();
// The buffer's content as MP4 bytes without emptying it; nothing when the buffer is off,
// holds nothing or the thread does not answer within `wait`.
std::optional<Bytes> clip(std::chrono::milliseconds wait = std::chrono::seconds(10));
// Empties the running buffer (it keeps running and fills again).
void clear();

// The output callback's tap: the DAW and application sound (`channels` interleaved) and
// the voices of one rendered block. Builds nothing while the buffer is off; never waits,
// wakes nobody and allocates nothing (the first two channels and the voices are copied
// into the output ring; what finds it full is dropped).
void send_output(std::span<const float> daw_app, uint16_t channels, std::span<const float> voices,
                 uint32_t rate_hz);

// The voice thread's tap: one block of the user's microphone at `rate_hz`, silence unless
// `live`. Builds nothing while the buffer is off; never waits, wakes nobody and allocates
// nothing (the block is copied into the microphone ring; what finds it full is dropped).
void send_mic(std::span<const float> samples, uint32_t rate_hz, bool live);

// The picture sink's tap: the shared screen's units and members' camera pictures.
class ClipTaps final : public session::PictureTaps {
 public:
  void screen(const session::ScreenUnit& unit) override;
  void camera(uint32_t peer, const session::CameraChunk& chunk) override;
};

// The thread's loop over the receiving end (clip_thread); for tests that run it.
class Receiver;
void clip_thread(std::shared_ptr<Receiver> rx, const qv_base::Clock& clock);

}  // namespace qv_app::record::clipbuf
