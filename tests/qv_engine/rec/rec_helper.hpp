#pragma once
// Shared by the recording tests: real H.264 units from the software
// encoder, outside readers (ffprobe, sox) and a little box reader.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "qv_engine/video/video.hpp"

namespace qv_engine::rec {
class MovWriter;
}

namespace rec_test {

using qv_base::Bytes;
using qv_base::ByteView;

// n frames of a moving picture, encoded; the first (and every `key_every`-th, when not
// 0) is a key frame with SPS and PPS.
std::vector<qv_engine::video::EncodedFrame> encode_frames(int n, size_t w = 160, size_t h = 120,
                                                          int key_every = 0);

// Feeds the frames (frame i at i x 3000 ticks, 30 fps) and `seconds` of stereo sound in
// 20 ms blocks, interleaved as the recorder hands them over.
void record(qv_engine::rec::MovWriter& w, const std::vector<qv_engine::video::EncodedFrame>& frames,
            uint32_t rate_hz, double seconds);

// Runs a command; its standard output, or none when it exits non-zero.
std::optional<std::string> run(const std::string& cmd);

// ffprobe's "key=value" lines of one stream (0-based; -count_frames).
std::map<std::string, std::string> probe_stream(const std::string& file, int stream);
// ffprobe's format duration and stream count.
std::map<std::string, std::string> probe_format(const std::string& file);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, ByteView bytes);

// The content of the first box with this path (e.g. "moov/trak/mdia/mdhd"), after its
// 8-byte header; `index` picks among siblings of the last step's type.
std::optional<ByteView> find_box(ByteView data, const std::string& path, int index = 0);
uint32_t be32(ByteView b, size_t at);
uint64_t be64(ByteView b, size_t at);

}  // namespace rec_test
