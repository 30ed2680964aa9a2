// The engine bridge: event lines, the command lines it writes, its reader and its process
// handling, over pipes and against the real engine program.

#include "qv_engine/translate/engine.hpp"

#include "qv_engine/translate/fixtures.hpp"
#include "temp_dir.hpp"
#include "thread_names.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace qv_engine::translate::engine {
namespace {

using nlohmann::json;
using qv_test::TempDir;
using translate_test::PipeEngine;

// An event line that is malformed or lacks a field it cannot do without gives no event, while a
// damaged optional field falls back to a default.
TEST(ParseEvent, Cases) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Event> want;
  };
  // Longer than both limits: event texts are cut to 2000 characters and error messages to 200.
  const std::string long_text(2500, 'a');
  std::string cyr;
  // Two bytes per letter, so 2500 letters are 5000 bytes. The expected cut at 4000 bytes is 2000
  // whole letters, which shows that the limit counts characters and never splits one.
  for (int i = 0; i < 2500; ++i) cyr += "\xD0\xB6";  // U+0436
  // Ids are strict for asr and final: a negative, fractional or absent one loses the event. An
  // error keeps its code and message and just drops a bad id, since the report is still useful.
  // The kind is worked out from code and message: "not_loaded" with exactly "asr_stream" means no
  // stream, but "asr_stream2" does not.
  const Case kCases[] = {
      {"not_json", "{oops", std::nullopt},
      {"not_object", "[1,2]", std::nullopt},
      {"unknown_event", R"({"event":"status","id":1})", std::nullopt},
      {"stream_event", R"({"event":"stream","state":"begun"})", std::nullopt},
      {"ready", R"({"event":"ready","version":"1.2","x":1})", Ready{"1.2"}},
      {"ready_without_version", R"({"event":"ready"})", std::nullopt},
      {"loaded_texts_only", R"({"event":"loaded","models":["asr",3,"vad"],"ms":12})", Loaded{{"asr", "vad"}, 12}},
      {"vad_numbers_only", R"({"event":"vad","p":[0.5,"x",1],"end":320})", Vad{{0.5f, 1.0f}, 320}},
      {"vad_negative_end", R"({"event":"vad","p":[],"end":-1})", std::nullopt},
      {"final_without_id", R"({"event":"final","text":"x"})", std::nullopt},
      {"final", R"({"event":"final","id":4,"text":"x","ms":3})", Final{4, "x", 3}},
      {"asr_negative_id", R"({"event":"asr","id":-1,"text":"x"})", std::nullopt},
      {"asr_fraction_id", R"({"event":"asr","id":1.5,"text":"x"})", std::nullopt},
      {"asr_text_cut", R"({"event":"asr","id":1,"text":")" + long_text + R"("})",
       Asr{1, long_text.substr(0, 2000), 0}},
      {"asr_multibyte_cut", R"({"event":"asr","id":1,"text":")" + cyr + R"("})", Asr{1, cyr.substr(0, 4000), 0}},
      {"partial_without_id", R"({"event":"partial","text":"he","chunk_ms":160})", Partial{"he", 0, 160}},
      {"partial_bad_chunk", R"({"event":"partial","text":"he","chunk_ms":"x"})", Partial{"he", 0, 0}},
      {"error_no_id", R"({"event":"error","code":"busy"})", Error{std::nullopt, "busy", ""}},
      {"error_fraction_id", R"({"event":"error","id":1.5,"code":"busy","message":"m"})",
       Error{std::nullopt, "busy", "m"}},
      {"error_with_id", R"({"event":"error","id":9,"code":"not_loaded","message":"asr"})",
       Error{9, "not_loaded", "asr"}},
      {"error_message_cut", R"({"event":"error","code":"c","message":")" + long_text + R"("})",
       Error{std::nullopt, "c", long_text.substr(0, 200)}},
      {"error_without_code", R"({"event":"error","message":"m"})", std::nullopt},
      {"error_stream_load", R"({"event":"error","id":2,"code":"model_error","message":"asr_stream: bad encoder"})",
       Error{2, "model_error", "asr_stream: bad encoder", Error::Kind::kStreamLoad}},
      {"error_pack", R"({"event":"error","id":2,"code":"model_checksum","message":"asr/parakeet/encoder.onnx"})",
       Error{2, "model_checksum", "asr/parakeet/encoder.onnx", Error::Kind::kPack}},
      {"error_no_stream", R"({"event":"error","code":"not_loaded","message":"asr_stream"})",
       Error{std::nullopt, "not_loaded", "asr_stream", Error::Kind::kNoStream}},
      {"error_not_loaded_other", R"({"event":"error","code":"not_loaded","message":"asr_stream2"})",
       Error{std::nullopt, "not_loaded", "asr_stream2", Error::Kind::kOther}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<Event> got = parse_event(c.line);
    // ASSERT leaves the whole test at the first mismatch, so the trace above is what names the
    // failing row.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, as the assertion before has shown, and there is nothing to
    // compare.
    if (!got) continue;
    // Equal indexes mean both variants hold the same type; without this check std::get below would
    // throw on a mismatch.
    ASSERT_EQ(got->index(), c.want->index());
    // The visitor is compiled once for each event type, and if constexpr keeps just the
    // comparisons whose fields that type has. A type with no branch, such as Mt, would pass on its
    // index alone, so a new row of such a type needs a branch here.
    std::visit(
        [&](const auto& g) {
          using T = std::decay_t<decltype(g)>;
          const T& w = std::get<T>(*c.want);
          if constexpr (std::is_same_v<T, Ready>) {
            EXPECT_EQ(g.version, w.version);
          }
          if constexpr (std::is_same_v<T, Loaded>) {
            EXPECT_EQ(g.models, w.models);
            EXPECT_EQ(g.ms, w.ms);
          }
          if constexpr (std::is_same_v<T, Vad>) {
            EXPECT_EQ(g.p, w.p);
            EXPECT_EQ(g.end, w.end);
          }
          if constexpr (std::is_same_v<T, Asr> || std::is_same_v<T, Final>) {
            EXPECT_EQ(g.id, w.id);
            EXPECT_EQ(g.text, w.text);
            EXPECT_EQ(g.ms, w.ms);
          }
          if constexpr (std::is_same_v<T, Partial>) {
            EXPECT_EQ(g.text, w.text);
            EXPECT_EQ(g.chunk_ms, w.chunk_ms);
          }
          if constexpr (std::is_same_v<T, Error>) {
            EXPECT_EQ(g.id, w.id);
            EXPECT_EQ(g.code, w.code);
            EXPECT_EQ(g.message, w.message);
            // No line in the table carries a kind, so this compares what the parser derived.
            EXPECT_EQ(g.kind, w.kind);
          }
        },
        *got);
  }
}

