#include "qv_platform/inject.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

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
      {4, 'a'},          {29, 'z'},          {30, '1'},          {39, '0'},          {40, 0xff0d},
      {41, 0xff1b},      {50, std::nullopt}, {58, 0xffbe},       {69, 0xffc9},       {82, 0xff52},
      {89, 0xffb1},      {98, 0xffb0},       {100, '<'},         {101, std::nullopt}, {104, 0xffca},
      {111, 0xffd1},     {224, 0xffe3},      {227, 0xffeb},      {231, 0xffec},      {232, std::nullopt},
      {0, std::nullopt}, {3, std::nullopt},  {65535, std::nullopt},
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
    win_ = client_->create_window({.x = 100, .y = 50, .w = 400, .h = 300,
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

  // Wheel: a click per 100 units, positive up; the remainder carries over.
  inj->inject(proto::WheelEvent{0, 150});
  inj->inject(proto::WheelEvent{0, 50});
  inj->inject(proto::WheelEvent{0, -100});
  std::vector<uint8_t> presses;
  for (int i = 0; i < 6; ++i) {
    e = next_input();
    ASSERT_TRUE(e);
    if (e->type == XCB_BUTTON_PRESS) presses.push_back(e->detail);
  }
  EXPECT_EQ(presses, (std::vector<uint8_t>{4, 4, 5}));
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
  std::vector<std::pair<uint32_t, bool>> a_presses;  // (keysym, shift in state)
  while (a_presses.size() < 2) {
    e = next_input();
    ASSERT_TRUE(e);
    if (e->type == XCB_KEY_PRESS && client_->keysym_of(e->detail) == 'a')
      a_presses.emplace_back('a', (e->state & XCB_MOD_MASK_SHIFT) != 0);
  }
  EXPECT_EQ(a_presses, (std::vector<std::pair<uint32_t, bool>>{{'a', true}, {'a', false}}));

  // Text: a key that types the character as it is, and spare codes for the rest.
  inj->inject(proto::TextEvent{"hé✓é"});
  std::vector<uint32_t> typed;
  while (typed.size() < 4) {
    e = next_input();
    ASSERT_TRUE(e);
    if (e->type == XCB_KEY_PRESS) typed.push_back(client_->keysym_of(e->detail));
  }
  EXPECT_EQ(typed, (std::vector<uint32_t>{'h', 0xe9, 0x1002713, 0xe9}));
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

}  // namespace
}  // namespace qv_platform
