// Dubbing: choosing the next line and its rate, the speech thread's clauses, the dubbing
// bus and ducking, the text splitting, and the CPU guard's timelines.

#include "qv_engine/translate/dub.hpp"
#include "qv_engine/translate/guard.hpp"
#include "qv_engine/translate/lag.hpp"
#include "qv_engine/translate/pipeline.hpp"
#include "qv_engine/translate/worker_rig.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qv_engine::translate::pipeline {
namespace {

using namespace worker_rig;

// Fixture for the NextSpeech tests: a rig in voice mode with "ru" as the target language. The fake
// synthesiser starts without a "ru" voice, so the constructor switches it on; otherwise queued
// lines would be dropped unspoken.
struct Dubbing {
  Dubbing() : rig(true, voice()) { rig.voices->ru = true; }
  static Options voice() {
    Options o;
    o.mode = kModeVoice;
    o.to_lang = "ru";
    return o;
  }
  // A final line of peer 3 with a device translation, whose caption arrived `ago_us` ago.
  Incoming& line(uint32_t seq, int64_t ago_us, std::string text = "Привет всем.") {
    Incoming& l = rig.worker->peers[3].incoming[seq];
    l.orig = "Hello all.";
    l.orig_lang = "en";
    l.fin = true;
    // The final time is set back from the fake clock, which the tests here leave still, so a
    // line's age is exactly `ago_us`. A negative value puts the final in the future.
    l.final_at_us = rig.clock.now_us() - ago_us;
    l.local_text = std::move(text);
    l.local_at_us = rig.clock.now_us();
    return l;
  }
  // Queues a line and at once lets the worker choose. A test that wants two entries weighed in one
  // choice adds the first to `dub_queue` itself.
  void queue(uint32_t seq) {
    rig.worker->dub_queue.emplace_back(3, seq);
    rig.worker->next_speech();
  }
  Rig rig;
};

TEST(NextSpeech, LatenessDecidesRateOrSkip) {
  struct Case {
    int64_t ago_us;
    int64_t queued_us;
    std::optional<float> rate;  // nothing: skipped
  };
  // Lateness is the caption's age plus the audio already waiting in the bus. 1.4 s + 0.2 s = 1.6 s
  // gives rate 1.25, while exactly 1.5 s stays at 1.0. Exactly 4.0 s is still spoken, but 3.801 s
  // + 0.2 s = 4.001 s is skipped. A negative age counts as on time.
  const Case cases[] = {{1'400'000, 200'000, 1.25f},
                        {1'500'000, 0, 1.0f},
                        {4'000'000, 0, 1.25f},
                        {3'801'000, 200'000, std::nullopt},
                        {-500'000, 0, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ago_us);
    Dubbing d;
    d.rig.dub->queued = c.queued_us;
    Incoming& l = d.line(1, c.ago_us);
    d.queue(1);
    if (!c.rate) {
      EXPECT_TRUE(l.skipped);
      EXPECT_FALSE(l.spoken);
      EXPECT_TRUE(d.rig.out->lines.back().skipped);
      EXPECT_TRUE(d.rig.threads.empty());
      continue;
    }
    EXPECT_TRUE(l.spoken);
    // The line is marked spoken and the worker busy as soon as the thread is started. Busy ends
    // only when the worker handles what the thread posted, which run_threads does after the body.
    EXPECT_TRUE(d.rig.worker->dub_busy);
    d.rig.run_threads();
    ASSERT_FALSE(d.rig.voices->spoken.empty());
    EXPECT_EQ(d.rig.voices->spoken[0].second, *c.rate);
    EXPECT_FALSE(d.rig.worker->dub_busy);
  }
}

TEST(NextSpeech, SkipsToTheNextLineAndPrefersTheServerText) {
  Dubbing d;
  d.line(1, 4'001'000);
  Incoming& second = d.line(2, 0);
  second.server_text = "Здравствуйте все.";
  d.rig.worker->dub_queue.emplace_back(3, 1);
  d.queue(2);
  EXPECT_TRUE(d.rig.worker->peers[3].incoming[1].skipped);
  ASSERT_EQ(d.rig.threads.size(), 1u);
  d.rig.run_threads();
  EXPECT_EQ(d.rig.voices->spoken[0].first, "Здравствуйте все.");
  EXPECT_EQ(d.rig.dub->pushed, (std::vector<uint32_t>{3}));
  // The spoken text is remembered, so the microphone hearing it is no caption.
  EXPECT_TRUE(d.rig.worker->echoes.is_echo("здравствуйте все", d.rig.clock.now_us()));
}

TEST(NextSpeech, OneLineAtATimeClauseByClause) {
  Dubbing d;
  d.line(1, 0, "We recorded the vocals yesterday, and then we mixed the drums - it sounds great now.");
  d.line(2, 0, "Next one.");
  d.queue(1);
  d.queue(2);  // waits: the first is being rendered
  EXPECT_EQ(d.rig.threads.size(), 1u);
  EXPECT_EQ(d.rig.worker->dub_queue.size(), 1u);
  // The first line's three clauses are pushed one by one; then the second line starts.
  auto body = std::move(d.rig.threads[0].second);
  // The list is emptied before the body runs, so a thread found in it afterwards can only be the
  // second line's. run_threads would not do here, as it would go on to run that one too.
  d.rig.threads.clear();
  body();
  int n = 0;
  while (auto in = d.rig.rx.try_recv()) {
    d.rig.worker->handle(std::move(*in));
    ++n;
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(d.rig.dub->pushed.size(), 3u);
  ASSERT_EQ(d.rig.voices->spoken.size(), 3u);
  EXPECT_EQ(d.rig.voices->spoken[1].first, "and then we mixed the drums -");
  EXPECT_EQ(d.rig.threads.size(), 1u);
  EXPECT_TRUE(d.rig.worker->peers[3].incoming[2].spoken);
}

TEST(NextSpeech, FailedSynthesisEndsTheLineAndNoVoiceOrStrainDrops) {
  Dubbing d;
  // The second clause of the first line fails: its first clause still plays, the rest
  // is not spoken, and the next line is taken.
  d.line(1, 0, "We start right here, fail comes after this, and this is never said");
  // The only clause of this line fails, so it pushes no audio at all.
  d.line(2, 0, "fail.");
  d.queue(1);
  d.queue(2);
  d.rig.run_threads();
  EXPECT_EQ(d.rig.dub->pushed.size(), 1u);
  EXPECT_EQ(d.rig.voices->spoken.size(), 3u);
  EXPECT_FALSE(d.rig.worker->dub_busy);
  // `spoken` means the line was taken for speech, not that any audio came of it.
  EXPECT_TRUE(d.rig.worker->peers[3].incoming[2].spoken);

  Dubbing quiet;
  quiet.rig.voices->ru = false;
  Incoming& l = quiet.line(1, 0);
  quiet.queue(1);
  // Without a voice for the language the entry leaves the queue with neither flag set, unlike a
  // late line, which is marked skipped.
  EXPECT_TRUE(quiet.rig.worker->dub_queue.empty());
  EXPECT_FALSE(l.spoken);
  EXPECT_FALSE(l.skipped);

  Dubbing strained;
  strained.rig.worker->handle(Strained{true});
  Incoming& m = strained.line(1, 0);
  strained.queue(1);
  EXPECT_FALSE(m.spoken);
  EXPECT_TRUE(strained.rig.threads.empty());
}

TEST(NextSpeech, AThreadThatCannotStartDoesNotBlockDubbing) {
  Dubbing d;
  d.rig.worker->start_thread = [](const char*, std::function<void()>) { return false; };
  d.line(1, 0);
  d.line(2, 0);
  d.rig.worker->dub_queue.emplace_back(3, 1);
  d.queue(2);
  EXPECT_FALSE(d.rig.worker->dub_busy);
  EXPECT_TRUE(d.rig.worker->peers[3].incoming[2].spoken);
  EXPECT_TRUE(d.rig.worker->dub_queue.empty());
}

TEST(Lag, Sentences) {
  using V = std::vector<std::string>;
  // A run of end marks stays whole and attached to the word before it.
  EXPECT_EQ(lag::sentences("Wait... what?! Really."), (V{"Wait...", "what?!", "Really."}));
  // The point in "3.5" has no space after it and ends nothing.
  EXPECT_EQ(lag::sentences("Version 3.5 is out"), (V{"Version 3.5 is out"}));
  // Marks without any words give no sentence, so nothing empty is sent to be spoken.
  EXPECT_EQ(lag::sentences("!!!"), V{});
  EXPECT_EQ(lag::sentences("Да\u2026 конечно!"), (V{"Да\u2026", "конечно!"}));
}

TEST(Lag, Clauses) {
  using V = std::vector<std::string>;
  // A comma alone does not force a cut: pieces this short stay together.
  EXPECT_EQ(lag::clauses("yes, no"), (V{"yes, no"}));
  // The cut before "because" needs no punctuation. At a comma, the mark stays with the clause on
  // its left.
  EXPECT_EQ(lag::clauses("I think so, but we should wait until tomorrow because the studio is closed."),
            (V{"I think so,", "but we should wait until tomorrow", "because the studio is closed."}));
  EXPECT_EQ(lag::clauses("We recorded the vocals yesterday, and then we mixed the drums - it sounds great now."),
            (V{"We recorded the vocals yesterday,", "and then we mixed the drums -", "it sounds great now."}));
  // A sentence end cuts even when the rest is a single short word, unlike the comma in "yes, no".
  EXPECT_EQ(lag::clauses("Мы записали вокал вчера, но барабаны ещё не готовы. Хорошо."),
            (V{"Мы записали вокал вчера,", "но барабаны ещё не готовы.", "Хорошо."}));
  EXPECT_EQ(lag::clauses("..."), V{});
}

}  // namespace
}  // namespace qv_engine::translate::pipeline

namespace qv_engine::translate::dub {
namespace {

// Shared by the tests below and never reset between pulls, so pull must write the whole frame,
// silence included.
std::array<float, kFrameSamples> frame;

TEST(DubBus, PullMixesClipsAndReportsChanges) {
  DubBus bus;
  EXPECT_EQ(bus.pull(frame), DubChange{});
  bus.push(3, std::vector<float>(1000, 0.5f), 2.0f);
  bus.push(5, std::vector<float>(960, 0.25f), 1.0f);
  EXPECT_TRUE(bus.playing());
  // 1960 samples at 48 kHz are 40,833 us, rounded down. The product 1.96e9 still fits an int; the
  // larger counts in the next test need the LL suffix.
  EXPECT_EQ(bus.queued_us(), 1960 * 1'000'000 / 48'000);
  // Clips of 3 and 5 meet inside the second frame.
  EXPECT_EQ(bus.pull(frame), (DubChange{std::nullopt, 3}));
  EXPECT_EQ(frame[0], 1.0f);
  // Peer 3's clip has 1000 samples: 960 fill the first frame and 40 open this one, then 920 of
  // peer 5's follow. The frame counts for the peer that opens it, so no change is reported yet,
  // though 5 is already heard from sample 40.
  EXPECT_EQ(bus.pull(frame), DubChange{});
  EXPECT_EQ(frame[39], 1.0f);
  EXPECT_EQ(frame[40], 0.25f);
  // Peer 5's last 40 samples open this frame, so the change from 3 to 5 shows now. The bus is then
  // empty, but 5 is released only by the next pull, which finds nothing to play.
  EXPECT_EQ(bus.pull(frame), (DubChange{3, 5}));
  EXPECT_EQ(frame[39], 0.25f);
  EXPECT_EQ(frame[40], 0.0f);
  EXPECT_FALSE(bus.playing());
  EXPECT_EQ(bus.pull(frame), (DubChange{5, std::nullopt}));
  EXPECT_EQ(bus.pull(frame), DubChange{});
}

TEST(DubBus, CapGainMuteAndClear) {
  DubBus bus;
  bus.push(1, std::vector<float>(480'000, 0.1f), 3.5f);
  bus.push(2, std::vector<float>(480'000, 0.1f), -1.0f);
  bus.push(3, std::vector<float>(10, 0.1f), 1.0f);  // 960,010 waiting: over the cap only after this
  bus.push(4, std::vector<float>(10, 0.1f), 1.0f);  // the oldest goes first
  // The cap is checked before a clip is added. The push for peer 4 finds 960,010 samples, over
  // 960,000, and drops peer 1's 480,000; 480,010 remain, and its own 10 make 480,020.
  EXPECT_EQ(bus.queued_us(), (480'000 + 20) * 1'000'000LL / 48'000);
  bus.pull(frame);
  EXPECT_EQ(frame[0], 0.0f);  // peer 2's clip, gain held at 0
  bus.clear();
  // clear drops the clips but not the memory of who was last reported. Without this release the
  // talker of peer 2 would stay ducked.
  EXPECT_EQ(bus.pull(frame), (DubChange{2, std::nullopt}));  // the release still shows

  DubBus exact;
  exact.push(1, std::vector<float>(480'000, 0.1f), 1.0f);
  exact.push(2, std::vector<float>(480'000, 0.1f), 1.0f);
  exact.push(3, std::vector<float>(10, 0.1f), 1.0f);  // exactly 960,000 waited: nothing removed
  EXPECT_EQ(exact.queued_us(), 960'010 * 1'000'000LL / 48'000);
  exact.pull(frame);
  EXPECT_EQ(frame[0], 0.1f);

  DubBus m;
  m.push(7, std::vector<float>(100, 0.1f), 1.0f);
  m.push(8, std::vector<float>(100, 0.1f), 1.0f);
  m.set_muted(7, true);
  m.push(7, std::vector<float>(100, 0.1f), 1.0f);
  m.push(8, std::vector<float>{}, 1.0f);
  // Muting removed the clip of 7 that was waiting and kept out the one pushed afterwards, and the
  // empty clip adds nothing. Only the 100 samples of peer 8 are left, 2083 us.
  EXPECT_EQ(m.queued_us(), 100 * 1'000'000 / 48'000);
  m.set_muted(7, false);
  EXPECT_EQ(m.queued_us(), 100 * 1'000'000 / 48'000);  // not brought back
  bus.push(1, std::vector<float>(10, 3.0f), 3.5f);
  bus.pull(frame);
  // 3.0 * 2 = 6.0, where the asked gain of 3.5 would give 10.5. The bus does not clip samples to
  // 1.0 either.
  EXPECT_EQ(frame[0], 6.0f);  // gain held at 2
}

struct Talker {
  float gain_target = 1.0f;
};
// The least that apply_duck needs: a lookup that returns null for an unknown peer, and a gain
// target to set. find is used because operator[] would create the missing peer.
struct Talkers {
  std::map<uint32_t, Talker> by_peer;
  Talker* talker(uint32_t peer) {
    auto it = by_peer.find(peer);
    return it == by_peer.end() ? nullptr : &it->second;
  }
};

TEST(DubBus, DuckingFollowsTheChanges) {
  Talkers t;
  t.by_peer[3];
  t.by_peer[5];
  apply_duck(t, DubChange{std::nullopt, 3});
  // 0.251 is about -12 dB in amplitude.
  EXPECT_EQ(t.by_peer[3].gain_target, 0.251f);
  apply_duck(t, DubChange{3, 5});
  EXPECT_EQ(t.by_peer[3].gain_target, 1.0f);
  EXPECT_EQ(t.by_peer[5].gain_target, 0.251f);
  // A started peer without a talker must not keep the finished one from getting its full gain
  // back.
  apply_duck(t, DubChange{5, 9});  // 9 has no talker
  EXPECT_EQ(t.by_peer[5].gain_target, 1.0f);
}

}  // namespace
}  // namespace qv_engine::translate::dub

namespace qv_engine::translate::guard {
namespace {

constexpr int64_t kS = 1'000'000;

// tick takes the current count and the time, and answers only on a change: true when strain
// begins, false when it ends, nothing otherwise. The constructor takes the starting count and
// time.
TEST(CpuGuard, StrainAndRelief) {
  {
    CpuGuard g(0, 0);
    EXPECT_EQ(g.tick(1, 0), std::nullopt);
    EXPECT_EQ(g.tick(2, 4 * kS), std::nullopt);
    // Three rises within 8 s are strain. In the next block the third comes 11 s after the first,
    // which no longer counts, so two are left.
    EXPECT_EQ(g.tick(3, 8 * kS), true);
  }
  {
    CpuGuard g(0, 0);
    g.tick(1, 0);
    g.tick(2, 4 * kS);
    EXPECT_EQ(g.tick(3, 11 * kS), std::nullopt);
  }
  {
    CpuGuard g(10, 0);
    // A jump of 200 in one tick is strain at once, but only 50 events are stored, which bounds the
    // list however large the jump.
    EXPECT_EQ(g.tick(210, 1 * kS), true);
    EXPECT_EQ(g.events_us.size(), 50u);
    EXPECT_EQ(g.tick(211, 5 * kS), std::nullopt);  // growth while strained moves the rise on
    EXPECT_EQ(g.last_rise_us, 5 * kS);
    for (int64_t t = 6; t <= 35; ++t) EXPECT_EQ(g.tick(211, t * kS), std::nullopt) << t;
    // Relief needs more than 30 s since the last rise, at 5 s: 35 s is not enough, one microsecond
    // later is. It is reported once, so the tick at 60 s gives nothing.
    EXPECT_EQ(g.tick(211, 35 * kS + 1), false);
    EXPECT_EQ(g.tick(211, 60 * kS), std::nullopt);
  }
  {
    CpuGuard g(5, 0);
    for (int64_t t = 1; t < 100; ++t) EXPECT_EQ(g.tick(5, t * kS), std::nullopt);
    EXPECT_EQ(g.tick(2, 100 * kS), std::nullopt);  // lower: stored, nothing added
    EXPECT_EQ(g.last_count, 2u);
    EXPECT_TRUE(g.events_us.empty());
  }
}

}  // namespace
}  // namespace qv_engine::translate::guard
