#pragma once
// proto: the 20-byte header of every binary media message, the message kinds, the
// 16-byte video sub-header and the cutting of a video frame into fragments.
// Pure functions and records; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"

namespace qv_engine::proto {

using qv_base::Bytes;
using qv_base::ByteView;

enum class Kind : uint8_t {
  kVoice = 1,
  kScreen = 2,
  kInput = 3,
  kCamera = 4,
  kSound = 5,
  kFeedback = 6,
  kProgram = 7,
  kPointer = 9,
  kAppData = 10,
  kE2eControl = 11,
  kRefine = 12,
  kParity = 13,
};

inline constexpr uint8_t kMagic = 0x4D;  // "M"
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderBytes = 20;
inline constexpr size_t kVideoSubBytes = 16;
inline constexpr size_t kFragmentPrefixBytes = kHeaderBytes + kVideoSubBytes;  // chunk at 36
inline constexpr uint8_t kFlagKeyFrame = 0x01;
inline constexpr uint8_t kFlagSealed = 0x02;
inline constexpr uint16_t kMaxFragments = 512;  // receivers drop frames cut finer
inline constexpr size_t kMinChunkBytes = 256;
inline constexpr size_t kMaxChunkBytes = 8192;

// Header of every binary message; all fields little-endian:
//
//   0      1      2      3      4             8             12                        20
//   +------+------+------+------+-------------+-------------+-------------------------+
//   | 0x4D | 1    | kind | flags| peer u32    | seq u32     | send_us u64             |
//   +------+------+------+------+-------------+-------------+-------------------------+
//
// Senders write peer 0; the relay stamps the sender's id before forwarding.
struct Header {
  uint64_t send_us = 0;
  uint32_t peer = 0;
  uint32_t seq = 0;
  uint8_t kind = 0;
  uint8_t flags = 0;

  void write(Bytes& out) const;
  uint8_t* write_to(uint8_t* at) const;  // exactly kHeaderBytes; returns the end
  // The header of a received message: at least 20 bytes, magic 0x4D, version 1.
  static std::optional<Header> parse(ByteView msg);

  bool operator==(const Header&) const = default;
};

// Video sub-header, right after the header in screen, camera and parity messages:
//
//   20          24        26        28     29     30        32        34        36
//   +-----------+---------+---------+------+------+---------+---------+---------+
//   | frame u32 | index   | count   |marker| 0    | width   | height  | geometry|
//   +-----------+---------+---------+------+------+---------+---------+---------+
struct VideoSub {
  uint32_t frame = 0;
  uint16_t index = 0;
  uint16_t count = 0;
  uint8_t marker = 1;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t geometry = 0;

  void write(Bytes& out) const;
  uint8_t* write_to(uint8_t* at) const;  // exactly kVideoSubBytes; returns the end
  // Reads the 16 bytes that follow the header; nothing when the message is too short.
  static std::optional<VideoSub> parse(ByteView msg);

  bool operator==(const VideoSub&) const = default;
};

// One received screen or camera fragment, viewing the message's bytes.
struct Fragment {
  Header header;
  VideoSub sub;
  ByteView chunk;
};

// Receiver checks of a video fragment: a valid header, at least 37 bytes,
// index < count and count <= 512. Nothing for anything else.
std::optional<Fragment> parse_fragment(ByteView msg);

// Cuts one frame into complete messages (header, sub-header, chunk) in index order.
// The chunk size is `limit_bytes` clamped to 256..8192; an empty frame still gives one
// message. `seq` is the caller's counter and advances by the number of messages.
std::vector<Bytes> fragment_geom(uint8_t kind, ByteView frame, uint32_t frame_no, uint8_t flags, uint16_t width,
                                 uint16_t height, uint16_t geometry, uint32_t& seq, uint64_t send_us,
                                 size_t limit_bytes);
// The same into the first messages of `out`, which grows when it is too short and is
// never shrunk; returns the message count. Buffers left in `out` by earlier calls are
// reused, so a caller that keeps them allocates nothing once they are large enough.
size_t fragment_geom_into(uint8_t kind, ByteView frame, uint32_t frame_no, uint8_t flags, uint16_t width,
                          uint16_t height, uint16_t geometry, uint32_t& seq, uint64_t send_us, size_t limit_bytes,
                          std::vector<Bytes>& out);

// Frame and sequence numbers wrap; a is newer than b when (a - b) as i32 is positive.
constexpr bool newer(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

}  // namespace qv_engine::proto
