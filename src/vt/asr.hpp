#pragma once
// vt::Asr: the offline recogniser of a pack's "asr" folder, a token-and-duration
// transducer (encoder, prediction and joint networks and the token list) decoded
// greedily: each joint step picks a token and how many encoder frames to advance.
//
// `recognise` turns one finished stretch of 16 kHz speech into text and keeps nothing
// between calls. Used by the engine's job thread only, one call at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/ort/ort.hpp"
#include "vt/network.hpp"

namespace vt {

// The frame count the encoder input is padded to: 256 for 129..248 frames, else unchanged.
int paddedFrames(int frames);

class Asr {
 public:
  static constexpr int kPredWidth = 640;  // prediction output and each state row
  static constexpr int kMaxTokensPerFrame = 10;

  // Raises with the runtime's message when a network cannot be opened, and "tokens.txt"
  // when the token list has fewer than 100 lines.
  Asr(const ort::Env& env, const ModelFiles& files, int threads);
  // The text of the samples (16 kHz mono, full scale 1); empty below 10 feature frames.
  // Runtime failures and networks of the wrong sizes raise.
  std::string recognise(const float* samples, size_t count);

 private:
  ort::Session encoder_, decoder_, joiner_;
  std::vector<std::string> tokens_;
  int32_t blank_ = 0;
};

// The token texts of a "tokens.txt": one a line; the text before the line's last space
// (a line without a space is the token whole); a last line without a line feed counts.
std::vector<std::string> readTokens(const std::vector<uint8_t>& bytes);

// Joins token texts, turns every word-start symbol into a space and trims spaces at both
// ends.
std::string joinPieces(const std::vector<std::string>& tokens, const std::vector<int32_t>& ids);

}  // namespace vt
