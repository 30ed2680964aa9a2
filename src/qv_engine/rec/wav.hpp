#pragma once
// rec::WavWriter: one sound stem of a local recording, a RIFF/WAVE file of 24-bit PCM.
// The header is rewritten every 600,000 data bytes, so a file cut short by a crash is
// still valid and lacks at most the last few seconds. The writer stops by itself (not an
// error) before the data outgrows the 32-bit RIFF sizes.
// A writer belongs to one thread (the recorder's "qv-rec"); no locking.
//
//   0 "RIFF" | 4 u32 riff size | 8 "WAVE" | 12 "fmt " | 16 u32 16 | 20 u16 1 (PCM)
//   22 u16 channels | 24 u32 rate_hz | 28 u32 bytes/s | 32 u16 block align | 34 u16 24
//   36 "data" | 40 u32 data bytes | 44 samples, 3 bytes each, little-endian
// An odd-sized data chunk gets one pad byte at finish (counted in the RIFF size only).

#include <cstdint>
#include <span>
#include <string>

#include "qv_engine/rec/io.hpp"

namespace qv_engine::rec {

class WavWriter {
 public:
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFBF;
  static constexpr uint64_t kRewriteBytes = 600'000;
  static constexpr size_t kBufferBytes = 65'536;

  // Creates or truncates the file (mode 0600) with a zero-size header. 0 channels count
  // as 1.
  [[nodiscard]] static IoResult<WavWriter> create(const std::string& path, uint32_t rate_hz, uint16_t channels);

  // Appends interleaved samples (nominally -1..1; NaN is written as 0, beyond is
  // clamped). After the size limit every call succeeds and writes nothing.
  [[nodiscard]] IoResult<> write(std::span<const float> samples);

  // Final header (and pad byte), flush to the disk, close. The file is closed in every
  // case; the first error is returned.
  [[nodiscard]] IoResult<> finish() &&;

#ifdef QV_TEST_SEAMS
  // Tests: counts `bytes` of data as written without writing them (a hole in the file),
  // so that the size limit can be reached without writing 4 GiB.
  [[nodiscard]] IoResult<> skip_for_test(uint64_t bytes) {
    if (auto r = file_.skip(bytes); !r) return r;
    data_bytes_ += bytes;
    return {};
  }
#endif

  uint64_t data_bytes() const { return data_bytes_; }
  bool stopped() const { return stopped_; }
  uint16_t channels() const { return channels_; }

 private:
  WavWriter() = default;
  IoResult<> write_header(uint64_t riff_extra = 0);

  OutFile file_;
  uint64_t data_bytes_ = 0;
  uint64_t since_rewrite_ = 0;
  uint32_t rate_hz_ = 0;
  uint16_t channels_ = 1;
  bool stopped_ = false;
  Bytes scratch_;  // converted samples of one call; keeps its capacity
};

// The 24-bit value of a sample: NaN 0, clamped to -1..1, x 8,388,607, truncated.
int32_t wav_sample(float v);

// The start-up repair of a stem a crash left unfinished: its header counts the data as
// of the last rewrite while the file holds more. When the file has this writer's layout
// (the header above, 24-bit PCM), the two sizes are set to the whole frames the file
// holds (at most kMaxDataBytes) and synced; a partial last frame stays outside the data
// chunk. True when the header was rewritten; false for a file already right or of
// another layout, which is never touched. Links are not followed.
[[nodiscard]] IoResult<bool> repair_wav(const std::string& path);

}  // namespace qv_engine::rec
