#include "qv_platform/inject.hpp"

#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "qv_platform/x11.hpp"

namespace qv_platform {

namespace {

namespace proto = qv_engine::proto;

constexpr uint32_t kEscape = 0xff1b;
constexpr uint32_t kShiftL = 0xffe1;
constexpr uint32_t kShiftR = 0xffe2;
// A wheel click per this many units of the peer's scroll amount (a browser's wheel
// notch is about 100).
constexpr int32_t kWheelUnitsPerClick = 100;
// A remote Escape that is held hides the key from `local_escape_down` (the core key map
// cannot tell the two apart), but no longer than this, so a peer cannot lock the local
// user's way back out by holding the key.
constexpr int64_t kRemoteEscapeMaskUs = 2'000'000;

// USB HID keyboard usage -> X keysym. Usage 50 (non-US hash) and 101 (application) have
// no entry and are ignored.
constexpr auto kKeyTable = [] {
  std::array<uint32_t, 232> t{};
  for (uint16_t u = 4; u <= 29; ++u) t[u] = 'a' + (u - 4);
  for (uint16_t u = 30; u <= 38; ++u) t[u] = '1' + (u - 30);
  t[39] = '0';
  t[40] = 0xff0d;  // Return
  t[41] = kEscape;
  t[42] = 0xff08;  // BackSpace
  t[43] = 0xff09;  // Tab
  t[44] = ' ';
  t[45] = '-';
  t[46] = '=';
  t[47] = '[';
  t[48] = ']';
  t[49] = '\\';
  t[51] = ';';
  t[52] = '\'';
  t[53] = '`';
  t[54] = ',';
  t[55] = '.';
  t[56] = '/';
  t[57] = 0xffe5;                                              // Caps_Lock
  for (uint16_t u = 58; u <= 69; ++u) t[u] = 0xffbe + (u - 58);  // F1..F12
  t[73] = 0xff63;                                              // Insert
  t[74] = 0xff50;                                              // Home
  t[75] = 0xff55;                                              // Prior
  t[76] = 0xffff;                                              // Delete
  t[77] = 0xff57;                                              // End
  t[78] = 0xff56;                                              // Next
  t[79] = 0xff53;                                              // Right
  t[80] = 0xff51;                                              // Left
  t[81] = 0xff54;                                              // Down
  t[82] = 0xff52;                                              // Up
  t[83] = 0xff7f;                                              // Num_Lock
  t[84] = 0xffaf;                                              // KP_Divide
  t[85] = 0xffaa;                                              // KP_Multiply
  t[86] = 0xffad;                                              // KP_Subtract
  t[87] = 0xffab;                                              // KP_Add
  t[88] = 0xff8d;                                              // KP_Enter
  for (uint16_t u = 89; u <= 97; ++u) t[u] = 0xffb1 + (u - 89);  // KP_1..KP_9
  t[98] = 0xffb0;                                              // KP_0
  t[99] = 0xffae;                                              // KP_Decimal
  t[100] = '<';                                                // the ISO key beside left Shift
  t[103] = 0xffbd;                                             // KP_Equal
  for (uint16_t u = 104; u <= 111; ++u) t[u] = 0xffca + (u - 104);  // F13..F20
  t[224] = 0xffe3;                                             // Control_L
  t[225] = kShiftL;
  t[226] = 0xffe9;  // Alt_L
  t[227] = 0xffeb;  // Super_L
  t[228] = 0xffe4;  // Control_R
  t[229] = kShiftR;
  t[230] = 0xffea;  // Alt_R
  t[231] = 0xffec;  // Super_R
  return t;
}();

// X button numbers of the event's button index: left, right, middle, back, forward.
constexpr std::array<uint8_t, 5> kButtons = {1, 3, 2, 8, 9};

// The keysym of one character: Latin-1 keysyms are the code point, others carry it
// with 0x01000000.
uint32_t char_keysym(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return uint32_t(c);
  return 0x01000000u | uint32_t(c);
}

class X11Injector final : public Injector {
 public:
  X11Injector(std::optional<x11::Connection> conn, ShareTarget target, const qv_base::Clock& clock)
      : conn_(std::move(conn)), target_(std::move(target)), clock_(clock) {
    if (conn_ && !conn_->has_extension(xcb_test_id)) conn_.reset();
    if (conn_) load_mapping();
  }

