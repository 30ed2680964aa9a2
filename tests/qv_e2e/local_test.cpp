/*
 * Exercises an encrypted line channel between an app and its plug-in, and the proofs computed from
 * a shared secret and two nonces. The app end comes from Channel::app, while plugin_side builds
 * the mirrored end by hand, so swapped key directions would keep lines from opening. Sealer and
 * opener counters must advance in step, because the line does not carry its counter. The later
 * tests call seal_line, open_line and the MAC functions directly, without channel state.
 */
#include "qv_e2e/local.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv_e2e::local {
namespace {

const Nonce kNp = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Nonce kNa = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};

ByteView secret() { return qv_base::as_bytes("link secret text"); }

// The plug-in's halves: the same keys the other way round.
struct PluginSide {
  Sealer sealer;
  Opener opener;
};
PluginSide plugin_side() {
  return {Sealer{*derive_key(secret(), kPluginToApp, kNp, kNa), 0},
          Opener{*derive_key(secret(), kAppToPlugin, kNp, kNa), 0}};
}

std::string upper(std::string s) {
  // The cast to uint8_t matters: toupper has undefined behaviour for a negative char.
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return char(std::toupper(uint8_t(c))); });
  return s;
}

TEST(LocalChannel, LinesTravelBothWays) {
  auto app = Channel::app(secret(), kNp, kNa);
  ASSERT_TRUE(app);
  auto plugin = plugin_side();
  for (int i = 0; i < 3; ++i) {
    const std::string msg = "{\"t\":\"ping\",\"n\":" + std::to_string(i) + "}";
    const auto line = app->sealer.seal(qv_base::as_bytes(msg));
    ASSERT_TRUE(line);
    const auto got = plugin.opener.open(*line);
    ASSERT_TRUE(got);
    EXPECT_EQ(qv_base::as_text(*got), msg);
    const auto back = plugin.sealer.seal(qv_base::as_bytes(msg));
    ASSERT_TRUE(back);
    const auto got_back = app->opener.open(*back);
    ASSERT_TRUE(got_back);
    EXPECT_EQ(qv_base::as_text(*got_back), msg);
  }
  EXPECT_EQ(app->sealer.counter, 3u);
  EXPECT_EQ(app->opener.counter, 3u);
}

TEST(LocalChannel, SizesAndEmptyPayload) {
  auto app = *Channel::app(secret(), kNp, kNa);
  auto plugin = plugin_side();
  const auto empty = app.sealer.seal({});
  ASSERT_TRUE(empty);
  // A line holds two hex digits per byte of payload and 16-byte tag. Nothing sealed gives 2 * 16 =
  // 32, and 65504 digits are 32752 bytes, which leaves 32736 for the largest payload.
  EXPECT_EQ(empty->size(), 32u);
  const auto opened = plugin.opener.open(*empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  const Bytes full(kMaxPayloadBytes, 0x5a);
  const auto big = app.sealer.seal(full);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 65504u);
  EXPECT_EQ(*plugin.opener.open(*big), full);

  const Bytes over(kMaxPayloadBytes + 1, 0);
  const auto refused = app.sealer.seal(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E2eError::malformed("line too long"));
  // The refused payload used up no counter; otherwise the plug-in's opener would be one behind
  // from here on.
  EXPECT_EQ(app.sealer.counter, 2u);
}

TEST(LocalChannel, OrderReplayAndTampering) {
  auto app = *Channel::app(secret(), kNp, kNa);
  auto plugin = plugin_side();
  const auto first = *app.sealer.seal(qv_base::as_bytes("same"));
  const auto second = *app.sealer.seal(qv_base::as_bytes("same"));
  EXPECT_NE(first, second);

  // This line was sealed under counter 1 while the opener still expects 0, so its tag does not
  // match. The failed open leaves the counter alone, which lets the first line open next.
  const auto early = plugin.opener.open(second);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), E2eError::bad_signature("line tag"));
  EXPECT_EQ(plugin.opener.counter, 0u);
  ASSERT_TRUE(plugin.opener.open(first));
  const auto replay = plugin.opener.open(first);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), E2eError::bad_signature("line tag"));
  EXPECT_EQ(plugin.opener.counter, 1u);

  std::string altered = second;
  altered[0] = altered[0] == '0' ? '1' : '0';
  EXPECT_EQ(plugin.opener.open(altered).error(), E2eError::bad_signature("line tag"));
  // Upper-case hex and a CR LF line end open alike.
  EXPECT_TRUE(plugin.opener.open(upper(second) + "\r\n"));
  EXPECT_EQ(plugin.opener.counter, 2u);
}

TEST(LocalChannel, MalformedLines) {
  const auto key = *derive_key(secret(), kAppToPlugin, kNp, kNa);
  const std::string good = *seal_line(key, 0, qv_base::as_bytes("x"));
  struct Case {
    const char* name;
    std::string line;
    E2eError error;
  };
  // The good line has 34 digits, 17 bytes, so one more makes an odd count. The 34 letters g have
  // an even count and fail on the characters alone, and 30 digits are 15 bytes, one less than a
  // tag.
  const Case kCases[] = {
      {"one_digit_too_many", good + "0", E2eError::malformed("line hex")},
      {"not_hex", std::string(34, 'g'), E2eError::malformed("line hex")},
      {"inner_space", good.substr(0, 10) + " " + good.substr(10), E2eError::malformed("line hex")},
      {"too_long", std::string(kMaxLineChars + 2, '0'), E2eError::malformed("line hex")},
      {"30_digits", std::string(30, '0'), E2eError::malformed("line short")},
      {"wrong_key", *seal_line(*derive_key(secret(), kPluginToApp, kNp, kNa), 0, qv_base::as_bytes("x")),
       E2eError::bad_signature("line tag")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = open_line(key, 0, c.line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // White space around the line is stripped before decoding, while the space inside a line above
  // is an error.
  EXPECT_TRUE(open_line(key, 0, " \t" + good + "\u00a0\n"));
}

TEST(LocalChannel, Proofs) {
  const Mac a = app_mac(secret(), kNp, kNa);
  const Mac p = plugin_mac(secret(), kNp, kNa);
  EXPECT_NE(a, p);
  EXPECT_NE(app_mac(secret(), kNa, kNp), a);
  EXPECT_NE(plugin_mac(secret(), kNa, kNp), p);
  EXPECT_NE(app_mac(qv_base::as_bytes("other"), kNp, kNa), a);

  const std::string text = hex(p);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_TRUE(check_mac(p, text));
  EXPECT_TRUE(check_mac(p, upper(text)));
  // 62 and 66 digits are valid hex for 31 and 33 bytes, so the length alone must refuse them.
  EXPECT_FALSE(check_mac(p, text.substr(0, 62)));
  EXPECT_FALSE(check_mac(p, text + "00"));
  std::string last = text;
  // Changing the final digit shows that the comparison reaches the last byte.
  last[63] = last[63] == '0' ? '1' : '0';
  EXPECT_FALSE(check_mac(p, last));
  EXPECT_FALSE(check_mac(p, ""));
  EXPECT_FALSE(check_mac(p, std::string(64, 'z')));
}

}  // namespace
}  // namespace qv_e2e::local
