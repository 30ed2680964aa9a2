/*
 * Feeds JSON text to the readers for page command arguments and compares the resulting record, or
 * the exact error text, with what is expected. The first tests call the record readers directly;
 * the last goes through read_args, which picks an argument out of a command call by its spec and
 * puts the argument and command names in front of the record's own error. Records may come as an
 * object with named fields or as an array in field order. The tests share no state, so they can
 * run in any order.
 */
#include "app/core/dispatch_args.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qv_app::core::dispatch;

TEST(ArgRecords, UiInput) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads as `want`
    UiInput want;
  };
  // Arrays fill fields by position, k first and s ninth, and may stop early: three elements set k,
  // x and y and leave the rest at their defaults. An empty array fails because k is required, and
  // a tenth element is refused. Integers are range-checked rather than wrapped, so 65535 fits x
  // while 65536 and -1 are errors.
  const Case kCases[] = {
      {R"({"k":"release"})", nullptr, {.k = "release"}},
      {R"({"k":"move","x":65535,"y":0})", nullptr, {.k = "move", .x = 65535}},
      {R"({"k":"move","x":1,"t":"ignored"})", nullptr, {.k = "move", .x = 1}},
      {R"(["move",100,200])", nullptr, {.k = "move", .x = 100, .y = 200}},
      {R"(["key",0,0,0,true,-3,4,"Space","s"])",
       nullptr,
       {.k = "key", .d = true, .dx = -3, .dy = 4, .code = "Space", .s = "s"}},
      {R"({})", "missing field `k`", {}},
      {R"([])", "invalid length 0, expected struct UiInput with 9 elements", {}},
      {R"(["a",0,0,0,false,0,0,"","",1])", "invalid length 10, expected fewer elements in array", {}},
      {R"({"k":"move","x":65536})", "invalid value: integer `65536`, expected u16", {}},
      {R"({"k":"move","x":-1})", "invalid value: integer `-1`, expected u16", {}},
      {R"({"k":"move","x":1.5})", "invalid type: floating point `1.5`, expected u16", {}},
      {R"({"k":"btn","b":256})", "invalid value: integer `256`, expected u8", {}},
      {R"({"k":"wheel","dx":-2147483649})", "invalid value: integer `-2147483649`, expected i32", {}},
      {R"({"k":"key","d":1})", "invalid type: integer `1`, expected a boolean", {}},
      {R"({"k":null})", "invalid type: null, expected a string", {}},
      {R"({"k":"a","k":"b"})", "duplicate field `k`", {}},
      {R"("move")", "invalid type: string \"move\", expected struct UiInput", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    const auto got = read_ui_input(c.json);
    // The ASSERT forms leave the test at once, so error() and the value are read only when the
    // result holds them.
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ArgRecords, SoundSpecViewStatsTrPatch) {
  auto s = read_sound_spec(R"({"mode":"computer","level1":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (SoundSpec{.mode = "computer"}));
  EXPECT_EQ(read_sound_spec(R"({"app":"x"})").error(), "missing field `mode`");
  EXPECT_EQ(read_sound_spec(R"(["app"])")->mode, "app");
  EXPECT_EQ(read_sound_spec(R"([])").error(), "invalid length 0, expected struct SoundSpec with 8 elements");
  EXPECT_EQ(read_sound_spec(R"({"mode":"app","exclude":"a"})").error(),
            "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(read_sound_spec(R"({"mode":"app","exclude":["a","b"]})")->exclude,
            (std::vector<std::string>{"a", "b"}));

  // No field is required here, so an empty object gives the defaults, but null in place of the
  // whole record is an error.
  EXPECT_EQ(*read_view_stats("{}"), ViewStats{});
  EXPECT_EQ(read_view_stats(R"({"fps_decoded":30})")->fps_decoded, 30.0);
  EXPECT_EQ(read_view_stats(R"({"w":"1"})").error(), "invalid type: string \"1\", expected u32");
  EXPECT_EQ(read_view_stats("null").error(), "invalid type: null, expected struct ViewStats");

  EXPECT_EQ(*read_tr_patch("{}"), TrPatch{});
  // session_server is a nested optional with three states: a missing key leaves the outer one
  // empty, null sets the outer one around an empty inner one, and true fills both. For mode, null
  // reads the same as a missing key, yet it still counts as an occurrence when the key comes
  // again.
  auto clear = read_tr_patch(R"({"quality":"device","session_server":null})");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->quality, "device");
  ASSERT_TRUE(clear->session_server.has_value());
  EXPECT_FALSE(clear->session_server->has_value());
  auto keep = read_tr_patch(R"({"quality":"device"})");
  EXPECT_FALSE(keep->session_server.has_value());
  EXPECT_EQ(read_tr_patch(R"({"session_server":true})")->session_server, std::optional<std::optional<bool>>(true));
  EXPECT_EQ(read_tr_patch(R"({"mode":null,"voice_gain":0.5})")->voice_gain, 0.5f);
  EXPECT_FALSE(read_tr_patch(R"({"mode":null})")->mode.has_value());
  EXPECT_EQ(read_tr_patch(R"({"mode":null,"mode":"x"})").error(), "duplicate field `mode`");
  EXPECT_EQ(read_tr_patch(R"({"share_speech":"yes"})").error(),
            "invalid type: string \"yes\", expected a boolean");
}

// A page that repeats one key many times: every repeat still counts as a duplicate, and
// the reader keeps up (each repeat used to prepend a mark and compare whole keys again).
TEST(ArgRecords, ManyRepeatsOfOneKeyAreOneDuplicate) {
  // The first x is legal and the other 1599 are repeats. Equal values do not excuse a repeat.
  std::string json = R"({"k":"move")";
  for (int i = 0; i < 1600; ++i) json += R"(,"x":1)";
  json += "}";
  EXPECT_EQ(read_ui_input(json).error(), "duplicate field `x`");
  EXPECT_EQ(read_ui_input(R"({"k":"a","x":1,"x":2,"x":3})").error(), "duplicate field `x`");
}

TEST(ArgRecords, InputListFailsWholeOnItsFirstBadEvent) {
  // The second event lacks k and the third has a number for it. The expected error is the
  // second's, which shows that reading goes in list order and that the valid first event is not
  // returned alone.
  shell::CommandCall call{.name = "send_input",
                          .json = R"({"events":[{"k":"move"},{"x":1},{"k":7}]})",
                          .responder = shell::Responder("send_input", [](bool, std::string, std::string) {})};
  const ArgSpec spec[] = {{"events", ArgKind::kInputs}};
  auto got = read_args("send_input", spec, call);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "invalid args `events` for command `send_input`: missing field `k`");
  // Object and array events may be mixed in one list. The argument is fetched by its index in
  // spec, here 0.
  call.json = R"({"events":[{"k":"move","x":5},["text",0,0,0,false,0,0,"","hi"]]})";
  auto ok = read_args("send_input", spec, call);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->inputs(0).size(), 2u);
  EXPECT_EQ(ok->inputs(0)[1].s, "hi");
}

}  // namespace
