/*
 * Checks how read_args turns a command's JSON arguments into typed records, and the exact wording
 * of each failure. The helpers wrap a JSON fragment as the value of a single key, run it through
 * read_args with a one-entry spec, and hand back either the record or the error with its common
 * prefix removed. The tests pin which fields are required, number ranges, the positional list
 * form, repeated keys and the difference between an absent key and a null one. Two tests go past
 * the plain helpers: one inspects the parsed tree itself, the other calls read_args directly on a
 * whole list of events.
 */
#include "app/core/dispatch_args.hpp"

#include <gtest/gtest.h>

#include "support/json/lenient.hpp"
#include "support/json/typed.hpp"

namespace {

using namespace qv_app::core::dispatch;

// A record read as the dispatcher reads a command's argument of its kind: `json` is the
// value of the call's one key, and a failure is the detail after the "invalid args" prefix.
std::expected<Args, std::string> one_arg(ArgKind kind, std::string_view json) {
  // The responder swallows whatever it is given, because the helper judges only the value
  // read_args returns.
  const shell::CommandCall call{.name = "t",
                                .json = "{\"v\":" + std::string(json) + "}",
                                .responder = shell::Responder("t", [](bool, std::string, std::string) {})};
  const ArgSpec spec[] = {{"v", kind}};
  auto got = read_args("t", spec, call);
  if (got) return got;
  constexpr std::string_view kPrefix = "invalid args `v` for command `t`: ";
  std::string detail = std::move(got).error();
  // The prefix is cut only when it is there, so an error of another form comes back whole and
  // fails the comparison visibly.
  if (detail.starts_with(kPrefix)) detail.erase(0, kPrefix.size());
  return std::unexpected(std::move(detail));
}

// One input event, as the only element of a send_input list.
std::expected<UiInput, std::string> ui_input_arg(std::string_view json) {
  // The brackets make a one-element list: `{"k":"a"}` is read as `{"v":[{"k":"a"}]}`.
  auto a = one_arg(ArgKind::kInputs, "[" + std::string(json) + "]");
  if (!a) return std::unexpected(a.error());
  // at() throws if the list came back empty, so a lost event fails the test instead of reading
  // past the end.
  return a->inputs(0).at(0);
}
std::expected<SoundSpec, std::string> sound_spec_arg(std::string_view json) {
  auto a = one_arg(ArgKind::kSoundSpec, json);
  if (!a) return std::unexpected(a.error());
  return a->sound_spec(0);
}
std::expected<ViewStats, std::string> view_stats_arg(std::string_view json) {
  auto a = one_arg(ArgKind::kViewStats, json);
  if (!a) return std::unexpected(a.error());
  return a->view_stats(0);
}
std::expected<TrPatch, std::string> tr_patch_arg(std::string_view json) {
  auto a = one_arg(ArgKind::kTrPatch, json);
  if (!a) return std::unexpected(a.error());
  return a->tr_patch(0);
}

TEST(ArgRecords, UiInput) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads as `want`
    // Compared only when `error` is null; the failing rows leave it empty.
    UiInput want;
  };
  // An event may be an object or a list of its fields in order. A list may stop early:
  // `["move",100,200]` fills k, x and y and leaves the rest at their defaults. An empty list fails
  // because k has no default, and a tenth element fails because there are only nine fields.
  // Unknown keys such as `t` are skipped. The numbers sit just outside their types: 65536 for u16,
  // 256 for u8 and -2147483649 for i32.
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
    const auto got = ui_input_arg(c.json);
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
  auto s = sound_spec_arg(R"({"mode":"computer","level1":1})");
  ASSERT_TRUE(s);
  // Equality with a spec that sets only `mode` shows that `level1` left no trace in the record.
  EXPECT_EQ(*s, (SoundSpec{.mode = "computer"}));
  EXPECT_EQ(sound_spec_arg(R"({"app":"x"})").error(), "missing field `mode`");
  EXPECT_EQ(sound_spec_arg(R"(["app"])")->mode, "app");
  EXPECT_EQ(sound_spec_arg(R"([])").error(), "invalid length 0, expected struct SoundSpec with 8 elements");
  // A lone string is not taken as a list of one.
  EXPECT_EQ(sound_spec_arg(R"({"mode":"app","exclude":"a"})").error(),
            "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(sound_spec_arg(R"({"mode":"app","exclude":["a","b"]})")->exclude,
            (std::vector<std::string>{"a", "b"}));

  // No field is required here, unlike `k` and `mode` above, so an empty object gives the default
  // record.
  EXPECT_EQ(*view_stats_arg("{}"), ViewStats{});
  EXPECT_EQ(view_stats_arg(R"({"fps_decoded":30})")->fps_decoded, 30.0);
  EXPECT_EQ(view_stats_arg(R"({"w":"1"})").error(), "invalid type: string \"1\", expected u32");
  EXPECT_EQ(view_stats_arg("null").error(), "invalid type: null, expected struct ViewStats");

  EXPECT_EQ(*tr_patch_arg("{}"), TrPatch{});
  // session_server is an optional inside an optional, which keeps three states apart. A missing
  // key leaves the outer one empty, null sets the outer one and leaves the inner one empty, and a
  // boolean sets both. Flattening it would make "clear this" look the same as "leave this alone".
  auto clear = tr_patch_arg(R"({"quality":"device","session_server":null})");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->quality, "device");
  ASSERT_TRUE(clear->session_server.has_value());
  EXPECT_FALSE(clear->session_server->has_value());
  auto keep = tr_patch_arg(R"({"quality":"device"})");
  EXPECT_FALSE(keep->session_server.has_value());
  EXPECT_EQ(tr_patch_arg(R"({"session_server":true})")->session_server, std::optional<std::optional<bool>>(true));
  EXPECT_EQ(tr_patch_arg(R"({"mode":null,"voice_gain":0.5})")->voice_gain, 0.5f);
  // A plain optional has no such third state: null reads the same as a missing key.
  EXPECT_FALSE(tr_patch_arg(R"({"mode":null})")->mode.has_value());
  // The first value being null does not excuse the repeat; the key counts, not its value.
  EXPECT_EQ(tr_patch_arg(R"({"mode":null,"mode":"x"})").error(), "duplicate field `mode`");
  EXPECT_EQ(tr_patch_arg(R"({"share_speech":"yes"})").error(), "invalid type: string \"yes\", expected a boolean");
}

