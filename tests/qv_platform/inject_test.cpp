#include "qv_platform/inject.hpp"

#include <gtest/gtest.h>
// xcb/xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "qv_platform/xtext.hpp"
#include "qv_platform/xvfb.hpp"

namespace qv_platform {
namespace {

namespace proto = qv_engine::proto;

TEST(HidToKeysym, TableSpots) {
  struct Case {
    uint16_t usage;
    std::optional<uint32_t> keysym;
  };
  const Case kCases[] = {
      {4, 'a'},
      {29, 'z'},
      {30, '1'},
      {39, '0'},
      {40, 0xff0d},
      {41, 0xff1b},
      {50, std::nullopt},
      {58, 0xffbe},
      {69, 0xffc9},
      {82, 0xff52},
      {89, 0xffb1},
      {98, 0xffb0},
      {100, '<'},
      {101, std::nullopt},
      {104, 0xffca},
      {111, 0xffd1},
      {224, 0xffe3},
      {227, 0xffeb},
      {231, 0xffec},
      {232, std::nullopt},
      {0, std::nullopt},
      {3, std::nullopt},
      {65535, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.usage);
    EXPECT_EQ(hid_to_keysym(c.usage), c.keysym);
  }
}

TEST(TargetPoint, MapsOntoTheSharedArea) {
  Monitor m;
  m.x = 100, m.y = 50, m.w = 1920, m.h = 1080;
  EXPECT_EQ(target_point(m, 0, 0), (ScreenPoint{100, 50}));
  EXPECT_EQ(target_point(m, 65535, 65535), (ScreenPoint{2019, 1129}));
  EXPECT_DOUBLE_EQ(target_point(m, 0, 32768).y, 50 + 1079.0 * 32768 / 65535);
  m.w = 0;
  EXPECT_EQ(target_point(m, 65535, 0).x, 100);
}

class InjectX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv_test::start_xvfb()) GTEST_SKIP() << "Xvfb is not available";
    client_ = std::make_unique<qv_test::XClient>();
    win_ = client_->create_window({.x = 100,
                                   .y = 50,
                                   .w = 400,
                                   .h = 300,
                                   .event_mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                                 XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                                 XCB_EVENT_MASK_POINTER_MOTION});
    client_->focus(win_);
    drain();
  }

  void drain() {
    while (client_->next_event(std::chrono::milliseconds(0))) {
    }
  }

  struct Input {
    uint8_t type = 0;  // XCB_KEY_PRESS ... XCB_MOTION_NOTIFY
    uint8_t detail = 0;
    int16_t x = 0, y = 0;  // in the window
    uint16_t state = 0;
  };
  // The next input event, pointer motion included only when asked (the pointer is moved
  // to a button's position before the button acts); the limit is a safety cap.
  std::optional<Input> next_input(bool motion = false) {
    while (auto e = client_->next_event(std::chrono::seconds(5))) {
      const uint8_t type = e->response_type & 0x7f;
      if (type < XCB_KEY_PRESS || type > XCB_MOTION_NOTIFY || (type == XCB_MOTION_NOTIFY && !motion)) continue;
      // Key, button and motion events share this layout.
      const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e.get());
      return Input{type, k->detail, k->event_x, k->event_y, k->state};
    }
    return std::nullopt;
  }

  // The keysym in a column of a key code in the server's current map.
  uint32_t keysym_at(uint8_t code, uint8_t column) {
    xcb_connection_t* c = client_->c();
    auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, code, 1), nullptr);
    uint32_t sym = 0;
    if (r && column < r->keysyms_per_keycode) sym = xcb_get_keyboard_mapping_keysyms(r)[column];
    std::free(r);
    return sym;
  }

  // The modifier mask that a key carrying `keysym` sets, or 0.
  uint16_t modifier_of(uint32_t keysym) {
    xcb_connection_t* c = client_->c();
    auto* r = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    uint16_t mask = 0;
    if (r) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r);
      for (int mod = 0; mod < 8; ++mod)
        for (int k = 0; k < r->keycodes_per_modifier; ++k) {
          const uint8_t code = codes[mod * r->keycodes_per_modifier + k];
          if (code == 0) continue;
          for (uint8_t col = 0; col < 2; ++col)
            if (keysym_at(code, col) == keysym) mask |= uint16_t(1u << mod);
        }
      std::free(r);
    }
    return mask;
  }

  std::pair<int16_t, int16_t> pointer() {
    auto* r = xcb_query_pointer_reply(client_->c(), xcb_query_pointer(client_->c(), client_->root()), nullptr);
    const std::pair<int16_t, int16_t> p{r->root_x, r->root_y};
    std::free(r);
    return p;
  }

  std::unique_ptr<qv_test::XClient> client_;  // made once the server runs
  xcb_window_t win_ = 0;
  ShareTarget target_ = std::make_shared<MonitorCell>();
  qv_base::FakeClock clock_;
};

