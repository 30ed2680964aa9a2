#pragma once
// mp4: the evidence clip, one complete MP4 file built in memory from the clip ring's
// last seconds of composed H.264 video and Opus sound: ftyp, moov (in front), one mdat;
// one chunk per track, 32-bit offsets. Pure computation; any thread.
// Every temporary copy of the sound and picture made on the way is zeroed before it is
// released; the returned file is the caller's to wipe.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"

namespace qv_engine::mp4 {

using qv_base::Bytes;
using qv_base::ByteView;

struct ClipUnit {
  ByteView data;      // one access unit, Annex B; must outlive write()
  uint64_t time = 0;  // 90 kHz ticks from the clip's start
  bool key = false;
};

struct ClipVideo {
  std::vector<ClipUnit> units;
  uint16_t width = 0;
  uint16_t height = 0;
};

struct ClipPacket {
  ByteView data;          // one Opus packet; must outlive write()
  uint32_t duration = 0;  // 48 kHz samples
};

struct ClipAudio {
  std::vector<ClipPacket> packets;
  uint64_t start = 0;  // 90 kHz ticks, the clock of the video times
  uint16_t channels = 0;
  uint16_t pre_skip = 0;  // 48 kHz samples
};

// The MP4 file, or none when neither a video track (a key frame with SPS and PPS) nor a
// sound track (at least one packet, 1 or 2 channels) can be made.
std::optional<Bytes> write(const std::optional<ClipVideo>& video, const std::optional<ClipAudio>& audio);

}  // namespace qv_engine::mp4
