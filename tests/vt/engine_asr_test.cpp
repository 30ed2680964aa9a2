// Offline recognition over the engine's pipes with the scripted test transducer
// (testkit/packs/make_models.py, asr_script): which frames are decoded, how durations
// advance, the ten-token limit per frame, the encoder padding and the token list checks.

#include <gtest/gtest.h>

#include <string>

#include "vt/asr.hpp"
#include "vt/engine_process.hpp"

namespace {

using nlohmann::json;
using vt_test::EngineProcess;

// What the script gives once frame 5 has been decoded.
const std::string kScripted = "t2 t10 t11 t12 t13 t14 t15 t16 t17 t18 t19 t5";

void load(EngineProcess& e, const char* folder) {
  e.send({{"cmd", "load"}, {"id", folder}, {"files", vt_test::packFiles(vt_test::testPack())}, {"asr", folder}});
  VT_NEXT_EVENT(loaded, e);
  ASSERT_EQ(loaded.at("event"), "loaded") << loaded;
}

// Appends `count` samples of quiet noise (the script does not depend on the sound).
void feed(EngineProcess& e, size_t count) {
  while (count > 0) {
    const size_t n = std::min<size_t>(count, 16'000);
    e.send(vt_test::audioCmd(n, 3));
    count -= n;
  }
}

TEST(EngineAsr, ScriptedDecodingOverThePipes) {
  EngineProcess e({"--pack", vt_test::testPack()});
  load(e, "asr");
  if (HasFatalFailure()) return;
  feed(e, 160 * 300);
  struct Case {
    uint64_t to;
    std::string text;
  };
  // 1,599 samples are nine frames: no network runs. From ten frames on, frame 0 skips to
  // 2, frame 2 emits and skips to 4, frame 4 gives ten of its eleven tokens, frame 5 one.
  const Case kCases[] = {
      {1599, ""},
      {1600, kScripted},
      {160 * 128, kScripted},
      {160 * 129, kScripted},
      {160 * 300, kScripted + " t7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.to);
    e.send({{"cmd", "asr"}, {"id", 9}, {"from", 0}, {"to", c.to}});
    VT_NEXT_EVENT(ev, e);
    EXPECT_EQ(ev.at("event"), "asr") << ev;
    EXPECT_EQ(ev.at("text"), c.text);
    EXPECT_EQ(ev.at("from"), 0);
    EXPECT_EQ(ev.at("to"), c.to);
    EXPECT_TRUE(ev.at("ms").is_number_unsigned());
  }
}

TEST(EngineAsr, PaddingShowsWhereTheEncoderOvershoots) {
  // This encoder reports 1,000 more frames than it gives, so every frame it gives is
  // decoded: frame 255 (t7) exists only when the input was padded to 256 frames.
  EngineProcess e({"--pack", vt_test::testPack()});
  load(e, "asr_over");
  if (HasFatalFailure()) return;
  feed(e, 160 * 300);
  struct Case {
    int frames;
    bool padded;
  };
  for (const Case c : {Case{128, false}, Case{129, true}, Case{248, true}, Case{249, false}}) {
    SCOPED_TRACE(c.frames);
    e.send({{"cmd", "asr"}, {"id", c.frames}, {"from", 0}, {"to", 160 * c.frames}});
    VT_NEXT_EVENT(ev, e);
    EXPECT_EQ(ev.at("text"), c.padded ? kScripted + " t7" : kScripted) << ev;
  }
}

TEST(EngineAsr, ShortTokenListFailsTheLoad) {
  EngineProcess e({"--pack", vt_test::testPack()});
  e.send({{"cmd", "load"}, {"id", 1}, {"files", vt_test::packFiles(vt_test::testPack())}, {"asr", "asr_short"}});
  EXPECT_EQ(e.next(), (json{{"event", "error"}, {"id", 1}, {"code", "model_error"}, {"message", "tokens.txt"}}));
}

TEST(AsrText, PaddingTokensAndPieces) {
  EXPECT_EQ(vt::paddedFrames(128), 128);
  EXPECT_EQ(vt::paddedFrames(129), 256);
  EXPECT_EQ(vt::paddedFrames(248), 256);
  EXPECT_EQ(vt::paddedFrames(249), 249);
  const std::string text = "\xe2\x96\x81the 42\nx  y z\nlone\nlast 7";
  EXPECT_EQ(vt::readTokens({text.begin(), text.end()}),
            (std::vector<std::string>{"\xe2\x96\x81the", "x  y", "lone", "last"}));
  const std::vector<std::string> tokens = {"\xe2\x96\x81hello", "\xe2\x96\x81world", "\xe2\x96\x81", "a\xe2\x96"};
  EXPECT_EQ(vt::joinPieces(tokens, {0, 1}), "hello world");
  EXPECT_EQ(vt::joinPieces(tokens, {2, 2}), "");
  EXPECT_EQ(vt::joinPieces(tokens, {3, 1}), "a\xe2\x96 world");  // a cut-short symbol is copied as it is
}

}  // namespace