TEST_F(InjectX, PointerNeedsATargetAndLandsOnIt) {
  auto inj = make_injector(target_, clock_);
  // Nothing shared: no pointer event.
  inj->inject(proto::MoveEvent{100, 100});
  inj->inject(proto::ButtonEvent{100, 100, 0, true});
  client_->sync();
  EXPECT_NE(pointer(), (std::pair<int16_t, int16_t>{100, 50}));

  Monitor m;
  m.id = "w:1", m.window = true, m.x = 100, m.y = 50, m.w = 400, m.h = 300;
  target_->set(m);
  inj->inject(proto::MoveEvent{0, 0});
  auto e = next_input(true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, XCB_MOTION_NOTIFY);
  EXPECT_EQ(e->x, 0);
  EXPECT_EQ(e->y, 0);

  // Press, drag, release: the motion carries the held button.
  inj->inject(proto::ButtonEvent{32768, 32768, 0, true});
  e = next_input();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, XCB_BUTTON_PRESS);
  EXPECT_EQ(e->detail, 1);
  EXPECT_EQ(e->x, 200);
  EXPECT_EQ(e->y, 150);
  inj->inject(proto::MoveEvent{65535, 65535});
  e = next_input(true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, XCB_MOTION_NOTIFY);
  EXPECT_EQ(e->x, 399);
  EXPECT_EQ(e->y, 299);
  EXPECT_TRUE(e->state & XCB_BUTTON_MASK_1);
  inj->inject(proto::ButtonEvent{65535, 65535, 0, false});
  e = next_input();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, XCB_BUTTON_RELEASE);

  // Right and middle buttons.
  for (auto [button, detail] : {std::pair<uint8_t, uint8_t>{1, 3}, {2, 2}}) {
    inj->inject(proto::ButtonEvent{65535, 65535, button, true});
    inj->inject(proto::ButtonEvent{65535, 65535, button, false});
    e = next_input();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, XCB_BUTTON_PRESS);
    EXPECT_EQ(e->detail, detail);
    e = next_input();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, XCB_BUTTON_RELEASE);
  }

  // Wheel: each event scrolls dy / 3 pixels, truncated toward zero on its
  // own; here a click per 40 of those pixels, positive up. A middle click marks the end.
  auto wheel_presses = [&](const std::vector<proto::WheelEvent>& events) {
    for (const auto& w : events) inj->inject(w);
    inj->inject(proto::ButtonEvent{65535, 65535, 2, true});
    inj->inject(proto::ButtonEvent{65535, 65535, 2, false});
    std::vector<uint8_t> presses;
    for (;;) {
      auto e = next_input();
      if (!e) return std::vector<uint8_t>{0};  // the safety cap ran out
      if (e->type != XCB_BUTTON_PRESS) continue;
      if (e->detail == 2) return presses;
      presses.push_back(e->detail);
    }
  };
  EXPECT_EQ(wheel_presses({{0, 120}}), (std::vector<uint8_t>{4}));  // a browser notch: 40 pixels
  // dy = 10 scrolls 3 pixels: thirteen of them are 39, a click needs a 14th (40, 2 left).
  EXPECT_EQ(wheel_presses(std::vector<proto::WheelEvent>(13, proto::WheelEvent{0, 10})), (std::vector<uint8_t>{}));
  EXPECT_EQ(wheel_presses({{0, 10}}), (std::vector<uint8_t>{4}));
  // dy = -2 scrolls 0 pixels, however often it comes.
  EXPECT_EQ(wheel_presses(std::vector<proto::WheelEvent>(200, proto::WheelEvent{0, -2})),
            (std::vector<uint8_t>{}));
  // The pixels left over (2) are taken back first: -42 end at -40, one click down.
  EXPECT_EQ(wheel_presses({{0, -125}}), (std::vector<uint8_t>{}));  // -41: at -39
  EXPECT_EQ(wheel_presses({{0, -3}}), (std::vector<uint8_t>{5}));   // -1 more: -40
  // Horizontal: positive scrolls left (6), negative right (7); two notches at once.
  EXPECT_EQ(wheel_presses({{240, 0}, {-120, 0}}), (std::vector<uint8_t>{6, 6, 7}));
}

