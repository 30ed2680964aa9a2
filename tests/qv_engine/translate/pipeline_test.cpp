// The translator's worker with a scripted backend and a fake clock, and the translator's
// thread with its start, status and stop.

#include "qv_engine/translate/pipeline.hpp"
#include "qv_engine/translate/worker_rig.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

namespace qv_engine::translate::pipeline {
namespace {

using namespace worker_rig;

// Drives the translator at two levels. Most tests hand inputs straight to a Worker on the test's
// own thread, so its fields can be read directly; the scripted backend logs each call as a string,
// and the fake outlet and dubbing record what leaves the worker. The Translator tests start the
// real thread instead and reach it only through its queue, so they must wait for results. Frames
// carry 320 samples and audio leaves in batches of 1600, which is the arithmetic behind the counts
// here.
TEST(Worker, UserAudioFlowsOnlyWhenSomebodyWantsCaptions) {
  Rig rig;
  rig.frames(10);
  EXPECT_TRUE(rig.script->calls.empty());
  rig.want_captions(5);
  rig.frames(5);  // 5 x 320 samples: one batch of exactly 1600
  // The order matters: the recogniser is chosen and its models requested before the first samples
  // go out. The ten frames sent before captions were wanted are not kept, or the total below would
  // exceed 1600.
  EXPECT_EQ(rig.script->calls, (std::vector<std::string>{"prefer_stream 1", "ensure 1 -", "audio 1600"}));
  EXPECT_EQ(rig.worker->total_samples, 1600u);
  EXPECT_EQ(rig.worker->status.asr, "streaming");
  EXPECT_FALSE(rig.worker->status.asr_fallback);
  rig.frames(4);
  EXPECT_EQ(rig.count("audio"), 1u);
  // 4 x 320 = 1280 samples, short of a batch, so they wait in pcm16.
  EXPECT_EQ(rig.worker->pcm16.size(), 1280u);
  // Off the air: the stream stops, the samples wait for the next stream.
  rig.frames(1, false);
  EXPECT_FALSE(rig.worker->audio_on);
  rig.frames(1);  // a new stream: the recogniser is chosen again, the waiting samples go out
  EXPECT_EQ(rig.count("prefer_stream"), 2u);
  EXPECT_EQ(rig.count("audio"), 2u);
  // The 1280 waiting samples and 320 new ones make the second batch: 1600 + 1600 = 3200.
  EXPECT_EQ(rig.worker->total_samples, 3200u);
}

TEST(Worker, PackWithoutStreamingModelFallsBackToClassic) {
  Rig rig;
  // Set before any frame arrives, because the recogniser is chosen when audio starts to flow.
  rig.script->stream_ok = false;
  rig.want_captions(5);
  rig.frames(1);
  EXPECT_EQ(rig.worker->status.asr, "classic");
  EXPECT_TRUE(rig.worker->status.asr_fallback);
  // Fatal on purpose: back() on an empty vector is undefined.
  ASSERT_FALSE(rig.out->statuses.empty());
  EXPECT_EQ(rig.out->statuses.back().asr, "classic");
}

TEST(Worker, EngineErrors) {
  {
    SCOPED_TRACE("streaming load failure");
    Rig rig;
    rig.want_captions(5);
    rig.frames(1);
    ASSERT_TRUE(rig.worker->streaming);
    // Read before the error, so that the check below can show the phrase number moving on instead
    // of being used twice.
    const uint32_t seq = rig.worker->stream_seg.seq;
    // No job id comes with this error. The missing path lies in the streaming model's folder, so
    // it costs only the stream: the engine stays ready and recognition goes on in classic mode.
    rig.event(engine::read_error(std::nullopt, "model_missing", "asr/nemotron-streaming/model.json is not there"));
    EXPECT_EQ(rig.worker->status.engine, "ready");
    EXPECT_EQ(rig.worker->status.asr, "classic");
    EXPECT_TRUE(rig.worker->status.asr_fallback);
    EXPECT_TRUE(rig.worker->stream_failed);
    EXPECT_FALSE(rig.worker->streaming);
    EXPECT_EQ(rig.worker->stream_seg.seq, seq + 1);
    EXPECT_EQ(rig.script->calls.back(), "ensure 1 -");
    // The streaming preference is withdrawn before the models are requested again, so that the
    // request already falls under the classic choice.
    EXPECT_EQ(rig.script->calls[rig.script->calls.size() - 2], "prefer_stream 0");
  }
  {
    SCOPED_TRACE("pack error drops the backend");
    Rig rig;
    rig.want_captions(5);
    // Gives the job table an entry, so that finding it empty below proves something.
    rig.worker->register_job(Phrase{1, true});
    rig.event(engine::read_error(std::nullopt, "bad_path", "../x"));
    EXPECT_EQ(rig.worker->status.engine, "pack_error");
    EXPECT_FALSE(rig.worker->compute);
    EXPECT_TRUE(rig.worker->jobs.empty());
    // Ten frames would fill two batches, but with the backend gone they must cause no call.
    rig.frames(10);
    EXPECT_TRUE(rig.script->calls.empty());
  }
  struct Case {
    const char* name;
    Input input;
    const char* engine;
  };
  Case cases[] = {{"exited", EngineEvent{engine::Exited{}}, "restarting"},
                  {"failed", EngineFailed{"error"}, "error"}};
  // The loop variable is not const because the input is moved out of the table.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Indexing creates the peer and its line. The pending retry stands for work that the lost
    // backend would have answered.
    rig.worker->peers[3].incoming[1].retry_pending = true;
    rig.worker->register_job(Phrase{1, true});
    rig.worker->handle(std::move(c.input));
    EXPECT_EQ(rig.worker->status.engine, c.engine);
    EXPECT_EQ(rig.out->statuses.back().engine, c.engine);
    EXPECT_FALSE(rig.worker->compute);
    EXPECT_TRUE(rig.worker->jobs.empty());
    // Compared as std::string, since == on two char pointers would compare addresses. The retry
    // flag is checked for the exit only; the other case pins nothing about it.
    if (std::string(c.name) == "exited") {
      EXPECT_FALSE(rig.worker->peers[3].incoming[1].retry_pending);
    }
  }
}

// The worker acts on the kind the bridge read from the error, never on its words: the
// same words under another kind change nothing, other words under the kind still act.
TEST(Worker, EngineErrorsActOnTheirKindNotTheirWords) {
  using Kind = engine::Error::Kind;
  {
    SCOPED_TRACE("stream load in other words");
    Rig rig;
    rig.want_captions(5);
    rig.frames(1);
    ASSERT_TRUE(rig.worker->streaming);
    // Neither the code nor the words name the stream here, so only the kind can cause the switch
    // to classic.
    rig.event(engine::Error{std::nullopt, "model_error", "Laden fehlgeschlagen", Kind::kStreamLoad});
    EXPECT_TRUE(rig.worker->stream_failed);
    EXPECT_FALSE(rig.worker->streaming);
    EXPECT_EQ(rig.worker->status.asr, "classic");
    EXPECT_EQ(rig.worker->status.engine, "ready");
  }
  {
    SCOPED_TRACE("the streaming model's words without the kind");
    Rig rig;
    rig.want_captions(5);
    rig.frames(1);
    ASSERT_TRUE(rig.worker->streaming);
    // The same code as the real load failure and nearly the same words, but with kOther the stream
    // and the backend both stay.
    rig.event(engine::Error{std::nullopt, "model_missing", "asr/nemotron-streaming/model.json", Kind::kOther});
    EXPECT_FALSE(rig.worker->stream_failed);
    EXPECT_TRUE(rig.worker->streaming);
    EXPECT_TRUE(rig.worker->compute);
    EXPECT_EQ(rig.worker->status.engine, "ready");
  }
  {
    SCOPED_TRACE("pack fault under any code");
    Rig rig;
    rig.want_captions(5);
    rig.event(engine::Error{std::nullopt, "model_error", "", Kind::kPack});
    EXPECT_EQ(rig.worker->status.engine, "pack_error");
    EXPECT_FALSE(rig.worker->compute);
  }
  {
    SCOPED_TRACE("no stream, by kind only");
    Rig rig;
    rig.want_captions(5);
    rig.frames(1);
    rig.worker->stream_begin(0);
    // The open stream is set up by hand, so no speech windows are needed to have something to
    // close.
    rig.worker->stream_seg.open = true;
    rig.event(engine::Error{std::nullopt, "not_loaded", "asr_stream", Kind::kOther});
    EXPECT_TRUE(rig.worker->stream_seg.open);
    rig.event(engine::Error{std::nullopt, "not_loaded", "kein Stream", Kind::kNoStream});
    EXPECT_FALSE(rig.worker->stream_seg.open);
  }
}

TEST(Worker, RefusedStreamWithoutIdClosesTheStream) {
  Rig rig;
  rig.want_captions(5);
  rig.frames(1);
  rig.worker->stream_begin(0);
  rig.worker->stream_seg.open = true;
  // Kept to show that the refused stream uses up its number: a later phrase must not reuse it.
  const uint32_t seq = rig.worker->stream_seg.seq;
  rig.event(engine::read_error(std::nullopt, "not_loaded", "asr"));  // another model: not the stream
  EXPECT_TRUE(rig.worker->stream_seg.open);
  rig.event(engine::read_error(std::nullopt, "not_loaded", "asr_stream"));
  EXPECT_FALSE(rig.worker->stream_seg.open);
  EXPECT_EQ(rig.worker->stream_seg.seq, seq + 1);
  EXPECT_EQ(rig.worker->status.engine, "ready");
}

TEST(Worker, NewBackendStartsAfresh) {
  Rig rig;
  rig.want_captions(5);
  // 12 x 320 = 3840 samples: two batches sent and 640 samples waiting, so the total and the buffer
  // are both non-zero before the switch.
  rig.frames(12);
  rig.worker->register_job(Phrase{1, true});
  const uint32_t phrase = rig.worker->seg.seq, stream = rig.worker->stream_seg.seq;
  // A failure belongs to the backend that had it. If the mark survived, the new backend would not
  // be asked for streaming.
  rig.worker->stream_failed = true;
  // A separate script, so calls to the new backend are not mixed with those to the old one.
  auto next = std::make_shared<Script>();
  rig.worker->handle(SetCompute{std::make_unique<ScriptedCompute>(next)});
  EXPECT_EQ(rig.worker->total_samples, 0u);
  EXPECT_TRUE(rig.worker->pcm16.empty());
  EXPECT_FALSE(rig.worker->audio_on);
  EXPECT_FALSE(rig.worker->stream_failed);
  EXPECT_TRUE(rig.worker->jobs.empty());
  // Unlike the sample count, phrase numbers must not restart: the peers take a caption number only
  // once, so reused numbers would lose captions.
  EXPECT_GT(rig.worker->seg.seq, phrase);
  EXPECT_GT(rig.worker->stream_seg.seq, stream);
  EXPECT_EQ(rig.worker->status.engine, "ready");
  rig.frames(5);
  EXPECT_EQ(next->calls.front(), "prefer_stream 1");
  EXPECT_EQ(next->audio_samples, 1600u);
}

TEST(Worker, AnswersFindTheirJobsAndEvictedOnesAreDropped) {
  Rig rig;
  // What reaches on_asr shows in the last caption text kept per phrase.
  auto heard = [&] { return rig.worker->last_sent; };
  using Heard = std::map<uint32_t, std::string>;
  const uint64_t first = rig.worker->register_job(Phrase{7, true});
  // The table holds 256 jobs, so the last of these pushes out the oldest, the one for phrase 7.
  // Ids run in sequence, which makes first + 256 the newest.
  for (int i = 0; i < 256; ++i) rig.worker->register_job(Phrase{8, false});
  EXPECT_EQ(rig.worker->jobs.size(), 256u);
  rig.event(engine::Asr{first, "lost", 0});
  EXPECT_TRUE(heard().empty());
  rig.event(engine::Asr{first + 256, "kept", 0});
  EXPECT_EQ(heard(), (Heard{{8, "kept"}}));

  // Each cut takes one job id, also when its phrase is not to be kept. The cut for phrase 4 is
  // therefore kept - 1 below, and its answer must leave no caption.
  rig.worker->stream_cut(4, false);
  rig.worker->stream_cut(5, true);
  const uint64_t kept = rig.worker->next_job - 1;
  rig.event(engine::Final{kept - 1, "dropped", 0});
  rig.event(engine::Final{kept, "spoken", 0});
  EXPECT_EQ(heard(), (Heard{{5, "spoken"}, {8, "kept"}}));
  // An answer uses up its job, so a repeated one finds nothing and cannot overwrite the text.
  rig.event(engine::Final{kept, "again", 0});  // answered already
  EXPECT_EQ(heard(), (Heard{{5, "spoken"}, {8, "kept"}}));
}

TEST(Worker, StatusPublication) {
  Rig rig(false);
  // Peer 9 is added before peer 2, yet the published list must be in ascending order.
  rig.worker->peers[9].capable = true;
  rig.worker->peers[2].capable = true;
  rig.worker->peers[4].server = true;
  rig.worker->publish_status();
  rig.worker->publish_status();
  ASSERT_EQ(rig.out->statuses.size(), 2u);  // also when nothing changed
  // This reference points into the vector and is valid only until the next status is added, so the
  // later checks call back() afresh.
  const TrStatus& s = rig.out->statuses.back();
  EXPECT_EQ(s.engine, "no_pack");
  EXPECT_EQ(s.capable_peers, (std::vector<uint32_t>{2, 9}));
  EXPECT_EQ(s.server_peers, (std::vector<uint32_t>{4}));
  EXPECT_FALSE(s.voice);  // no "ru" voice

  // The note is remembered while the option is off and appears once the option is on, with no
  // second ServerAccess.
  rig.worker->handle(ServerAccess{"no server", false});
  EXPECT_EQ(rig.out->statuses.back().note, "");  // the option is off
  Options o;
  o.server = true;
  o.to_lang = "en";
  rig.worker->handle(SetOptions{o});
  EXPECT_EQ(rig.out->statuses.back().note, "no server");
  EXPECT_TRUE(rig.out->statuses.back().voice);

  const size_t before = rig.out->statuses.size();
  const int clears = rig.dub->clears;
  // Only a change of strain counts: the repeat adds no status and clears the dubbing no second
  // time, unlike publish_status, which publishes on each call.
  rig.worker->handle(Strained{true});
  rig.worker->handle(Strained{true});
  EXPECT_EQ(rig.out->statuses.size(), before + 1);
  EXPECT_TRUE(rig.out->statuses.back().strained);
  EXPECT_EQ(rig.dub->clears, clears + 1);
  // Compared as a whole string, so the order of the keys is pinned along with their values.
  EXPECT_EQ(rig.out->statuses.back().to_json(),
            R"({"engine":"no_pack","voice":true,"strained":true,"server_on":false,"server_peers":[4],)"
            R"("capable_peers":[2,9],"note":"no server","asr":"","asr_fallback":false})");
}

TEST(Worker, PeerTranslationsAreShownAndAdmittedToDubbing) {
  Options o;
  o.mode = kModeVoice;
  o.to_lang = "ru";
  Rig rig(true, o);
  // The voice must exist before the translation arrives, as the line is admitted to dubbing right
  // then.
  rig.voices->ru = true;
  // Fills the line as a finished caption would leave it. src holds the text last sent for
  // translation, and answers are matched against it.
  Incoming& line = rig.worker->peers[3].incoming[11];
  line.orig = "hello";
  line.orig_lang = "en";
  line.src = "hello";
  line.fin = true;
  // This job translates "hel" while src is already "hello", so its answer comes too late to show.
  const uint64_t stale = rig.worker->register_job(Translate{"hel", 3, 11, false, false});
  const uint64_t id = rig.worker->register_job(Translate{"hello", 3, 11, true, false});
  rig.event(engine::Mt{stale, {"old"}, 0});  // a newer draft went out since
  EXPECT_TRUE(rig.out->lines.empty());
  // Of several candidates the first is shown, here "privet".
  rig.event(engine::Mt{id, {"privet", "zdravstvuy"}, 0});
  // Shown, then shown again as spoken when its dubbing starts.
  ASSERT_EQ(rig.out->lines.size(), 2u);
  EXPECT_TRUE(rig.out->lines[1].spoken);
  const TrLine& l = rig.out->lines[0];
  EXPECT_EQ(l.to_json(),
            R"({"peer":3,"seq":11,"orig":"hello","orig_lang":"en","text":"privet","lang":"ru","fin":true,)"
            R"("via":"device","check":false,"spoken":false,"skipped":false})");
  // The exact match holds because the fake clock stands still between the answer and this check.
  EXPECT_EQ(rig.worker->peers[3].incoming[11].local_at_us, rig.clock.now_us());
  // Admitted and taken at once: its speech thread is started.
  EXPECT_TRUE(rig.worker->peers[3].incoming[11].spoken);
  // The rig stores the thread's body without running it, which is why the Speech results below are
  // handed in by hand.
  EXPECT_EQ(rig.threads.size(), 1u);
  rig.worker->dub_check();  // already spoken: not twice
  EXPECT_EQ(rig.threads.size(), 1u);

  rig.worker->handle(Mute{3, true});
  EXPECT_EQ(rig.dub->mutes.back(), std::make_pair(3u, true));
  // Speech that finishes while its peer is muted is dropped, not kept: after unmuting, only the
  // second push is seen.
  rig.worker->handle(Speech{"privet", std::vector<float>(10), 3, false});
  EXPECT_TRUE(rig.dub->pushed.empty());
  rig.worker->handle(Mute{3, false});
  rig.worker->handle(Speech{"privet", std::vector<float>(10), 3, false});
  EXPECT_EQ(rig.dub->pushed, (std::vector<uint32_t>{3}));
}

TEST(Translator, PublishesStatusAtStartAndStops) {
  for (const bool with : {false, true}) {
    SCOPED_TRACE(with);
    auto out = std::make_shared<Out>();
    auto dub = std::make_shared<FakeDub>();
    auto script = std::make_shared<Script>();
    {
      // The inner scope ends the translator before the clears are counted, so its thread can no
      // longer change them.
      Translator t = Translator::start(Options{}, std::make_unique<RecordingOutlet>(out),
                                       with ? std::make_unique<ScriptedCompute>(script) : nullptr,
                                       std::make_shared<FakeVoices>(), dub, "0.4.12");
      // Causes a second status after the one published at start, which gives the wait below a
      // definite end.
      t.sender().send(Strained{true});
      // The translator's thread writes to out, so it is read under its mutex. Declared after t,
      // the lock is released first, and the thread can still take the mutex while t is stopping.
      std::unique_lock lock(out->mu);
      ASSERT_TRUE(out->cv.wait_for(lock, std::chrono::seconds(60), [&] { return out->statuses.size() >= 2; }));
      EXPECT_EQ(out->statuses[0].engine, with ? "ready" : "no_pack");
    }
    EXPECT_GE(dub->clears, 2);  // the strain, then the stop
  }
}

TEST(Translator, DropAfterAFaultReturns) {
  auto out = std::make_shared<Out>();
  // Publications count from 0: the one at start passes, and the one caused by the strain throws.
  out->throw_on_status = 1;
  Translator t = Translator::start(Options{}, std::make_unique<RecordingOutlet>(out), nullptr,
                                   std::make_shared<FakeVoices>(), std::make_shared<FakeDub>(), "0.4.12");
  t.sender().send(Strained{true});  // its status publication throws: the thread ends
  // Polls for the end of the thread: 600,000 tries with 100 microseconds between them allow at
  // least a minute before the test fails.
  InputSender tx = t.sender();
  // Once the thread has gone the queue refuses sends; the drop then returns at once.
  for (int i = 0; i < 600'000 && tx.send(EchoLevel{1}); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  EXPECT_FALSE(tx.send(EchoLevel{1}));
}

TEST(Translator, AFaultOfAnyKindEndsOnlyTheTranslation) {
  auto out = std::make_shared<Out>();
  out->throw_on_status = 1;
  // The thrown int is not a std::exception, so a handler for that type alone would miss it, and an
  // exception leaving a thread's function ends the whole program.
  out->throw_foreign = true;
  auto dub = std::make_shared<FakeDub>();
  Translator t = Translator::start(Options{}, std::make_unique<RecordingOutlet>(out), nullptr,
                                   std::make_shared<FakeVoices>(), dub, "0.4.12");
  t.sender().send(Strained{true});  // its status publication throws an int
  InputSender tx = t.sender();
  for (int i = 0; i < 600'000 && tx.send(EchoLevel{1}); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  EXPECT_FALSE(tx.send(EchoLevel{1}));  // the program lives on; the translator has ended
}

}  // namespace
}  // namespace qv_engine::translate::pipeline
