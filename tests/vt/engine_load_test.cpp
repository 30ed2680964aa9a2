// The "load" command over the engine's pipes: manifest and digest checks, unsafe paths,
// the models installed and in which order, "not_loaded" until they are in, and the
// runtime actually opening the networks.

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

// Tests compare this whole object with the event, so an extra or missing key fails them too. The
// id is JSON because the engine echoes numbers and text alike.
json errorEvent(const json& id, const char* code, const std::string& message) {
  return {{"event", "error"}, {"id", id}, {"code", code}, {"message", message}};
}

json files() { return vt_test::packFiles(vt_test::testPack()); }

// The manifest with one entry's digest replaced.
json withDigest(const std::string& path, const std::string& digest) {
  // A path that is not in the manifest leaves it unchanged, without a failure.
  json f = files();
  for (json& e : f)
    if (e.at("path") == path) e["sha256"] = digest;
  return f;
}

json withoutEntry(const std::string& path) {
  // Starts as an explicit array, so that an empty result is sent as a list and not as null.
  json f = json::array();
  for (const json& e : files())
    if (e.at("path") != path) f.push_back(e);
  return f;
}

// The "status" answer; null when none comes.
json status(EngineProcess& e) {
  e.send({{"cmd", "status"}});
  // Takes whatever event comes next as the answer, so earlier events must have been read before
  // status is called.
  const std::optional<json> st = e.next();
  EXPECT_TRUE(st) << "no status from the engine";
  return st.value_or(json::object({{"vad", nullptr}, {"asr", nullptr}, {"asr_stream", nullptr}}));
}

TEST(EngineLoad, NotLoadedUntilModelsAreIn) {
  EngineProcess e({"--pack", vt_test::testPack()});
  e.send({{"cmd", "asr"}, {"id", 1}, {"from", 0}, {"to", 1}});
  EXPECT_EQ(e.next(), errorEvent(1, "not_loaded", "asr"));
  e.send({{"cmd", "mt"}, {"id", 2}, {"pair", "en-ru"}, {"text", "hello"}});
  EXPECT_EQ(e.next(), errorEvent(2, "not_loaded", "en-ru"));
  // Without a pair the error's message is empty, where it would otherwise name the pair.
  e.send({{"cmd", "mt"}, {"id", 3}, {"text", "hello"}});
  EXPECT_EQ(e.next(), errorEvent(3, "not_loaded", ""));
  for (const char* cmd : {"stream_begin", "stream_cut", "stream_end"}) {
    e.send({{"cmd", cmd}, {"id", cmd}});
    EXPECT_EQ(e.next(), errorEvent(cmd, "not_loaded", "asr_stream"));
  }
  const json st = status(e);
  EXPECT_FALSE(st.at("vad"));
  EXPECT_FALSE(st.at("asr"));
  EXPECT_FALSE(st.at("asr_stream"));

  e.send(vt_test::fullLoad(7));
  VT_NEXT_EVENT(loaded, e);
  EXPECT_EQ(loaded.at("event"), "loaded") << loaded;
  EXPECT_EQ(loaded.at("id"), 7);
  // Fixed order, whatever the order of the "mt" pairs in the command.
  EXPECT_EQ(loaded.at("models"), json::array({"vad", "asr", "asr_stream", "en-ru", "ru-en"}));
  EXPECT_TRUE(loaded.at("ms").is_number_unsigned());
  const json after = status(e);
  EXPECT_TRUE(after.at("vad"));
  EXPECT_TRUE(after.at("asr"));
  EXPECT_TRUE(after.at("asr_stream"));

  // The checks that come before the models now pass.
  e.send({{"cmd", "mt"}, {"id", 4}, {"pair", "en-ru"}, {"text", ""}});
  EXPECT_EQ(e.next(), errorEvent(4, "bad_request", "text: 1..2000 bytes"));
  // One byte over the limit is refused and exactly 2000, sent next, is translated, which fixes the
  // upper edge of the range.
  e.send({{"cmd", "mt"}, {"id", 5}, {"pair", "en-ru"}, {"text", std::string(2001, 'a')}});
  EXPECT_EQ(e.next(), errorEvent(5, "bad_request", "text: 1..2000 bytes"));
  e.send({{"cmd", "mt"}, {"id", 6}, {"pair", "en-ru"}, {"text", std::string(2000, 'a')}});
  VT_NEXT_EVENT(translated, e);
  EXPECT_EQ(translated.at("event"), "mt") << translated;
  // Pair names are compared with their case: en-ru is loaded, EN-RU is not.
  e.send({{"cmd", "mt"}, {"id", 7}, {"pair", "EN-RU"}, {"text", "x"}});
  EXPECT_EQ(e.next(), errorEvent(7, "not_loaded", "EN-RU"));
}

