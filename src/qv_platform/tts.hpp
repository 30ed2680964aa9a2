#pragma once
// tts: the system's speech synthesiser on Linux. EspeakSynth renders text with espeak-ng
// into memory (never to a sound device) and brings it to mono 48 kHz with libsamplerate,
// peak at most 0.5, at most 20 s per call. It implements translate::tts::Synth for the
// translator's dubbing.
//
// espeak-ng keeps one global state per process, so calls are serialised by a process-wide
// lock; any thread may call. When the espeak-ng voice data is missing, has_voice answers
// false and synth fails with a message that says so.

#include "qv_engine/translate/tts.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qv_platform::tts {

inline constexpr uint32_t kOutRateHz = 48'000;
inline constexpr float kPeak = 0.5f;
inline constexpr uint32_t kMaxSeconds = 20;

// The voice for a language code: "ru" speaks Russian, every other code American English.
std::string voice_for(const std::string& lang);
// 16-bit samples at `rate_hz` as 48 kHz floats: floor(n * 48000 / rate) samples, scaled
// down so the peak is at most 0.5 when it was louder.
std::vector<float> to_48k(std::span<const int16_t> pcm, uint32_t rate_hz);
// Scales the samples so that the largest magnitude (NaN ignored) is at most 0.5.
void limit_peak(std::vector<float>& samples);

class EspeakSynth final : public qv_engine::translate::tts::Synth {
 public:
  bool has_voice(const std::string& lang) override;
  std::optional<std::vector<float>> synth(const std::string& text, const std::string& lang, float rate) override;
  // The samples, or why there are none ("no ru voice", or the engine's failure).
  std::expected<std::vector<float>, std::string> render(const std::string& text, const std::string& lang,
                                                        float rate);
};

}  // namespace qv_platform::tts