// A page that repeats one key many times: every repeat still counts as a duplicate, and
// the reader's work stays linear. Each repeat used to prepend one more mark and compare
// whole keys again: a slot per repeat, its key as long as the repeats before it. Now all
// repeats share one marked slot, so the tree the record is read from holds two slots of
// that key however often it comes.
TEST(ArgRecords, ManyRepeatsOfOneKeyAreOneDuplicate) {
  std::string json = R"({"k":"move")";
  for (int i = 0; i < 1600; ++i) json += R"(,"x":1)";
  json += "}";
  EXPECT_EQ(ui_input_arg(json).error(), "duplicate field `x`");
  const auto tree = qv_json::typed::parse_keeping_repeats(json, qv_json::kMaxPageDepth);
  // Three slots are expected: `k`, the first `x`, and one marked slot for the other 1599.
  ASSERT_EQ(tree.size(), 3u);
  // The longest key allowed is one mark plus the single letter `x`; stacked marks would exceed it.
  for (auto it = tree.begin(); it != tree.end(); ++it)
    EXPECT_LE(it.key().size(), qv_json::typed::kRepeatMark.size() + 1) << tree.size();
  EXPECT_EQ(ui_input_arg(R"({"k":"a","x":1,"x":2,"x":3})").error(), "duplicate field `x`");
}

TEST(ArgRecords, InputListFailsWholeOnItsFirstBadEvent) {
  // Both the second and the third event are bad. The error is the second one's missing `k`, not
  // the third one's wrong type, so reading stops at the first failure, and the good event before
  // it is not returned.
  shell::CommandCall call{.name = "send_input",
                          .json = R"({"events":[{"k":"move"},{"x":1},{"k":7}]})",
                          .responder = shell::Responder("send_input", [](bool, std::string, std::string) {})};
  const ArgSpec spec[] = {{"events", ArgKind::kInputs}};
  auto got = read_args("send_input", spec, call);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "invalid args `events` for command `send_input`: missing field `k`");
  // Objects and positional lists may be mixed within one list; "hi" is the ninth element and so
  // lands in `s`.
  call.json = R"({"events":[{"k":"move","x":5},["text",0,0,0,false,0,0,"","hi"]]})";
  auto ok = read_args("send_input", spec, call);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->inputs(0).size(), 2u);
  EXPECT_EQ(ok->inputs(0)[1].s, "hi");
}

}  // namespace
