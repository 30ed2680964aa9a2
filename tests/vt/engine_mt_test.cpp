// Machine translation over the engine's pipes with the copying test translator
// (testkit/packs/make_models.py, mt_decoder): the source comes back through the piece
// reader, the vocabulary and the beam search; the settings file and its limits.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.hpp"
#include "vt/engine_process.hpp"

namespace {

using nlohmann::json;
using vt_test::EngineProcess;
namespace fs = std::filesystem;

json filesOf(const std::string& pack) {
  json f = vt_test::packFiles(pack);
  for (json& e : f) e["sha256"] = vt_test::fileSha256(pack + "/" + e.at("path").get<std::string>());
  return f;
}

std::vector<std::string> texts(const json& ev) {
  std::vector<std::string> out;
  for (const json& h : ev.at("hyps")) out.push_back(h.at("text"));
  return out;
}

json mt(EngineProcess& e, const std::string& text, json beams, json n, const char* pair = "en-ru") {
  json cmd = {{"cmd", "mt"}, {"id", 1}, {"pair", pair}, {"text", text}};
  if (!beams.is_null()) cmd["beams"] = beams;
  if (!n.is_null()) cmd["n"] = n;
  e.send(cmd);
  const std::optional<json> ev = e.next();
  EXPECT_TRUE(ev) << "no answer";
  return ev.value_or(json::object());
}

TEST(EngineMt, CopiesTheSourceThroughPiecesAndVocabulary) {
  EngineProcess e({"--pack", vt_test::testPack()});
  e.send(vt_test::fullLoad(1));
  VT_NEXT_EVENT(loaded, e);
  ASSERT_EQ(loaded.at("event"), "loaded") << loaded;

  const json best = mt(e, "hello  world", nullptr, nullptr);
  EXPECT_EQ(best.at("event"), "mt") << best;
  EXPECT_EQ(texts(best), std::vector<std::string>{"hello world"});
  const double score = best.at("hyps")[0].at("score");
  EXPECT_LT(score, 0.0);
  EXPECT_GT(score, -0.1);
  EXPECT_TRUE(best.at("ms").is_number_unsigned());

  // Several distinct hypotheses, best first; the count is limited by the beam width.
  const json several = mt(e, "hello world", 4, 3);
  ASSERT_EQ(several.at("hyps").size(), 3u) << several;
  EXPECT_EQ(several.at("hyps")[0].at("text"), "hello world");
  for (size_t i = 1; i < 3; ++i)
    EXPECT_LE(several.at("hyps")[i].at("score"), several.at("hyps")[i - 1].at("score"));
  EXPECT_LE(mt(e, "hello world", 2, 5).at("hyps").size(), 2u);
  EXPECT_EQ(mt(e, "hello world", 0, 5).at("hyps").size(), 1u);  // width 1
  EXPECT_EQ(mt(e, "hello world", -3, 5).at("hyps").size(), 1u);
  EXPECT_EQ(texts(mt(e, "hello world", 20, 1)), std::vector<std::string>{"hello world"});  // width 8

  // A piece missing from the vocabulary becomes the unknown id, which no text shows;
  // pieces the model lacks fall back to letters, which come back joined.
  EXPECT_EQ(texts(mt(e, "hello zzz", 4, 1)), std::vector<std::string>{"hello"});
  EXPECT_EQ(texts(mt(e, "hold", 4, 1)), std::vector<std::string>{"hold"});
  EXPECT_EQ(
      texts(mt(e, "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80", 4, 1, "ru-en")),
      std::vector<std::string>{"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80"});
  // The best hypothesis of an unknown word decodes to nothing and is passed over.
  const json unknown = mt(e, "zzz", 4, 2);
  for (const std::string& t : texts(unknown)) EXPECT_FALSE(t.empty());

  const json badBeams = mt(e, "hello", "wide", 1);
  EXPECT_EQ(badBeams.at("code"), "model_error");
}

// A copy of the test pack with the en-ru settings replaced, and its own manifest.
struct SettingsPack {
  qv_test::TempDir dir;
  std::string pack = dir.str() + "/pack";
  explicit SettingsPack(const std::string& settings, const std::string& vocabExtra = "") {
    fs::copy(vt_test::testPack(), pack, fs::copy_options::recursive);
    std::ofstream(pack + "/mt-en-ru/mt.json", std::ios::trunc) << settings;
    if (!vocabExtra.empty()) std::ofstream(pack + "/mt-en-ru/vocab.txt", std::ios::app) << vocabExtra;
  }
  json load() const {
    return {{"cmd", "load"}, {"id", 1}, {"files", filesOf(pack)}, {"mt", {{"en-ru", "mt-en-ru"}}}};
  }
};

TEST(EngineMt, SettingsAndTheirLimits) {
  const std::string base = R"("eos":2,"pad":0,"unk":1,"start":0,"vocab":19)";
  struct Case {
    const char* name;
    std::string settings, vocabExtra;
    std::string error;              // empty: loads
    std::vector<std::string> hyps;  // of "hello world", beams 4, n 3
  };
  const Case kCases[] = {
      {"no_max_len", "{" + base + "}", "", "", {"hello world", "hello world<s>", "hello world hello"}},
      {"fractions_cut",
       R"({"eos":2.9,"pad":0.5,"unk":1.2,"start":0.7,"vocab":19.1})",
       "",
       "",
       {"hello world", "hello world<s>", "hello world hello"}},
      // The source cut to the end id alone and one step: the start id followed by the end
      // id decodes to the start id's own text when it is not the padding id.
      {"max_len_1",
       R"({"eos":2,"pad":0,"unk":1,"start":3,"vocab":19,"max_len":1})",
       "",
       "",
       {"<s>", "<s><s>", "<s> hello"}},
      // No step at all: no beam scored anything, so there is no translation (never 0 / 0).
      {"max_len_0", "{" + base + R"(,"max_len":0})", "", "", {}},
      {"max_len_negative", "{" + base + R"(,"max_len":-5})", "", "", {}},
      {"vocab_one_more", "{" + base + "}", "extra\n", "vocab size", {}},
      {"missing_start", R"({"eos":2,"pad":0,"unk":1,"vocab":19})", "", "key 'start' not found", {}},
      {"text_eos", R"({"eos":"2","pad":0,"unk":1,"start":3,"vocab":19})", "", "type must be number", {}},
      {"not_json", "{eos", "", "parse error", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SettingsPack p(c.settings, c.vocabExtra);
    EngineProcess e({"--pack", p.pack});
    e.send(p.load());
    VT_NEXT_EVENT(ev, e);
    if (!c.error.empty()) {
      EXPECT_EQ(ev.at("code"), "model_error") << ev;
      EXPECT_NE(ev.at("message").get<std::string>().find(c.error), std::string::npos) << ev;
      continue;
    }
    ASSERT_EQ(ev.at("event"), "loaded") << ev;
    const json answer = mt(e, "hello world", 4, 3);
    EXPECT_EQ(answer.at("event"), "mt") << answer;
    EXPECT_EQ(texts(answer), c.hyps);
    for (const json& h : answer.at("hyps")) EXPECT_TRUE(std::isfinite(h.at("score").get<double>()));
  }
}

}  // namespace
