#pragma once
// vt::Vad: the speech probability of each 512-sample window of 16 kHz mono audio, from
// a recurrent network of the language pack (a 512-sample window with 64 samples of left
// context, a 2 x 1 x 128 state and the sample rate as inputs). Keeps the network's state
// and the window context between calls so that consecutive windows form one stream.
//
// Not safe for concurrent use: the engine calls it under its vadMu only. The object
// wraps its own buffers as the network's tensors once, so it is neither copied nor moved.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/ort/ort.hpp"

namespace vt {

class Vad {
 public:
  static constexpr size_t kWindow = 512;
  static constexpr size_t kContext = 64;
  static constexpr size_t kState = 256;

  // Opens the network (one thread) from the model's verified bytes; zero state and
  // context. Raises on a runtime failure.
  Vad(const ort::Env& env, std::span<const uint8_t> model);
  Vad(const Vad&) = delete;
  Vad& operator=(const Vad&) = delete;

  // Zeroes state and context.
  void reset();
  // The speech probability of the next 512 samples, as the network gives it. Raises on a
  // failed run (the context has then moved on, the state has not) and when the network's
  // outputs are shorter than this interface needs.
  float push(std::span<const float, kWindow> window);

 private:
  ort::Session session_;
  std::array<float, kContext + kWindow> input_{};
  std::array<float, kState> state_{};
  std::array<float, kContext> context_{};
  std::array<int64_t, 1> sr_{16000};
  std::optional<ort::Value> input_value_, state_value_, sr_value_;
  std::vector<ort::Value> out_;  // reused by every run, so a window allocates nothing of ours
};

}  // namespace vt
