#pragma once
// translate::tts: the system's speech synthesiser as the translator uses it. Implemented by
// the platform layer; shared by the translator's thread and its speech threads, so
// implementations may be called from several threads at once.

#include <optional>
#include <string>
#include <vector>

namespace qv_engine::translate::tts {

class Synth {
 public:
  virtual ~Synth() = default;
  // Synth::has_voice: whether a voice exists for the language ("en", "ru").
  virtual bool has_voice(const std::string& lang) = 0;
  // Synth::synth: the text spoken at `rate` (1.0 normal) as mono 48 kHz samples; nothing
  // when synthesis failed.
  virtual std::optional<std::vector<float>> synth(const std::string& text, const std::string& lang,
                                                  float rate) = 0;
};

}  // namespace qv_engine::translate::tts
