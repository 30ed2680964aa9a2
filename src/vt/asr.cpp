#include "vt/asr.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "vt/failure.hpp"
#include "vt/mel.hpp"
#include "vt/spm.hpp"

namespace vt {
namespace {

constexpr const char* kEncoderIn[] = {"audio_signal", "length"};
constexpr const char* kEncoderOut[] = {"outputs", "encoded_lengths"};
constexpr const char* kPredIn[] = {"targets", "target_length", "states.1", "onnx::Slice_3"};
constexpr const char* kPredOut[] = {"outputs", "prednet_lengths", "states", "162"};
constexpr const char* kJointIn[] = {"encoder_outputs", "decoder_outputs"};
constexpr const char* kJointOut[] = {"outputs"};

constexpr size_t kStateSize = 2 * Asr::kPredWidth;

// Index of the largest value, the first on a tie; 0 for an empty range.
size_t argmax(const float* v, size_t n) {
  size_t best = 0;
  for (size_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

// Copies `n` floats of the output into `to`; raises when the output is shorter.
void take(std::span<const float> from, float* to, size_t n, const char* what) {
  if (from.size() < n) throw Failure(std::string("asr: the network gave too few values in ") + what);
  std::copy(from.begin(), from.begin() + ptrdiff_t(n), to);
}

}  // namespace

int paddedFrames(int frames) { return frames >= 129 && frames <= 248 ? 256 : frames; }

std::vector<std::string> readTokens(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> out = readLines(bytes);
  for (std::string& line : out) {
    const size_t space = line.rfind(' ');
    if (space != std::string::npos) line.resize(space);
  }
  return out;
}

std::string joinPieces(const std::vector<std::string>& tokens, const std::vector<int32_t>& ids) {
  std::string joined;
  for (int32_t id : ids) joined += tokens[size_t(id)];
  std::string text;
  text.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    if (joined.compare(i, kMark.size(), kMark) == 0) {
      text.push_back(' ');
      i += kMark.size();
    } else {
      text.push_back(joined[i++]);
    }
  }
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

Asr::Asr(const ort::Env& env, const ModelFiles& files, int threads)
    : encoder_(openNetwork(env, fileBytes(files, "encoder.int8.onnx"), threads)),
      decoder_(openNetwork(env, fileBytes(files, "decoder.int8.onnx"), 1)),
      joiner_(openNetwork(env, fileBytes(files, "joiner.int8.onnx"), 1)),
      tokens_(readTokens(fileBytes(files, "tokens.txt"))) {
  if (tokens_.size() < 100) throw Failure("tokens.txt");
  blank_ = int32_t(tokens_.size() - 1);
}

std::string Asr::recognise(const float* samples, size_t count) {
  int n = 0;
  const std::vector<float> features = melFeatures(samples, count, &n);
  if (n <= 9) return {};

  // Every buffer of the call is made here, before the decoding loop.
  const int f = paddedFrames(n);
  std::vector<float> padded(size_t(kMelBins) * size_t(f), 0.0f);
  for (int m = 0; m < kMelBins; ++m)
    std::copy_n(&features[size_t(m) * size_t(n)], n, &padded[size_t(m) * size_t(f)]);
  std::array<int64_t, 1> length{n};
  const int64_t featureShape[] = {1, kMelBins, f};
  const int64_t lengthShape[] = {1};
  const ort::Value audio = ok(ort::Value::wrap(std::span<float>(padded), featureShape));
  const ort::Value lengthValue = ok(ort::Value::wrap(std::span<int64_t>(length), lengthShape));
  const ort::Value* encIn[] = {&audio, &lengthValue};
  std::vector<ort::Value> encoded = ok(encoder_.run(kEncoderIn, encIn, kEncoderOut));
  const std::vector<int64_t> shape = ok(encoded[0].shape());
  const std::span<const float> enc = ok(encoded[0].floats());
  const std::span<const int64_t> encLengths = ok(encoded[1].int64s());
  if (shape.size() != 3 || shape[1] <= 0 || shape[2] < 0 || encLengths.empty() ||
      enc.size() < size_t(shape[1]) * size_t(shape[2]))
    throw Failure("asr: the encoder's output does not fit this recogniser");
  const size_t d = size_t(shape[1]), t = size_t(shape[2]);
  const size_t frames = size_t(std::clamp<int64_t>(encLengths[0], 0, int64_t(t)));

  // Prediction network: token, its length, two states in, the next states out.
  std::array<int32_t, 1> target{blank_};
  std::array<int32_t, 1> targetLength{1};
  std::vector<float> state1(kStateSize, 0.0f), state2(kStateSize, 0.0f), pred(kPredWidth, 0.0f), frame(d, 0.0f);
  const int64_t targetShape[] = {1, 1};
  const int64_t oneShape[] = {1};
  const int64_t stateShape[] = {2, 1, kPredWidth};
  const int64_t frameShape[] = {1, int64_t(d), 1};
  const int64_t predShape[] = {1, kPredWidth, 1};
  const ort::Value targetValue = ok(ort::Value::wrap(std::span<int32_t>(target), targetShape));
  const ort::Value targetLengthValue = ok(ort::Value::wrap(std::span<int32_t>(targetLength), oneShape));
  const ort::Value state1Value = ok(ort::Value::wrap(std::span<float>(state1), stateShape));
  const ort::Value state2Value = ok(ort::Value::wrap(std::span<float>(state2), stateShape));
  const ort::Value frameValue = ok(ort::Value::wrap(std::span<float>(frame), frameShape));
  const ort::Value predValue = ok(ort::Value::wrap(std::span<float>(pred), predShape));
  const ort::Value* predIn[] = {&targetValue, &targetLengthValue, &state1Value, &state2Value};
  const ort::Value* jointIn[] = {&frameValue, &predValue};
  std::vector<ort::Value> out;
  out.reserve(4);

  auto predict = [&](int32_t token) {
    target[0] = token;
    ok(decoder_.run_into(kPredIn, predIn, kPredOut, out));
    take(ok(out[0].floats()), pred.data(), kPredWidth, "outputs");
    take(ok(out[2].floats()), state1.data(), kStateSize, "states");
    take(ok(out[3].floats()), state2.data(), kStateSize, "162");
  };

  predict(blank_);
  const size_t tokenScores = size_t(blank_) + 1;
  std::vector<int32_t> ids;
  size_t frameIndex = 0;
  int emitted = 0;
  while (frameIndex < frames) {
    for (size_t k = 0; k < d; ++k) frame[k] = enc[k * t + frameIndex];
    ok(joiner_.run_into(kJointIn, jointIn, kJointOut, out));
    const std::span<const float> scores = ok(out[0].floats());
    if (scores.size() < tokenScores) throw Failure("asr: the joint network gave too few scores");
    const int32_t token = int32_t(argmax(scores.data(), tokenScores));
    const size_t durations = scores.size() - tokenScores;
    const size_t duration = durations <= 1 ? 0 : argmax(scores.data() + tokenScores, durations);
    if (token != blank_) {
      ids.push_back(token);
      predict(token);
      ++emitted;
    }
    size_t skip = duration;
    if (duration == 0) skip = token == blank_ || emitted >= kMaxTokensPerFrame ? 1 : 0;
    if (skip > 0) emitted = 0;
    frameIndex += skip;
  }
  return joinPieces(tokens_, ids);
}

}  // namespace vt