TEST(ParseEvent, MtKeepsTheFirstEightTexts) {
  json hyps = json::array({{{"score", 1}}});  // no text: not counted
  // Ten texts follow the entry without one, h0 to h9. Eight are kept in the order of the line, so
  // the last is h7; had the first entry used up a place, it would be h6.
  for (int i = 0; i < 10; ++i) hyps.push_back({{"text", "h" + std::to_string(i)}, {"score", -i}});
  const auto ev = parse_event(json{{"event", "mt"}, {"id", 3}, {"hyps", hyps}}.dump());
  ASSERT_TRUE(ev);
  const Mt& mt = std::get<Mt>(*ev);
  ASSERT_EQ(mt.hyps.size(), 8u);
  EXPECT_EQ(mt.hyps.front(), "h0");
  EXPECT_EQ(mt.hyps.back(), "h7");
}

// Both parts must fit: a code about a model or a path, and a message that points at the streaming
// recogniser. "busy" with the streaming folder fails on the code, and "model_missing" with the
// parakeet folder fails on the message.
TEST(IsStreamLoadError, Cases) {
  struct Case {
    const char* code;
    const char* message;
    bool want;
  };
  const Case kCases[] = {
      {"model_missing", "asr/nemotron-streaming/model.json is not in the pack manifest", true},
      {"model_error", "asr_stream: bad encoder", true},
      {"model_checksum", "asr/nemotron-streaming/joiner.onnx", true},
      {"bad_path", "asr/nemotron-streaming/../x", true},
      {"model_missing", "asr/parakeet/tokens.txt is not in the pack manifest", false},
      {"busy", "asr/nemotron-streaming", false},
      {"not_loaded", "asr_stream", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.message);
    EXPECT_EQ(is_stream_load_error(c.code, c.message), c.want);
  }
}

