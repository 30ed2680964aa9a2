#pragma once
// The voice cleaning done with the bare speexdsp calls and the settings the voice path
// uses (echo canceller with a 200 ms tail and the preprocessor, on two 10 ms frames of a
// 20 ms block, attached to each other as the voice path attaches them), run on every
// frame: the outside reference that tests and benchmarks hold the voice path against.
// One owner; not thread-safe.

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace testkit {

class BareVoiceDsp {
 public:
  BareVoiceDsp(bool denoise, bool agc)
      : echo_(speex_echo_state_init(480, 9600)), pre_(speex_preprocess_state_init(480, 48000)) {
    int rate = 48000, dn = denoise ? 1 : 0, gc = agc ? 1 : 0, off = 0, noise_db = -25, max_gain_db = 18;
    int suppress_db = -40, active_db = -15;
    float agc_level = 16000.0f;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, &dn);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise_db);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, &gc);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agc_level);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &max_gain_db);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress_db);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &active_db);
  }
  ~BareVoiceDsp() {
    speex_preprocess_state_destroy(pre_);
    speex_echo_state_destroy(echo_);
  }
  BareVoiceDsp(const BareVoiceDsp&) = delete;
  BareVoiceDsp& operator=(const BareVoiceDsp&) = delete;

  // Cleans 960 microphone samples in place; `ref` is what the speakers played meanwhile.
  void process(std::span<float, 960> mic, std::span<const float, 960> ref) {
    for (size_t half = 0; half < 960; half += 480) {
      int16_t rec[480], play[480], clean[480];
      for (size_t i = 0; i < 480; ++i) {
        rec[i] = int16_t(std::clamp(mic[half + i], -1.0f, 1.0f) * 32767.0f);
        play[i] = int16_t(std::clamp(ref[half + i], -1.0f, 1.0f) * 32767.0f);
      }
      speex_echo_cancellation(echo_, rec, play, clean);
      speex_preprocess_run(pre_, clean);
      for (size_t i = 0; i < 480; ++i) mic[half + i] = float(clean[i]) * (1.0f / 32768.0f);
    }
  }

 private:
  SpeexEchoState* echo_;
  SpeexPreprocessState* pre_;
};

}  // namespace testkit
