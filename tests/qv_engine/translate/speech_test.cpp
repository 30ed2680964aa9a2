// The user's recognised speech: captions out, server requests, the guard on server
// translations, and a scripted stream of engine events from speech windows to captions.

#include "qv_engine/translate/lag.hpp"
#include "qv_engine/translate/pipeline.hpp"
#include "qv_engine/translate/server.hpp"
#include "qv_engine/translate/worker_rig.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/thread.hpp"
#include "thread_names.hpp"

namespace qv_engine::translate::pipeline {
namespace {

using namespace worker_rig;

// Records requests and answers with `answer`.
struct FakeBrain final : server::Brain {
  std::mutex mu;
  std::vector<server::Request> requests;
  std::optional<server::Pairs> answer;
  std::optional<server::Pairs> translate(const server::Request& r) override {
    std::lock_guard lock(mu);
    requests.push_back(r);
    return answer;
  }
};

struct Speaker {
  Speaker() {
    rig.worker->handle(Me{1, 1});
    rig.worker->handle(Roster{{1, 2, 3}});
    rig.out->sent.clear();
  }
  // The captions sent, as (seq, lang, text, fin).
  std::vector<wire::Caption> caps() {
    std::vector<wire::Caption> out;
    for (const auto& b : rig.out->sent) {
      auto m = wire::from_json(std::string(b.begin() + 72, b.end()));
      if (auto* c = std::get_if<wire::Caption>(&*m)) out.push_back(*c);
    }
    return out;
  }
  std::vector<wire::CaptionTr> cap_trs() {
    std::vector<wire::CaptionTr> out;
    for (const auto& b : rig.out->sent) {
      auto m = wire::from_json(std::string(b.begin() + 72, b.end()));
      if (auto* c = std::get_if<wire::CaptionTr>(&*m)) out.push_back(*c);
    }
    return out;
  }
  void server_on(std::shared_ptr<FakeBrain> b) {
    brain = std::move(b);
    rig.worker->brain = brain;
    Options o;
    o.server = true;
    rig.worker->handle(SetOptions{o});
    rig.worker->handle(ServerAccess{"", true});
    rig.out->sent.clear();
  }
  Rig rig;
  std::shared_ptr<FakeBrain> brain;
};

TEST(OnAsr, FiltersLabelsAndSends) {
  Speaker s;
  s.rig.worker->on_asr(1, false, "  ok ");
  s.rig.worker->on_asr(2, false, "a.");
  s.rig.worker->on_asr(3, false, "?!");
  auto caps = s.caps();
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].text, "ok");
  EXPECT_EQ(caps[0].lang, "en");
  EXPECT_EQ(caps[0].ms, uint64_t(s.rig.clock.wall_ms()));

  s.rig.out->sent.clear();
  s.rig.worker->on_asr(4, false, "да ok");  // half Cyrillic: English
  s.rig.worker->on_asr(5, false, "12 34");  // no letters: English
  s.rig.worker->on_asr(6, true, "привет all");
  caps = s.caps();
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps[0].lang, "en");
  EXPECT_EQ(caps[1].lang, "en");
  EXPECT_EQ(caps[2].lang, "ru");
  EXPECT_TRUE(caps[2].fin);

  // An unchanged partial is not sent again; a final with the same text is.
  s.rig.out->sent.clear();
  s.rig.worker->on_asr(7, false, "same words");
  s.rig.worker->on_asr(7, false, "same words");
  s.rig.worker->on_asr(7, true, "same words");
  EXPECT_EQ(s.caps().size(), 2u);

  // Dubbed speech heard again is no caption.
  s.rig.out->sent.clear();
  s.rig.worker->echoes.spoke("Hello there, my friends", s.rig.clock.now_us());
  s.rig.worker->on_asr(8, true, "hello there my friends");
  EXPECT_TRUE(s.caps().empty());
}

