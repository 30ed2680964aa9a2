// Streaming recognition over the engine's pipes with the scripted test models
// (testkit/packs/make_models.py, stream_script): drafts, finals with the replay of what a
// cut decoded ahead, the language of the prompt, byte tokens, and the chunk size chosen.

#include <gtest/gtest.h>

#include <string>

#include "vt/engine_process.hpp"

namespace {

using nlohmann::json;
using vt_test::EngineProcess;

void loadStream(EngineProcess& e, const char* folder = "asr_stream") {
  e.send(
      {{"cmd", "load"}, {"id", "s"}, {"files", vt_test::packFiles(vt_test::testPack())}, {"asr_stream", folder}});
  VT_NEXT_EVENT(loaded, e);
  ASSERT_EQ(loaded.at("event"), "loaded") << loaded;
}

void feed(EngineProcess& e, size_t count) {
  while (count > 0) {
    const size_t n = std::min<size_t>(count, 16'000);
    e.send(vt_test::audioCmd(n, 30));
    count -= n;
  }
}

// The next event that is not a "partial" (drafts come whenever the stream thread feeds).
std::optional<json> nextNonPartial(EngineProcess& e) {
  for (;;) {
    std::optional<json> ev = e.next();
    if (!ev || ev->at("event") != "partial") return ev;
  }
}

TEST(EngineStream, DraftsFinalsAndReplay) {
  EngineProcess e({"--pack", vt_test::testPack()});
  loadStream(e);
  if (HasFatalFailure()) return;
  feed(e, 9216);  // two 320 ms chunks: script frames 0..7
  e.send({{"cmd", "stream_begin"}, {"id", 1}, {"from", 0}, {"chunk_ms", 320}, {"lang", "en"}});
  EXPECT_EQ(e.next(), (json{{"event", "stream"}, {"id", 1}, {"state", "begun"}, {"chunk_ms", 320}, {"from", 0}}));
  VT_NEXT_EVENT(partial, e);
  EXPECT_EQ(partial, (json{{"event", "partial"},
                           {"text", "w11, w12 w13"},
                           {"ms", partial.at("ms")},
                           {"chunk_ms", 320},
                           {"end", 9216},
                           {"lang", "en"}}));
  EXPECT_TRUE(partial.at("ms").is_number_unsigned());

  // The cut finishes the phrase with two chunks run ahead (frames 8..15).
  e.send({{"cmd", "stream_cut"}, {"id", 2}, {"seq", 7}});
  VT_NEXT_EVENT(final1, e);
  EXPECT_EQ(final1, (json{{"event", "final"},
                          {"id", 2},
                          {"seq", 7},
                          {"text", "w11, w12 w13 w14 w15 w16 w17"},
                          {"ms", final1.at("ms")},
                          {"end", 9216},
                          {"lang", "en"}}));

  // The live decoding then reaches frames 8..15 itself and drops them; the next phrase
  // starts at frame 16.
  feed(e, 3 * 5120);
  e.send({{"cmd", "stream_cut"}, {"id", 3}, {"seq", 8}});
  const std::optional<json> final2 = nextNonPartial(e);
  ASSERT_TRUE(final2);
  EXPECT_EQ(final2->at("event"), "final") << *final2;
  EXPECT_EQ(final2->at("text"), "w18 w19 w20 w21 w22 w23");
  EXPECT_EQ(final2->at("end"), 9216 + 3 * 5120);

  e.send({{"cmd", "stream_end"}, {"id", 4}});
  EXPECT_EQ(nextNonPartial(e), (json{{"event", "stream"}, {"id", 4}, {"state", "ended"}}));
}

TEST(EngineStream, LanguagesBytesAndSymbolLimit) {
  struct Case {
    const char* lang;
    int chunk_ms;
    std::string text, detected;
  };
  const Case kCases[] = {
      // ru: a language tag, the bytes of "д", the bytes of "▁", control and lone "▁" tokens.
      {"ru", 160, "\xd0\xb4 w20 w21", "ru"},
      // auto: one encoder frame alternates two tokens until ten are out.
      {"auto", 80, "w30 w31 w30 w31 w30 w31 w30 w31 w30 w31", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lang);
    EngineProcess e({"--pack", vt_test::testPack()});
    loadStream(e);
    if (HasFatalFailure()) return;
    feed(e, 16'000);
    e.send({{"cmd", "stream_begin"}, {"id", 1}, {"chunk_ms", c.chunk_ms}, {"lang", c.lang}});
    VT_NEXT_EVENT(begun, e);
    EXPECT_EQ(begun.at("chunk_ms"), c.chunk_ms);
    e.send({{"cmd", "stream_cut"}, {"id", 2}, {"seq", 1}});
    const std::optional<json> fin = nextNonPartial(e);
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->at("text"), c.text) << *fin;
    EXPECT_EQ(fin->at("lang"), c.detected);
  }
}

TEST(EngineStream, UnnamedChunkSizeIsTheChoosersAndMeasurementsMoveIt) {
  EngineProcess e({"--pack", vt_test::testPack()});
  loadStream(e);
  if (HasFatalFailure()) return;
  e.send({{"cmd", "status"}});
  VT_NEXT_EVENT(fresh, e);
  EXPECT_EQ(fresh.at("rtf"), "160:-1.000 320:-1.000 560:-1.000");
  feed(e, 16'000);
  e.send({{"cmd", "stream_begin"}, {"id", 1}, {"chunk_ms", 100}});  // not a size: the chooser's
  VT_NEXT_EVENT(begun, e);
  EXPECT_EQ(begun.at("chunk_ms"), 320);
  e.send({{"cmd", "stream_cut"}, {"id", 2}});  // after the feeding step
  ASSERT_TRUE(nextNonPartial(e));
  e.send({{"cmd", "status"}});
  VT_NEXT_EVENT(measured, e);
  const std::string rtf = measured.at("rtf");
  EXPECT_EQ(rtf.rfind("160:-1.000 320:", 0), 0u) << rtf;
  EXPECT_EQ(rtf.find("320:-1.000"), std::string::npos) << rtf;
  EXPECT_NE(rtf.find(" 560:-1.000"), std::string::npos) << rtf;
}

TEST(EngineStream, FailedCutChangesNothingAndFailedFeedingStops) {
  // This encoder knows eight frames: a cut after the first chunk runs past them.
  EngineProcess e({"--pack", vt_test::testPack()});
  loadStream(e, "asr_stream_8");
  if (HasFatalFailure()) return;
  feed(e, 4096);
  e.send({{"cmd", "stream_begin"}, {"id", 1}, {"chunk_ms", 320}, {"lang", "en"}});
  VT_NEXT_EVENT(begun, e);
  ASSERT_EQ(begun.at("state"), "begun");
  VT_NEXT_EVENT(first, e);
  EXPECT_EQ(first.at("text"), "w11");
  e.send({{"cmd", "stream_cut"}, {"id", 2}, {"seq", 1}});
  VT_NEXT_EVENT(failed, e);
  EXPECT_EQ(failed.at("event"), "error") << failed;
  EXPECT_EQ(failed.at("id"), 2);
  EXPECT_EQ(failed.at("code"), "model_error");
  // The live decoding goes on from where it was, with its phrase.
  feed(e, 5120);
  VT_NEXT_EVENT(second, e);
  EXPECT_EQ(second, (json{{"event", "partial"},
                          {"text", "w11, w12 w13"},
                          {"ms", second.at("ms")},
                          {"chunk_ms", 320},
                          {"end", 9216},
                          {"lang", "en"}}));
  // A chunk past the eighth frame fails while feeding: the stream stops.
  feed(e, 5120);
  VT_NEXT_EVENT(stopped, e);
  EXPECT_EQ(stopped.at("id"), nullptr);
  EXPECT_EQ(stopped.at("code"), "model_error");
  e.send({{"cmd", "stream_cut"}, {"id", 3}});
  EXPECT_EQ(e.next(), (json{{"event", "error"}, {"id", 3}, {"code", "bad_request"}, {"message", "no stream"}}));
}

}  // namespace
