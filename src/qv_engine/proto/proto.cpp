/*
 * Writes and parses the fixed little-endian prefix of media messages and cuts a frame into
 * numbered fragments. A fragment is the message header, then the video sub-header, then a chunk of
 * the frame; each write_to returns the position behind its fields, so the next part is written
 * straight after it. Parsing checks sizes before touching bytes and yields nothing on a mismatch.
 * Offsets in the writers and parsers must change together.
 */
#include "qv_engine/proto/proto.hpp"

#include <algorithm>

namespace qv_engine::proto {

using qv_base::load_le;
using qv_base::store_le;

// The caller must provide kHeaderBytes of room at the pointer; nothing is checked here.
uint8_t* Header::write_to(uint8_t* at) const {
  at[0] = kMagic;
  at[1] = kVersion;
  at[2] = kind;
  at[3] = flags;
  at = store_le(at + 4, peer);
  at = store_le(at, seq);
  return store_le(at, send_us);
}

void Header::write(Bytes& out) const {
  // Kept as an offset, since resize may move the buffer and invalidate a pointer taken earlier.
  const size_t at = out.size();
  out.resize(at + kHeaderBytes);
  write_to(out.data() + at);
}

std::optional<Header> Header::parse(ByteView msg) {
  if (msg.size() < kHeaderBytes || msg[0] != kMagic || msg[1] != kVersion) return std::nullopt;
  return Header{.send_us = load_le<uint64_t>(&msg[12]),
                .peer = load_le<uint32_t>(&msg[4]),
                .seq = load_le<uint32_t>(&msg[8]),
                .kind = msg[2],
                .flags = msg[3]};
}

uint8_t* VideoSub::write_to(uint8_t* at) const {
  at = store_le(at, frame);
  at = store_le(at, index);
  at = store_le(at, count);
  at[0] = marker;
  // A filler byte that parse skips: marker sits at offset 8 and width at 10.
  at[1] = 0;
  at = store_le(at + 2, width);
  at = store_le(at, height);
  return store_le(at, geometry);
}

void VideoSub::write(Bytes& out) const {
  const size_t at = out.size();
  out.resize(at + kVideoSubBytes);
  write_to(out.data() + at);
}

std::optional<VideoSub> VideoSub::parse(ByteView msg) {
  // Takes the whole message, header included, but does not check the magic or version;
  // parse_fragment gets that from Header::parse.
  if (msg.size() < kFragmentPrefixBytes) return std::nullopt;
  const uint8_t* p = msg.data() + kHeaderBytes;
  return VideoSub{.frame = load_le<uint32_t>(p),
                  .index = load_le<uint16_t>(p + 4),
                  .count = load_le<uint16_t>(p + 6),
                  .marker = p[8],
                  .width = load_le<uint16_t>(p + 10),
                  .height = load_le<uint16_t>(p + 12),
                  .geometry = load_le<uint16_t>(p + 14)};
}

std::optional<Fragment> parse_fragment(ByteView msg) {
  if (msg.size() < kFragmentPrefixBytes + 1) return std::nullopt;
  auto header = Header::parse(msg);
  auto sub = VideoSub::parse(msg);
  if (!header || !sub) return std::nullopt;
  // The first test also rejects a count of 0, since no index is below it.
  if (sub->index >= sub->count || sub->count > kMaxFragments) return std::nullopt;
  return Fragment{*header, *sub, msg.subspan(kFragmentPrefixBytes)};
}

std::vector<Bytes> fragment_geom(uint8_t kind, ByteView frame, uint32_t frame_no, uint8_t flags, uint16_t width,
                                 uint16_t height, uint16_t geometry, uint32_t& seq, uint64_t send_us,
                                 size_t limit_bytes) {
  std::vector<Bytes> out;
  out.resize(
      fragment_geom_into(kind, frame, frame_no, flags, width, height, geometry, seq, send_us, limit_bytes, out));
  return out;
}

size_t fragment_geom_into(uint8_t kind, ByteView frame, uint32_t frame_no, uint8_t flags, uint16_t width,
                          uint16_t height, uint16_t geometry, uint32_t& seq, uint64_t send_us, size_t limit_bytes,
                          std::vector<Bytes>& out) {
  const size_t chunk = std::clamp(limit_bytes, kMinChunkBytes, kMaxChunkBytes);
  // Rounds up: 2500 bytes in chunks of 1000 give 3499 / 1000 = 3, the last holding 500. An empty
  // frame still yields one message, without a chunk.
  const size_t count = std::max<size_t>(1, (frame.size() + chunk - 1) / chunk);
  const uint32_t start = seq;
  // Grows but never shrinks, so message buffers are reused between frames. Entries past the
  // returned count are leftovers the caller must ignore.
  if (out.size() < count) out.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t from = std::min(i * chunk, frame.size());
    const size_t to = std::min(from + chunk, frame.size());
    Bytes& msg = out[i];
    msg.resize(kFragmentPrefixBytes + (to - from));
    uint8_t* at =
        Header{.send_us = send_us, .peer = 0, .seq = uint32_t(start + i), .kind = kind, .flags = flags}.write_to(
            msg.data());
    at = VideoSub{.frame = frame_no,
                  .index = uint16_t(i),
                  .count = uint16_t(count),
                  .marker = 1,
                  .width = width,
                  .height = height,
                  .geometry = geometry}
             .write_to(at);
    std::copy(frame.begin() + from, frame.begin() + to, at);
  }
  // Moves the caller's counter past the numbers used here, so the next frame continues the
  // sequence; it wraps modulo 2^32.
  seq = uint32_t(start + count);
  return count;
}

}  // namespace qv_engine::proto
