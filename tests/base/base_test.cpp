/*
 * Checks the shared helpers that other code builds on: byte-order reads and writes, UTF-8 text,
 * base64 and hex, error passing, clocks, threads, logging and a JSON depth guard. Expected values
 * are written out by hand, and several tests also feed one helper's output into its inverse, such
 * as writer into reader or encoder into decoder. Table tests label each row with SCOPED_TRACE so
 * that a failure names its case. Time is tested mainly on a fake clock, which keeps the sums
 * exact, while the thread and log tests depend on scope and restore order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/b64.hpp"
#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/pace.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/try.hpp"

namespace qv_base {
namespace {

TEST(LeReader, ReadsAndFailsPastEnd) {
  const Bytes in = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  LeReader r(in);
  EXPECT_EQ(r.get<uint16_t>(), 0x0201);
  EXPECT_EQ(r.get_be<uint16_t>(), 0x0304);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.take(2).size(), 2u);
  EXPECT_EQ(r.get<uint32_t>(), 0u);  // only one byte left
  EXPECT_TRUE(r.failed());
  // Three reads took 2 + 2 + 2 of the 7 bytes. The failed 4-byte read also gives up the last one,
  // so remaining is 0 and not 1.
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(LeWriter, RoundTrips) {
  Bytes out;
  put_le<uint32_t>(out, 0xA1B2C3D4);
  put_be<uint16_t>(out, 0x0102);
  put_le<uint64_t>(out, 0x1122334455667788ull);
  // The puts append one after another: 4 + 2 + 8 bytes. The big-endian field therefore starts at
  // index 4 with its high byte, 0x01.
  EXPECT_EQ(out.size(), 14u);
  EXPECT_EQ(out[0], 0xD4);
  EXPECT_EQ(out[4], 0x01);
  LeReader r(out);
  EXPECT_EQ(r.get<uint32_t>(), 0xA1B2C3D4u);
  EXPECT_EQ(r.get_be<uint16_t>(), 0x0102);
  EXPECT_EQ(r.get<uint64_t>(), 0x1122334455667788ull);
  EXPECT_FALSE(r.failed());
}

TEST(Text, FirstCharsCountsScalarValues) {
  struct Case {
    const char* name;
    std::string in;
    size_t n;
    std::string want;
  };
  // The limit counts decoded characters, so "a" plus a four-byte emoji is 2. Each bad byte of the
  // overlong slash becomes its own U+FFFD, giving two, and the surrogate row asks for only the
  // first.
  const Case kCases[] = {
      {"ascii", "hello", 3, "hel"},
      {"shorter_than_n", "hi", 10, "hi"},
      {"cyrillic_two_bytes", "привет", 2, "пр"},
      {"emoji_four_bytes",
       "a\xF0\x9F\x8E\xB5"
       "b",
       2, "a\xF0\x9F\x8E\xB5"},
      {"invalid_byte_becomes_replacement",
       "a\xFF"
       "b",
       2, "a\xEF\xBF\xBD"},
      {"truncated_sequence", "\xD0", 5, "\xEF\xBF\xBD"},
      {"overlong_slash", "\xC0\xAF", 5, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", 1, "\xEF\xBF\xBD"},
      {"zero", "abc", 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_chars(c.in, c.n), c.want);
  }
  EXPECT_EQ(char_count("привет"), 6u);
}

TEST(Text, ControlCharacters) {
  // The literal is split because a hex escape takes every hex digit after it: "\x7Fd" would be one
  // escape. C2 85 is the single control U+0085, so both of its bytes must go.
  EXPECT_EQ(strip_controls("a\tb\r\nc\x7F"
                           "d\xC2\x85"
                           "e"),
            "abcde");
  // The dash is E2 80 94. Its last two bytes look like control codes on their own, so the filter
  // has to judge whole characters, not bytes.
  EXPECT_EQ(strip_controls("ok \xE2\x80\x94 fine"), "ok \xE2\x80\x94 fine");
  EXPECT_TRUE(valid_utf8("\xEF\xBF\xBD"));
  EXPECT_FALSE(valid_utf8("\xFF"));
  EXPECT_EQ(to_valid_utf8("x\xFFy"), "x\xEF\xBF\xBDy");
}

TEST(Base64, Rfc4648Vectors) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so no padding, one sign and two signs.
  const std::pair<std::string, std::string> kVectors[] = {{"", ""},
                                                          {"f", "Zg=="},
                                                          {"fo", "Zm8="},
                                                          {"foo", "Zm9v"},
                                                          {"foob", "Zm9vYg=="},
                                                          {"fooba", "Zm9vYmE="},
                                                          {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : kVectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(b64_encode(as_bytes(plain)), coded);
    const auto back = b64_decode(coded);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, DecodeRules) {
  // Rows with empty braces use the default rules: standard alphabet, padding required, unused bits
  // zero and no whitespace.
  const B64Rules strict_url{.alphabet = B64Alphabet::kUrl, .padding = B64Padding::kForbidden};
  const B64Rules lenient{
      .padding = B64Padding::kOptional, .canonical = false, .skip_whitespace = true, .any_alphabet = true};
  struct Case {
    const char* name;
    std::string text;
    B64Rules rules;
    bool ok;
    size_t len;
  };
  // In "Zm9=" the 9 stands for 61, binary 111101. Two bytes need only its top four bits, so the
  // leftover 01 makes it non-canonical; 8 is 111100 and passes. A fifth character alone carries 6
  // bits, too few for a byte, so even the lenient rules refuse it.
  const Case kCases[] = {
      {"std_padded", "Zm8=", {}, true, 2},
      {"std_missing_padding", "Zm8", {}, false, 0},
      {"url_no_padding", "_-8", strict_url, true, 2},
      {"url_padding_refused", "Zm8=", strict_url, false, 0},
      {"url_plus_refused", "+/8", strict_url, false, 0},
      {"noncanonical_bits", "Zm9=", {}, false, 0},
      {"noncanonical_lenient", "Zm9", lenient, true, 2},
      {"whitespace_lenient", "Zm9v\nYmFy ", lenient, true, 6},
      {"whitespace_strict", "Zm9v Ym Fy", {}, false, 0},
      {"one_dangling_char", "Zm9vY", lenient, false, 0},
      {"data_after_padding", "Zg==Zg==", {}, false, 0},
      {"bad_char", "Zm*v", {}, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = b64_decode(c.text, c.rules);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got && c.ok) {
      EXPECT_EQ(got->size(), c.len);
    }
  }
}

TEST(Hex, RoundTripAndRefusals) {
  const Bytes b = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex(b), "00abff");
  // Decoding takes either letter case, while encoding writes lower case. An odd digit count or a
  // non-hex character gives no value.
  EXPECT_EQ(unhex("00ABff"), std::optional<std::vector<uint8_t>>(b));
  EXPECT_FALSE(unhex("abc"));
  EXPECT_FALSE(unhex("zz"));
}

std::expected<int, std::string> half(int v) {
  if (v % 2) return std::unexpected("odd");
  return v / 2;
}
// 8 goes to 4 and then 2. 6 goes to 3, which the outer call refuses as odd.
std::expected<int, std::string> quarter(int v) { return half(QV_TRY(half(v))); }

TEST(Try, PropagatesErrors) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
}

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock;
  const int64_t t0 = clock.now_us(), w0 = clock.wall_ms();
  // One step moves both clocks, each in its own unit: 250 ms is 250,000 us on the monotonic side.
  clock.advance_ms(250);
  EXPECT_EQ(clock.now_us() - t0, 250'000);
  EXPECT_EQ(clock.wall_ms() - w0, 250);
  EXPECT_GT(SystemClock::instance().now_us(), 0);
}

TEST(Pace, SleepingOnAFakeClockMovesItForwardNeverBack) {
  FakeClock clock;
  const int64_t t0 = clock.now_us(), w0 = clock.wall_ms();
  const Clock& paced = clock;  // a loop paces itself through the interface
  sleep_until_us(paced, t0 + 20'000);
  EXPECT_EQ(clock.now_us(), t0 + 20'000);
  EXPECT_EQ(clock.wall_ms() - w0, 20);
  sleep_until_us(paced, t0);  // already past: nothing moves
  EXPECT_EQ(clock.now_us(), t0 + 20'000);
  EXPECT_EQ(clock.wall_ms() - w0, 20);
}

TEST(Pace, SleepingOnTheProcessClockReachesTheTime) {
  const Clock& clock = SystemClock::instance();
  const int64_t until = clock.now_us() + 2'000;
  sleep_until_us(clock, until);
  // A real sleep may overshoot, so only the lower bound can be checked.
  EXPECT_GE(clock.now_us(), until);
  sleep_until_us(clock, until - 1'000'000);  // in the past: returns at once
}

TEST(NamedThread, NamesAndStopsOnDestruction) {
  // Linux keeps 15 bytes of a thread name. The Cyrillic case stops at 14, because the next letter
  // takes two bytes and would end at 16.
  EXPECT_EQ(thread_name_prefix("qv-a-very-long-thread-name"), "qv-a-very-long-");
  EXPECT_EQ(thread_name_prefix("qv-звук-поток"), "qv-звук-п");  // never cuts a character
  std::atomic<bool> ran{false};
  std::string seen;
  {
    // The mutex and condition variable are declared before the thread, so they are destroyed after
    // it has been joined.
    std::mutex m;
    std::condition_variable_any cv;
    NamedThread t("qv-test-worker", [&](std::stop_token stop) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen = name;
      ran = true;
      std::unique_lock lock(m);
      // The predicate stays false, so only the stop request that comes with the thread's
      // destruction ends this wait. Without it the closing brace would hang.
      cv.wait(lock, stop, [] { return false; });  // returns when stop is requested
    });
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen, "qv-test-worker");
}

TEST(Log, SinkGetsTargetAndLevelFilter) {
  std::vector<std::string> got;
  auto old = log::set_sink([&](log::Level level, std::string_view target, std::string_view msg) {
    got.push_back(std::string(log::level_name(level)) + " " + std::string(target) + " " + std::string(msg));
  });
  log::info("qv_engine::diag", "tick {} of {}", 1, 10);
  log::debug("qv_engine::diag", "dropped");
  // The sink holds a reference to got, so the old one goes back before got dies, and before the
  // assertion below can leave the test early.
  log::set_sink(old);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "INFO qv_engine::diag tick 1 of 10");
}

}  // namespace
}  // namespace qv_base

namespace qv_base {
namespace {

TEST(Text, JsonDepthWithin) {
  // Object, array and inner object make three levels, so a limit of 3 passes and 2 fails.
  EXPECT_TRUE(json_depth_within(R"({"a":[1,{"b":2}]})", 3));
  EXPECT_FALSE(json_depth_within(R"({"a":[1,{"b":2}]})", 2));
  // The escaped quote must not end the string, or the braces after it would count as nesting.
  EXPECT_TRUE(json_depth_within(R"({"a":"[[[[\"{{{{"})", 1));  // brackets in strings do not count
  // The brackets are never closed; passing the limit is enough to refuse the text.
  EXPECT_FALSE(json_depth_within(std::string(100000, '['), 64));
}

}  // namespace
}  // namespace qv_base