TEST_F(InjectX, KeysModifiersAndText) {
  auto inj = make_injector(target_, clock_);
  // Unmapped usages post nothing: the next event is the Shift press.
  inj->inject(proto::KeyEvent{50, true});
  inj->inject(proto::KeyEvent{101, true});
  inj->inject(proto::KeyEvent{225, true});
  inj->inject(proto::KeyEvent{225, true});  // pressed twice, held once
  inj->inject(proto::KeyEvent{4, true});
  inj->inject(proto::KeyEvent{4, false});
  inj->inject(proto::KeyEvent{225, false});
  inj->inject(proto::KeyEvent{4, true});
  inj->inject(proto::KeyEvent{4, false});

  auto e = next_input();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, XCB_KEY_PRESS);
  EXPECT_EQ(client_->keysym_of(e->detail), 0xffe1u);  // Shift_L
  std::vector<std::pair<uint32_t, bool>> a_presses;   // (keysym, shift in state)
  while (a_presses.size() < 2) {
    e = next_input();
    ASSERT_TRUE(e);
    if (e->type == XCB_KEY_PRESS && client_->keysym_of(e->detail) == 'a')
      a_presses.emplace_back('a', (e->state & XCB_MOD_MASK_SHIFT) != 0);
  }
  EXPECT_EQ(a_presses, (std::vector<std::pair<uint32_t, bool>>{{'a', true}, {'a', false}}));

  // Text: a key that types the character as it is, and spare codes for the rest, on
  // either of their two levels (Shift selects the second; a spare code may already carry
  // characters typed earlier on this server).
  inj->inject(proto::TextEvent{"hé✓é"});
  std::vector<uint32_t> typed;
  while (typed.size() < 4) {
    e = next_input();
    ASSERT_TRUE(e);
    if (e->type != XCB_KEY_PRESS) continue;
    const uint32_t plain = keysym_at(e->detail, 0);
    if (plain == 0xffe1 || plain == 0xffe2) continue;  // the Shift key itself
    typed.push_back((e->state & XCB_MOD_MASK_SHIFT) != 0 ? keysym_at(e->detail, 1) : plain);
  }
  EXPECT_EQ(typed, (std::vector<uint32_t>{'h', 0xe9, 0x1002713, 0xe9}));
}