// Compares whole lines as text, which works because the JSON library writes object keys in sorted
// order. Lines are read in the order they were written, so each command must be read before the
// next is checked.
TEST(EngineBridge, WritesTheCommandLines) {
  PipeEngine p;
  // Attaching writes this greeting by itself, so it has to be taken off the pipe before any other
  // command is looked at.
  EXPECT_EQ(p.line(), R"({"cmd":"hello"})");
  const PackFile files[] = {{"a/b.onnx", "00ff"}};
  const std::string pairs[] = {"en-ru"};
  // Offline recognition with voice detection on: the folder goes under "asr" and the "vad" key is
  // present. With no language pairs "mt" is still written, as an empty object.
  ASSERT_TRUE(p.engine->load_with(7, files, true, AsrChoice::kOffline, {}));
  EXPECT_EQ(p.line(),
            R"({"asr":"asr/parakeet","cmd":"load","files":[{"path":"a/b.onnx","sha256":"00ff"}],"id":7,"mt":{},)"
            R"("vad":"vad/silero_vad.onnx"})");
  // Streaming uses the key "asr_stream" in place of "asr", the "vad" key is left out altogether,
  // and the pair "en-ru" is mapped to its folder "mt/en-ru".
  ASSERT_TRUE(p.engine->load_with(8, files, false, AsrChoice::kStreaming, pairs));
  EXPECT_EQ(p.line(),
            R"({"asr_stream":"asr/nemotron-streaming","cmd":"load","files":[{"path":"a/b.onnx","sha256":"00ff"}],)"
            R"("id":8,"mt":{"en-ru":"mt/en-ru"}})");
  ASSERT_TRUE(p.engine->load_with(9, {}, false, AsrChoice::kNone, {}));
  EXPECT_EQ(p.line(), R"({"cmd":"load","files":[],"id":9,"mt":{}})");
  // The beam count is at least 4 and grows with the number of results asked for: n = 1 writes 4
  // beams, and n = 6 below writes 6.
  ASSERT_TRUE(p.engine->mt(1, "en-ru", "hi \"you\"", 1));
  EXPECT_EQ(p.line(), R"({"beams":4,"cmd":"mt","id":1,"n":1,"pair":"en-ru","text":"hi \"you\""})");
  ASSERT_TRUE(p.engine->mt(2, "ru-en", "x", 6));
  EXPECT_EQ(p.command()["beams"], 6);
  ASSERT_TRUE(p.engine->asr(3, 10, 20));
  EXPECT_EQ(p.line(), R"({"cmd":"asr","from":10,"id":3,"to":20})");
  ASSERT_TRUE(p.engine->stream_begin(5, 0, "ru"));
  EXPECT_EQ(p.line(), R"({"chunk_ms":0,"cmd":"stream_begin","from":5,"lang":"ru"})");
  ASSERT_TRUE(p.engine->stream_cut(4, 2));
  EXPECT_EQ(p.line(), R"({"cmd":"stream_cut","id":4,"seq":2})");
  ASSERT_TRUE(p.engine->stream_end());
  EXPECT_EQ(p.line(), R"({"cmd":"stream_end"})");

  const int16_t two[] = {1, -2};
  ASSERT_TRUE(p.engine->audio(two));
  const json audio = p.command();
  const std::string pcm = audio["pcm"];
  EXPECT_EQ(pcm, "AQD+/w==");  // 01 00 fe ff
  // 1601 samples make 3202 bytes, one more than a multiple of three, so the base64 text of a long
  // block has to end in padding too.
  std::vector<int16_t> many(1601);
  // Starts at -20000 and climbs by 37. From i = 1427 the value passes 32767 and wraps, 32799
  // becoming -32737, so both signs and both ends of the range are covered.
  for (size_t i = 0; i < many.size(); ++i) many[i] = int16_t(i * 37 - 20000);
  ASSERT_TRUE(p.engine->audio(many));
  std::vector<uint8_t> le;
  for (int16_t s : many) {
    // Low byte first, then the high byte. The step through uint16_t makes the shift work on the
    // bit pattern and not on a negative number.
    le.push_back(uint8_t(uint16_t(s)));
    le.push_back(uint8_t(uint16_t(s) >> 8));
  }
  EXPECT_EQ(p.command()["pcm"], b64(le));

  p.engine.reset();
  EXPECT_EQ(p.line(), R"({"cmd":"quit"})");
  EXPECT_EQ(p.line(), "<eof>");  // the drop closed the engine's input
  EXPECT_EQ(p.kills, 0);
}

