// Streaming recognition in process, with the scripted test models of
// testkit/packs/make_models.py (stream_script): the rolling features against the numpy
// reference, the chunk geometry and when chunks run, the caches, the phrase tokens with
// their replay, and the text of token ids.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "support/ort/ort.hpp"
#include "vt/engine_process.hpp"
#include "vt/reference.hpp"
#include "vt/stream_asr.hpp"

// The runtime keeps a few bytes of its own for the life of the process.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
#endif

namespace {

// The runtime environment of the test process, made once.
const ort::Env& env() {
  static const ort::Env e = [] {
    if (auto r = ort::load(ort::default_library_path()); !r) ADD_FAILURE() << r.error().message;
    return std::move(*ort::Env::create("vt-test"));
  }();
  return e;
}

vt::ModelFiles streamFiles() {
  vt::ModelFiles files;
  for (const char* name : {"encoder.int8.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt", "model.json"}) {
    std::ifstream f(vt_test::testPack() + "/asr_stream/" + name, std::ios::binary);
    files[name] = std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  return files;
}

std::vector<float> quiet(size_t n) { return std::vector<float>(n, 0.001f); }

TEST(MelStream, FramesMatchNumpyReference) {
  const std::vector<float> x = vt_test::testSignal(8000);
  const std::vector<float> ref = vt_test::melReference("stream", x);
  vt::MelStream s;
  s.reset();
  // Pushed in uneven pieces: the pre-emphasis memory carries across pushes.
  size_t pos = 0;
  for (size_t piece : {size_t(1), size_t(999), size_t(3000), size_t(4000)}) {
    s.push(x.data() + pos, piece);
    pos += piece;
  }
  const int n = s.ready(0);
  EXPECT_EQ(n, (8000 - 256) / 160 + 1);
  ASSERT_EQ(ref.size(), size_t(n) * 128);
  std::vector<float> frame(128);
  double worst = 0;
  for (int i = 0; i < n; ++i) {
    s.frame(i, frame.data());
    for (int m = 0; m < 128; ++m)
      worst = std::max(worst, double(std::fabs(frame[size_t(m)] - ref[size_t(i) * 128 + size_t(m)])));
  }
  EXPECT_LT(worst, 1e-3);
  // Frame 0 of no audio is silence.
  s.reset();
  s.frame(0, frame.data());
  for (float v : frame) EXPECT_FLOAT_EQ(v, -16.635532f);
  EXPECT_EQ(s.ready(0), 0);
  EXPECT_EQ(s.ready(255), 0);
  EXPECT_EQ(s.ready(256), 1);
}

TEST(MelStream, DroppingKeepsTheFramesStillNeeded) {
  const std::vector<float> x = vt_test::testSignal(40'000);
  vt::MelStream kept, dropping;
  kept.reset();
  dropping.reset();
  kept.push(x.data(), x.size());
  dropping.push(x.data(), x.size());
  dropping.dropBefore(1);  // right after the start: negative, nothing to drop
  EXPECT_EQ(dropping.dropped(), 0);
  dropping.dropBefore(100);  // 16,000 - 256 samples: not more than a second
  EXPECT_EQ(dropping.dropped(), 0);
  dropping.dropBefore(120);
  EXPECT_EQ(dropping.dropped(), 160 * 120 - 256);
  EXPECT_EQ(dropping.ready(0), kept.ready(0));
  std::vector<float> a(128), b(128);
  for (int f : {120, 121, 200}) {
    kept.frame(f, a.data());
    dropping.frame(f, b.data());
    EXPECT_EQ(a, b) << f;
  }
}

TEST(StreamGeometry, ChunkSizesAndTheSamplesEachNeeds) {
  vt::StreamAsr asr(env(), streamFiles(), 1);
  struct Case {
    int chunk_ms, steps, first, later;
    size_t first_samples, later_samples;
  };
  const Case kCases[] = {
      {80, 0, 1, 8, 256, 1280},     {160, 1, 9, 16, 1536, 2560},        {320, 3, 25, 32, 4096, 5120},
      {560, 6, 49, 56, 7936, 8960}, {1120, 13, 105, 112, 16896, 17920}, {100, 3, 25, 32, 4096, 5120},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.chunk_ms);
    const vt::Geometry g = vt::geometryFor(c.chunk_ms);
    EXPECT_EQ(g.steps, c.steps);
    EXPECT_EQ(g.first, c.first);
    EXPECT_EQ(g.later, c.later);
    asr.reset(c.chunk_ms, asr.promptFor("auto"));
    double ms = -1;
    const std::vector<float> audio = quiet(c.first_samples + 2 * c.later_samples);
    asr.push(audio.data(), c.first_samples - 1);
    EXPECT_EQ(asr.process(ms), 0);
    EXPECT_EQ(ms, 0.0);
    asr.push(audio.data(), 1);
    EXPECT_EQ(asr.process(ms), 1);
    asr.push(audio.data(), c.later_samples - 1);
    EXPECT_EQ(asr.process(ms), 0);
    // One push may run several chunks; the time is their sum.
    asr.push(audio.data(), 1 + c.later_samples);
    EXPECT_EQ(asr.process(ms), 2);
    EXPECT_GT(ms, 0.0);
    EXPECT_EQ(asr.state().framesConsumed, c.first + 2 * c.later);
  }
}

TEST(StreamAsr, CachesShrinkAndTheValidCountStopsAt56) {
  vt::StreamAsr asr(env(), streamFiles(), 1);
  asr.reset(1120, asr.promptFor("auto"));  // 14 encoder frames a chunk
  EXPECT_TRUE(asr.state().firstChunk);
  const std::vector<float> audio = quiet(16896 + 4 * 17920);
  size_t pos = 0;
  for (size_t piece : {size_t(16896), size_t(17920), size_t(17920), size_t(17920), size_t(17920)}) {
    asr.push(audio.data() + pos, piece);
    pos += piece;
    double ms = 0;
    ASSERT_EQ(asr.process(ms), 1);
    EXPECT_FALSE(asr.state().firstChunk);
  }
  EXPECT_EQ(asr.state().valid[0], 56);
  // The test encoder counts its frames in the attention-key cache: 5 chunks of 14.
  EXPECT_EQ(asr.state().k[0], 70.0f);
}

TEST(StreamAsr, DraftLanguageCutAndReplay) {
  vt::StreamAsr asr(env(), streamFiles(), 1);
  asr.reset(320, asr.promptFor("en"));
  const std::vector<float> audio = quiet(40'000);
  double ms = 0;
  asr.push(audio.data(), 9216);  // two chunks: frames 0..7 of the script
  EXPECT_EQ(asr.process(ms), 2);
  // "." and "▁" are dropped at the start of a phrase, "," later is kept.
  EXPECT_EQ(asr.draft(), "w11, w12 w13");
  EXPECT_EQ(asr.lang, "en");
  const vt::StreamAsr::State before = asr.state();
  // The cut runs two more chunks on a copy: frames 8..15.
  EXPECT_EQ(asr.cut(ms), "w11, w12 w13 w14 w15 w16 w17");
  EXPECT_EQ(asr.draft(), "");
  EXPECT_EQ(asr.state().framesConsumed, before.framesConsumed);
  EXPECT_EQ(asr.state().k, before.k);
  // The live decoding reaches frames 8..15 itself; the replay drops what the cut took.
  asr.push(audio.data(), 3 * 5120);
  EXPECT_EQ(asr.process(ms), 3);
  EXPECT_EQ(asr.draft(), "w18 w19");
  EXPECT_EQ(asr.lang, "en");  // kept across cuts

  // A cut right after a reset still runs two chunks of silence.
  asr.reset(320, asr.promptFor("en"));
  EXPECT_EQ(asr.lang, "");
  EXPECT_EQ(asr.cut(ms), ". w11, w12 w13");
}

TEST(StreamAsr, MaxSymbolsPerEncoderFrame) {
  vt::StreamAsr asr(env(), streamFiles(), 1);
  asr.reset(80, asr.promptFor("auto"));  // frame 0 alternates w30 and w31 for ever
  const std::vector<float> audio = quiet(256);
  asr.push(audio.data(), audio.size());
  double ms = 0;
  EXPECT_EQ(asr.process(ms), 1);
  EXPECT_EQ(asr.draft(), "w30 w31 w30 w31 w30 w31 w30 w31 w30 w31");
}

TEST(PhraseTokens, StartSkipAndReplay) {
  vt::PhraseTokens p;
  p.setStartSkip({1, 2});
  p.reset();
  for (int32_t id : {1, 2, 5, 1, 6}) p.emit(id);
  EXPECT_EQ(p.current(), (std::vector<int32_t>{5, 1, 6}));
  EXPECT_EQ(p.cut({7, 8}), (std::vector<int32_t>{5, 1, 6, 7, 8}));
  for (int32_t id : {7, 8, 9}) p.emit(id);  // A B C after flushing A B: C starts the phrase
  EXPECT_EQ(p.current(), (std::vector<int32_t>{9}));
  p.cut({7, 8});
  for (int32_t id : {7, 10, 8}) p.emit(id);  // A X: X starts it, nothing more is skipped
  EXPECT_EQ(p.current(), (std::vector<int32_t>{10, 8}));
}

TEST(StreamAsr, TextOfTokenIds) {
  vt::StreamAsr asr(env(), streamFiles(), 1);
  // Ids: 0 <en-US>, 1 <ru-RU>, 2 ".", 4 "▁", 5 <0xD0>, 6 <0xB4>, 7..9 the bytes of "▁",
  // 10 <nospeech>, 11 "▁w11", 100 the blank.
  struct Case {
    std::vector<int32_t> ids;
    std::string text;
  };
  const Case kCases[] = {
      {{5, 6}, "\xd0\xb4"},
      {{4, 11, 4, 4, 11}, "w11 w11"},
      {{1, 10, 100, -1, 101, 11}, "w11"},
      {{11, 7, 8, 9, 4, 2}, "w11 ."},
      {{4, 4}, ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(asr.text(c.ids), c.text);
}

}  // namespace
