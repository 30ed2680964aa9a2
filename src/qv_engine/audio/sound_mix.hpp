#pragma once
// musicsend::SoundMixer: plays the sounds other members share. Each sharing member is one
// source with its own jitter buffer; while there is a source the "qv-sound-mix" thread
// ticks the mixer every 3 ms (with none it sleeps until one comes) and each tick mixes as many 20 ms blocks as
// keep the playback ring filled, applying the user's volume and mute and the back-to-back listening gain, feeding
// the program mix and, for performers, a tempo meter. `SoundOutput` drains the ring on the real-time audio thread,
// converting it to the device's rate.
//
// Threads: everything but the ring sits behind the mixer's own mutex (a whole tick, one
// frame, one announcement, one volume change). The ring has one writer (the tick) and one
// reader (`SoundOutput::render_add`), so the audio callback never waits for the mixer.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "qv_engine/audio/b2b.hpp"
#include "qv_engine/audio/daw.hpp"
#include "qv_engine/audio/daw_playout.hpp"
#include "qv_engine/audio/program.hpp"
#include "qv_engine/session/ports/neighbours.hpp"

namespace qv_engine::musicsend {

using qv_base::Bytes;
using qv_base::ByteView;

using SoundView = session::SoundView;

class SoundMixer final : public session::SoundMix {
 public:
  static constexpr size_t kMaxSources = 16;
  static constexpr int64_t kExpiryUs = 5'000'000;

  // `media_ms` is the session's media clock in ms (the jitter buffers' time); `clock`
  // the monotonic clock of expiries and gains. Both outlive the mixer.
  SoundMixer(const qv_base::Clock& clock, std::function<double()> media_ms);

  // A received sound message (kind 5, with its 20-byte header) from `peer`; dropped
  // unless the member announced its sound.
  void on_frame(uint32_t peer, ByteView message);
  // The "sound" announcement; `on` false removes the source. False when none can be made.
  bool announce(uint32_t peer, bool on, const std::string& name, const std::string& label);
  // One tick for a device block of `block_frames` at media time `clock_ms`.
  void tick_at(size_t block_frames, double clock_ms);

  // session::SoundMix
  void clear_sources() override;
  bool announce_src(uint32_t peer, const std::string& name, const std::string& label) override {
    return announce(peer, true, name, label);
  }
  void keep_only(const std::vector<uint32_t>& peers) override;
  void tick() override { tick_at(1024, media_ms_()); }
  void wait_for_sources(std::stop_token stop) override;
  std::vector<SoundView> views() override { return view_records(); }
  void remove_src(uint32_t peer) override;
  void set_volume(uint32_t peer, bool muted, float volume) override;

  std::vector<SoundView> view_records();
  void attach(std::shared_ptr<program::Feed> feed, std::shared_ptr<b2b::Gains> gains);
  std::shared_ptr<daw::SpscRing> ring() const { return ring_; }
  size_t source_count();

 private:
  struct Src {
    uint32_t peer = 0;
    std::string name, label;
    float volume = 1.0f;
    bool muted = false;
    float level = 0;
    bool playing = false;
    std::unique_ptr<daw::JitterBuffer> jitter;
    std::deque<float> fifo;
    std::optional<b2b::TempoMeter> meter;
    uint32_t meter_blocks = 0;
    std::optional<b2b::TempoView> tempo;
    float listen_gain = 1.0f, program_gain = 1.0f;
    int64_t last_seen_us = 0;
    bool announced = false;
  };
  Src* ensure_src(uint32_t peer);  // under mu_

  const qv_base::Clock& clock_;
  std::function<double()> media_ms_;
  std::mutex mu_;
  std::condition_variable_any got_source_;  // under mu_: a source came into being
  std::vector<float> scratch_ = std::vector<float>(2048, 0.0f);
  std::map<uint32_t, Src> srcs_;
  std::shared_ptr<daw::SpscRing> ring_ = std::make_shared<daw::SpscRing>();
  std::map<uint32_t, std::pair<float, bool>> prefs_;
  std::shared_ptr<program::Feed> feed_;
  std::shared_ptr<b2b::Gains> b2b_;
  std::vector<float> mix_ = std::vector<float>(daw::kSamples), program_ = std::vector<float>(daw::kSamples),
                     block_ = std::vector<float>(daw::kSamples);
};

// The audio callback's side: the mixer's ring at the device's rate.
class SoundOutput {
 public:
  SoundOutput(std::shared_ptr<daw::SpscRing> ring, double device_rate)
      : resampler_(std::move(ring), 4096, device_rate) {}
  // Adds the sounds into an interleaved buffer of `channels`; true when anything
  // non-zero was added.
  bool render_add(std::span<float> buffer, size_t channels);

 private:
  daw::ReceiveResampler resampler_;
};

}  // namespace qv_engine::musicsend
