/*
 * Writes float sound as 24-bit PCM WAV and mends the sizes of such a file when it was left
 * unfinished. The header goes out at creation and again after every stretch of data, so an
 * interrupted file stays nearly right; finish() writes the final sizes and syncs. repair_wav
 * derives the sizes from the file length instead, and accepts only the header layout that
 * write_header produces.
 */
#include "qv_engine/rec/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/bytes.hpp"

namespace qv_engine::rec {

// NaN is caught first because clamping would let it through and converting it to an integer is
// undefined. The scale is symmetric: 0.5 gives 4194303 and -1 gives -8388607.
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
  // Zero channels become mono, since a block size of 0 would make the header unusable.
  w.channels_ = channels == 0 ? 1 : channels;
  // Placeholder bytes hold the header's place at the front, so that samples put later land behind
  // it.
  if (auto r = w.file_.put(Bytes(44, 0)); !r) return std::unexpected(r.error());
  if (auto r = w.write_header(); !r) {
    (void)w.file_.close();
    return std::unexpected(r.error());
  }
  return w;
}

// The flush comes first so that the header never counts bytes still in the buffer, and so that the
// placeholder from create() can't land on top of it. riff_extra counts a pad byte in the RIFF size
// only.
IoResult<> WavWriter::write_header(uint64_t riff_extra) {
  if (auto r = file_.flush(); !r) return r;
  const uint32_t data = uint32_t(data_bytes_);
  Bytes h;
  h.reserve(44);
  qv_base::put_bytes(h, std::string_view("RIFF"));
  // 36 is the 44-byte header without the RIFF tag and this size field.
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

// A block that would pass the size limit is dropped whole, the header is brought up to date and
// the writer stops. That call and later ones still report success unless the header write fails.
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
    // Going through int32_t keeps the two's complement bits of negative values: -0.5 becomes
    // 0xFFC00001, stored as 01 00 C0.
    const uint32_t v = uint32_t(int32_t(c * 8'388'607.0));
    *out++ = uint8_t(v);
    *out++ = uint8_t(v >> 8);
    *out++ = uint8_t(v >> 16);
  }
  if (auto r = file_.put(scratch_); !r) return r;
  // Counted only after the put succeeded, so a failed block never enters the header sizes.
  data_bytes_ += add;
  since_rewrite_ += add;
  if (since_rewrite_ > kRewriteBytes) {
    since_rewrite_ = 0;
    return write_header();
  }
  return {};
}

// The first error is the one returned, and the file is closed in every case. The sync follows the
// header so that it covers the final sizes.
IoResult<> WavWriter::finish() && {
  IoResult<> result;
  // RIFF chunks are word-aligned: an odd data chunk (mono 24-bit, odd frame count) gets
  // a pad byte that its own size leaves out.
  const uint64_t pad = data_bytes_ & 1;
  if (pad) {
    const uint8_t zero = 0;
    result = file_.put(ByteView(&zero, 1));
  }
  // Three mono frames make 9 data bytes: the data size stays 9, while the RIFF size becomes 9 + 36
  // + 1 = 46.
  if (result) result = write_header(pad);
  if (result) result = file_.sync();
  auto closed = file_.close();
  if (result && !closed) result = closed;
  return result;
}

namespace {

uint32_t le32_at(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16_at(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// True means that the sizes were rewritten. False means that the file has another layout, is too
// short or already has the right sizes; it is then left untouched.
IoResult<bool> repair_wav(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode) || st.st_size < 44) return false;
  std::array<uint8_t, 44> h{};
  size_t got = 0;
  while (got < h.size()) {
    // A short read continues where it stopped; reading 0 means the file shrank after the fstat.
    const ssize_t n = ::pread(fd, h.data() + got, h.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return false;
    got += size_t(n);
  }
  const auto tag = [&](size_t at, const char* four) { return std::memcmp(h.data() + at, four, 4) == 0; };
  const uint16_t channels = le16_at(&h[22]);
  // The check below proves this to be three times a nonzero channel count, so the modulo further
  // down can't divide by zero.
  const uint16_t block = le16_at(&h[32]);
  // Only the layout this writer makes: any other file is someone else's to judge.
  if (!tag(0, "RIFF") || !tag(8, "WAVE") || !tag(12, "fmt ") || le32_at(&h[16]) != 16 || le16_at(&h[20]) != 1 ||
      channels == 0 || le16_at(&h[34]) != 24 || block != channels * 3 || !tag(36, "data"))
    return false;

  const uint64_t held = uint64_t(st.st_size) - 44;
  uint64_t data = std::min<uint64_t>(held, WavWriter::kMaxDataBytes);
  // Counts whole frames only. A stereo file of 1000 bytes holds 956 after the header, so data
  // becomes 954; the 2 stray bytes stay in the file, uncounted.
  data -= data % block;
  // A finished odd-sized chunk keeps its pad byte counted in the RIFF size.
  const uint64_t pad = (data & 1) != 0 && held > data ? 1 : 0;
  if (le32_at(&h[40]) == data && le32_at(&h[4]) == data + 36 + pad) return false;
  Bytes sizes;
  qv_base::put_le<uint32_t>(sizes, uint32_t(data + 36 + pad));
  // If a write fails between the two fields, the sizes still disagree with the file length and the
  // next call tries again.
  if (auto r = write_all_at(fd, 4, sizes); !r) return std::unexpected(r.error());
  sizes.clear();
  qv_base::put_le<uint32_t>(sizes, uint32_t(data));
  if (auto r = write_all_at(fd, 40, sizes); !r) return std::unexpected(r.error());
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return true;
}

}  // namespace qv_engine::rec
