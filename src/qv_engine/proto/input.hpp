#pragma once
// proto (remote input): the keyboard and mouse events that a controlling viewer sends to
// the sharer, their records behind the message header (kind 3 for buttons, wheel, keys,
// text and release; kind 9 for the pointer position), the decoding on the sharer's side
// with the optional geometry tag, and the page's key-code names mapped to USB HID usages.
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv_engine/proto/proto.hpp"

namespace qv_engine::proto {

// Positions are fractions of the shared area scaled to 0..65535.
struct MoveEvent {
  uint16_t x = 0;
  uint16_t y = 0;
  bool operator==(const MoveEvent&) const = default;
};
struct ButtonEvent {
  uint16_t x = 0;
  uint16_t y = 0;
  uint8_t button = 0;  // 0 to 4
  bool down = false;
  bool operator==(const ButtonEvent&) const = default;
};
struct WheelEvent {
  int16_t dx = 0;
  int16_t dy = 0;
  bool operator==(const WheelEvent&) const = default;
};
struct KeyEvent {
  uint16_t usage = 0;  // USB HID keyboard usage
  bool down = false;
  bool operator==(const KeyEvent&) const = default;
};
struct TextEvent {
  std::string text;  // UTF-8; at most 64 bytes go on the wire
  bool operator==(const TextEvent&) const = default;
};
struct ReleaseAllEvent {
  bool operator==(const ReleaseAllEvent&) const = default;
};

using InputEvent = std::variant<MoveEvent, ButtonEvent, WheelEvent, KeyEvent, TextEvent, ReleaseAllEvent>;

inline constexpr size_t kMaxInputEvents = 32;  // per kind-3 message
inline constexpr size_t kMaxInputTextBytes = 64;
inline constexpr uint8_t kGeometryTag = 7;  // record type of the geometry tag: 7, u16 generation

// Event records, type byte first, little-endian:
//
//   move     1 | x u16 | y u16                        5 bytes
//   button   2 | button u8 | down u8 | x u16 | y u16  7 bytes
//   wheel    3 | dx i16 | dy i16                      5 bytes
//   key      4 | usage u16 | down u8                  4 bytes
//   text     5 | len u8 | len bytes of UTF-8          2 + len bytes
//   release  6                                        1 byte
//   geometry 7 | generation u16                       3 bytes (a tag, not an event)

// Appends the records of the first 32 events in order. Text is cut to at most 64 bytes
// at a character boundary. Never fails.
void encode_input(std::span<const InputEvent> events, Bytes& out);

struct DecodedInput {
  std::vector<InputEvent> events;
  std::optional<uint16_t> geometry;  // the last geometry tag
};

// Decodes the bytes after the header. Never fails: the first malformed record ends the
// decoding and the events before it are kept. After 32 events only geometry tags are
// read. Text must be valid UTF-8 without control characters (below U+0020, U+007F to
// U+009F).
DecodedInput decode_input_geom(ByteView payload);

// The USB HID keyboard usage of a page key-code name ("KeyA", "Digit1", "F5",
// "ArrowUp", "AltLeft"), or nothing for a name without one.
std::optional<uint16_t> dom_code_to_hid(std::string_view code);

}  // namespace qv_engine::proto
