#pragma once
// daw: audio frames (20 ms of stereo behind a 24-byte header), their decoders (PCM
// 24-bit, FLAC, Opus) and the receive jitter buffer shared by the sound mixer and the
// DAW playout. Stereo is interleaved float at 48 kHz, 960 frames (1920 floats) a block.
//
// Nothing here locks; each owner serialises its calls. A JitterBuffer allocates all it
// needs at creation, so push and produce allocate nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"

struct OpusDecoder;

namespace qv_engine::daw {

using qv_base::Bytes;
using qv_base::ByteView;

inline constexpr size_t kFrames = 960;           // stereo frames per block
inline constexpr size_t kSamples = kFrames * 2;  // interleaved floats per block
inline constexpr size_t kHeaderBytes = 24;
inline constexpr uint8_t kMagic = 0x51;  // "Q"
inline constexpr uint8_t kCodecPcm = 0, kCodecFlac = 1, kCodecOpus = 2;

// Audio frame header, little-endian:
//
//   0     1     2      3     4           8         12               20       22   23   24
//   +-----+-----+------+-----+-----------+---------+----------------+--------+----+----+
//   | 'Q' | 1   |codec | flag| stream id | seq     | position u64   | frames | ch | 0  |
//   +-----+-----+------+-----+-----------+---------+----------------+--------+----+----+
struct AudioFrameHeader {
  uint8_t codec = kCodecOpus;
  uint8_t flag = 0;  // 1 on a stream's first frame; receivers ignore it
  uint32_t stream = 0;
  uint32_t seq = 0;
  uint64_t position = 0;  // seq x 960; receivers ignore it
  uint16_t frames = kFrames;
  uint8_t channels = 2;

  uint8_t* write_to(uint8_t* at) const;  // exactly kHeaderBytes
  // Receivers take only: >= 24 bytes, magic, version 1, codec 0..2, 960 frames, 2 channels.
  static std::optional<AudioFrameHeader> parse(ByteView frame);
};

// Turns one payload into 960 stereo frames.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // False when the payload is refused; the caller treats the frame as lost.
  virtual bool decode(ByteView payload, std::span<float> out) = 0;
  // A replacement for one lost frame, using the next payload when given.
  virtual bool conceal(std::span<float> out, std::optional<ByteView> next) = 0;
  virtual void reset() = 0;
};

class PcmDecoder final : public Decoder {
 public:
  bool decode(ByteView payload, std::span<float> out) override;
  bool conceal(std::span<float>, std::optional<ByteView>) override { return false; }
  void reset() override {}
};

class FlacDecoder final : public Decoder {
 public:
  FlacDecoder();
  bool decode(ByteView payload, std::span<float> out) override;
  bool conceal(std::span<float>, std::optional<ByteView>) override { return false; }
  void reset() override {}

 private:
  std::vector<int64_t> samples_;  // two channels of kFrames, reused for every frame
};

class OpusStereoDecoder final : public Decoder {
 public:
  OpusStereoDecoder();
  ~OpusStereoDecoder() override;
  bool decode(ByteView payload, std::span<float> out) override;
  bool conceal(std::span<float> out, std::optional<ByteView> next) override;
  void reset() override;

 private:
  OpusDecoder* state_ = nullptr;  // owned; null when creation failed
};

// Codec 0 PCM, 1 FLAC, anything else Opus.
std::unique_ptr<Decoder> make_decoder(uint8_t codec);

// What a produced block holds.
enum class BlockKind : uint8_t { kSilence = 0, kDecoded = 1, kConcealed = 2 };

struct Produced {
  size_t frames = 0;  // 960, or 896 at a crossfade and on the very first block
  BlockKind kind = BlockKind::kSilence;
  bool crossfaded = false;
};

// The playout's state: idle until the first frame; buffering after a frame arrives,
// after a stream change, a resync or a rebuffer; playing once deep enough.
enum class PlayState : uint8_t { kIdle = 0, kBuffering = 1, kPlaying = 2 };

// Receive buffer of audio frames with an adaptive target delay, concealment,
// catch-up, a playback-speed hint and crossfaded discontinuities.
class JitterBuffer {
 public:
  JitterBuffer();

  // One audio frame (header and payload) arriving at `now_ms` on the caller's clock.
  void push(ByteView frame, double now_ms);
  // Writes one block into `out` (at least 1920 floats).
  Produced produce(std::span<float> out, double now_ms);

  // Owners' settings (see the sound mixer and the DAW playout).
  void set_targets(int32_t base_target_ms, uint32_t min_target_ms, double max_target_ms);
  bool adaptive = true;
  bool low_latency = false;

  // Read by owners for their statistics.
  double speed = 1.0;
  double buffer_ms = 0;
  double target = 450.0;
  int32_t target_ms = 450;
  int32_t base_target_ms = 450;
  uint32_t min_target_ms = 450;
  double max_target_ms = 1500.0;
  uint8_t codec = 255;
  bool active = false;
  PlayState state = PlayState::kIdle;
  uint32_t play_seq = 0, highest = 0;
  double gap_peak_ms = 0;
  uint64_t packets = 0, late = 0, duplicates = 0, decoded = 0, concealed = 0, recovered = 0, rebuffers = 0,
           catchups = 0, skipped = 0, decode_errors = 0, stream_changes = 0, bytes = 0;

 private:
  struct Slot {
    Bytes data;
    uint32_t seq = 0;
    bool filled = false;
    uint8_t codec = kCodecOpus;
  };
  static constexpr size_t kSlots = 512;
  static constexpr size_t kTail = 64;  // stereo frames held back for crossfades

  Slot& slot_of(uint32_t seq) { return slots_[seq % kSlots]; }
  void clear_slots();
  void reset_decoder_if_live_opus();
  size_t output(std::span<float> out, bool crossfade);
  Produced silent(std::span<float> out);
  int64_t depth() const;  // frames from play_seq to the highest received, 0 when none
  void steer(double dt_ms, double now_ms);
  bool catch_up_if_far_behind(int64_t depth, double level_ms, double now_ms);
  void lower_target_when_calm(double now_ms);
  BlockKind decode_next();
  bool skip_to_next_received();
  Produced rebuffer(std::span<float> out, double now_ms);
  void conceal();

  std::array<Slot, kSlots> slots_;
  std::array<std::unique_ptr<Decoder>, 3> decoders_;
  std::array<float, kSamples> frame_{};
  std::array<float, kSamples> last_good_{};
  std::array<float, kTail * 2> tail_{};
  uint32_t stream_ = 0;
  bool has_stream_ = false, has_play_seq_ = false, has_highest_ = false;
  int32_t misses_ = 0;
  double last_arrival_ms_ = -1, gap_peak_at_ = 0, smooth_ms_ = 0, integral_ = 0, over_since_ = -1,
         last_rebuffer_ms_ = -1e12, last_lowered_ms_ = 0, last_produce_ms_ = -1;
  bool smoothing_ = false;
  bool decoder_live_ = false;
  uint8_t current_codec_ = kCodecOpus;
  bool primed_ = false, silent_tail_ = true, discontinuity_ = false, has_last_good_ = false;
};

}  // namespace qv_engine::daw