// Once every spare level carries a keysym, a new character takes the level used longest
// ago: a spare level is given a new keysym only after every other one in use was used
// since, so a code changes meaning as late as it can. Typed one character at a time (each
// read back before the next), far more distinct characters than the spare levels hold.
TEST_F(InjectX, SpareLevelsAreReusedLeastRecentlyUsedFirst) {
  auto inj = make_injector(target_, clock_);
  using Slot = std::pair<uint8_t, uint8_t>;  // key code, column (Shift, second group)
  std::vector<Slot> slots;
  const uint16_t mode_switch = modifier_of(0xff7e);
  for (char32_t ch = U'\u4e00'; ch < U'\u4e00' + 120; ++ch) {
    SCOPED_TRACE(int(ch - U'\u4e00'));
    std::string text;
    qv_base::append_utf8(text, ch);
    inj->inject(proto::TextEvent{text});
    std::optional<Input> e;
    while ((e = next_input()) &&
           (e->type != XCB_KEY_PRESS || keysym_at(e->detail, 0) == 0xffe1 || keysym_at(e->detail, 0) == 0xffe2)) {
    }
    ASSERT_TRUE(e);
    // The second group shows to a client without XKB as the modifier of Mode_switch.
    const bool group2 = (e->state & mode_switch) != 0 || ((e->state >> 13) & 3) != 0;
    const uint8_t column = uint8_t(((e->state & XCB_MOD_MASK_SHIFT) != 0) + 2 * group2);
    ASSERT_EQ(keysym_at(e->detail, column), 0x01000000u | uint32_t(ch)) << "state " << e->state;
    slots.emplace_back(e->detail, column);
  }
  std::set<Slot> all(slots.begin(), slots.end());
  ASSERT_GE(all.size(), 2u);
  ASSERT_LT(all.size(), slots.size());  // some levels were given new keysyms
  for (size_t j = 0; j < slots.size(); ++j)
    for (size_t i = j; i-- > 0;)
      if (slots[i] == slots[j]) {
        // Every other level was used between the two uses of this one.
        const std::set<Slot> between(slots.begin() + ptrdiff_t(i) + 1, slots.begin() + ptrdiff_t(j));
        EXPECT_EQ(between.size(), all.size() - 1) << "use " << j << " of code " << int(slots[j].first);
        break;
      }
}

// The control gate releases what the peer held as the session ends, right before the
// injector goes: those releases still take effect, and nothing stays held here.
TEST_F(InjectX, ReleasesPostedJustBeforeTheEndTakeEffect) {
  Monitor m;
  m.id = "w:1", m.window = true, m.x = 100, m.y = 50, m.w = 400, m.h = 300;
  target_->set(m);
  for (uint8_t button : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
    SCOPED_TRACE(int(button));
    {
      auto inj = make_injector(target_, clock_);
      inj->inject(proto::KeyEvent{225, true});
      inj->inject(proto::ButtonEvent{32768, 32768, button, true});
      inj->inject(proto::ButtonEvent{32768, 32768, button, false});
      inj->inject(proto::KeyEvent{225, false});
    }
    // Asked once the injector is gone.
    auto* p = xcb_query_pointer_reply(client_->c(), xcb_query_pointer(client_->c(), client_->root()), nullptr);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_MOD_MASK_SHIFT), 0);
    std::free(p);
  }
}

TEST_F(InjectX, EscapeOfThePeerDoesNotCountAsLocal) {
  auto inj = make_injector(target_, clock_);
  EXPECT_FALSE(inj->local_escape_down());
  inj->inject(proto::KeyEvent{41, true});
  ASSERT_TRUE(next_input());
  EXPECT_FALSE(inj->local_escape_down());
  // A peer that keeps holding it cannot block the local way out for long: after 2 s the
  // key map's Escape counts again.
  clock_.advance_ms(2000);
  EXPECT_TRUE(inj->local_escape_down());
  inj->inject(proto::KeyEvent{41, false});
  ASSERT_TRUE(next_input());
  EXPECT_FALSE(inj->local_escape_down());
}

// The lock state of the server's core keyboard, set through XKB.
void set_locks(xcb_connection_t* c, uint8_t mods) {
  std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, 0xff, mods, 0, 0, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}
uint8_t locked_mods(xcb_connection_t* c) {
  auto* r = xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr);
  const uint8_t m = r ? r->lockedMods : 0;
  std::free(r);
  return m;
}
constexpr uint8_t kCapsLock = XCB_MOD_MASK_LOCK;
constexpr uint8_t kNumLockMod = XCB_MOD_MASK_2;  // where Xvfb's default map puts Num Lock

