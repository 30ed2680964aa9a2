/*
 * Renders text in two stages: the espeak-ng engine fills a buffer of 16-bit samples through a
 * callback, then those samples are resampled to 48 kHz floats and limited in loudness. The
 * engine's voice, rate and callback are global, so the first stage runs entirely under one mutex
 * and sets all three anew for each call. The second stage touches no shared state and runs after
 * the mutex is released, so a long conversion does not hold up other callers.
 */
#include "qv_platform/tts.hpp"

#include <espeak-ng/speak_lib.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace qv_platform::tts {

namespace {

constexpr int kNormalWpm = 175;

std::mutex& engine_mutex() {
  static std::mutex m;
  return m;
}

// The engine's output rate, or 0 when it could not start (no voice data). Called under
// engine_mutex().
int engine_rate() {
  // The initialiser runs once per process, so a failed start is remembered as 0 and not tried
  // again.
  static int rate = [] {
    const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    return r > 0 ? r : 0;
  }();
  return rate;
}

// Handed to the engine as user data. It lives on the stack of render(), which therefore has to let
// the synthesis finish before it returns.
struct Collect {
  std::vector<int16_t> pcm;
  size_t limit = 0;
};

int on_samples(short* wav, int n, espeak_EVENT* events) {
  if (wav == nullptr || n <= 0 || events == nullptr) return 0;
  auto* c = static_cast<Collect*>(events->user_data);
  if (c == nullptr) return 0;
  // The inner min keeps the unsigned subtraction from wrapping. With a limit of 441,000, 440,000
  // samples held and 2,000 arriving, 1,000 are taken and the synthesis stops.
  const size_t room = c->limit - std::min(c->limit, c->pcm.size());
  const size_t take = std::min(room, static_cast<size_t>(n));
  c->pcm.insert(c->pcm.end(), wav, wav + take);
  return take < static_cast<size_t>(n) ? 1 : 0;  // 1 stops the synthesis at the cap
}

}  // namespace

std::string voice_for(const std::string& lang) { return lang == "ru" ? "ru" : "en-us"; }

void limit_peak(std::vector<float>& samples) {
  float peak = 0.0f;
  for (float s : samples)
    if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
  // Silence leaves here too, so the division below never sees a zero peak. A peak of 0.8 gives a
  // factor of 0.625.
  if (peak <= kPeak) return;
  const float k = kPeak / peak;
  for (float& s : samples) s *= k;
}

std::vector<float> to_48k(std::span<const int16_t> pcm, uint32_t rate_hz) {
  if (pcm.empty() || rate_hz == 0) return {};
  std::vector<float> in(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) in[i] = static_cast<float>(pcm[i]) / 32768.0f;
  // The product is formed in 64 bits before dividing: 1,000 samples at 22,050 Hz give 2,176.
  const size_t want = static_cast<size_t>(static_cast<uint64_t>(pcm.size()) * kOutRateHz / rate_hz);
  if (rate_hz == kOutRateHz) {
    limit_peak(in);
    return in;
  }
  // The spare 256 frames leave room for the resampler to round up; the result is then cut or
  // zero-padded to the exact length.
  std::vector<float> out(want + 256);
  SRC_DATA d{};
  d.data_in = in.data();
  d.input_frames = static_cast<long>(in.size());
  d.data_out = out.data();
  d.output_frames = static_cast<long>(out.size());
  d.src_ratio = static_cast<double>(kOutRateHz) / rate_hz;
  if (src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1) != 0) return {};
  out.resize(static_cast<size_t>(d.output_frames_gen));
  out.resize(want, 0.0f);
  limit_peak(out);
  return out;
}

// Each voice is loaded once to learn whether it exists, and the answer is kept: loading a
// voice costs about a millisecond and leaks inside the library, the pages ask often, and
// the installed voice data does not change while the program runs.
bool EspeakSynth::has_voice(const std::string& lang) {
  std::lock_guard lock(engine_mutex());
  if (engine_rate() == 0) return false;
  static std::map<std::string, bool> known;  // by voice name; two at most; under engine_mutex()
  const std::string name = voice_for(lang);
  auto it = known.find(name);
  // This changes the engine's current voice, which does no harm because render() selects its own.
  if (it == known.end()) it = known.emplace(name, espeak_SetVoiceByName(name.c_str()) == EE_OK).first;
  return it->second;
}

std::optional<std::vector<float>> EspeakSynth::synth(const std::string& text, const std::string& lang,
                                                     float rate) {
  auto r = render(text, lang, rate);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::expected<std::vector<float>, std::string> EspeakSynth::render(const std::string& text,
                                                                   const std::string& lang, float rate) {
  Collect c;
  int out_rate = 0;
  {
    std::lock_guard lock(engine_mutex());
    out_rate = engine_rate();
    if (out_rate == 0) return std::unexpected("speech synthesis unavailable: the espeak-ng voice data is missing");
    if (espeak_SetVoiceByName(voice_for(lang).c_str()) != EE_OK) return std::unexpected("no " + lang + " voice");
    // NaN would pass through clamp, hence the separate test. The slowest rate gives 35 words per
    // minute, the fastest 438.
    const float speed = std::isnan(rate) ? 1.0f : std::clamp(rate, 0.2f, 2.5f);
    espeak_SetParameter(espeakRATE, static_cast<int>(std::lround(kNormalWpm * speed)), 0);
    espeak_SetSynthCallback(on_samples);
    c.limit = static_cast<size_t>(out_rate) * kMaxSeconds;
    if (!text.empty()) {
      // The size counts the terminating NUL.
      const espeak_ERROR e =
          espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &c);
      if (e != EE_OK) return std::unexpected("speech synthesis failed");
      espeak_Synchronize();
    }
  }
  return to_48k(c.pcm, static_cast<uint32_t>(out_rate));
}

}  // namespace qv_platform::tts
