#include "qv_engine/rec/wav.hpp"

#include <algorithm>
#include <cmath>

namespace qv_engine::rec {

int32_t wav_sample(float v) {
  if (std::isnan(v)) return 0;
  const double c = std::clamp(double(v), -1.0, 1.0);
  return int32_t(c * 8'388'607.0);  // within range after the clamp: truncation is exact
}

IoResult<WavWriter> WavWriter::create(const std::string& path, uint32_t rate_hz, uint16_t channels) {
  auto file = OutFile::create(path, kBufferBytes);
  if (!file) return std::unexpected(file.error());
  WavWriter w;
  w.file_ = std::move(*file);
  w.rate_hz_ = rate_hz;
  w.channels_ = channels == 0 ? 1 : channels;
  if (auto r = w.file_.put(Bytes(44, 0)); !r) return std::unexpected(r.error());
  if (auto r = w.write_header(); !r) {
    (void)w.file_.close();
    return std::unexpected(r.error());
  }
  return w;
}

IoResult<> WavWriter::write_header(uint64_t riff_extra) {
  if (auto r = file_.flush(); !r) return r;
  const uint32_t data = uint32_t(data_bytes_);
  Bytes h;
  h.reserve(44);
  qv_base::put_bytes(h, std::string_view("RIFF"));
  qv_base::put_le<uint32_t>(h, uint32_t(data + 36 + riff_extra));
  qv_base::put_bytes(h, std::string_view("WAVEfmt "));
  qv_base::put_le<uint32_t>(h, 16);
  qv_base::put_le<uint16_t>(h, 1);
  qv_base::put_le<uint16_t>(h, channels_);
  qv_base::put_le<uint32_t>(h, rate_hz_);
  qv_base::put_le<uint32_t>(h, uint32_t(uint64_t(rate_hz_) * channels_ * 3));
  qv_base::put_le<uint16_t>(h, uint16_t(channels_ * 3));
  qv_base::put_le<uint16_t>(h, 24);
  qv_base::put_bytes(h, std::string_view("data"));
  qv_base::put_le<uint32_t>(h, data);
  return file_.pwrite_at(0, h);
}

IoResult<> WavWriter::write(std::span<const float> samples) {
  if (stopped_) return {};
  const uint64_t add = 3 * uint64_t(samples.size());
  if (data_bytes_ + add > kMaxDataBytes) {
    stopped_ = true;
    return write_header();
  }
  scratch_.resize(add);
  uint8_t* out = scratch_.data();
  for (const float s : samples) {
    // wav_sample without branches, so that the loop vectorises; the same values.
    const double d = s;
    const double c = d != d ? 0.0 : d < -1.0 ? -1.0 : d > 1.0 ? 1.0 : d;
    const uint32_t v = uint32_t(int32_t(c * 8'388'607.0));
    *out++ = uint8_t(v);
    *out++ = uint8_t(v >> 8);
    *out++ = uint8_t(v >> 16);
  }
  if (auto r = file_.put(scratch_); !r) return r;
  data_bytes_ += add;
  since_rewrite_ += add;
  if (since_rewrite_ > kRewriteBytes) {
    since_rewrite_ = 0;
    return write_header();
  }
  return {};
}

IoResult<> WavWriter::finish() && {
  IoResult<> result;
  // RIFF chunks are word-aligned: an odd data chunk (mono 24-bit, odd frame count) gets
  // a pad byte that its own size leaves out.
  const uint64_t pad = data_bytes_ & 1;
  if (pad) {
    const uint8_t zero = 0;
    result = file_.put(ByteView(&zero, 1));
  }
  if (result) result = write_header(pad);
  if (result) result = file_.sync();
  auto closed = file_.close();
  if (result && !closed) result = closed;
  return result;
}

}  // namespace qv_engine::rec
