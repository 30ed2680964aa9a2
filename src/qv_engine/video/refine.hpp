#pragma once
// refine: the small records that ride inside H.264 screen frames as SEI messages of
// type 5 (user data unregistered, H.264 Annex D), each marked by a 16-byte identifier:
// the tile damage record of sharp-text refinement and the click echo of remote
// control. Building an SEI NAL unit, inserting it into an access unit, and taking it
// out again before the frame is decoded or forwarded. Pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "qv_engine/proto/damage.hpp"

namespace qv_engine::refine {

using qv_base::Bytes;
using qv_base::ByteView;

using SeiId = std::array<uint8_t, 16>;
constexpr SeiId sei_id(std::string_view ascii16) {
  SeiId id{};
  for (size_t i = 0; i < 16 && i < ascii16.size(); ++i) id[i] = uint8_t(ascii16[i]);
  return id;
}
inline constexpr SeiId kDamageId = sei_id("quorvel-damage-1");
inline constexpr SeiId kClickEchoId = sei_id("quorvel-clk2pic1");

// Which 64 x 64 tiles changed in this frame: the record lives with the frame record below
// this layer, under the name the video code uses.
using Damage = proto::Damage;

// A remote controller's click returned with the frame that shows it. 17 bytes:
//
//   0        1              5                    13
//   +--------+--------------+--------------------+------------------+
//   | ver 1  | peer id u32  | send time u64 (us) | delay u32 (us)   |
//   +--------+--------------+--------------------+------------------+
//
// The send time is on the controller's clock; the delay runs at the sharer, from the
// input's arrival to the encoding of this frame (saturated).
struct ClickEcho {
  uint64_t send_us = 0;
  uint32_t peer = 0;
  uint32_t delay_us = 0;

  Bytes encode() const;
  static std::optional<ClickEcho> parse(ByteView payload);
  bool operator==(const ClickEcho&) const = default;
};

// One SEI NAL unit (4-byte start code, header 0x06) carrying one user-data message
// with the identifier and payload, emulation prevention applied, into `out`, with `rbsp`
// as scratch; both keep their capacity.
void sei_nal_into(const SeiId& id, ByteView payload, Bytes& rbsp, Bytes& out);

// Inserts the NAL in front of the first coded slice (after the parameter sets), or
// appends it when the access unit has no slice. In place, so the caller's frame buffer
// keeps its capacity from frame to frame.
void insert_sei(Bytes& access_unit, ByteView nal);

struct NalSpan {
  size_t start = 0;   // first byte of the start code
  size_t header = 0;  // the NAL header byte
  size_t end = 0;     // one past the last byte
};
// The NAL units of an Annex B stream (3- and 4-byte start codes); empty ones left out.
std::vector<NalSpan> split_nals(ByteView bytes);

// The payload of the first SEI user-data message with this identifier; its NAL unit is
// removed from the access unit. Nothing (and the unit unchanged) when none matches.
std::optional<Bytes> take_sei(Bytes& access_unit, const SeiId& id);
// take_sei for the damage record, checked: version 1, cols and rows 1..1024 and the
// exact bitmap length. A malformed record yields nothing but is still removed.
std::optional<Damage> take_damage(Bytes& access_unit);

}  // namespace qv_engine::refine
