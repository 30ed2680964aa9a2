/*
 * Requests model loads on first need and resamples voice for the engine. ensure records each name
 * in loaded_ before asking for it, so later calls skip it, and prefer_stream decides which
 * recogniser the next ensure asks for. Down3 is independent: its constructor builds the filter
 * that process applies.
 */
#include "qv_engine/translate/lazy.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qv_engine::translate::engine {

void Lazy::ensure(bool asr, const std::optional<std::string>& pair) {
  std::lock_guard lock(loaded_mu_);
  const uint64_t n = next_id_.fetch_add(1, std::memory_order_relaxed);
  if (asr) {
    const std::string kind = stream_ ? "asr_stream" : "asr";
    if (!loaded_.contains(kind)) {
      loaded_.insert(kind);
      // Both recogniser kinds share one "vad" entry, so switching from one to the other does not
      // request it again.
      const bool vad = !loaded_.contains("vad");
      engine_->load_with(n, files_, vad, stream_ ? AsrChoice::kStreaming : AsrChoice::kOffline, {});
      loaded_.insert("vad");
    }
  }
  if (pair && (*pair == "en-ru" || *pair == "ru-en") && !loaded_.contains(*pair)) {
    loaded_.insert(*pair);
    const std::string pairs[] = {*pair};
    engine_->load_with(n + 1, files_, false, AsrChoice::kNone, pairs);
  }
}

bool Lazy::prefer_stream(bool want) {
  stream_ = want && pack_has_stream();
  return stream_;
}

bool Lazy::files_have_stream(std::span<const PackFile> files) {
  static constexpr const char* kNames[] = {"encoder.int8.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt",
                                           "model.json"};
  if (files.empty()) return false;
  for (const char* name : kNames) {
    const std::string want = std::string("asr/nemotron-streaming/") + name;
    if (std::none_of(files.begin(), files.end(), [&](const PackFile& f) { return f.path == want; })) return false;
  }
  return true;
}

bool Lazy::pack_has_stream() const { return files_have_stream(files_); }

Down3::Down3() {
  float sum = 0.0f;
  for (int i = 0; i < kTaps; ++i) {
    const double a = i - 15;
    // The centre tap takes the limit value 0.3, since the formula would divide zero by zero there.
    const double b = a == 0 ? 0.3 : std::sin(0.3 * std::numbers::pi * a) / (std::numbers::pi * a);
    const double w = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / 30.0);
    taps_[size_t(i)] = float(w * b);
  }
  // Dividing by the sum makes the taps add up to 1, so a constant input keeps its level.
  for (float t : taps_) sum += t;
  for (float& t : taps_) t /= sum;
}

void Down3::process(std::span<const float> in, std::vector<int16_t>& out) {
  for (const float x : in) {
    std::copy(history_.begin() + 1, history_.end(), history_.begin());
    history_.back() = x;
    // The phase runs 1, 2, 0, so output comes on the third sample: calls with 4 and then 2 samples
    // give one value each.
    phase_ = (phase_ + 1) % 3;
    if (phase_ != 0) continue;
    float y = 0.0f;
    for (int j = 0; j < kTaps; ++j) y += history_[size_t(j)] * taps_[size_t(j)];
    // Louder input is clipped, not wrapped: 1.5 gives 32767, and 0.5 gives 16383.
    y = std::clamp(y, -1.0f, 1.0f) * 32767.0f;
    y = std::clamp(y, -32768.0f, 32767.0f);
    out.push_back(int16_t(y));  // truncation toward zero
  }
}

}  // namespace qv_engine::translate::engine
