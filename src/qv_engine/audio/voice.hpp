#pragma once
// voice: the session's voice path. The send side (VoiceDsp, OpusEnc, VoiceTx) cleans
// each 20 ms microphone block with the echo canceller and preprocessor and encodes it
// into one voice packet; the receive side (Jitter, VoiceRx) keeps one jitter buffer per
// talker, decodes and conceals, and mixes the talkers through a soft limiter.
//
// Audio is mono float at 48 kHz in blocks of 960 samples. Nothing here locks: VoiceTx
// and VoiceRx each live behind the session's own mutex, and every call runs on the
// caller's thread. After a talker's first packets nothing on the per-block or
// per-packet paths allocates (payload slots are reused).

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"

struct OpusEncoder;
struct OpusDecoder;
struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace qv_engine::voice {

using qv_base::Bytes;
using qv_base::ByteView;

inline constexpr size_t kBlockSamples = 960;  // 20 ms at 48 kHz
inline constexpr size_t kMaxPayloadBytes = 1275;
using Block = std::array<float, kBlockSamples>;

namespace detail {
struct EchoFree {
  void operator()(SpeexEchoState_* s) const;
};
struct PreFree {
  void operator()(SpeexPreprocessState_* s) const;
};
struct EncFree {
  void operator()(OpusEncoder* s) const;
};
struct DecFree {
  void operator()(OpusDecoder* s) const;
};
}  // namespace detail

// Echo canceller (200 ms tail) and speech preprocessor (denoise, gain control, residual
// echo suppression when echo cancelling is on), working on two 10 ms frames per block.
class VoiceDsp {
 public:
  VoiceDsp(bool aec, bool denoise, bool agc);
  // Cleans the microphone block in place; `reference` is what the speakers played
  // during the same 20 ms.
  void process(std::span<float, kBlockSamples> mic, std::span<const float, kBlockSamples> reference);
  bool aec() const { return aec_; }

 private:
  std::unique_ptr<SpeexEchoState_, detail::EchoFree> echo_;
  std::unique_ptr<SpeexPreprocessState_, detail::PreFree> pre_;
  bool aec_;
  // 10 ms frames in a row whose reference was silent. Once the canceller's whole tail
  // has seen silence its echo estimate is zero and stays so while the silence lasts, so
  // it rests (the microphone passes as it would through it) until something plays; its
  // filter, learnt before, is kept for then.
  uint32_t quiet_frames_ = 0;
};

// The mono Opus voice encoder (VoIP, VBR, complexity 8, no in-band FEC, no DTX).
class OpusEnc {
 public:
  // Fails with "opus encoder: <error number>".
  [[nodiscard]] static std::expected<OpusEnc, std::string> create(int32_t bitrate_bps);
  OpusEncoder* get() const { return enc_.get(); }

 private:
  explicit OpusEnc(OpusEncoder* enc) : enc_(enc) {}
  std::unique_ptr<OpusEncoder, detail::EncFree> enc_;
};

// The voice transmitter: cleans each block, measures its level and, when sending,
// returns the voice packet (20-byte header of kind 1, then one Opus frame).
class VoiceTx {
 public:
  VoiceTx(VoiceDsp dsp, OpusEnc enc) : dsp_(std::move(dsp)), enc_(std::move(enc)) {}

  std::optional<Bytes> process(std::span<float, kBlockSamples> mic,
                               std::span<const float, kBlockSamples> reference, bool send, uint64_t time_us);
  // RMS level of the last cleaned block (0 before the first).
  float level() const { return level_; }
  // Voice loss protection: the encoder's in-band FEC on for a percentage above 0, tuned to
  // that expected packet loss (0 to 30).
  void set_loss_protection(uint32_t percent);
  uint32_t seq() const { return seq_; }
  void set_seq_for_test(uint32_t seq) { seq_ = seq; }

 private:
  VoiceDsp dsp_;
  OpusEnc enc_;
  uint32_t seq_ = 0;
  float level_ = 0;
  std::array<uint8_t, kMaxPayloadBytes> encoded_{};
};

struct TalkerStats {
  uint32_t peer = 0;
  double target_ms = 0, delay_ms = 0, buffer_ms = 0, floor_ms = 0, jitter_ms = 0;
  uint64_t played = 0, concealed = 0, recovered = 0, late = 0, dropped = 0;
  float level = 0;
};

// One talker's jitter buffer. Instants are monotonic microseconds; the media clock is
// the session's u64 microseconds that stamps packet send times.
class Jitter {
 public:
  // Fails with "opus decoder: <error number>".
  [[nodiscard]] static std::expected<std::unique_ptr<Jitter>, std::string> create(bool low_delay);

  // Requested minimum playout delay (none: no floor).
  std::optional<double> floor;
  float volume = 1.0f;
  float gain = 1.0f;
  float gain_target = 1.0f;

  double target_ms() const { return target_ms_; }
  double delay_ms() const { return delay_ms_; }
  double floor_ms() const { return floor_ms_; }
  double min_delay_ms() const { return min_delay_ms_; }
  double max_delay_ms() const { return max_delay_ms_; }
  // The target-delay limits of the short-delay mode or the normal one.
  void set_low_delay(bool on);
  bool playing() const { return playing_; }
  std::optional<uint32_t> head() const { return head_; }
  float level() const { return level_; }
  uint64_t played() const { return played_; }
  uint64_t concealed() const { return concealed_; }
  uint64_t recovered() const { return recovered_; }
  uint64_t late() const { return late_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t resets() const { return resets_; }
  size_t frames_held() const { return frames_count_; }
  // 20 ms x (1 + furthest frame at or ahead of head); 0 without head or frames.
  double buffered_span_ms() const;
  double jitter_ms() const;

 private:
  friend class VoiceRx;
  struct Slot {
    bool used = false;
    uint32_t seq = 0;
    uint64_t send_us = 0;
    Bytes payload;
  };
  struct Arrival {
    int64_t at_us;
    double transit_ms;
  };
  static constexpr size_t kMaxFrames = 201;
  static constexpr size_t kMaxArrivals = 512;  // 4 s of voice is 200; the cap bounds a flood

  explicit Jitter(OpusDecoder* dec, bool low_delay);
  // Back to a fresh buffer, keeping floor, bounds, volume and the long-run counters.
  void reset();
  Slot* find(uint32_t seq);
  void erase(Slot& slot);
  std::optional<uint32_t> newest_ahead() const;  // largest wrapping distance from head
  std::optional<uint32_t> smallest_key() const;
  double min_transit() const;
  void push_arrival(int64_t at_us, double transit_ms);
  void drop_old_arrivals(int64_t now_us);

  std::unique_ptr<OpusDecoder, detail::DecFree> decoder_;
  std::array<Slot, kMaxFrames> slots_;
  size_t frames_count_ = 0;
  std::array<Arrival, kMaxArrivals> arrivals_{};
  size_t arrivals_first_ = 0, arrivals_count_ = 0;
  std::optional<uint32_t> head_;
  int64_t last_arrival_us_ = 0;
  std::optional<int64_t> buffering_since_;
  std::optional<int64_t> window_since_;
  std::optional<std::pair<int64_t, int64_t>> last_played_;  // (offset us, played at)
  double target_ms_ = 100.0;
  uint64_t recovered_ = 0, played_ = 0, concealed_ = 0, late_ = 0, dropped_ = 0, resets_ = 0;
  double delay_ms_ = 0;
  double min_delay_ms_, max_delay_ms_;
  double min_span_ms_;
  double floor_ms_ = 0, start_floor_ms_ = 0;
  uint32_t conceal_run_ = 0;
  float level_ = 0;
  uint32_t stretch_ = 0, pulls_ = 0, late_run_ = 0;
  bool playing_ = false;
};

// All talkers of a session and their mix.
class VoiceRx {
 public:
  static constexpr size_t kMaxTalkers = 20;
  explicit VoiceRx(bool low_delay);

  // One received voice packet; refused packets are dropped silently.
  void push(uint32_t peer, uint32_t seq, uint64_t send_us, ByteView payload, int64_t arrival_us,
            uint64_t local_us);
  // The next 20 ms of the mix, soft-limited to -1..1.
  void pull(int64_t now_us, uint64_t local_us, std::span<float, kBlockSamples> out);
  // The playout delay of the talker's last played frame, while it is under 1 s old.
  std::optional<int64_t> playout_offset(uint32_t peer, int64_t now_us) const;
  // Sorted by peer id.
  std::vector<TalkerStats> stats() const;

  // Volume of a member, clamped to 0..2; applied to its talker now and to a later one.
  void set_volume(uint32_t peer, float volume);
  // Resets a talker whose member reconnected.
  void reset_talker(uint32_t peer);
  // The short-delay mode: the target-delay limits of every talker now and of later ones
  // (40 to 200 ms when on, 60 to 400 ms when off).
  void set_low_delay(bool on);
  // Drops the talkers of members who are not listed (they left the room).
  void keep_only(std::span<const uint32_t> peers);
  Jitter* talker(uint32_t peer);

 private:
  struct Entry {
    uint32_t peer;
    std::unique_ptr<Jitter> jitter;
  };
  Entry* find(uint32_t peer);
  const Entry* find(uint32_t peer) const;
  bool pull_talker(Jitter& j, int64_t now_us, uint64_t local_us);

  bool low_delay_;
  std::vector<Entry> talkers_;  // at most kMaxTalkers, capacity reserved
  std::vector<std::pair<uint32_t, float>> volumes_;
  Block decoded_{};
  std::vector<double> scratch_;  // relative transits, capacity reserved
};

// Soft limiter of the voice mix: |x| above 0.5 bends with a tanh knee, staying within 1.
float soft_limit(float x);

}  // namespace qv_engine::voice
