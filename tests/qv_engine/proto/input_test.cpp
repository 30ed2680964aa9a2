/*
 * Pins the byte format of input events in both directions, the limits on their number and text
 * length, and the mapping from browser key names to HID usages. Encoding tests compare exact bytes
 * and decode them again. Decoding tests feed hand-written or random bytes, since the encoder would
 * not produce the bad records they need. Decoding keeps the events read before a bad record and
 * drops everything from that record on.
 */
#include "qv_engine/proto/input.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/text.hpp"

namespace qv_engine::proto {
namespace {

Bytes encode(std::vector<InputEvent> events) {
  Bytes out;
  encode_input(events, out);
  return out;
}

TEST(EncodeInput, RecordsOnTheWire) {
  struct Case {
    const char* name;
    InputEvent event;
    Bytes want;
  };
  // The first byte is the record type, and 16-bit fields follow low byte first: x 32768 is 0x8000,
  // sent as 00 80, and a wheel step of -1 is FF FF. The text length counts UTF-8 bytes, so the two
  // characters of the text case give 3.
  const Case kCases[] = {
      {"button_press",
       ButtonEvent{.x = 32768, .y = 16384, .button = 0, .down = true},
       {0x02, 0x00, 0x01, 0x00, 0x80, 0x00, 0x40}},
      {"key_release", KeyEvent{.usage = 0x04, .down = false}, {0x04, 0x04, 0x00, 0x00}},
      {"move", MoveEvent{.x = 0x1234, .y = 0xFFFF}, {0x01, 0x34, 0x12, 0xFF, 0xFF}},
      {"wheel_negative", WheelEvent{.dx = -1, .dy = 120}, {0x03, 0xFF, 0xFF, 0x78, 0x00}},
      {"text", TextEvent{"hé"}, {0x05, 0x03, 'h', 0xC3, 0xA9}},
      {"empty_text", TextEvent{""}, {0x05, 0x00}},
      {"release_all", ReleaseAllEvent{}, {0x06}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode({c.event}), c.want);
    const DecodedInput back = decode_input_geom(c.want);
    ASSERT_EQ(back.events.size(), 1u);
    EXPECT_EQ(back.events[0], c.event);
    EXPECT_FALSE(back.geometry);
  }
}

TEST(EncodeInput, TextIsCutAtACharacterBoundary) {
  const std::string ascii(70, 'a');
  Bytes out = encode({TextEvent{ascii}});
  // One type byte, one length byte and 64 bytes of text.
  ASSERT_EQ(out.size(), 66u);
  EXPECT_EQ(out[1], 64);

  // 63 ASCII bytes and then a two-byte character: byte 64 is its first half.
  const std::string split = std::string(63, 'a') + "é";
  out = encode({TextEvent{split}});
  // Keeping 64 bytes would leave half a character, which the decoder refuses as invalid UTF-8, so
  // the cut moves back to 63.
  EXPECT_EQ(out[1], 63);
  EXPECT_EQ(out.size(), 65u);
}

TEST(EncodeInput, OnlyTheFirst32Events) {
  const std::vector<InputEvent> forty(40, KeyEvent{.usage = 5, .down = true});
  EXPECT_EQ(encode(forty).size(), 32u * 4);

  // Built by hand because the encoder already stops at 32; this shows that the decoder applies the
  // limit on its own.
  Bytes thirty_three;
  for (int i = 0; i < 33; ++i) thirty_three.insert(thirty_three.end(), {0x04, 0x05, 0x00, 0x01});
  EXPECT_EQ(decode_input_geom(thirty_three).events.size(), 32u);
}

TEST(DecodeInput, StopsAtTheFirstBadRecord) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t events;
  };
  // Many cases begin with 0x06, a complete one-byte event, to show that earlier events survive. In
  // type_zero the valid 0x06 after the bad byte is not read, so the result is 1 and not 2.
  const Case kCases[] = {
      {"unknown_type", {0x01, 0x10, 0x00, 0x20, 0x00, 0xFF}, 1},
      {"type_zero", {0x06, 0x00, 0x06}, 1},
      {"short_move", {0x06, 0x01, 0x10, 0x00, 0x20}, 1},
      {"button_5", {0x02, 0x05, 0x01, 0, 0, 0, 0}, 0},
      {"button_down_2", {0x02, 0x01, 0x02, 0, 0, 0, 0}, 0},
      {"key_down_2", {0x06, 0x04, 0x04, 0x00, 0x02}, 1},
      {"text_tab", {0x06, 0x05, 0x03, 'a', '\t', 'b'}, 1},
      {"text_c1_u0085", {0x05, 0x02, 0xC2, 0x85}, 0},
      {"text_del", {0x05, 0x01, 0x7F}, 0},
      {"text_invalid_utf8", {0x05, 0x02, 0xC3, 0x28}, 0},
      {"text_65_bytes",
       [] {
         // All 65 text bytes are present, so the record is refused for its length and not for
         // being cut short.
         Bytes b{0x05, 65};
         b.resize(67, 'a');
         return b;
       }(),
       0},
      {"text_short", {0x05, 0x04, 'a', 'b'}, 0},
      {"short_geometry", {0x06, 0x07, 0x01}, 1},
      {"empty", {}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_input_geom(c.bytes).events.size(), c.events);
  }
}

