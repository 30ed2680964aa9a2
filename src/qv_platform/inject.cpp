#include "qv_platform/inject.hpp"

// xcb/xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "qv_platform/x11.hpp"

namespace qv_platform {

namespace {

namespace proto = qv_engine::proto;

constexpr uint32_t kEscape = 0xff1b;
constexpr uint32_t kShiftL = 0xffe1;
constexpr uint32_t kShiftR = 0xffe2;
// One wheel click per this many pixels of the wheel's pixel scroll (dy / 3): a viewer's
// wheel notch (a browser's deltaY of 100, sent as dy = 120) scrolls 40 pixels there, and
// a local notch is one click here.
constexpr int32_t kWheelPixelsPerClick = 40;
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
  t[57] = 0xffe5;                                                   // Caps_Lock
  for (uint16_t u = 58; u <= 69; ++u) t[u] = 0xffbe + (u - 58);     // F1..F12
  t[73] = 0xff63;                                                   // Insert
  t[74] = 0xff50;                                                   // Home
  t[75] = 0xff55;                                                   // Prior
  t[76] = 0xffff;                                                   // Delete
  t[77] = 0xff57;                                                   // End
  t[78] = 0xff56;                                                   // Next
  t[79] = 0xff53;                                                   // Right
  t[80] = 0xff51;                                                   // Left
  t[81] = 0xff54;                                                   // Down
  t[82] = 0xff52;                                                   // Up
  t[83] = 0xff7f;                                                   // Num_Lock
  t[84] = 0xffaf;                                                   // KP_Divide
  t[85] = 0xffaa;                                                   // KP_Multiply
  t[86] = 0xffad;                                                   // KP_Subtract
  t[87] = 0xffab;                                                   // KP_Add
  t[88] = 0xff8d;                                                   // KP_Enter
  for (uint16_t u = 89; u <= 97; ++u) t[u] = 0xffb1 + (u - 89);     // KP_1..KP_9
  t[98] = 0xffb0;                                                   // KP_0
  t[99] = 0xffae;                                                   // KP_Decimal
  t[100] = '<';                                                     // the ISO key beside left Shift
  t[103] = 0xffbd;                                                  // KP_Equal
  for (uint16_t u = 104; u <= 111; ++u) t[u] = 0xffca + (u - 104);  // F13..F20
  t[224] = 0xffe3;                                                  // Control_L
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

// The keypad keysyms that a keypad key gives on its second level (Num Lock on): KP_0..KP_9
// and KP_Decimal. macOS keypads always type them, so a remote keypad digit is typed with
// Num Lock on whatever the local state.
constexpr bool is_keypad_digit(uint32_t keysym) {
  return (keysym >= 0xffb0 && keysym <= 0xffb9) || keysym == 0xffae;
}

constexpr uint32_t kNumLock = 0xff7f;
constexpr uint32_t kReturn = 0xff0d;
constexpr uint32_t kTab = 0xff09;

// The key codes that injectors of this process mapped: a later injector (the next
// session) takes them as spare again.
std::mutex g_ours_mutex;
std::set<uint8_t> g_ours;

class X11Injector final : public Injector {
 public:
  X11Injector(std::optional<x11::Connection> conn, ShareTarget target, const qv_base::Clock& clock)
      : conn_(std::move(conn)), target_(std::move(target)), clock_(clock) {
    if (conn_ && !conn_->has_extension(xcb_test_id)) conn_.reset();
    if (conn_) {
      load_mapping();
      init_xkb();
    }
  }

