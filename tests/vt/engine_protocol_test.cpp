// The engine program driven over its pipes: start-up, framing, the quick commands, the
// audio ring and speech detection, the bounded queues and the orderly end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "temp_dir.hpp"
#include "vt/engine_process.hpp"

namespace {

using nlohmann::json;
using vt_test::audioCmd;
using vt_test::EngineProcess;

json errorEvent(const json& id, const char* code, const std::string& message) {
  return {{"event", "error"}, {"id", id}, {"code", code}, {"message", message}};
}

TEST(EngineStart, ReadyIsExactAndThreadsAreClamped) {
  {
    EngineProcess e({"--pack", vt_test::testPack()});
    e.send({{"cmd", "hello"}, {"id", 9}});
    EXPECT_EQ(e.nextLine(), R"({"event":"ready","protocol":2,"threads":1,"version":"0.2.0"})");
  }
  struct Case {
    const char* threads;
    int want;
  };
  for (const Case& c : {Case{"0", 1}, Case{"x", 1}, Case{"9", 4}, Case{"3", 3}}) {
    SCOPED_TRACE(c.threads);
    EngineProcess e({"--pack", vt_test::testPack(), "--threads", c.threads});
    e.send({{"cmd", "hello"}});
    VT_NEXT_EVENT(ready, e);
    EXPECT_EQ(ready.at("threads"), c.want);
  }
}

TEST(EngineStart, UsageWithoutPackExitsTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--pack", ""}, {"--threads", "2"}, {"--threads", "2", "--pack"}}) {
    EngineProcess e(args);
    EXPECT_EQ(e.wait(), 2);
    EXPECT_EQ(e.stderrText().rfind("usage: quorvel-voice-translate --pack <folder> [--threads N]\n", 0), 0u);
    EXPECT_FALSE(e.nextLine(std::chrono::seconds(5)));
  }
}