// Text is cut into pieces as the wire carries it: at most 64 bytes, at a character
// boundary (and, for the expected text here, not inside a CR LF).
std::vector<std::string> wire_pieces(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t n = std::min<size_t>(64, text.size() - at);
    while (n > 0 && at + n < text.size() &&
           ((uint8_t(text[at + n]) & 0xc0) == 0x80 || (text[at + n - 1] == '\r' && text[at + n] == '\n')))
      --n;
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

class TypeX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv_test::start_xvfb()) GTEST_SKIP() << "Xvfb is not available";
    reader_ = std::make_unique<qv_test::TypedText>();
    ASSERT_TRUE(reader_->ok()) << "no Xlib input method";
    x_ = std::make_unique<qv_test::XClient>();
  }
  void TearDown() override {
    if (x_) set_locks(x_->c(), 0);
  }
  std::unique_ptr<qv_test::TypedText> reader_;
  std::unique_ptr<qv_test::XClient> x_;
  ShareTarget target_ = std::make_shared<MonitorCell>();
  qv_base::FakeClock clock_;
};

// A long text, sent as the wire cuts it, all at once: Latin, Cyrillic, accented letters
// and symbols over several lines, with more distinct characters outside the keyboard (31)
// than the key map has spare key codes (Xvfb has 19). A client that reads as
// applications do gets exactly the text, however far behind it reads.
TEST_F(TypeX, LongMixedScriptTextArrivesExactly) {
  const std::string line1 = "Съешь же ещё этих мягких французских булок — «Quick brown fox» 42 € + 7 = 49?";
  const std::string line2 = "The lazy dog: е́ ёж, шёлк, мех; Сэр Тэк ширк! café ✓";
  std::string text;
  for (int round = 0; round < 4; ++round)
    text += line1 + "\n" + line2 + "\r\n" + "\t" + std::to_string(round) + "\n";
  text += "END.";
  auto inj = make_injector(target_, clock_);
  for (const std::string& piece : wire_pieces(text)) inj->inject(proto::TextEvent{piece});
  std::string want = text;
  for (size_t at; (at = want.find("\r\n")) != std::string::npos;) want.erase(at, 1);
  EXPECT_EQ(reader_->wait_for_tail("END."), want);
}

// Two Russian sentences, one in capitals, sent at once: 65 distinct characters outside
// the keyboard, more than two levels of Xvfb's 19 spare codes hold. The spare codes' four
// levels take all of them before any is reused, so a program that reads nothing until the
// whole text was sent still reads it exactly.
TEST_F(TypeX, AWholeAlphabetInBothCasesFitsBeforeAnyReuse) {
  const std::string text =
      "Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства. "
      "СЪЕШЬ ЖЕ ЕЩЁ ЭТИХ МЯГКИХ ФРАНЦУЗСКИХ БУЛОК, ДА ВЫПЕЙ ЧАЮ! END.";
  auto inj = make_injector(target_, clock_);
  reader_->hold();
  for (const std::string& piece : wire_pieces(text)) inj->inject(proto::TextEvent{piece});
  reader_->resume();
  EXPECT_EQ(reader_->wait_for_tail("END."), text);
}

// Far more distinct characters than even both levels of the spare codes hold (all of
// Cyrillic's capitals, Greek, symbols), typed piece by piece as a person types (each
// piece read before the next is sent): the spare codes are given new keysyms over and
// over, and every character still arrives as sent.
TEST_F(TypeX, TextBeyondTheSpareCodesArrivesExactlyPieceByPiece) {
  const std::string text =
      "ЭХ, ЧУЖАК, ОБЩИЙ СЪЁМ ЦЕН ШЛЯП (ЮФТЬ) — ВДРЫЗГ! Съешь же ещё этих мягких булок, да выпей чаю.\n"
      "Ünïcödé façade — «ёлка» № 5 € 12 ✓ ∑ ≠ ½ ¿ Ωμέγα ÆØÅ æøå ß ψχφ ΔΘΛΞΠΣ ≤ ≥ ∞ → ← ↑ ↓ ☺ ♥\tEND.";
  auto inj = make_injector(target_, clock_);
  std::string sent;
  for (const std::string& piece : wire_pieces(text)) {
    inj->inject(proto::TextEvent{piece});
    sent += piece;
    ASSERT_EQ(reader_->wait_for_tail(piece), sent);
  }
}