  // The server may drop what a client sent just before it hung up, such as the releases
  // the control gate posts as the session ends, which would leave a button or key held
  // here: a round trip first makes sure every posted event has been handled.
  ~X11Injector() override {
    if (!conn_ || !conn_->healthy()) return;
    xcb_connection_t* c = conn_->get();
    x11::Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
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

  // A wheel event scrolls by dy / 3 and dx / 3 pixels, each truncated toward zero on its
  // own event. X scrolls by wheel clicks, so the pixels add up and every
  // kWheelPixelsPerClick of them turn one click; the opposite direction takes back.
  void on(const proto::WheelEvent& e) {
    // Positive amounts scroll up and left.
    scroll(wheel_dy_px_, e.dy / 3, 4, 5);
    scroll(wheel_dx_px_, e.dx / 3, 6, 7);
  }

  void on(const proto::KeyEvent& e) {
    const auto keysym = hid_to_keysym(e.usage);
    if (!keysym) return;
    const KeyPlace place = place_key(*keysym);
    if (place.code == 0) return;
    const bool modifier = e.usage >= 224 && e.usage <= 231;
    if (e.down) {
      held_.insert(place.code);
      if (modifier && std::find(held_mods_.begin(), held_mods_.end(), place.code) == held_mods_.end())
        held_mods_.push_back(place.code);
    } else {
      held_.erase(place.code);
      std::erase(held_mods_, place.code);
    }
    if (*keysym == kEscape)
      remote_escape_since_us_.store(e.down ? std::max<int64_t>(clock_.now_us(), 1) : 0, std::memory_order_release);
    // A key acts as the peer's keyboard alone would have it (only the peer's held
    // modifiers count): the local Caps Lock, Num Lock and layout group do not change
    // what it types. Modifiers and lock keys themselves go through as they are.
    const bool lock_key = *keysym == 0xffe5 || *keysym == kNumLock;
    if (!e.down || modifier || lock_key || !xkb_) {
      fake(e.down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, place.code);
      return;
    }
    const uint8_t want_locks = place.column == 1 && is_keypad_digit(*keysym) ? num_lock_mask_ : 0;
    const auto saved = neutral_locks(want_locks);
    fake(XCB_KEY_PRESS, place.code);
    restore_locks(saved);
  }

  void on(const proto::TextEvent& e) {
    // What to press, in order: a key code, and whether Shift selects its second level.
    std::vector<KeyPlace>& strokes = strokes_;
    strokes.clear();
    for (size_t pos = 0; pos < e.text.size();) {
      const char32_t ch = qv_base::next_char(e.text, pos);
      uint32_t keysym = 0;
      if (ch == U'\r' || ch == U'\n') {
        // A line end is the Return key; CR LF is one line end.
        if (ch == U'\r' && pos < e.text.size() && e.text[pos] == '\n') ++pos;
        keysym = kReturn;
      } else if (ch == U'\t') {
        keysym = kTab;
      } else if (qv_base::is_control(ch)) {
        continue;  // no key types the other control characters
      } else {
        keysym = char_keysym(ch);
      }
      KeyPlace place = place_text(keysym);
      if (place.code != 0) strokes.push_back(place);
    }
    if (strokes.empty()) return;

    // The text does not depend on the state of this keyboard (it is posted with
    // no flags): the peer's held modifiers are let go meanwhile, and the local locks
    // (Caps Lock, Num Lock) and layout group are set aside.
    for (uint8_t code : held_mods_) fake(XCB_KEY_RELEASE, code);
    const auto saved = neutral_locks(0);
    uint8_t group = 0;
    for (const KeyPlace& k : strokes) {
      // Columns 2 and 3 are a spare code's second group: locked for as long as it types.
      if (const uint8_t want = k.column >= 2 ? 1 : 0; want != group) lock_group(group = want);
      const bool shift = k.column % 2 == 1;
      if (shift) fake(XCB_KEY_PRESS, shift_code_);
      fake(XCB_KEY_PRESS, k.code);
      fake(XCB_KEY_RELEASE, k.code);
      if (shift) fake(XCB_KEY_RELEASE, shift_code_);
    }
    if (group != 0) lock_group(0);
    restore_locks(saved);
    for (uint8_t code : held_mods_) fake(XCB_KEY_PRESS, code);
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

  void scroll(int32_t& acc, int32_t pixels, uint8_t positive_button, uint8_t negative_button) {
    acc += pixels;
    while (std::abs(acc) >= kWheelPixelsPerClick) {
      const uint8_t b = acc > 0 ? positive_button : negative_button;
      fake(XCB_BUTTON_PRESS, b);
      fake(XCB_BUTTON_RELEASE, b);
      acc -= acc > 0 ? kWheelPixelsPerClick : -kWheelPixelsPerClick;
    }
  }

  // ---- the keyboard's lock state

  void init_xkb() {
    xcb_connection_t* c = conn_->get();
    if (!conn_->has_extension(xcb_xkb_id)) return;
    x11::Reply<xcb_xkb_use_extension_reply_t> r(xcb_xkb_use_extension_reply(
        c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    xkb_ = r && r->supported;
  }

  struct Locks {
    uint8_t mods = 0;
    uint8_t group = 0;
    bool changed = false;
  };

  // Sets the locked modifiers to `mods` (clearing Caps Lock and the others) and the
  // locked layout group to the first, so that a key code gives the keysym of its first
  // group; latches are cleared. Returns what to put back.
  Locks neutral_locks(uint8_t mods) {
    Locks saved;
    if (!xkb_) return saved;
    xcb_connection_t* c = conn_->get();
    x11::Reply<xcb_xkb_get_state_reply_t> st(
        xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
    if (!st) return saved;
    saved.mods = st->lockedMods;
    saved.group = st->lockedGroup;
    if (st->lockedMods == mods && st->lockedGroup == 0 && st->latchedMods == 0 && st->latchedGroup == 0)
      return saved;
    saved.changed = true;
    xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, 0xff, mods, 1, 0, 0xff, 1, 0);
    return saved;
  }

  // Locks the layout group `group` (0 the first); only ever between `neutral_locks` and
  // `restore_locks`.
  void lock_group(uint8_t group) {
    xcb_xkb_latch_lock_state(conn_->get(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
  }

  void restore_locks(const Locks& saved) {
    if (!saved.changed) return;
    xcb_xkb_latch_lock_state(conn_->get(), XCB_XKB_ID_USE_CORE_KBD, 0xff, saved.mods, 1, saved.group, 0, 0, 0);
  }

  // ---- key codes

  // Where a keysym sits: the key code and the column of the core key map (0 plain, 1 with
  // Shift; on a spare code also 2 and 3, the same in the second layout group).
  struct KeyPlace {
    uint8_t code = 0;
    uint8_t column = 0;
  };

  // The server's key map, read once. Spare codes are those with no keysym at all, those
  // an injector of this process mapped, and those an earlier run left as only an injector
  // maps them (one or two keysyms of text on the first two levels, nothing else).
  void load_mapping() {
    x11::KeyMap m = x11::key_map(*conn_);
    min_code_ = m.min_code;
    per_code_ = m.keysyms_per_code;
    map_ = std::move(m.keysyms);
    const size_t n = map_.size();
    std::lock_guard lock(g_ours_mutex);
    for (size_t code = 0; per_code_ && code < n / per_code_; ++code) {
      const auto first = map_.begin() + ptrdiff_t(code * per_code_);
      const bool empty = std::all_of(first, first + per_code_, [](xcb_keysym_t s) { return s == 0; });
      const bool ours = g_ours.contains(uint8_t(min_code_ + code)) || left_by_injector(first);
      if (empty || ours) {
        Spare sp{uint8_t(min_code_ + code)};
        if (!empty) {
          sp.keysym[0] = first[0];
          sp.keysym[1] = per_code_ > 1 && first[1] != first[0] ? first[1] : 0;
          if (per_code_ >= 4) {
            sp.keysym[2] = first[2];
            sp.keysym[3] = first[3] != first[2] ? first[3] : 0;
          }
        }
        spare_.push_back(sp);
      }
    }
    escape_code_ = column_code(kEscape, 0);
    shift_code_ = column_code(kShiftL, 0);
    if (shift_code_ == 0) shift_code_ = column_code(kShiftR, 0);
    // The real modifier that Num Lock sets.
    xcb_connection_t* c = conn_->get();
    const uint8_t num_code = column_code(kNumLock, 0);
    x11::Reply<xcb_get_modifier_mapping_reply_t> mods(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (mods && num_code != 0) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
      const int per = mods->keycodes_per_modifier;
      for (int mod = 0; mod < 8; ++mod)
        for (int k = 0; k < per; ++k)
          if (codes[mod * per + k] == num_code) num_lock_mask_ = uint8_t(1u << mod);
    }
  }

  // The key code that carries the keysym in the given column of its first group, or 0.
  // Spare codes count only through `spare_code_for`.
  uint8_t column_code(uint32_t keysym, size_t column) const {
    if (per_code_ <= column) return 0;
    for (size_t i = 0; i < map_.size(); i += per_code_) {
      const uint8_t code = uint8_t(min_code_ + i / per_code_);
      if (map_[i + column] == keysym && !is_spare(code)) return code;
    }
    return 0;
  }

  bool is_spare(uint8_t code) const {
    return std::any_of(spare_.begin(), spare_.end(), [&](const Spare& s) { return s.code == code; });
  }

  // A key of a remote key event: the plain level first, then any level of any key, else
  // a spare code.
  KeyPlace place_key(uint32_t keysym) {
    if (uint8_t code = column_code(keysym, 0)) return {code, 0};
    for (size_t i = 0; per_code_ && i < map_.size(); ++i)
      if (map_[i] == keysym && !is_spare(uint8_t(min_code_ + i / per_code_)))
        return {uint8_t(min_code_ + i / per_code_), uint8_t(i % per_code_)};
    return spare_code_for(keysym, 2);
  }

  // A key of a typed character: the plain level, or the Shift level of a key that is not
  // on the keypad, else a spare code.
  KeyPlace place_text(uint32_t keysym) {
    if (uint8_t code = column_code(keysym, 0)) return {code, 0};
    if (shift_code_ != 0)
      if (uint8_t code = column_code(keysym, 1)) {
        const uint32_t plain = map_[size_t(code - min_code_) * per_code_];
        if (!(plain >= 0xff80 && plain <= 0xffbd)) return {code, 1};
      }
    return spare_code_for(keysym, kSpareLevels);
  }

  // Whether a code's keysyms are as only an injector maps them: text keysyms on the
  // first level and the second (the same one twice, or two), nothing on the others. A
  // code an earlier run left with a second group is not taken back: a keyboard with two
  // layouts (Latin and Cyrillic, say) has its own keys look just like it.
  bool left_by_injector(std::vector<xcb_keysym_t>::const_iterator syms) const {
    auto text = [](xcb_keysym_t k) { return (k >= 0x20 && k <= 0xff) || (k >= 0x01000100 && k <= 0x0110ffff); };
    if (per_code_ < 3 || !text(syms[0]) || !(syms[1] == 0 || text(syms[1]))) return false;
    return std::all_of(syms + 2, syms + per_code_, [](xcb_keysym_t s) { return s == 0; });
  }

  // A spare key code and level, among its first `max_levels`, that give `keysym`: the one
  // already mapped to it, else a free level of a spare code, else the level used longest
  // ago that no held key uses, mapped afresh. Text uses four levels of each spare code
  // (two with and without Shift, in each of two layout groups); remote keys only the first
  // group's two, as a key press carries the peer's own modifiers and no group.
  //
  // Filling a free level leaves every keysym mapped so far as it was, so it is safe at
  // any time: a text with no more distinct characters outside the keyboard than the spare
  // levels hold (Xvfb has 19 spare codes, so 76: a whole alphabet in both cases and its
  // punctuation) arrives exactly however late the
  // receiving program reads it. Replacing a keysym is not: a program reads a key code's
  // meaning when it handles the key event, from the key map as it is then (it fetches it
  // anew after each mapping notice), so an event still unread would change meaning. The
  // rule for replacing:
  //  - the level replaced is the one used longest ago, so every other spare level has
  //    been used since its last event, and a code changes meaning as late as it can;
  //  - it is replaced only once the server has delivered every event that used it: if it
  //    was used since the last round trip (every level is then in flight), the injector
  //    waits for a round trip first.
  // That guarantees the order on the wire (each event that used the old keysym reaches the
  // program's queue before the notice of the new one) and that a reader which keeps within
  // one turn of the spare levels behind the injector reads every character as sent. It
  // cannot guarantee more: the server does not say when a program has read its events, so
  // one that lags further (or a keyboard frozen by another program's grab) may read an
  // early character with the keysym that replaced it.
  KeyPlace spare_code_for(uint32_t keysym, size_t max_levels) {
    if (spare_.empty() || per_code_ < 2) return {};
    auto held = [&](const Spare& s) { return held_.contains(s.code); };
    // Shifted levels need a Shift key, the second group XKB and room for it in the map.
    const bool shift = shift_code_ != 0;
    const bool group2 = xkb_ && per_code_ >= 5;
    auto usable = [&](size_t l) { return l < max_levels && (l % 2 == 0 || shift) && (l < 2 || group2); };
    size_t at = spare_.size(), level = 0;
    for (size_t i = 0; i < spare_.size() && at == spare_.size(); ++i)
      for (size_t l = 0; l < kSpareLevels; ++l)
        if (usable(l) && spare_[i].keysym[l] == keysym) at = i, level = l;
    if (at == spare_.size()) {
      // A free level, the first level first; else the one used longest ago. A level is
      // filled only over the one before it in its group (an empty one falls back to it),
      // and the second group only over a filled first.
      auto fillable = [&](const Spare& sp, size_t l) {
        return l == 0 || (l == 2 ? sp.keysym[0] != 0 : sp.keysym[l - 1] != 0);
      };
      for (size_t l = 0; l < kSpareLevels && at == spare_.size(); ++l)
        for (size_t i = 0; usable(l) && i < spare_.size(); ++i)
          if (spare_[i].keysym[l] == 0 && !held(spare_[i]) && fillable(spare_[i], l)) {
            at = i, level = l;
            break;
          }
      if (at == spare_.size()) {
        std::optional<uint64_t> oldest;
        for (size_t i = 0; i < spare_.size(); ++i)
          for (size_t l = 0; l < kSpareLevels; ++l)
            if (usable(l) && !held(spare_[i]) && (!oldest || spare_[i].last_use[l] < *oldest)) {
              oldest = spare_[i].last_use[l];
              at = i, level = l;
            }
        if (at == spare_.size()) return {};
        // Uses are numbered in order, so when the oldest level is in flight, all are.
        if (spare_[at].in_flight[level]) sync_spares();
      }
      Spare& sp = spare_[at];
      sp.keysym[level] = keysym;
      std::vector<xcb_keysym_t>& syms = remap_;
      syms.assign(per_code_, 0);
      syms[0] = sp.keysym[0];
      syms[1] = sp.keysym[1] != 0 ? sp.keysym[1] : sp.keysym[0];
      if (per_code_ >= 4 && sp.keysym[2] != 0) {
        syms[2] = sp.keysym[2];
        syms[3] = sp.keysym[3] != 0 ? sp.keysym[3] : sp.keysym[2];
      }
      xcb_change_keyboard_mapping(conn_->get(), 1, sp.code, per_code_, syms.data());
      std::copy(syms.begin(), syms.end(), map_.begin() + ptrdiff_t(size_t(sp.code - min_code_) * per_code_));
      std::lock_guard lock(g_ours_mutex);
      g_ours.insert(sp.code);
    }
    Spare& sp = spare_[at];
    sp.in_flight[level] = true;
    sp.last_use[level] = ++uses_;
    return {sp.code, uint8_t(level)};
  }

  // A round trip: the server has handled every request sent before it, so the key events
  // posted so far have been delivered to the programs they went to.
  void sync_spares() {
    xcb_connection_t* c = conn_->get();
    x11::Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    for (Spare& s : spare_) s.in_flight = {};
  }

  std::optional<x11::Connection> conn_;
  ShareTarget target_;
  const qv_base::Clock& clock_;

  // Touched by `inject` only.
  // A spare key code: its levels (by column), each with the keysym it is mapped to (0
  // while free), the number of its last use (for the choice of the level used longest
  // ago), and whether it was used since the last round trip.
  static constexpr size_t kSpareLevels = 4;
  struct Spare {
    uint8_t code = 0;
    std::array<uint32_t, kSpareLevels> keysym{};
    std::array<uint64_t, kSpareLevels> last_use{};
    std::array<bool, kSpareLevels> in_flight{};
  };
  uint64_t uses_ = 0;                // spare levels handed out so far
  std::vector<xcb_keysym_t> remap_;  // scratch of `spare_code_for`
  std::vector<xcb_keysym_t> map_;    // the server's key map as we last set it
  uint8_t per_code_ = 0;
  uint8_t min_code_ = 0;
  std::vector<Spare> spare_;
  std::set<uint8_t> held_;          // key codes the peer holds down
  std::vector<uint8_t> held_mods_;  // the modifier codes among them, in the order pressed
  std::vector<KeyPlace> strokes_;   // scratch of `on(TextEvent)`
  uint8_t shift_code_ = 0;
  uint8_t num_lock_mask_ = 0;
  bool xkb_ = false;
  int32_t wheel_dx_px_ = 0;
  int32_t wheel_dy_px_ = 0;

  uint8_t escape_code_ = 0;                         // fixed after construction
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