TEST(DecodeInput, GeometryTags) {
  Bytes b = {0x07, 0x01, 0x00, 0x06, 0x07, 0x02, 0x01};
  DecodedInput d = decode_input_geom(b);
  EXPECT_EQ(d.events.size(), 1u);
  // The last tag wins: 1 comes first and is replaced by 0x0102, read from the bytes 02 01.
  EXPECT_EQ(d.geometry, 0x0102);

  // After 32 events a tag is still read, anything else ends the decoding.
  Bytes full(32, 0x06);
  // Tag 9 is read, the 33rd event then ends the decoding, and tag 10 behind it is not reached.
  full.insert(full.end(), {0x07, 0x09, 0x00, 0x06, 0x07, 0x0A, 0x00});
  d = decode_input_geom(full);
  EXPECT_EQ(d.events.size(), 32u);
  EXPECT_EQ(d.geometry, 9);
}

// Whatever a peer sends: at most 32 events, and every text event is clean.
TEST(DecodeInput, RandomBytes) {
  std::mt19937 rng(3);
  for (int i = 0; i < 20'000; ++i) {
    Bytes b(rng() % 200);
    // About a quarter of the bytes are drawn from 0 to 7, which covers the known record types.
    // Purely random bytes would mostly stop at the first one.
    for (auto& x : b) x = uint8_t(rng() % 4 == 0 ? rng() % 8 : rng());
    const DecodedInput d = decode_input_geom(b);
    ASSERT_LE(d.events.size(), kMaxInputEvents);
    for (const InputEvent& e : d.events) {
      if (const auto* t = std::get_if<TextEvent>(&e)) {
        ASSERT_LE(t->text.size(), kMaxInputTextBytes);
        ASSERT_EQ(qv_base::strip_controls(t->text), t->text);
      }
    }
  }
}

TEST(DomCodeToHid, Names) {
  struct Case {
    const char* code;
    std::optional<uint16_t> usage;
  };
  // Function keys lie in two ranges: F1 to F12 from 0x3A and F13 to F24 from 0x68. Digit0 comes
  // after Digit9, so it is 0x27. Names are case-sensitive, and the number after F may have a
  // leading zero or a plus sign: F+5 gives 0x3A + 4 = 0x3E.
  const Case kCases[] = {
      {"KeyA", 0x04},          {"KeyZ", 0x1D},
      {"Keya", std::nullopt},  {"KeyAA", std::nullopt},
      {"Digit1", 0x1E},        {"Digit9", 0x26},
      {"Digit0", 0x27},        {"Enter", 0x28},
      {"Space", 0x2C},         {"Backslash", 0x31},
      {"Semicolon", 0x33},     {"Slash", 0x38},
      {"CapsLock", 0x39},      {"F1", 0x3A},
      {"F12", 0x45},           {"F13", 0x68},
      {"F24", 0x73},           {"F25", std::nullopt},
      {"F0", std::nullopt},    {"F01", 0x3A},
      {"F+5", 0x3E},           {"F", std::nullopt},
      {"F+", std::nullopt},    {"F-1", std::nullopt},
      {"F1x", std::nullopt},   {"F99999999999999", std::nullopt},
      {"PrintScreen", 0x46},   {"PageDown", 0x4E},
      {"ArrowUp", 0x52},       {"NumLock", 0x53},
      {"NumpadEnter", 0x58},   {"Numpad1", 0x59},
      {"Numpad9", 0x61},       {"Numpad0", 0x62},
      {"NumpadDecimal", 0x63}, {"IntlBackslash", 0x64},
      {"ContextMenu", 0x65},   {"NumpadEqual", 0x67},
      {"ControlLeft", 0xE0},   {"AltLeft", 0xE2},
      {"MetaRight", 0xE7},     {"IntlYen", std::nullopt},
      {"", std::nullopt},      {"enter", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(dom_code_to_hid(c.code), c.usage);
  }
}

}  // namespace
}  // namespace qv_engine::proto