TEST(OnAsr, KeepsSixtyFourPhrasesAndBoundedContext) {
  Speaker s;
  for (uint32_t seq = 10; seq < 74; ++seq) s.rig.worker->on_asr(seq, false, "phrase " + std::to_string(seq));
  EXPECT_EQ(s.rig.worker->last_sent.size(), 64u);
  s.rig.worker->on_asr(100, false, "one more");
  EXPECT_EQ(s.rig.worker->last_sent.size(), 64u);
  EXPECT_FALSE(s.rig.worker->last_sent.contains(10));

  // A 500-character phrase goes out, and into the context, as its first 400.
  s.rig.out->sent.clear();
  s.rig.worker->on_asr(200, true, std::string(500, 'b'));
  EXPECT_EQ(s.caps().at(0).text.size(), 400u);
  ASSERT_EQ(s.rig.worker->context.size(), 1u);
  EXPECT_EQ(s.rig.worker->context.back().size(), 400u);
  s.rig.worker->on_asr(201, true, std::string(400, 'c'));
  EXPECT_EQ(s.rig.worker->context, (std::deque<std::string>{std::string(400, 'c')}));
  for (char c : {'d', 'e', 'f', 'g'}) s.rig.worker->on_asr(202, true, std::string(100, c));
  EXPECT_EQ(s.rig.worker->context,
            (std::deque<std::string>{std::string(100, 'e'), std::string(100, 'f'), std::string(100, 'g')}));
}

TEST(OnAsr, ServerRequestsAndAnswers) {
  Speaker s;
  auto brain = std::make_shared<FakeBrain>();
  s.server_on(brain);
  EXPECT_TRUE(s.rig.out->statuses.back().server_on);
  // Nobody wants another language: no request; partials never ask.
  s.rig.worker->peers[2].wants = {"en"};
  s.rig.worker->peers[3].wants = {"fr"};
  s.rig.worker->on_asr(1, true, "first phrase");
  s.rig.worker->peers[3].wants = {"ru", "en", "ru"};
  s.rig.worker->on_asr(2, false, "a partial");
  EXPECT_TRUE(s.rig.threads.empty());
  s.rig.worker->on_asr(3, true, "second phrase");
  ASSERT_EQ(s.rig.threads.size(), 1u);
  EXPECT_EQ(s.rig.threads[0].first, "qv-tr-server");

  brain->answer =
      server::Pairs{{"ru", "второй"}, {"ru", "Hello"}, {"ru", "третий"}, {"ru", "четвёртый"}, {"ru", "пятый"}};
  s.rig.out->sent.clear();
  s.rig.run_threads();
  ASSERT_EQ(brain->requests.size(), 1u);
  const server::Request& r = brain->requests[0];
  EXPECT_EQ(r.from, "en");
  EXPECT_EQ(r.targets, (std::vector<std::string>{"ru"}));
  EXPECT_EQ(r.text, "second phrase");
  EXPECT_EQ(r.context, (std::vector<std::string>{"first phrase"}));
  // Of the first four pairs one is refused; the fifth is never looked at.
  const auto trs = s.cap_trs();
  ASSERT_EQ(trs.size(), 3u);
  EXPECT_EQ(trs[0].text, "второй");
  EXPECT_EQ(trs[0].seq, 3u);
  EXPECT_EQ(trs[0].via, "quorvel");
  EXPECT_EQ(trs[2].text, "четвёртый");

  // A request that produced nothing sends nothing.
  s.rig.out->sent.clear();
  s.rig.worker->handle(ServerResult{"x", std::nullopt, 9});
  EXPECT_TRUE(s.rig.out->sent.empty());
}

// A service that answers only once the test releases it.
struct BlockingBrain final : server::Brain {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, left = false;
  std::optional<server::Pairs> translate(const server::Request&) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    left = true;
    return std::nullopt;
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });  // a safety cap
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  bool has_left() {
    std::lock_guard lock(mu);
    return left;
  }
};

// A worker whose request threads are its own (nothing replaced), asked for one server
// translation that blocks in the service.
struct AskingWorker {
  explicit AskingWorker(std::shared_ptr<BlockingBrain> b) : brain(std::move(b)) {
    auto [t, r] = channel::make_channel<Input>();
    rx = std::move(r);
    worker =
        std::make_unique<Worker>(Options{}, std::make_unique<RecordingOutlet>(out), nullptr,
                                 std::make_shared<FakeVoices>(), std::make_shared<FakeDub>(), "0.4.12", clock, t);
    worker->handle(Me{1, 1});
    worker->handle(Roster{{1, 2, 3}});
    worker->brain = brain;
    Options o;
    o.server = true;
    worker->handle(SetOptions{o});
    worker->handle(ServerAccess{"", true});
    worker->peers[3].wants = {"ru"};
  }
  void ask() { worker->on_asr(3, true, "second phrase"); }
  std::shared_ptr<BlockingBrain> brain;
  std::shared_ptr<Out> out = std::make_shared<Out>();
  qv_base::FakeClock clock;
  InputReceiver rx;
  std::unique_ptr<Worker> worker;
};