// After "quit" the destructor polls the process a limited number of times and kills it only if it
// is still there. The counters belong to the PipeEngine, which outlives the engine, so they can be
// read after the reset.
TEST(EngineBridge, DropGivesTheEngineTwentyLooksThenKillsIt) {
  {
    PipeEngine p(0);  // already gone at the first look
    p.engine.reset();
    EXPECT_EQ(p.looks, 1);
    EXPECT_EQ(p.kills, 0);
  }
  {
    PipeEngine p(-1);  // ignores "quit"
    p.engine.reset();
    EXPECT_EQ(p.looks, 20);
    EXPECT_EQ(p.kills, 1);
  }
}

TEST(EngineBridge, ReaderSkipsOverLongLinesAndEndsWithOneExited) {
  PipeEngine p;
  // Exactly the limit is kept (a "\r" before the line feed is not counted), one byte more
  // is skipped whole, and reading goes on with the next line.
  const std::string pad_to = R"({"event":"ready","version":")";
  // The two bytes taken off are the closing quote and brace, which brings the line to exactly
  // kMaxLineBytes.
  std::string at_limit = pad_to + std::string(kMaxLineBytes - pad_to.size() - 2, 'v') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxLineBytes);
  std::string over = R"({"event":"ready","version":")" + std::string(kMaxLineBytes, 'w') + "\"}";
  // The order matters: the line that is too long comes first, so the reader has to find its end
  // before it can deliver the next one. "junk" is short enough but not JSON and gives no event.
  p.write_events(over + "\n" + at_limit + "\r\n" + "junk\n" + R"({"event":"ready","version":"after"})" + "\n");
  auto first = translate_test::next_of<Ready>(p.rx);
  ASSERT_TRUE(first);
  // The length tells the line at the limit from the oversized one, whose version would be
  // kMaxLineBytes long.
  EXPECT_EQ(first->version.size(), kMaxLineBytes - pad_to.size() - 2);
  auto second = translate_test::next_of<Ready>(p.rx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, "after");
  ::close(p.ev_w);
  // Marks the descriptor as closed, so that the fixture's destructor does not close the same
  // number again.
  p.ev_w = -1;
  ASSERT_TRUE(translate_test::next_of<Exited>(p.rx));
  p.engine.reset();  // the reader has ended: the queue closes with no second Exited
  std::optional<Event> more;
  // Sixty seconds is just an upper bound; the call returns as soon as the sending side is gone.
  EXPECT_EQ(p.rx.recv_for(std::chrono::seconds(60), more), channel::RecvStatus::kClosed);
}

