#pragma once
// A reader of one complete FLAC frame given alone, with no stream header before it:
// frame header with its CRC-8, constant, verbatim, fixed and LPC subframes with Rice
// residuals, inter-channel decorrelation, and the frame's CRC-16. Frames that need
// the stream header (sample size or rate taken from it) are refused.
// Pure computation into caller-owned buffers; no allocation.

#include <cstdint>
#include <span>

namespace qv_engine::flac {

struct FrameInfo {
  uint32_t block_size = 0;
  uint32_t channels = 0;
  uint32_t bits_per_sample = 0;
};

enum class FrameError { kShort, kSync, kHeader, kHeaderCrc, kTooLarge, kSubframe, kResidual, kFrameCrc };

// Decodes the frame into `samples`, channel after channel (channel c's sample i at
// c * max_block + i). Refuses frames with more than `max_channels` channels or more
// than `max_block` samples per channel.
// Returns the frame's layout, or the first check that failed.
struct Result {
  bool ok = false;
  FrameError error = FrameError::kShort;
  FrameInfo info;
};
Result decode_frame(std::span<const uint8_t> frame, std::span<int64_t> samples, uint32_t max_block,
                    uint32_t max_channels);

// The bits per sample a frame header declares (0 when it defers to the stream header
// or uses the reserved code); needs at least 4 bytes.
uint32_t header_bits_per_sample(std::span<const uint8_t> frame);

}  // namespace qv_engine::flac