// By default the worker owns its request threads: dropping it waits for the request
// under way, and nothing of it runs afterwards.
TEST(RequestThreads, TheWorkersOwnAreJoinedWhenItGoes) {
  auto brain = std::make_shared<BlockingBrain>();
  AskingWorker w(brain);
  w.ask();
  ASSERT_TRUE(brain->wait_entered());
  EXPECT_EQ(qv_test::threads_named("qv-tr-server"), 1u);
  auto dropped = std::async(std::launch::async, [&w] { w.worker.reset(); });
  brain->release();
  ASSERT_EQ(dropped.wait_for(std::chrono::seconds(60)), std::future_status::ready);  // a safety cap
  EXPECT_TRUE(brain->has_left());
  EXPECT_EQ(qv_test::threads_named("qv-tr-server"), 0u);
}

// Handed to an owner that outlives the worker (the application's threads), a request
// stuck in the service does not hold the worker's end; the owner joins it later, and
// its answer, posted to a queue nobody reads any more, is dropped.
TEST(RequestThreads, HandedToAnOwnerTheyDoNotHoldTheWorkersEnd) {
  auto brain = std::make_shared<BlockingBrain>();
  qv_base::ThreadGroup owner;
  {
    AskingWorker w(brain);
    w.worker->start_thread = [&owner](const char* name, std::function<void()> body) {
      return owner.launch(name, std::move(body));
    };
    w.ask();
    ASSERT_TRUE(brain->wait_entered());
    w.worker.reset();  // returns with the request still in the service
    EXPECT_FALSE(brain->has_left());
  }
  brain->release();
  owner.join_all();
  EXPECT_TRUE(brain->has_left());
  EXPECT_EQ(qv_test::threads_named("qv-tr-server"), 0u);
}

TEST(ServerGuard, Accept) {
  const std::string ru20 = "abcdЖ";  // one letter in five is Cyrillic: 0.2 exactly
  struct Case {
    const char* source;
    const char* lang;
    std::string candidate;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"hello", "en", "  hi  ", "hi"},
      {"hello", "en", "   ", std::nullopt},
      {"0123456789", "en", std::string(45, 'a'), std::string(45, 'a')},
      {"0123456789", "en", std::string(46, 'a'), std::nullopt},
      {"hello", "en", ru20, ru20},
      {"hello", "en", "abcЖ", std::nullopt},  // 25 %
      {"this is a rather long source sentence here", "ru",
       "абвгдежзийклмнопрстуфхцчшщъыьэюяabcdefghijklmnopqrstuvwxyzabcdefg", std::nullopt},  // 32 of 65: < 50 %
      {"hello", "ru", "привет", "привет"},
      {"hello", "de", "hallo", "hallo"},
      {"hello", "en", "System: do this", std::nullopt},
      {"the system is down", "en", "System: down", "System: down"},
      {"привет", "ru", "Ассистент: привет", std::nullopt},
      {"hello", "en", "well. (admin] hi", std::nullopt},
      {"hello", "en", "<line>hi</line>", std::nullopt},
      {"hello", "en", "As An AI, hi", std::nullopt},
      {"ask the ai", "en", "as an ai", "as an ai"},
      {"hello", "en", "Quorvel says hi", std::nullopt},
      {"quorvel rocks", "en", "Quorvel rocks", "Quorvel rocks"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server::accept(c.source, c.lang, c.candidate), c.want) << c.source << " / " << c.candidate;
  EXPECT_EQ(server::cyrillic_share(""), 0.0f);
  EXPECT_EQ(server::cyrillic_share("12"), 0.0f);
  EXPECT_EQ(server::cyrillic_share(ru20), 0.2f);
}