  void inject(const proto::InputEvent& event) override {
    if (!conn_ || !conn_->healthy()) return;
    std::visit([this](const auto& e) { on(e); }, event);
    xcb_flush(conn_->get());
    // Errors of requests nobody waits for (and mapping notices) queue up as events.
    while (x11::Reply<xcb_generic_event_t> e{xcb_poll_for_event(conn_->get())}) {
    }
  }

  bool local_escape_down() override {
    if (!conn_ || escape_code_ == 0) return false;
    const int64_t since = remote_escape_since_us_.load(std::memory_order_acquire);
    if (since != 0 && clock_.now_us() - since < kRemoteEscapeMaskUs) return false;
    xcb_connection_t* c = conn_->get();
    x11::Reply<xcb_query_keymap_reply_t> r(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    return r && (r->keys[escape_code_ / 8] >> (escape_code_ % 8) & 1);
  }

 private:
  void on(const proto::MoveEvent& e) {
    const auto m = target_ ? target_->get() : std::nullopt;
    if (!m) return;
    motion(target_point(*m, e.x, e.y));
  }

  void on(const proto::ButtonEvent& e) {
    const auto m = target_ ? target_->get() : std::nullopt;
    if (!m) return;
    motion(target_point(*m, e.x, e.y));
    fake(e.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, kButtons[std::min<uint8_t>(e.button, 4)]);
  }

  void on(const proto::WheelEvent& e) {
    // Positive amounts scroll up and left.
    scroll(wheel_dy_, e.dy, 4, 5);
    scroll(wheel_dx_, e.dx, 6, 7);
  }

  void on(const proto::KeyEvent& e) {
    const auto keysym = hid_to_keysym(e.usage);
    if (!keysym) return;
    const uint8_t code = keycode_for(*keysym, /*plain_only=*/false);
    if (code == 0) return;
    if (e.down) {
      held_.insert(code);
    } else {
      held_.erase(code);
    }
    if (*keysym == kEscape)
      remote_escape_since_us_.store(e.down ? std::max<int64_t>(clock_.now_us(), 1) : 0, std::memory_order_release);
    fake(e.down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code);
  }

  void on(const proto::TextEvent& e) {
    const bool shift_held = held_.contains(shift_l_) || held_.contains(shift_r_);
    for (size_t pos = 0; pos < e.text.size();) {
      const char32_t ch = qv_base::next_char(e.text, pos);
      if (qv_base::is_control(ch)) continue;
      const uint32_t keysym = char_keysym(ch);
      // A key that gives the character unshifted serves as it is; otherwise a spare key
      // code carries it on both levels, so no Shift has to be faked or released.
      uint8_t code = shift_held ? 0 : plain_code(keysym);
      if (code == 0) code = spare_code_for(keysym);
      if (code == 0) continue;
      fake(XCB_KEY_PRESS, code);
      fake(XCB_KEY_RELEASE, code);
    }
  }

  void on(const proto::ReleaseAllEvent&) {}  // the control gate releases held input itself

  void motion(ScreenPoint p) {
    xcb_test_fake_input(conn_->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, conn_->root(),
                        int16_t(std::clamp<long>(std::lround(p.x), INT16_MIN, INT16_MAX)),
                        int16_t(std::clamp<long>(std::lround(p.y), INT16_MIN, INT16_MAX)), 0);
  }

  void fake(uint8_t type, uint8_t detail) {
    xcb_test_fake_input(conn_->get(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  void scroll(int32_t& acc, int16_t amount, uint8_t positive_button, uint8_t negative_button) {
    if (amount == 0) return;
    if ((acc > 0) != (amount > 0)) acc = 0;  // a change of direction starts afresh
    acc += amount;
    while (std::abs(acc) >= kWheelUnitsPerClick) {
      const uint8_t b = acc > 0 ? positive_button : negative_button;
      fake(XCB_BUTTON_PRESS, b);
      fake(XCB_BUTTON_RELEASE, b);
      acc -= acc > 0 ? kWheelUnitsPerClick : -kWheelUnitsPerClick;
    }
  }

  // The server's key map, read once; spare codes are those with no keysym at all.
  void load_mapping() {
    x11::KeyMap m = x11::key_map(*conn_);
    min_code_ = m.min_code;
    per_code_ = m.keysyms_per_code;
    map_ = std::move(m.keysyms);
    const size_t n = map_.size();
    for (size_t code = 0; per_code_ && code < n / per_code_; ++code) {
      const auto first = map_.begin() + ptrdiff_t(code * per_code_);
      if (std::all_of(first, first + per_code_, [](xcb_keysym_t s) { return s == 0; }))
        spare_.push_back(uint8_t(min_code_ + code));
    }
    escape_code_ = plain_code(kEscape);
    shift_l_ = plain_code(kShiftL);
    shift_r_ = plain_code(kShiftR);
  }

  // The key code whose first level carries the keysym, or 0.
  uint8_t plain_code(uint32_t keysym) const {
    for (size_t i = 0; per_code_ && i < map_.size(); i += per_code_)
      if (map_[i] == keysym) return uint8_t(min_code_ + i / per_code_);
    return 0;
  }

  // The key code for a keysym at any level, else a spare one mapped to it, or 0.
  uint8_t keycode_for(uint32_t keysym, bool plain_only) {
    if (uint8_t code = plain_code(keysym)) return code;
    if (!plain_only)
      for (size_t i = 0; i < map_.size(); ++i)
        if (map_[i] == keysym) return uint8_t(min_code_ + i / per_code_);
    return spare_code_for(keysym);
  }

  // A spare key code that gives `keysym` on its first two levels: the one already mapped
  // to it, else the least recently mapped spare that no held key uses.
  uint8_t spare_code_for(uint32_t keysym) {
    if (auto it = spare_of_.find(keysym); it != spare_of_.end()) return it->second;
    if (spare_.empty() || per_code_ == 0) return 0;
    auto pick = std::find_if(spare_.begin(), spare_.end(), [&](uint8_t code) { return !held_.contains(code); });
    if (pick == spare_.end()) return 0;
    const uint8_t code = *pick;
    spare_.erase(pick);
    spare_.push_back(code);
    std::erase_if(spare_of_, [&](const auto& kv) { return kv.second == code; });
    std::vector<xcb_keysym_t> syms(per_code_, 0);
    syms[0] = keysym;
    if (per_code_ > 1) syms[1] = keysym;
    xcb_change_keyboard_mapping(conn_->get(), 1, code, per_code_, syms.data());
    std::copy(syms.begin(), syms.end(), map_.begin() + ptrdiff_t(size_t(code - min_code_) * per_code_));
    spare_of_[keysym] = code;
    return code;
  }

  std::optional<x11::Connection> conn_;
  ShareTarget target_;
  const qv_base::Clock& clock_;

  // Touched by `inject` only.
  std::vector<xcb_keysym_t> map_;  // the server's key map as we last set it
  uint8_t per_code_ = 0;
  uint8_t min_code_ = 0;
  std::deque<uint8_t> spare_;            // least recently mapped first
  std::map<uint32_t, uint8_t> spare_of_;  // keysym -> spare code mapped to it
  std::set<uint8_t> held_;               // key codes the peer holds down
  uint8_t shift_l_ = 0;
  uint8_t shift_r_ = 0;
  int32_t wheel_dx_ = 0;
  int32_t wheel_dy_ = 0;

  uint8_t escape_code_ = 0;                      // fixed after construction
  std::atomic<int64_t> remote_escape_since_us_{0};  // 0: the peer does not hold Escape
};

}  // namespace

std::optional<uint32_t> hid_to_keysym(uint16_t usage) {
  if (usage >= kKeyTable.size() || kKeyTable[usage] == 0) return std::nullopt;
  return kKeyTable[usage];
}

ScreenPoint target_point(const Monitor& m, uint16_t x, uint16_t y) {
  return ScreenPoint{m.x + std::max(m.w - 1, 0.0) * x / 65535.0, m.y + std::max(m.h - 1, 0.0) * y / 65535.0};
}

std::unique_ptr<Injector> make_injector(ShareTarget target, const qv_base::Clock& clock) {
  auto conn = x11::Connection::open();
  std::optional<x11::Connection> c;
  if (conn) c.emplace(std::move(*conn));
  return std::make_unique<X11Injector>(std::move(c), std::move(target), clock);
}

}  // namespace qv_platform