// A program that reads its input late still reads every character as sent, as long as
// the text needs no more spare levels than there are: every level carries a character
// read long ago (typed first, and read), and then, while the program reads nothing, a
// text of other characters outside the keyboard takes over most of them. Each level it
// takes is one used longest ago, never one of its own earlier characters.
TEST_F(TypeX, ALateReaderReadsReplacedSpareLevelsAsSent) {
  auto inj = make_injector(target_, clock_);
  std::string first, late;
  for (char32_t ch = U'\u4e00'; ch < U'\u4e00' + 40; ++ch) qv_base::append_utf8(first, ch);
  for (char32_t ch = U'\u5e00'; ch < U'\u5e00' + 30; ++ch) qv_base::append_utf8(late, ch);
  std::string sent;
  for (const std::string& piece : wire_pieces(first)) {
    inj->inject(proto::TextEvent{piece});
    sent += piece;
    ASSERT_EQ(reader_->wait_for_tail(piece), sent);
  }
  reader_->hold();
  for (const std::string& piece : wire_pieces(late + "END.")) inj->inject(proto::TextEvent{piece});
  reader_->resume();
  EXPECT_EQ(reader_->wait_for_tail("END."), first + late + "END.");
}

// The local Caps Lock and Num Lock do not change what the peer types, as text or as
// keys; the locks are as they were afterwards.
TEST_F(TypeX, LocalLocksDoNotChangeWhatThePeerTypes) {
  // The locks are read and set on another connection than the injector's: each injector
  // is let go before that, as going waits until its events have been handled.
  set_locks(x_->c(), kCapsLock | kNumLockMod);
  auto inj = make_injector(target_, clock_);
  inj->inject(proto::TextEvent{"hello World 123 ая"});
  EXPECT_EQ(reader_->wait_for_tail("ая"), "hello World 123 ая");
  inj.reset();
  EXPECT_EQ(locked_mods(x_->c()), kCapsLock | kNumLockMod);

  // Keys: h, Shift + w, then keypad 1 with the local Num Lock off.
  inj = make_injector(target_, clock_);
  for (uint16_t u : {uint16_t(11)}) inj->inject(proto::KeyEvent{u, true}), inj->inject(proto::KeyEvent{u, false});
  inj->inject(proto::KeyEvent{225, true});
  inj->inject(proto::KeyEvent{26, true});
  inj->inject(proto::KeyEvent{26, false});
  inj->inject(proto::KeyEvent{225, false});
  inj.reset();
  set_locks(x_->c(), kCapsLock);
  inj = make_injector(target_, clock_);
  inj->inject(proto::KeyEvent{89, true});
  inj->inject(proto::KeyEvent{89, false});
  EXPECT_EQ(reader_->wait_for_tail("hW1"), "hello World 123 аяhW1");
  inj.reset();
  EXPECT_EQ(locked_mods(x_->c()), kCapsLock);
}

// A peer's held Shift does not reach its text (text is posted without flags), and
// is held again afterwards.
TEST_F(TypeX, HeldModifiersDoNotReachText) {
  auto inj = make_injector(target_, clock_);
  inj->inject(proto::KeyEvent{225, true});
  inj->inject(proto::TextEvent{"ab"});
  inj->inject(proto::KeyEvent{4, true});
  inj->inject(proto::KeyEvent{4, false});
  inj->inject(proto::KeyEvent{225, false});
  EXPECT_EQ(reader_->wait_for_tail("A"), "abA");
}

}  // namespace
}  // namespace qv_platform
