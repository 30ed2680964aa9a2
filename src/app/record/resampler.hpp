#pragma once
// resampler: linear interpolation of interleaved float sound from one rate to another,
// seamless across blocks: the read position and the last frame of each block carry over,
// so the output lags the input by one frame. One object per stream and channel count;
// it belongs to one thread. `run` appends to a caller's vector, which allocates nothing
// once it has grown to the longest block.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv_app::record {

class Resampler {
 public:
  explicit Resampler(size_t channels) : channels_(channels == 0 ? 1 : channels), last_(channels_, 0.0f) {}

  // Replaces `out` with `in` (at from_hz) converted to to_hz; a copy when the rates agree
  // or the source rate is unknown (0).
  void run(std::span<const float> in, uint32_t from_hz, uint32_t to_hz, std::vector<float>& out) {
    out.clear();
    if (from_hz == to_hz || from_hz == 0 || to_hz == 0) {
      out.assign(in.begin(), in.end());
      return;
    }
    const size_t n = in.size() / channels_;
    const double step = double(from_hz) / double(to_hz);
    while (pos_ < double(n)) {
      const size_t g = size_t(pos_);
      const double t = pos_ - double(g);
      for (size_t c = 0; c < channels_; ++c) {
        const double prev = g == 0 ? last_[c] : in[(g - 1) * channels_ + c];
        const double cur = in[g * channels_ + c];
        out.push_back(float(prev + (cur - prev) * t));
      }
      pos_ += step;
    }
    pos_ -= double(n);
    if (n > 0)
      for (size_t c = 0; c < channels_; ++c) last_[c] = in[(n - 1) * channels_ + c];
  }

  // Forgets the carried position and frame (a new stream starts).
  void reset() {
    pos_ = 0;
    for (float& x : last_) x = 0.0f;
  }

 private:
  size_t channels_;
  double pos_ = 0;
  std::vector<float> last_;
};

}  // namespace qv_app::record
