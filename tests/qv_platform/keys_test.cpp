/*
 * Checks the keysym chosen for each push-to-talk key name, then the key state reader against a
 * real X display, where one client fakes key presses through XTEST and the reader has to notice
 * them.
 */
#include "qv_platform/keys.hpp"

#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include "xvfb.hpp"

namespace qv_platform {
namespace {

TEST(PttKeysym, Names) {
  EXPECT_EQ(ptt_keysym("right_alt"), 0xffeau);
  EXPECT_EQ(ptt_keysym("right_ctrl"), 0xffe4u);
  EXPECT_EQ(ptt_keysym("right_cmd"), 0xffecu);
  EXPECT_EQ(ptt_keysym("f13"), 0xffcau);
  EXPECT_EQ(ptt_keysym("f14"), 0xffcbu);
  EXPECT_EQ(ptt_keysym("caps"), 0xffeau);  // anything else: right Alt
}

TEST(KeyState, SeesAHeldKeyOnTheDisplay) {
  if (!qv_test::start_xvfb()) GTEST_SKIP() << "Xvfb cannot run here";
  qv_test::XClient x;
  uint8_t code = 0;
  // X key codes start at 8; the scan stops at the first one carrying the keysym, and 0 means none
  // was found.
  for (int c = 8; c < 256 && !code; ++c)
    if (x.keysym_of(uint8_t(c)) == 0xffe4) code = uint8_t(c);  // Control_R
  ASSERT_NE(code, 0);
  auto keys = make_key_state();
  EXPECT_FALSE(keys->down(0xffe4));
  xcb_test_fake_input(x.c(), XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  x.sync();
  EXPECT_TRUE(qv_test::wait_for([&] { return keys->down(0xffe4); }));
  EXPECT_FALSE(keys->down(0xffcb));
  // Without this release Control_R would stay held on the display.
  xcb_test_fake_input(x.c(), XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  x.sync();
  EXPECT_TRUE(qv_test::wait_for([&] { return !keys->down(0xffe4); }));
}

}  // namespace
}  // namespace qv_platform
