#pragma once
// musicsend: the stereo music encoder and the 20 ms frame encoder that the shared-sound
// sender and the program mix use to fill audio frames. One encoder per sending thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.hpp"

struct OpusEncoder;

namespace qv_engine::musicsend {

struct EncoderFree {
  void operator()(OpusEncoder* e) const;
};
using MusicEncoder = std::unique_ptr<OpusEncoder, EncoderFree>;

struct MadeEncoder {
  MusicEncoder encoder;
  int32_t bitrate_bps = 0;  // as set, after clamping to 128 000..510 000
};

// Full-band stereo Opus for music: VBR (constrained), no FEC, no DTX. Fails with
// "opus encoder".
[[nodiscard]] std::expected<MadeEncoder, std::string> music_encoder(int32_t bitrate_bps, int complexity);

// Encodes 960 stereo frames into buf: 24 bytes left for the audio frame header, then
// the Opus frame. False when the encoder produced nothing.
bool encode_frame(OpusEncoder* encoder, std::span<const float> stereo_1920, qv_base::Bytes& buf);

}  // namespace qv_engine::musicsend