TEST(EngineFraming, LinesAndTheirAnswers) {
  EngineProcess e({"--pack", vt_test::testPack()});
  // Exactly at the limit is read as usual; one byte more is refused unread.
  const std::string head = R"({"cmd":"nope","id":"at-limit","pad":")";
  const std::string at_limit = head + std::string(262'144 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 262'144u);
  e.sendLine(at_limit);
  EXPECT_EQ(e.next(), errorEvent("at-limit", "bad_request", "unknown cmd"));
  const std::string over = head + std::string(262'145 - head.size() - 2, 'x') + "\"}";
  e.sendLine(over);
  EXPECT_EQ(e.next(), errorEvent(nullptr, "bad_request", "line too long"));

  e.sendLine("[1,2,3]");  // valid JSON, no object: dropped without an answer
  e.sendLine("42");
  e.sendLine("hello");
  EXPECT_EQ(e.next(), errorEvent(nullptr, "bad_request", "not JSON"));
  e.sendLine("");
  EXPECT_EQ(e.next(), errorEvent(nullptr, "bad_request", "not JSON"));
  e.sendLine(R"({"cmd":"hello"} x)");
  EXPECT_EQ(e.next(), errorEvent(nullptr, "bad_request", "not JSON"));
  e.sendLine("{\"cmd\":\"\xC3\x28\"}");
  EXPECT_EQ(e.next(), errorEvent(nullptr, "bad_request", "not JSON"));
  e.sendLine("{}");
  EXPECT_EQ(e.nextLine(), R"({"code":"bad_request","event":"error","id":null,"message":"unknown cmd"})");
  e.sendLine(R"({"cmd":"nope","id":"a"})");
  EXPECT_EQ(e.nextLine(), R"({"code":"bad_request","event":"error","id":"a","message":"unknown cmd"})");
  e.sendLine(R"({"cmd":7,"id":[1,{"b":2.5}]})");  // the id comes back in type and value
  EXPECT_EQ(e.nextLine(), R"({"code":"bad_request","event":"error","id":[1,{"b":2.5}],"message":"unknown cmd"})");
  e.sendRaw("\xEF\xBB\xBF{\"cmd\":\"nope\",\"id\":\"\xC3\xA9\"}\r\n");  // BOM and CR are harmless
  EXPECT_EQ(e.nextLine(),
            "{\"code\":\"bad_request\",\"event\":\"error\",\"id\":\"\xC3\xA9\",\"message\":\"unknown cmd\"}");
  // A hostile nesting depth is refused, not followed down.
  e.sendLine(R"({"cmd":"nope","id":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  EXPECT_EQ(e.next(), errorEvent(nullptr, "bad_request", "not JSON"));
  e.send({{"cmd", "hello"}});
  VT_NEXT_EVENT(ready, e);
  EXPECT_EQ(ready.at("event"), "ready");
}

TEST(EngineFraming, StatusBeforeAnyModel) {
  EngineProcess e({"--pack", vt_test::testPack()});
  e.send({{"cmd", "status"}, {"id", 3}});
  EXPECT_EQ(e.nextLine(), R"({"asr":false,"asr_stream":false,"chunk_ms":320,"event":"status","queue":0,)"
                          R"("rtf":"160:-1.000 320:-1.000 560:-1.000","vad":false})");
}

TEST(EngineAudio, PayloadChecks) {
  EngineProcess e({"--pack", vt_test::testPack()});
  const std::string audio_error = "audio: base64 int16 LE, at most 1 s";
  struct Case {
    const char* name;
    json cmd;
    bool accepted;
  };
  const Case kCases[] = {
      {"three_digits_and_pad", {{"cmd", "audio"}, {"pcm", "AQA="}}, true},
      {"one_byte", {{"cmd", "audio"}, {"pcm", "AA=AA"}}, false},
      {"space", {{"cmd", "audio"}, {"pcm", "AQ A"}}, false},
      {"line_break", {{"cmd", "audio"}, {"pcm", "AQ\nA"}}, false},
      {"empty", {{"cmd", "audio"}, {"pcm", ""}}, true},
      {"absent", {{"cmd", "audio"}, {"id", 4}}, false},
      {"not_text", {{"cmd", "audio"}, {"pcm", 12}}, false},
      {"one_second", audioCmd(16'000, 1), true},
      {"over_one_second", {{"cmd", "audio"}, {"pcm", vt_test::pcmBase64(std::vector<int16_t>(16'001, 1))}}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    e.send(c.cmd);
    const auto before = e.drainUntilReady();
    ASSERT_TRUE(before);
    if (c.accepted) {
      EXPECT_TRUE(before->empty());
    } else {
      ASSERT_EQ(before->size(), 1u);
      EXPECT_EQ((*before)[0], errorEvent(c.cmd.value("id", json(nullptr)), "bad_request", audio_error));
    }
  }
}

// Loads the speech model alone.
void loadVad(EngineProcess& e) {
  e.send(
      {{"cmd", "load"}, {"id", "v"}, {"files", vt_test::packFiles(vt_test::testPack())}, {"vad", "vad/vad.onnx"}});
  VT_NEXT_EVENT(loaded, e);
  ASSERT_EQ(loaded.at("event"), "loaded") << loaded;
  ASSERT_EQ(loaded.at("models"), json::array({"vad"}));
}

TEST(EngineAudio, SpeechDetectionWindows) {
  EngineProcess e({"--pack", vt_test::testPack()});
  loadVad(e);
  // The test model gives mean |x| over context + window, plus 0.001 per window judged since
  // the last reset: a half-scale signal gives 256/576 for the first window.
  const double first = double(0.444f), second = double(0.501f), third = double(0.502f);

  e.send(audioCmd(300, 16384));
  EXPECT_EQ(e.drainUntilReady(), std::vector<json>{});
  e.send(audioCmd(300, 16384));
  EXPECT_EQ(e.next(), (json{{"event", "vad"}, {"end", 512}, {"chunk", 512}, {"p", {first}}}));

  e.send(audioCmd(1000, 16384));  // 88 pending + 1000: two windows, 64 left
  EXPECT_EQ(e.next(), (json{{"event", "vad"}, {"end", 1536}, {"chunk", 512}, {"p", {second, third}}}));

  // reset drops the pending samples and the model's state: the same audio then judges as
  // it did on a fresh model.
  e.send({{"cmd", "reset"}});
  e.send(audioCmd(1024, 16384));
  EXPECT_EQ(e.next(), (json{{"event", "vad"}, {"end", 2624}, {"chunk", 512}, {"p", {first, second}}}));
  e.send(audioCmd(1000, 16384));  // nothing pending: one window, 488 left
  EXPECT_EQ(e.next(), (json{{"event", "vad"}, {"end", 3624 - 488}, {"chunk", 512}, {"p", {third}}}));
}

TEST(EngineAudio, ResetWithoutModelDropsPendingSilently) {
  EngineProcess e({"--pack", vt_test::testPack()});
  e.send(audioCmd(300, 100));
  e.send({{"cmd", "reset"}});
  EXPECT_EQ(e.drainUntilReady(), std::vector<json>{});
  loadVad(e);
  if (HasFatalFailure()) return;
  e.send(audioCmd(300, 16384));  // 300 pending only: the 300 before the reset are gone
  EXPECT_EQ(e.drainUntilReady(), std::vector<json>{});
  e.send(audioCmd(212, 16384));
  VT_NEXT_EVENT(vad, e);
  EXPECT_EQ(vad.at("end"), 812);  // indices still count every sample received
}

// Loads the offline recogniser; an accepted range answers "asr" while a refused one answers
// "range" or "too_old".
void loadAsr(EngineProcess& e) {
  e.send({{"cmd", "load"}, {"id", "a"}, {"files", vt_test::packFiles(vt_test::testPack())}, {"asr", "asr"}});
  VT_NEXT_EVENT(loaded, e);
  ASSERT_EQ(loaded.at("event"), "loaded") << loaded;
}

// The answer's code ("bad_request" with its message); "none" when no answer comes.
std::string asrAnswer(EngineProcess& e, uint64_t from, uint64_t to) {
  e.send({{"cmd", "asr"}, {"id", 1}, {"from", from}, {"to", to}});
  const std::optional<json> answer = e.next();
  if (!answer) return "none";
  const json& ev = *answer;
  if (ev.at("event") == "asr") return "asr";
  EXPECT_EQ(ev.at("event"), "error");
  return ev.at("code").get<std::string>() +
         (ev.at("code") == "bad_request" ? "/" + ev.at("message").get<std::string>() : "");
}

TEST(EngineRing, RangesAgainstTheThirtySecondBuffer) {
  EngineProcess e({"--pack", vt_test::testPack()});
  loadAsr(e);
  for (int i = 0; i < 20; ++i) e.send(audioCmd(16'000, 7));  // 320,000 samples
  EXPECT_EQ(asrAnswer(e, 0, 0), "bad_request/range");
  EXPECT_EQ(asrAnswer(e, 5, 4), "bad_request/range");
  EXPECT_EQ(asrAnswer(e, 0, 320'001), "bad_request/range");  // beyond the audio received
  EXPECT_EQ(asrAnswer(e, 0, 320'000), "asr");                // 20 s, all in the buffer
  for (int i = 0; i < 20; ++i) e.send(audioCmd(16'000, 7));  // 640,000 samples
  EXPECT_EQ(asrAnswer(e, 1, 320'002), "bad_request/range");  // longer than 20 s
  EXPECT_EQ(asrAnswer(e, 160'000, 160'100), "asr");          // total - 480,000
  EXPECT_EQ(asrAnswer(e, 159'999, 160'100), "too_old");
  EXPECT_EQ(asrAnswer(e, 600'000, 640'000), "asr");

  // A stream starting before the buffer starts at its oldest sample; beyond the end, at
  // the end.
  e.send({{"cmd", "load"},
          {"id", "s"},
          {"files", vt_test::packFiles(vt_test::testPack())},
          {"asr_stream", "asr_stream"}});
  VT_NEXT_EVENT(loaded, e);
  ASSERT_EQ(loaded.at("event"), "loaded");
  e.send({{"cmd", "stream_begin"}, {"from", 5}, {"chunk_ms", 100}});
  EXPECT_EQ(
      e.next(),
      (json{{"event", "stream"}, {"id", nullptr}, {"state", "begun"}, {"chunk_ms", 320}, {"from", 160'000}}));
  // Everything from there is fed at once.
  VT_NEXT_EVENT(fed, e);
  EXPECT_EQ(fed.at("event"), "partial") << fed;
  EXPECT_EQ(fed.at("end"), 640'000);
  e.send({{"cmd", "stream_begin"}, {"id", 2}, {"from", 999'999}, {"chunk_ms", 1120}});
  EXPECT_EQ(e.next(),
            (json{{"event", "stream"}, {"id", 2}, {"state", "begun"}, {"chunk_ms", 1120}, {"from", 640'000}}));
}

// Waits until the job thread has taken every queued job (the "status" queue is empty).
void waitJobsTaken(EngineProcess& e) {
  for (int i = 0; i < 100'000; ++i) {
    e.send({{"cmd", "status"}});
    VT_NEXT_EVENT(st, e);
    if (st.at("queue") == 0) return;
  }
  FAIL() << "the job thread never took its job";
}

// A pack folder whose one model file is a named pipe: a load of it blocks the job thread in
// its open until the test opens the pipe's other end, so queues fill deterministically.
struct FifoPack {
  qv_test::TempDir dir;
  std::string fifo = dir.str() + "/slow.onnx";
  FifoPack() { EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo; }
  json load() const {
    return {{"cmd", "load"},
            {"id", "slow"},
            {"files", {{{"path", "slow.onnx"}, {"sha256", std::string(64, '0')}}}},
            {"vad", "slow.onnx"}};
  }
  // Opens and closes the pipe's writing end, so that the engine's open of the reading end
  // returns; the engine then finds no regular file and fails the digest. Nothing is written:
  // the engine closes its end at once, so a write could meet no reader (EPIPE).
  void release() const {
    const auto cap = std::chrono::steady_clock::now() + vt_test::kSafetyCap;
    while (std::chrono::steady_clock::now() < cap) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      ASSERT_EQ(errno, ENXIO) << "open " << fifo;  // the engine has not reached its open yet
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "nobody opened " << fifo;
  }
};

TEST(EngineQueues, JobQueueHoldsThirtyTwo) {
  FifoPack pack;
  EngineProcess e({"--pack", pack.dir.str()});
  e.send(pack.load());
  ASSERT_NO_FATAL_FAILURE(waitJobsTaken(e));
  for (int i = 0; i < 32; ++i) e.send({{"cmd", "asr"}, {"id", i}, {"from", 0}, {"to", 1}});
  e.send({{"cmd", "mt"}, {"id", "extra"}, {"pair", "en-ru"}, {"text", "hi"}});
  EXPECT_EQ(e.next(), errorEvent("extra", "busy", "queue full"));
  e.send({{"cmd", "status"}});  // answered at once during the load; counts waiting jobs only
  VT_NEXT_EVENT(st, e);
  EXPECT_EQ(st.at("queue"), 32);

  ASSERT_NO_FATAL_FAILURE(pack.release());
  EXPECT_EQ(e.next(), errorEvent("slow", "model_checksum", "slow.onnx"));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(e.next(), errorEvent(i, "not_loaded", "asr"));
}

TEST(EngineQueues, QueuedCommandsHoldLittleMemory) {
  // Waiting jobs of nearly 256 KiB each, of a shape whose parsed tree is some twenty times
  // the size of its text (an array of empty objects): the queue must not hold trees. Eight
  // are plenty to tell trees (some 70 MiB) from texts (2 MiB); the engine parses at its low
  // priority, so a loaded machine gives it little time for more.
  FifoPack pack;
  // Freed memory is reused at once, so what the engine holds is what it keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0").c_str(), 1);
  EngineProcess e({"--pack", pack.dir.str()});
  ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  e.send(pack.load());
  ASSERT_NO_FATAL_FAILURE(waitJobsTaken(e));
  const size_t before = e.residentBytes();

  std::string pad;
  while (pad.size() < 262'144 - 100) pad += "{},";
  pad += "{}";
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i) {
    e.sendLine(R"({"cmd":"asr","id":)" + std::to_string(i) + R"(,"from":0,"to":1,"pad":[)" + pad + "]}");
  }
  e.send({{"cmd", "status"}});
  VT_NEXT_EVENT(st, e);
  ASSERT_EQ(st.at("queue"), kJobs);
  const size_t after = e.residentBytes();
  EXPECT_LT(after, before + (16u << 20)) << "before " << before << " after " << after;

  ASSERT_NO_FATAL_FAILURE(pack.release());
  EXPECT_EQ(e.next(), errorEvent("slow", "model_checksum", "slow.onnx"));
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(e.next(), errorEvent(i, "not_loaded", "asr"));
}

TEST(EngineQueues, StreamQueueHoldsThirtyTwo) {
  // With a tiny output pipe that the test does not read, the stream thread soon blocks
  // writing its answers, and the stream queue fills behind it. Both threads write their
  // lines under one lock, so the output's order shows what the queue held: when the first
  // "busy" was written, 32 commands were waiting and at most one more was in the stream
  // thread's hands, and each of them is answered after that line.
  EngineProcess e({"--pack", vt_test::testPack()}, 4096);
  constexpr int kSent = 400;
  for (int i = 0; i < kSent; ++i) e.send({{"cmd", "stream_end"}, {"id", i}});
  int busy = 0, last_answered = -1, first_busy_id = -1, answered_after_first_busy = 0;
  for (int i = 0; i < kSent; ++i) {
    VT_NEXT_EVENT(ev, e);
    ASSERT_EQ(ev.at("event"), "error");
    const int id = ev.at("id").get<int>();
    if (ev.at("code") == "busy") {
      EXPECT_EQ(ev.at("message"), "stream queue full");
      if (first_busy_id < 0) first_busy_id = id;
      ++busy;
    } else {
      EXPECT_EQ(ev, errorEvent(id, "not_loaded", "asr_stream"));
      EXPECT_GT(id, last_answered);  // handled in arrival order
      last_answered = id;
      if (first_busy_id >= 0 && id < first_busy_id) ++answered_after_first_busy;
    }
  }
  EXPECT_GT(busy, 0);
  EXPECT_GE(answered_after_first_busy, 32);
  EXPECT_LE(answered_after_first_busy, 33);
}

TEST(EngineRing, StreamFallingBehindTheBufferStops) {
  // The stream thread is held writing its "begun" answer into a full one-page output pipe
  // while more than 30 s of audio arrives; its next feeding step finds the audio gone.
  EngineProcess e({"--pack", vt_test::testPack()}, 4096);
  e.send({{"cmd", "load"},
          {"id", "s"},
          {"files", vt_test::packFiles(vt_test::testPack())},
          {"asr_stream", "asr_stream"}});
  VT_NEXT_EVENT(loaded, e);
  ASSERT_EQ(loaded.at("event"), "loaded");

  // Lines of one page each fill all but the last page, then one leaves 20 bytes free.
  const size_t empty_line = errorEvent("", "bad_request", "unknown cmd").dump().size() + 1;
  const int pages = e.outPipeBytes() / 4096;
  ASSERT_GE(pages, 1);
  std::vector<std::string> pads;
  for (int i = 0; i < pages; ++i) {
    pads.emplace_back(4096 - (i + 1 == pages ? 20 : 0) - empty_line, char('a' + i % 26));
    e.send({{"cmd", "nope"}, {"id", pads.back()}});
  }
  e.send({{"cmd", "stream_begin"}, {"id", "b"}});
  // 40 s: when the last write returns, the engine has read all but what the input pipe
  // holds (under 2 s), so well over 30 s are in when the stream thread feeds again.
  for (int i = 0; i < 40; ++i) e.send(audioCmd(16'000, 5));
  e.send({{"cmd", "hello"}});

  for (const std::string& pad : pads) EXPECT_EQ(e.next(), errorEvent(pad, "bad_request", "unknown cmd"));
  EXPECT_EQ(e.next(),
            (json{{"event", "stream"}, {"id", "b"}, {"state", "begun"}, {"chunk_ms", 320}, {"from", 0}}));
  bool too_old = false, ready = false;
  while (!(too_old && ready)) {
    VT_NEXT_EVENT(ev, e);
    if (ev.value("event", "") == "ready") {
      ready = true;
    } else {
      EXPECT_EQ(ev, errorEvent(nullptr, "too_old", "stream fell behind the 30 s buffer"));
      too_old = true;
    }
  }
  EXPECT_TRUE(too_old);
  e.send({{"cmd", "stream_cut"}, {"id", "c"}, {"seq", 1}});  // streaming was switched off
  EXPECT_EQ(e.next(), errorEvent("c", "bad_request", "no stream"));
}

TEST(EngineEnd, QuitFinishesTheJobInHandAndDropsTheRest) {
  FifoPack pack;
  EngineProcess e({"--pack", pack.dir.str()});
  e.send(pack.load());
  ASSERT_NO_FATAL_FAILURE(waitJobsTaken(e));
  e.send({{"cmd", "asr"}, {"id", "dropped"}, {"from", 0}, {"to", 1}});
  e.send({{"cmd", "quit"}});
  e.send({{"cmd", "hello"}});  // after quit: never read
  // The load may end only once "quit" has been read, or the job thread could take the
  // queued job first.
  ASSERT_TRUE(e.waitReadingStopped());
  ASSERT_NO_FATAL_FAILURE(pack.release());
  EXPECT_EQ(e.next(), errorEvent("slow", "model_checksum", "slow.onnx"));
  EXPECT_FALSE(e.nextLine());
  EXPECT_EQ(e.wait(), 0);
}

TEST(EngineEnd, ReaderGoingAwayEndsTheOutputNotTheEngine) {
  // With nobody reading its events, the engine still finishes the job in hand, reads
  // "quit" and ends normally, instead of dying of the broken pipe.
  FifoPack pack;
  EngineProcess e({"--pack", pack.dir.str()});
  e.send(pack.load());
  ASSERT_NO_FATAL_FAILURE(waitJobsTaken(e));
  e.closeOutput();
  e.send({{"cmd", "hello"}});  // its "ready" meets no reader
  e.send({{"cmd", "quit"}});
  ASSERT_TRUE(e.waitReadingStopped());
  ASSERT_NO_FATAL_FAILURE(pack.release());  // the load's answer meets no reader either
  EXPECT_EQ(e.wait(), 0);
}

TEST(EngineEnd, EndOfInputEndsLikeQuit) {
  EngineProcess e({"--pack", vt_test::testPack()});
  e.send({{"cmd", "hello"}});
  e.closeInput();
  VT_NEXT_EVENT(ready, e);
  EXPECT_EQ(ready.at("event"), "ready");
  EXPECT_FALSE(e.nextLine());
  EXPECT_EQ(e.wait(), 0);
}

}  // namespace
