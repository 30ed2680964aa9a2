#pragma once
// fec: parity for shared-screen frames. The sender adds Reed-Solomon parity messages
// (kind 13) to a frame's fragments; a viewer rebuilds lost fragments from whatever
// fragments and parity arrived. Pure functions over bytes (each thread keeps its own
// coder scratch); callable from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qv_engine/proto/frame_assembler.hpp"
#include "qv_engine/proto/proto.hpp"

namespace qv_engine::fec {

using proto::Bytes;
using proto::ByteView;

inline constexpr uint8_t kFecVersion = 1;
inline constexpr uint8_t kFecScheme = 1;
inline constexpr size_t kFecSubBytes = 10;
inline constexpr size_t kParityPrefixBytes = proto::kHeaderBytes + proto::kVideoSubBytes + kFecSubBytes;  // 46
inline constexpr uint16_t kMaxParity = 256;
inline constexpr uint16_t kMinShardLen = 2;
inline constexpr uint16_t kMaxShardLen = 8194;       // receivers refuse longer shards
inline constexpr size_t kMaxFrameBytes = 4'194'304;  // fragment bytes a receiver holds per frame

struct ParsedParity;

// Parity sub-header, after the video sub-header of a parity message:
//
//   36     37     38          40          42              44          46
//   +------+------+-----------+-----------+---------------+-----------+------------ -
//   | 1    | 1    | n u16     | shard_len | fragment_size | last_size | shard (shard_len)
//   +------+------+-----------+-----------+---------------+-----------+------------ -
//
// version and scheme are both 1; n is the frame's parity count; fragment_size is the
// length of every chunk but the last (0 for a one-fragment frame).
struct FecSub {
  uint16_t parity_count = 0;
  uint16_t shard_len = 0;
  uint16_t fragment_size = 0;
  uint16_t last_size = 0;

  // Appends 1, 1 and the four values.
  static void write(uint16_t parity_count, uint16_t shard_len, uint16_t fragment_size, uint16_t last_size,
                    Bytes& out);
  void write(Bytes& out) const { write(parity_count, shard_len, fragment_size, last_size, out); }
  uint8_t* write_to(uint8_t* at) const;  // exactly kFecSubBytes; returns the end

  // Reads a parity message from the bytes after its 20-byte header (video sub-header,
  // this sub-header and the shard, which must end the message). Nothing when a field is
  // out of range; see the checks in the implementation.
  static std::optional<ParsedParity> parse(ByteView after_header);

  bool operator==(const FecSub&) const = default;
};

// A parsed parity message; `shard` views the message's bytes. sub.index is the parity
// index and sub.count the frame's number of data fragments.
struct ParsedParity {
  proto::VideoSub sub;
  FecSub fec;
  ByteView shard;
};

// Number of parity messages for a frame of `fragment_count` fragments (0 to 256).
// `loss` is the loss fraction to cover, `scale` (0..1) how much of the loss-driven extra
// to spend; at full scale a binomial check adds parity until losing more than the parity
// count has a chance of at most 0.5 %.
uint16_t parity_count_scaled(size_t fragment_count, double loss, double scale);

// The complete parity messages of one frame, given its fragment messages in index order
// (kind 2, as cut by proto::fragment_geom). Empty when the count is 0, the fragments do
// not form one whole frame, or the coder refuses. `seq` is the sender's parity counter;
// it advances by one per message.
std::vector<Bytes> parity_messages(std::span<const Bytes> fragments, size_t parity_count, uint32_t& seq);

// Rebuilds a frame's chunks from the chunks and parity shards that arrived (absent ones
// empty), indexed by fragment and by parity index. Returns every chunk at its true
// length, or nothing when the pieces do not fit the parameters or are too few.
std::optional<std::vector<Bytes>> recover(std::span<const std::optional<ByteView>> chunks,
                                          std::span<const std::optional<ByteView>> parity, uint16_t parity_count,
                                          uint16_t shard_len, uint16_t fragment_size, uint16_t last_size);
// The same over owned pieces.
std::optional<std::vector<Bytes>> recover(std::span<const std::optional<Bytes>> chunks,
                                          std::span<const std::optional<Bytes>> parity, uint16_t parity_count,
                                          uint16_t shard_len, uint16_t fragment_size, uint16_t last_size);
// recover as the frame assembler's rebuild hook (FrameAssembler::set_recover).
proto::RecoverFn recoverer();

// The parity switch for a value of QV_FEC: allowed unless the value is exactly "0".
bool parity_allowed_by(std::optional<std::string_view> qv_fec);
// QV_FEC read from the environment on the first call and kept for the process.
bool parity_allowed();

}  // namespace qv_engine::fec
