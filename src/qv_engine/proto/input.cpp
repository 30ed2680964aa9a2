/*
 * Turns input events into type-tagged byte records and back, and maps key-code names to HID
 * usages. The encoder visits the events with a Writer that appends to the caller's buffer; the
 * decoder walks a payload record by record and stops at the first one it cannot accept, keeping
 * what it has. Both directions share the type bytes and the event and text limits, so a change to
 * one must be matched in the other.
 */
#include "qv_engine/proto/input.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace qv_engine::proto {
namespace {

// Wire values: renumbering one breaks peers that still use the old number. 7 is taken by
// kGeometryTag, which the decoder tests in the same chain.
enum : uint8_t { kMove = 1, kButton = 2, kWheel = 3, kKey = 4, kText = 5, kReleaseAll = 6 };

// The cut length of a text: at most 64 bytes, never inside a UTF-8 sequence.
size_t text_cut(std::string_view s) {
  if (s.size() <= kMaxInputTextBytes) return s.size();
  // s[n] is the first byte to be dropped, so a continuation byte there means the cut would split a
  // character. With 63 ASCII bytes and then a two-byte character, s[64] is a continuation byte, n
  // falls to 63 and the whole character is left out.
  size_t n = kMaxInputTextBytes;
  while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

bool text_allowed(std::string_view s) {
  // Tested before the loop, which decodes characters and has no step of its own: it relies on
  // next_char to move pos forward.
  if (!qv_base::valid_utf8(s)) return false;
  for (size_t pos = 0; pos < s.size();) {
    if (qv_base::is_control(qv_base::next_char(s, pos))) return false;
  }
  return true;
}

struct Writer {
  Bytes& out;
  void operator()(const MoveEvent& e) const {
    out.push_back(kMove);
    qv_base::put_le(out, e.x);
    qv_base::put_le(out, e.y);
  }
  void operator()(const ButtonEvent& e) const {
    out.push_back(kButton);
    out.push_back(e.button);
    out.push_back(e.down ? 1 : 0);
    qv_base::put_le(out, e.x);
    qv_base::put_le(out, e.y);
  }
  void operator()(const WheelEvent& e) const {
    out.push_back(kWheel);
    // The cast keeps the bit pattern: -1 travels as 0xFFFF, and the decoder's int16_t cast
    // restores it.
    qv_base::put_le(out, uint16_t(e.dx));
    qv_base::put_le(out, uint16_t(e.dy));
  }
  void operator()(const KeyEvent& e) const {
    out.push_back(kKey);
    qv_base::put_le(out, e.usage);
    out.push_back(e.down ? 1 : 0);
  }
  void operator()(const TextEvent& e) const {
    const size_t n = text_cut(e.text);
    out.push_back(kText);
    out.push_back(uint8_t(n));
    qv_base::put_bytes(out, std::string_view(e.text).substr(0, n));
  }
  void operator()(const ReleaseAllEvent&) const { out.push_back(kReleaseAll); }
};

}  // namespace

void encode_input(std::span<const InputEvent> events, Bytes& out) {
  const size_t n = std::min(events.size(), kMaxInputEvents);
  for (size_t i = 0; i < n; ++i) std::visit(Writer{out}, events[i]);
}

DecodedInput decode_input_geom(ByteView payload) {
  DecodedInput d;
  qv_base::LeReader r(payload);
  auto has = [&](size_t n) { return r.remaining() >= n; };
  auto flag = [](uint8_t b, bool& out) {
    if (b > 1) return false;
    out = b == 1;
    return true;
  };
  while (r.remaining() > 0) {
    // Peeked, not consumed, so the size checks below include the type byte: a move needs 1 + 2 + 2
    // = 5.
    const uint8_t type = payload[r.pos()];
    // A full list does not end the loop by itself: a tag right after the 32nd event is still read,
    // but a 33rd event stops decoding, and tags behind it are lost.
    if (d.events.size() >= kMaxInputEvents && type != kGeometryTag) break;
    if (type == kMove || type == kWheel) {
      if (!has(5)) break;
      r.skip(1);
      const uint16_t a = r.get<uint16_t>();
      const uint16_t b = r.get<uint16_t>();
      if (type == kMove) d.events.emplace_back(MoveEvent{a, b});
      else d.events.emplace_back(WheelEvent{int16_t(a), int16_t(b)});
    } else if (type == kButton) {
      if (!has(7)) break;
      r.skip(1);
      ButtonEvent e;
      e.button = r.get<uint8_t>();
      const uint8_t down = r.get<uint8_t>();
      e.x = r.get<uint16_t>();
      e.y = r.get<uint16_t>();
      // Leaves the while loop, so the fields already consumed do not matter: nothing is read after
      // a bad record.
      if (e.button > 4 || !flag(down, e.down)) break;
      d.events.emplace_back(e);
    } else if (type == kKey) {
      if (!has(4)) break;
      r.skip(1);
      KeyEvent e;
      e.usage = r.get<uint16_t>();
      if (!flag(r.get<uint8_t>(), e.down)) break;
      d.events.emplace_back(e);
    } else if (type == kText) {
      if (!has(2)) break;
      const uint8_t len = payload[r.pos() + 1];
      // A length above 64 is refused, not cut as on the encoding side.
      if (len > kMaxInputTextBytes || !has(2 + size_t(len))) break;
      r.skip(2);
      const std::string_view text = qv_base::as_text(r.take(len));
      if (!text_allowed(text)) break;
      d.events.emplace_back(TextEvent{std::string(text)});
    } else if (type == kReleaseAll) {
      r.skip(1);
      d.events.emplace_back(ReleaseAllEvent{});
    } else if (type == kGeometryTag) {
      if (!has(3)) break;
      r.skip(1);
      d.geometry = r.get<uint16_t>();
    } else {
      break;
    }
  }
  return d;
}

std::optional<uint16_t> dom_code_to_hid(std::string_view code) {
  auto suffix_digit = [&](std::string_view prefix) -> std::optional<int> {
    if (code.size() != prefix.size() + 1 || !code.starts_with(prefix)) return std::nullopt;
    const char c = code.back();
    if (c < '0' || c > '9') return std::nullopt;
    return c - '0';
  };
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return uint16_t(0x04 + (code[3] - 'A'));
  // The usages run from 1 to 9 and then 0, so zero needs its own case: Digit1 gives 0x1E, Digit9
  // 0x26, Digit0 0x27. The keypad follows the same order, with Numpad9 at 0x61 and Numpad0 at
  // 0x62.
  if (auto d = suffix_digit("Digit")) return uint16_t(*d == 0 ? 0x27 : 0x1E + (*d - 1));
  if (auto d = suffix_digit("Numpad")) return uint16_t(*d == 0 ? 0x62 : 0x59 + (*d - 1));
  if (code.size() >= 2 && code[0] == 'F') {
    // An unsigned decimal number: an optional "+", then digits (leading zeros allowed).
    std::string_view digits = code.substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!digits.empty()) {
      uint32_t n = 0;
      bool ok = true;
      for (char c : digits) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        // The cap also prevents wrap-around: "F4294967301" would otherwise end up as 5 and pass
        // for F5.
        n = std::min<uint32_t>(n * 10 + uint32_t(c - '0'), 1000);  // anything above 24 is just "too big"
      }
      if (ok) {
        // The function keys lie in two separate ranges: F12 is 0x45, but F13 is 0x68, because 0x46
        // belongs to PrintScreen.
        if (n >= 1 && n <= 12) return uint16_t(0x3A + n - 1);
        if (n >= 13 && n <= 24) return uint16_t(0x68 + n - 13);
        return std::nullopt;
      }
    }
  }
  static constexpr std::pair<std::string_view, uint16_t> kNamed[] = {
      {"Enter", 0x28},
      {"Escape", 0x29},
      {"Backspace", 0x2A},
      {"Tab", 0x2B},
      {"Space", 0x2C},
      {"Minus", 0x2D},
      {"Equal", 0x2E},
      {"BracketLeft", 0x2F},
      {"BracketRight", 0x30},
      {"Backslash", 0x31},
      {"Semicolon", 0x33},
      {"Quote", 0x34},
      {"Backquote", 0x35},
      {"Comma", 0x36},
      {"Period", 0x37},
      {"Slash", 0x38},
      {"CapsLock", 0x39},
      {"PrintScreen", 0x46},
      {"ScrollLock", 0x47},
      {"Pause", 0x48},
      {"Insert", 0x49},
      {"Home", 0x4A},
      {"PageUp", 0x4B},
      {"Delete", 0x4C},
      {"End", 0x4D},
      {"PageDown", 0x4E},
      {"ArrowRight", 0x4F},
      {"ArrowLeft", 0x50},
      {"ArrowDown", 0x51},
      {"ArrowUp", 0x52},
      {"NumLock", 0x53},
      {"NumpadDivide", 0x54},
      {"NumpadMultiply", 0x55},
      {"NumpadSubtract", 0x56},
      {"NumpadAdd", 0x57},
      {"NumpadEnter", 0x58},
      {"NumpadDecimal", 0x63},
      {"IntlBackslash", 0x64},
      {"ContextMenu", 0x65},
      {"NumpadEqual", 0x67},
      {"ControlLeft", 0xE0},
      {"ShiftLeft", 0xE1},
      {"AltLeft", 0xE2},
      {"MetaLeft", 0xE3},
      {"ControlRight", 0xE4},
      {"ShiftRight", 0xE5},
      {"AltRight", 0xE6},
      {"MetaRight", 0xE7},
  };
  for (const auto& [name, usage] : kNamed) {
    if (name == code) return usage;
  }
  return std::nullopt;
}

}  // namespace qv_engine::proto
