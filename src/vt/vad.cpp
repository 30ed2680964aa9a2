/*
 * Each push is one step of a recurrent network over a single audio window. The input tensors are
 * made once over the object's own arrays, so a call only rewrites those arrays and runs the
 * session again. A caller that starts an unrelated stream calls reset first, or the old state and
 * context colour its first results.
 */
#include "vt/vad.hpp"

#include <algorithm>

#include "vt/failure.hpp"
#include "vt/network.hpp"

namespace vt {
namespace {
constexpr int64_t kInputShape[] = {1, int64_t(Vad::kContext + Vad::kWindow)};
constexpr int64_t kStateShape[] = {2, 1, 128};
constexpr const char* kInputs[] = {"input", "state", "sr"};
constexpr const char* kOutputs[] = {"output", "stateN"};
}  // namespace

Vad::Vad(const ort::Env& env, std::span<const uint8_t> model) : session_(openNetwork(env, model, 1)) {
  input_value_.emplace(ok(ort::Value::wrap(std::span<float>(input_), kInputShape)));
  state_value_.emplace(ok(ort::Value::wrap(std::span<float>(state_), kStateShape)));
  sr_value_.emplace(ok(ort::Value::wrap(std::span<int64_t>(sr_), std::span<const int64_t>())));  // a scalar
  out_.reserve(std::size(kOutputs));
}

void Vad::reset() {
  state_.fill(0);
  context_.fill(0);
}

float Vad::push(std::span<const float, kWindow> window) {
  std::copy(context_.begin(), context_.end(), input_.begin());
  std::copy(window.begin(), window.end(), input_.begin() + kContext);
  // Keeps samples 448 to 511 for the next call, so the old context must already be in the input.
  std::copy(window.end() - kContext, window.end(), context_.begin());

  const ort::Value* in[] = {&*input_value_, &*state_value_, &*sr_value_};
  ok(session_.run_into(kInputs, in, kOutputs, out_));
  const std::span<const float> p = ok(out_[0].floats());
  const std::span<const float> next = ok(out_[1].floats());
  if (p.empty()) throw Failure("vad: the network gave no probability");
  if (next.size() < kState) throw Failure("vad: the network gave fewer than 256 state values");
  std::copy(next.begin(), next.begin() + kState, state_.begin());
  return p[0];
}

}  // namespace vt
