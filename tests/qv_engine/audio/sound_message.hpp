#pragma once
// A shared-sound message as it arrives from the relay: the frame header, the sound's own
// header and 20 ms of 24-bit PCM at one constant level.

#include <cstdint>

#include "base/bytes.hpp"
#include "qv_engine/audio/daw.hpp"
#include "qv_engine/proto/proto.hpp"

namespace qv_engine::daw::testing {

// The message `seq` of `peer`'s sound (the first one flagged as a stream's start).
inline qv_base::Bytes sound_message(uint32_t peer, uint32_t seq, int32_t level) {
  qv_base::Bytes m(proto::kHeaderBytes + kHeaderBytes);
  proto::Header{.peer = peer, .seq = seq, .kind = 5}.write_to(m.data());
  AudioFrameHeader{
      .codec = kCodecPcm, .flag = uint8_t(seq == 0), .stream = 3, .seq = seq, .position = uint64_t(seq) * 960}
      .write_to(m.data() + proto::kHeaderBytes);
  for (size_t i = 0; i < kSamples; ++i) {
    m.push_back(uint8_t(level));
    m.push_back(uint8_t(level >> 8));
    m.push_back(uint8_t(level >> 16));
  }
  return m;
}

}  // namespace qv_engine::daw::testing
