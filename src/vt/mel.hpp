#pragma once
// Log-mel features of 16 kHz mono audio for the recognisers: 128 mel bins for every 10 ms
// frame (hop 160 samples, a 400-sample Hann window centred in a 512-point transform).
//
// `rfft512Power` and `melFilterbank` serve both the offline features (`melFeatures`,
// periodic window, per-bin normalisation) and the streaming recogniser's rolling
// features (vt::MelStream, symmetric window, no normalisation). Pure computation: the only
// state is the process-wide filter matrix and window tables, built once under a one-time
// initialisation and read-only afterwards, so every function may run on several threads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vt {

inline constexpr int kMelBins = 128;
inline constexpr int kFftSize = 512;
inline constexpr int kSpectrumBins = kFftSize / 2 + 1;  // 257, bin k at k * 31.25 Hz
inline constexpr int kHopSamples = 160;                 // 10 ms
inline constexpr int kWindowSamples = 400;              // 25 ms
// ln(2^-24): the log-mel value of digital silence.
inline constexpr double kLogFloor = 5.960464477539063e-8;

// power[k] = |X[k]|^2 for k = 0..256, X the unscaled DFT of the 512 real samples.
void rfft512Power(const float* in, float* power);

// The 128 x 257 triangular mel filters (Slaney scale and area normalisation), row-major.
std::vector<float> melFilterbank();

// The features of a stretch of audio: 128 * max(T, 1) floats, bin-major (bin m of frame i
// at m * T + i), each bin normalised over its T values; T = count / 160 goes to `frames`.
std::vector<float> melFeatures(const float* samples, uint64_t count, int* frames);

namespace detail {

// The process-wide filter matrix in sparse form: for each mel bin the first spectrum bin
// with a non-zero weight and those weights. Summing only these gives the same double sum
// as the full row (the other terms add exactly zero).
struct MelRows {
  struct Row {
    int first = 0;
    std::vector<float> weights;
  };
  std::vector<Row> rows;  // kMelBins
};
const MelRows& melRows();

// One frame's 128 log-mel values, ln(E + 2^-24), from 512 windowed samples. `work` is
// scratch of kSpectrumBins floats.
void logMelFrame(const float* frame, std::span<float, kSpectrumBins> work, float* out);

}  // namespace detail
}  // namespace vt
