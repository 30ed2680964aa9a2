#pragma once
// daw playout: turns received DAW frames into sound on the user's output device.
//
// `DawWorker` runs on the DAW link's thread: it feeds frames into a jitter buffer, pulls
// 20 ms blocks out of it and writes them into an `SpscRing`; the device's real-time
// playback callback drains the ring through `DawOutput`, which converts 48 kHz to the
// device's rate with a `ReceiveResampler` and adds the sound into the device buffer.
// Without a pulling device the worker clocks itself, so its jitter buffer keeps playing in
// real time and its statistics stay meaningful.
//
// Threads: one producer and one consumer per ring, each writing only its own index
// (release after the copy, acquire before reading the other's). The playback path takes
// no lock and allocates nothing.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_engine/audio/daw.hpp"
#include "qv_engine/session/ports/views.hpp"

struct SRC_STATE_tag;

namespace qv_engine::daw {

// Lock-free ring of interleaved float samples, one producer and one consumer.
class SpscRing {
 public:
  static constexpr size_t kCap = 96'001;  // one slot stays empty: at most 1 s of stereo
  SpscRing() : buf_(kCap, 0.0f) {}
  size_t push(std::span<const float> samples);   // producer; returns the count written
  size_t pop(std::span<float> out, size_t max);  // consumer; returns the count read
  size_t filled() const;
  size_t free() const { return kCap - 1 - filled(); }

 private:
  std::vector<float> buf_;
  std::atomic<size_t> read_{0}, write_{0};
};

// The two cells a worker shares with its output.
struct PlayCells {
  std::atomic<double> speed{1.0};
  std::atomic<uint64_t> pulled{0};  // frames the output has rendered
};

// 48 kHz stereo from a ring to the device's rate; the playback callback's alone.
class ReceiveResampler {
 public:
  ReceiveResampler(std::shared_ptr<SpscRing> ring, size_t max_frames, double device_rate);
  ~ReceiveResampler();
  ReceiveResampler(ReceiveResampler&&) noexcept;
  ReceiveResampler& operator=(ReceiveResampler&&) = delete;
  // Renders up to `frames` frames into left (and right, when given); missing frames are
  // zero. An empty ring gives silence, 64 frames at a time.
  void render(std::span<float> left, std::span<float> right, size_t frames);
  // Whether the converter rests: its input has been silence for longer than its filter
  // reaches and the ring is still empty, so its output is exact zeros and renders skip
  // it until the ring fills again. (No DAW sound costs the playback callback nothing.)
  bool resting() const;
  double speed = 1.0;

  // The converter's input (libsamplerate callback); public for its C callback.
  struct Input {
    std::vector<float> scratch = std::vector<float>(512);
    std::vector<float> silence = std::vector<float>(128, 0.0f);
    std::shared_ptr<SpscRing> ring;
    size_t silent_frames = 0;  // input frames of silence given since the last real ones
  };

 private:
  std::vector<float> out_;
  std::unique_ptr<Input> input_;
  SRC_STATE_tag* src_ = nullptr;  // owned; null when creation failed
  double device_rate_;
};

using PlayoutStats = session::PlayoutStats;

// The playback callback's side of a player.
class DawOutput {
 public:
  DawOutput(ReceiveResampler resampler, std::shared_ptr<PlayCells> cells)
      : resampler_(std::move(resampler)), cells_(std::move(cells)) {}
  // Adds the next buffer.size() / channels frames of DAW sound times `gain`.
  void render_add(std::span<float> buffer, size_t channels, float gain);

 private:
  ReceiveResampler resampler_;
  std::shared_ptr<PlayCells> cells_;
  std::vector<float> right_ = std::vector<float>(512, 0.0f);
};

// The DAW link thread's side of a player.
class DawWorker {
 public:
  DawWorker(std::shared_ptr<SpscRing> ring, std::shared_ptr<PlayCells> cells, uint32_t device_frames,
            double device_rate, double device_ms);
  // Feeds the frames (the list is emptied) and keeps the ring filled; `now_ms` on the
  // thread's monotonic clock.
  void tick(std::vector<Bytes>& frames, double now_ms);
  // The statistics second; returns the {"t":"stat",…} message text.
  std::string every_second(double now_ms);
  const PlayoutStats& stats() const { return stats_; }
  size_t fill_target() const { return 4352 + 2 * size_t(period_frames_); }
  uint64_t period_frames() const { return period_frames_; }

  JitterBuffer jitter;

 private:
  std::shared_ptr<SpscRing> ring_;
  std::shared_ptr<PlayCells> cells_;
  std::vector<float> scratch_ = std::vector<float>(2048, 0.0f);
  uint64_t last_pulled_ = 0;
  double last_pull_ms_ = 0, clock_ms_ = -1;
  uint64_t period_frames_ = 0;
  double device_ms_ = 0;
  struct Second {
    uint64_t decoded, concealed, bytes;
    double at_ms;
  };
  std::deque<Second> window_;
  PlayoutStats stats_;
};

struct Player {
  std::unique_ptr<DawWorker> worker;
  std::unique_ptr<DawOutput> output;
};
// A connected worker and output around a new ring, the jitter buffer set for DAW
// playout (200 ms targets, ceiling 800 ms, low latency).
Player player(uint32_t device_frames, double device_rate, double device_ms);

// "PCM 24-bit", "FLAC", "Opus", or empty.
std::string_view codec_text(uint8_t codec);

}  // namespace qv_engine::daw

namespace qv_engine::dawlink {

// "plugin-playout.json" in the application folder ($XDG_DATA_HOME/com.quorvel.session,
// else ~/.local/share/com.quorvel.session), where the DAW plug-in reports how late its
// own playout is. None without either variable.
std::optional<std::string> plugin_playout_path();
// The plug-in's playout delay for the session, when the file is fresh and valid.
std::optional<double> plugin_playout(std::string_view sid);
std::optional<double> parse_plugin_playout(std::string_view text, std::string_view sid, int64_t now_wall_ms);

}  // namespace qv_engine::dawlink
