/*
 * Creates a configured Opus encoder and uses it to turn one 20 ms stereo step at a time into a
 * packet buffer with blank room for a header in front. The encoder carries state between frames,
 * so one stream's frames must go through the same encoder in order.
 */
#include "qv_engine/audio/musicsend.hpp"

#include <opus/opus.h>

#include <algorithm>

#include "qv_engine/audio/daw.hpp"

namespace qv_engine::musicsend {

void EncoderFree::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

std::expected<MadeEncoder, std::string> music_encoder(int32_t bitrate_bps, int complexity) {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!e || err != OPUS_OK) {
    if (e) opus_encoder_destroy(e);
    return std::unexpected("opus encoder");
  }
  // Ownership passes to `made` here; `e` stays usable below as a plain alias.
  MadeEncoder made{MusicEncoder(e), std::clamp(bitrate_bps, 128'000, 510'000)};
  opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(std::clamp(complexity, 0, 10)));
  opus_encoder_ctl(e, OPUS_SET_VBR(1));
  opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(1));
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_encoder_ctl(e, OPUS_SET_DTX(0));
  opus_encoder_ctl(e, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
  opus_encoder_ctl(e, OPUS_SET_BITRATE(made.bitrate_bps));
  return made;
}

bool encode_frame(OpusEncoder* encoder, std::span<const float> stereo, qv_base::Bytes& buf) {
  constexpr size_t kMaxOpus = 1500;
  // Opus receives only a pointer and a frame count, so a short span would be read past its end.
  if (stereo.size() < daw::kSamples) return false;
  buf.resize(daw::kHeaderBytes + kMaxOpus);  // keeps its capacity from frame to frame
  std::fill_n(buf.begin(), daw::kHeaderBytes, uint8_t(0));
  const int n =
      opus_encode_float(encoder, stereo.data(), int(daw::kFrames), buf.data() + daw::kHeaderBytes, int(kMaxOpus));
  // On failure `buf` keeps its enlarged size and holds no usable frame.
  if (n <= 0) return false;
  buf.resize(daw::kHeaderBytes + size_t(n));
  return true;
}

}  // namespace qv_engine::musicsend