TEST(EngineLoad, ManifestChecks) {
  // One engine serves all the cases, so each refused load must also leave it able to answer the
  // next.
  EngineProcess e({"--pack", vt_test::testPack()});
  struct Case {
    const char* name;
    json cmd;
    json answer;  // the error, or null for "loaded" with no models
  };
  // Each copy gets a single flaw. A SHA-256 digest in hex has 64 characters, so 63 and 65 are the
  // nearest wrong lengths; the entry a//b has a digest of the right length, which leaves its path
  // as the only reason to refuse it.
  json short_digest = files(), long_digest = files(), unsafe = files();
  short_digest[0]["sha256"] = std::string(63, 'a');
  long_digest[0]["sha256"] = std::string(65, 'a');
  unsafe.push_back({{"path", "a//b"}, {"sha256", std::string(64, '0')}});
  const std::string first = files()[0].at("path");
  const Case kCases[] = {
      {"files_only", {{"cmd", "load"}, {"id", 1}, {"files", files()}}, nullptr},
      {"nothing", {{"cmd", "load"}, {"id", 1}}, nullptr},
      {"digest_63", {{"cmd", "load"}, {"id", 1}, {"files", short_digest}}, errorEvent(1, "bad_path", first)},
      {"digest_65", {{"cmd", "load"}, {"id", 1}, {"files", long_digest}}, errorEvent(1, "bad_path", first)},
      {"unsafe_entry", {{"cmd", "load"}, {"id", 1}, {"files", unsafe}}, errorEvent(1, "bad_path", "a//b")},
      {"entry_not_object", {{"cmd", "load"}, {"id", 1}, {"files", {1}}}, errorEvent(1, "bad_request", "files")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    e.send(c.cmd);
    VT_NEXT_EVENT(ev, e);
    if (c.answer.is_null()) {
      // The time taken differs from run to run, so ms is copied from the event itself; the
      // comparison then still covers every other key.
      EXPECT_EQ(ev, (json{{"event", "loaded"}, {"id", 1}, {"models", json::array()}, {"ms", ev.at("ms")}}));
    } else {
      EXPECT_EQ(ev, c.answer);
    }
  }
  // A path given as a number is a malformed entry: answered, and the engine goes on.
  e.send({{"cmd", "load"}, {"id", 2}, {"files", {{{"path", 5}, {"sha256", "x"}}}}});
  VT_NEXT_EVENT(bad, e);
  EXPECT_EQ(bad.at("code"), "bad_request");
  EXPECT_NE(bad.at("message").get<std::string>().find("type must be string"), std::string::npos);
}

TEST(EngineLoad, UnsafePathsAreRefused) {
  EngineProcess e({"--pack", vt_test::testPack()});
  struct Case {
    const char* name;
    json keys;
    std::string message;
  };
  // The manifest is good in every case, so the refusal comes from the model key alone. Even
  // mt-en-ru, a plain folder name, is refused when it is given for de-en.
  const Case kCases[] = {
      {"vad_absolute", {{"vad", "/etc/passwd"}}, "/etc/passwd"},
      {"vad_parent", {{"vad", "../pack/vad/vad.onnx"}}, "../pack/vad/vad.onnx"},
      {"asr_trailing_slash", {{"asr", "asr/"}}, "asr/"},
      {"asr_stream_backslash", {{"asr_stream", "a\\b"}}, "a\\b"},
      {"mt_colon", {{"mt", {{"en-ru", "c:mt"}}}}, "c:mt"},
      {"mt_other_pair_names_folder", {{"mt", {{"de-en", "mt-en-ru"}}}}, "mt-en-ru"},
      {"mt_empty_folder", {{"mt", {{"en-ru", ""}}}}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    json cmd = {{"cmd", "load"}, {"id", c.name}, {"files", files()}};
    cmd.update(c.keys);
    e.send(cmd);
    EXPECT_EQ(e.next(), errorEvent(c.name, "bad_path", c.message));
  }
  const json st = status(e);
  EXPECT_FALSE(st.at("vad"));
  EXPECT_FALSE(st.at("asr"));
  EXPECT_FALSE(st.at("asr_stream"));
}

TEST(EngineLoad, DigestChecks) {
  EngineProcess e({"--pack", vt_test::testPack()});
  const std::string vad = "vad/vad.onnx";
  // Taken from the file on disk, so the upper-case form below is the same digest in other letters
  // and its refusal shows that case counts.
  const std::string good = vt_test::fileSha256(vt_test::testPack() + "/" + vad);
  std::string upper = good;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  json missing_on_disk = files();
  // The digest has a valid form, so the entry passes the manifest check and fails only at the
  // checksum.
  missing_on_disk.push_back({{"path", "vad/gone.onnx"}, {"sha256", good}});
  json a_folder = files();
  a_folder.push_back({{"path", "vad"}, {"sha256", good}});
  struct Case {
    const char* name;
    json files;
    std::string vad;
    json answer;
  };
  // broken.onnx matches its digest, so the last case gets past the checks and fails only when the
  // runtime opens the file.
  const Case kCases[] = {
      {"not_in_manifest", withoutEntry(vad), vad,
       errorEvent(1, "model_missing", vad + " is not in the pack manifest")},
      {"upper_case_digest", withDigest(vad, upper), vad, errorEvent(1, "model_checksum", vad)},
      {"other_digest", withDigest(vad, std::string(64, 'a')), vad, errorEvent(1, "model_checksum", vad)},
      {"listed_but_missing", missing_on_disk, "vad/gone.onnx", errorEvent(1, "model_checksum", "vad/gone.onnx")},
      {"listed_folder", a_folder, "vad", errorEvent(1, "model_checksum", "vad")},
      {"not_a_network", files(), "broken.onnx", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    e.send({{"cmd", "load"}, {"id", 1}, {"files", c.files}, {"vad", c.vad}});
    VT_NEXT_EVENT(ev, e);
    if (c.answer.is_null()) {  // the runtime's own message
      EXPECT_EQ(ev.at("code"), "model_error");
      EXPECT_FALSE(ev.at("message").get<std::string>().empty());
    } else {
      EXPECT_EQ(ev, c.answer);
    }
  }
  EXPECT_FALSE(status(e).at("vad"));

  // Files of a folder are checked in their fixed order; the first failure ends the job.
  e.send({{"cmd", "load"}, {"id", 2}, {"files", withoutEntry("asr/joiner.int8.onnx")}, {"asr", "asr"}});
  EXPECT_EQ(e.next(), errorEvent(2, "model_missing", "asr/joiner.int8.onnx is not in the pack manifest"));
  e.send({{"cmd", "load"}, {"id", 3}, {"files", files()}, {"vad", 12}});
  VT_NEXT_EVENT(typed, e);
  // A wrong type in a model key is a model_error, while one in a files entry is a bad_request.
  EXPECT_EQ(typed.at("code"), "model_error");
  EXPECT_NE(typed.at("message").get<std::string>().find("type must be string"), std::string::npos);
}

// A copy of the test pack, in `into`, whose streaming encoder and offline token list are
// replaced.
std::string brokenCopy(const qv_test::TempDir& into) {
  const std::string dir = into.str() + "/pack";
  fs::copy(vt_test::testPack(), dir, fs::copy_options::recursive);
  // The copy above already holds this file, and copy_file reports an error for an existing target
  // unless told to overwrite it.
  fs::copy_file(dir + "/broken.onnx", dir + "/asr_stream/encoder.int8.onnx", fs::copy_options::overwrite_existing);
  std::ofstream(dir + "/asr/tokens.txt", std::ios::trunc) << "only one line\n";
  return dir;
}

// Digests are computed anew from the files as they now are. With the old ones a replaced file
// would stop at model_checksum and its model would never be opened.
json filesOf(const std::string& pack) {
  json f = vt_test::packFiles(pack);
  for (json& e : f) e["sha256"] = vt_test::fileSha256(pack + "/" + e.at("path").get<std::string>());
  return f;
}

TEST(EngineLoad, ModelErrorsAndPartialLoads) {
  const qv_test::TempDir scratch;
  const std::string pack = brokenCopy(scratch);
  // Declared after scratch, so the engine object is destroyed before the folder it was given is
  // removed.
  EngineProcess e({"--pack", pack});
  e.send({{"cmd", "load"}, {"id", 1}, {"files", filesOf(pack)}, {"asr_stream", "asr_stream"}});
  VT_NEXT_EVENT(stream, e);
  EXPECT_EQ(stream.at("code"), "model_error");
  // rfind from position 0 matches only at the start, so the message must begin with the model's
  // name.
  EXPECT_EQ(stream.at("message").get<std::string>().rfind("asr_stream: ", 0), 0u) << stream;

  // The speech model of this load stays installed although the recogniser after it failed;
  // nothing else changes and no "loaded" is sent.
  e.send({{"cmd", "load"}, {"id", 2}, {"files", filesOf(pack)}, {"vad", "vad/vad.onnx"}, {"asr", "asr"}});
  EXPECT_EQ(e.next(), errorEvent(2, "model_error", "tokens.txt"));
  // vad was installed before the token list failed; asr_stream is false because the first load
  // failed.
  const json st = status(e);
  EXPECT_TRUE(st.at("vad"));
  EXPECT_FALSE(st.at("asr"));
  EXPECT_FALSE(st.at("asr_stream"));
}

TEST(EngineLoad, NewStreamingRecogniserStopsARunningStreamSilently) {
  EngineProcess e({"--pack", vt_test::testPack()});
  // Kept in a variable because it is sent twice, the second time while a stream is running.
  const json load = {{"cmd", "load"}, {"id", "s"}, {"files", files()}, {"asr_stream", "asr_stream"}};
  e.send(load);
  VT_NEXT_EVENT(loaded, e);
  ASSERT_EQ(loaded.at("event"), "loaded");
  e.send({{"cmd", "stream_cut"}, {"id", 1}, {"seq", 1}});
  EXPECT_EQ(e.next(), errorEvent(1, "bad_request", "no stream"));
  e.send({{"cmd", "stream_begin"}, {"id", 2}, {"lang", "en"}});  // no audio yet: nothing to feed
  // 320 is the chunk length when the command gives none; a later test asks for 560.
  EXPECT_EQ(e.next(), (json{{"event", "stream"}, {"id", 2}, {"state", "begun"}, {"chunk_ms", 320}, {"from", 0}}));
  e.send({{"cmd", "stream_end"}, {"id", 3}});
  EXPECT_EQ(e.next(), (json{{"event", "stream"}, {"id", 3}, {"state", "ended"}}));
  e.send({{"cmd", "stream_cut"}, {"id", 4}, {"seq", 2}});
  EXPECT_EQ(e.next(), errorEvent(4, "bad_request", "no stream"));

  e.send({{"cmd", "stream_begin"}, {"id", 5}});
  VT_NEXT_EVENT(begun, e);
  ASSERT_EQ(begun.at("state"), "begun");
  e.send(load);
  // The next event must already be loaded: an ended event for the old stream would be read here
  // and fail the test. The cut that follows shows that the stream is gone all the same.
  VT_NEXT_EVENT(reloaded, e);
  ASSERT_EQ(reloaded.at("event"), "loaded");
  e.send({{"cmd", "stream_cut"}, {"id", 6}, {"seq", 3}});
  EXPECT_EQ(e.next(), errorEvent(6, "bad_request", "no stream"));
}

TEST(EngineLoad, NoSpeechEventBeforeTheStreamingRecogniserIsReady) {
  // One load with both: every "vad" event must find the streaming recogniser installed,
  // or the streams it prompts would be refused and phrases lost.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EngineProcess e({"--pack", vt_test::testPack()});
    e.send({{"cmd", "load"},
            {"id", "both"},
            {"files", files()},
            {"vad", "vad/vad.onnx"},
            {"asr_stream", "asr_stream"}});
    bool saw_vad = false, loaded = false;
    // Sound goes in while the load may still be under way, because the case of interest is speech
    // found around the moment the models come in. The limit of 20,000 blocks ends the loop if no
    // vad event ever comes.
    for (int i = 0; i < 20'000 && !saw_vad; ++i) {
      e.send(vt_test::audioCmd(512, 1000));
      // The status answer marks the end of a turn: events are read until it arrives, so nothing
      // piles up unread.
      e.send({{"cmd", "status"}});
      for (;;) {
        VT_NEXT_EVENT(ev, e);
        if (ev.at("event") == "loaded") {
          loaded = true;
        } else if (ev.at("event") == "vad") {
          saw_vad = true;
        } else if (ev.at("event") == "status") {
          // This status was answered after the vad event, in the same turn, so it must show the
          // recogniser in place.
          if (saw_vad) {
            EXPECT_TRUE(ev.at("asr_stream")) << "a speech event came before the recogniser";
          }
          break;
        } else {
          ADD_FAILURE() << ev;
          break;
        }
      }
    }
    ASSERT_TRUE(saw_vad);
    e.send({{"cmd", "stream_begin"}, {"id", "go"}});
    std::optional<json> ev = e.next();
    // The vad event can come before loaded has been read, so one loaded may still stand ahead of
    // the answer to stream_begin.
    if (ev && ev->at("event") == "loaded") ev = e.next();
    ASSERT_TRUE(ev) << "no answer to stream_begin";
    EXPECT_EQ(ev->at("state"), "begun") << *ev;
    (void)loaded;
  }
}

}  // namespace

namespace {

TEST(EngineLoad, WronglyTypedKeysAreAnsweredAndTheEngineGoesOn) {
  EngineProcess e({"--pack", vt_test::testPack()});
  // Everything is loaded first: otherwise not_loaded could be the answer and the wrong type would
  // go unnoticed.
  e.send(vt_test::fullLoad(1));
  VT_NEXT_EVENT(loaded, e);
  ASSERT_EQ(loaded.at("event"), "loaded");
  struct Case {
    const char* name;
    json cmd;
    const char* code;
  };
  const Case kCases[] = {
      {"asr_from_text", {{"cmd", "asr"}, {"id", 1}, {"from", "x"}, {"to", 5}}, "bad_request"},
      {"mt_pair_number", {{"cmd", "mt"}, {"id", 2}, {"pair", 5}, {"text", "hi"}}, "bad_request"},
      // "beams" is read as part of the translation: its failure is the model's.
      {"mt_beams_text",
       {{"cmd", "mt"}, {"id", 3}, {"pair", "en-ru"}, {"text", "hi"}, {"beams", "wide"}},
       "model_error"},
      {"stream_chunk_text", {{"cmd", "stream_begin"}, {"id", 4}, {"chunk_ms", "big"}}, "bad_request"},
      {"stream_lang_number", {{"cmd", "stream_begin"}, {"id", 5}, {"lang", 7}}, "bad_request"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    e.send(c.cmd);
    VT_NEXT_EVENT(ev, e);
    EXPECT_EQ(ev.at("event"), "error");
    // The id comes back although another key of the command could not be read.
    EXPECT_EQ(ev.at("id"), c.cmd.at("id"));
    EXPECT_EQ(ev.at("code"), c.code);
    EXPECT_NE(ev.at("message").get<std::string>().find("type must be"), std::string::npos) << ev;
  }
  e.send({{"cmd", "hello"}});
  VT_NEXT_EVENT(ready, e);
  EXPECT_EQ(ready.at("event"), "ready");
}

}  // namespace

namespace {

TEST(EngineLoad, CutsAreAnsweredAndTheStreamStaysOn) {
  EngineProcess e({"--pack", vt_test::testPack()});
  e.send({{"cmd", "load"}, {"id", "s"}, {"files", files()}, {"asr_stream", "asr_stream"}});
  VT_NEXT_EVENT(loaded, e);
  ASSERT_EQ(loaded.at("event"), "loaded");
  e.send({{"cmd", "stream_begin"}, {"id", 1}, {"chunk_ms", 560}});
  EXPECT_EQ(e.next(), (json{{"event", "stream"}, {"id", 1}, {"state", "begun"}, {"chunk_ms", 560}, {"from", 0}}));
  for (int seq : {1, 2}) {
    // No audio was fed, yet each cut gets its final. The ids are 11 and 12 against seq 1 and 2, so
    // mixing the two up would show; the second cut is answered only if the first left the stream
    // on.
    e.send({{"cmd", "stream_cut"}, {"id", 10 + seq}, {"seq", seq}});
    VT_NEXT_EVENT(ev, e);
    EXPECT_EQ(ev.at("event"), "final") << ev;
    EXPECT_EQ(ev.at("id"), 10 + seq);
    EXPECT_EQ(ev.at("seq"), seq);
  }
}

}  // namespace