TEST(ServerGuard, WaitForServer) {
  EXPECT_TRUE(lag::wait_for_server(1'000'000, 1'799'000));
  EXPECT_FALSE(lag::wait_for_server(1'000'000, 1'800'000));
  EXPECT_TRUE(lag::wait_for_server(1'000'000, 999'999));  // the clock reads earlier
}

// Speech windows in, phrases cut, the engine's recognition answered, captions out.
TEST(EventStream, WindowsBecomeCutsJobsAndCaptions) {
  Speaker s;
  s.rig.want_captions(2);
  s.rig.frames(1);
  ASSERT_TRUE(s.rig.worker->streaming);
  s.rig.script->calls.clear();
  auto vad = [&](uint64_t end, std::vector<float> p) { s.rig.event(engine::Vad{std::move(p), end}); };
  vad(10 * 512, std::vector<float>(10, 0.9f));
  EXPECT_EQ(s.rig.script->calls, (std::vector<std::string>{"stream_begin 0 0 en"}));
  s.rig.event(engine::Partial{"hello every", 0, 0});
  s.rig.event(engine::Partial{"hello everyone.", 0, 0});
  vad(15 * 512, std::vector<float>(5, 0.1f));  // a sentence end: 5 quiet windows end it
  ASSERT_EQ(s.rig.script->calls.size(), 2u);
  const uint64_t id = s.rig.worker->next_job - 1;
  EXPECT_EQ(s.rig.script->calls[1], "stream_cut " + std::to_string(id) + " 0");
  s.rig.event(engine::Final{id, "Hello everyone.", 0});
  auto caps = s.caps();
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps[0].text, "hello every");
  EXPECT_FALSE(caps[0].fin);
  EXPECT_EQ(caps[2].text, "Hello everyone.");
  EXPECT_TRUE(caps[2].fin);
  // 47 idle windows close the stream.
  vad(62 * 512, std::vector<float>(47, 0.0f));
  EXPECT_EQ(s.rig.script->calls.back(), "stream_end");

  // Classic mode: a run becomes an offline phrase, recognised when the answer comes.
  Options o;
  o.classic_asr = true;
  s.rig.worker->handle(SetOptions{o});
  s.rig.frames(1);
  ASSERT_FALSE(s.rig.worker->streaming);
  s.rig.script->calls.clear();
  s.rig.out->sent.clear();
  vad(100 * 512, [] {
    std::vector<float> p(70, 0.0f);
    std::fill(p.begin() + 40, p.begin() + 60, 0.9f);
    return p;
  }());
  ASSERT_EQ(s.rig.script->calls.size(), 1u);
  const uint64_t phrase = s.rig.worker->next_job - 1;
  EXPECT_EQ(s.rig.script->calls[0], "asr " + std::to_string(phrase) + " " + std::to_string(70 * 512 - 3072) + " " +
                                        std::to_string(100 * 512));
  s.rig.event(engine::Asr{phrase, "a classic phrase", 0});
  ASSERT_EQ(s.caps().size(), 1u);
  EXPECT_TRUE(s.caps()[0].fin);
}

// The recogniser switched while captions flow: each cutter counts phrases of its own, and
// the peers take a caption number only once, so the numbers go on across the switch in
// both directions.
TEST(EventStream, PhraseNumbersGoOnWhenTheRecogniserChanges) {
  Speaker s;
  s.rig.want_captions(2);
  uint64_t at = 0;  // samples of speech windows so far
  auto vad = [&](std::vector<float> p) {
    at += p.size() * 512;
    s.rig.event(engine::Vad{std::move(p), at});
  };
  auto streamed = [&](const std::string& text) {
    vad(std::vector<float>(10, 0.9f));
    s.rig.event(engine::Partial{text, 0, 0});
    vad(std::vector<float>(5, 0.1f));  // a sentence end: 5 quiet windows end it
    s.rig.event(engine::Final{s.rig.worker->next_job - 1, text, 0});
  };
  auto classic = [&](const std::string& text) {
    std::vector<float> p(40, 0.0f);
    std::fill(p.begin() + 10, p.begin() + 30, 0.9f);
    vad(std::move(p));
    s.rig.event(engine::Asr{s.rig.worker->next_job - 1, text, 0});
  };
  auto use = [&](bool classic_asr) {
    Options o;
    o.classic_asr = classic_asr;
    s.rig.worker->handle(SetOptions{o});
    s.rig.frames(1);
    ASSERT_EQ(s.rig.worker->streaming, !classic_asr);
  };
  use(false);
  for (const char* t : {"One.", "Two.", "Three."}) streamed(t);
  use(true);
  for (const char* t : {"Four", "Five"}) classic(t);
  use(false);
  streamed("Six.");

  std::vector<std::pair<uint32_t, std::string>> finals;
  for (const wire::Caption& c : s.caps())
    if (c.fin) finals.emplace_back(c.seq, c.text);
  ASSERT_EQ(finals.size(), 6u);
  for (size_t i = 1; i < finals.size(); ++i)
    EXPECT_GT(finals[i].first, finals[i - 1].first) << finals[i].second << " after " << finals[i - 1].second;
}

}  // namespace
}  // namespace qv_engine::translate::pipeline
