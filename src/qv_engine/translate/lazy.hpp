#pragma once
// translate::engine::Lazy, the compute backend over one running engine: it asks the engine
// to load models only when the worker first needs them, asks for each model kind or
// language pair at most once per engine, and passes every other request straight on.
// translate::engine::Down3 turns 48 kHz float voice into the engine's 16 kHz samples.
//
// A Lazy owns its Engine (dropping it stops the engine) and is called from the translator's
// thread; `ensure` also holds its own lock so overlapping calls never load a name twice.
// A Down3 belongs to one thread.

#include "qv_engine/translate/compute.hpp"
#include "qv_engine/translate/engine.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qv_engine::translate::engine {

// Load ids start far above the ids the worker gives its own requests.
inline constexpr uint64_t kFirstLoadId = uint64_t{1} << 40;

class Lazy final : public pipeline::Compute {
 public:
  Lazy(std::vector<PackFile> files, std::unique_ptr<Engine> engine, uint64_t first_id = kFirstLoadId)
      : files_(std::move(files)), engine_(std::move(engine)), next_id_(first_id) {}

  void ensure(bool asr, const std::optional<std::string>& pair) override;
  bool prefer_stream(bool want) override;
  bool stream_begin(uint64_t from, uint32_t chunk_ms, const std::string& lang) override {
    return engine_->stream_begin(from, chunk_ms, lang);
  }
  bool stream_cut(uint64_t id, uint32_t seq) override { return engine_->stream_cut(id, seq); }
  bool stream_end() override { return engine_->stream_end(); }
  bool audio(std::span<const int16_t> pcm) override { return engine_->audio(pcm); }
  bool asr(uint64_t id, uint64_t from, uint64_t to) override { return engine_->asr(id, from, to); }
  bool mt(uint64_t id, const std::string& pair, const std::string& text, uint32_t n) override {
    return engine_->mt(id, pair, text, n);
  }

  // Lazy::pack_has_stream: whether the pack lists all five files of the streaming
  // recogniser.
  bool pack_has_stream() const;
  static bool files_have_stream(std::span<const PackFile> files);

 private:
  std::vector<PackFile> files_;
  std::unique_ptr<Engine> engine_;
  std::mutex loaded_mu_;
  std::set<std::string> loaded_;  // guarded by loaded_mu_; only grows
  std::atomic<uint64_t> next_id_;
  bool stream_ = false;
};

// A 31-tap windowed-sinc low-pass at 0.15 of the input rate, then every third sample:
// 48 kHz floats (nominally -1..1) to 16 kHz signed 16-bit.
class Down3 {
 public:
  static constexpr int kTaps = 31;
  Down3();
  // Down3::process: appends one output sample for every third input sample, carrying the
  // history and phase across calls.
  void process(std::span<const float> in, std::vector<int16_t>& out);
  const std::array<float, kTaps>& taps() const { return taps_; }

 private:
  std::array<float, kTaps> history_{};  // oldest first
  std::array<float, kTaps> taps_{};
  int phase_ = 0;
};

}  // namespace qv_engine::translate::engine