// The reader waits on output the engine's side still holds open; dropping the Engine
// ends and joins it all the same, after its one Exited.
TEST(EngineBridge, DropEndsTheReaderWhileTheOutputStaysOpen) {
  PipeEngine p;
  p.write_events(R"({"event":"ready","version":"x"})"
                 "\n");
  // Waiting for an event first makes sure that the reader thread exists before threads are
  // counted.
  ASSERT_TRUE(translate_test::next_of<Ready>(p.rx));  // the reader runs
  EXPECT_EQ(qv_test::threads_named("qv-tr-engine"), 1u);
  p.engine.reset();  // p.ev_w is still open: the output has not ended
  // Zero straight after the reset means that the destructor joins the thread and does not leave it
  // to end later.
  EXPECT_EQ(qv_test::threads_named("qv-tr-engine"), 0u);
  // The queue outlives the engine, so an event sent before the reader ended can still be received.
  ASSERT_TRUE(translate_test::next_of<Exited>(p.rx));
  std::optional<Event> more;
  EXPECT_EQ(p.rx.recv_for(std::chrono::seconds(60), more), channel::RecvStatus::kClosed);
}

TEST(EngineBridge, WritesToADeadEngineReturnFalse) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the whole test
  // program. Ignored, it becomes a failed write that the engine can report as false.
  ignore_sigpipe();
  PipeEngine p;
  ::close(p.cmd_r);  // the engine's input has no reader any more
  p.cmd_r = -1;
  EXPECT_FALSE(p.engine->stream_end());
  const int16_t s[] = {1, 2, 3};
  EXPECT_FALSE(p.engine->audio(s));
}

TEST(EngineBridge, SpawnPassesFixedArgumentsAndAnEmptyEnvironment) {
  ignore_sigpipe();
  TempDir dir;
  const auto script = dir.path() / "engine.sh";
  {
    // The block closes the stream, so the script is complete on disk before it is started.
    std::ofstream f(script);
    // The script prints its four arguments and the number of its environment variables as a ready
    // event, answers one greeting and ends. Each step thus shows up as an event in the loop below.
    f << "#!/bin/sh\n"
         "printf '{\"event\":\"ready\",\"version\":\"%s %s %s %s %s\"}\\n' \"$1\" \"$2\" \"$3\" \"$4\" "
         "\"$(/usr/bin/env | /usr/bin/wc -l)\"\n"
         "read line; [ \"$line\" = '{\"cmd\":\"hello\"}' ] && echo "
         "'{\"event\":\"ready\",\"version\":\"hello\"}'\n";
  }
  ::chmod(script.c_str(), 0755);
  struct Case {
    uint32_t threads;
    const char* arg;
  };
  // The thread count is held between 1 and 4: 0 becomes 1, 3 stays, and 9 becomes 4.
  for (const Case c : {Case{0, "1"}, Case{3, "3"}, Case{9, "4"}}) {
    SCOPED_TRACE(c.threads);
    auto [tx, rx] = channel::make_channel<Event>();
    auto e = Engine::spawn(script, "/some/pack", c.threads, std::move(tx));
    ASSERT_TRUE(e) << e.error();
    const auto ready = translate_test::next_of<Ready>(rx);
    ASSERT_TRUE(ready);
    // The shell itself sets PWD (and perhaps a few more); nothing is inherited from here.
    EXPECT_TRUE(ready->version.starts_with(std::string("--pack /some/pack --threads ") + c.arg + " "))
        << ready->version;
    // The text after the last space is the number of environment lines the script counted.
    EXPECT_LE(std::stoi(ready->version.substr(ready->version.rfind(' ') + 1)), 3);
    // The script sends this only after reading the exact greeting, so spawn must have written it
    // unasked.
    const auto hello = translate_test::next_of<Ready>(rx);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->version, "hello");
    // The script ends after one line of input, which closes its output and lets the reader report
    // the end.
    ASSERT_TRUE(translate_test::next_of<Exited>(rx));
  }
}

TEST(EngineBridge, SpawnOfAMissingProgramFails) {
  // The start failure comes back as the result of spawn, so the receiving end is not consulted.
  auto [tx, rx] = channel::make_channel<Event>();
  EXPECT_FALSE(Engine::spawn("/nonexistent/quorvel-voice-translate", "/x", 1, std::move(tx)));
}

TEST(EngineBridge, EnginePathIsBesideTheRunningProgram) {
  // The build puts the test programs beside the engine program.
  const auto p = engine_path();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->string(), translate_test::engine_exe());
}

}  // namespace
}  // namespace qv_engine::translate::engine
