/*
 * Tests the programme mix at three levels. The decision table calls status_note directly with
 * facts. The fixture tests give a Program facts, capture states and audio under a fake clock and
 * step its Worker by hand, so times and frame counts are exact; packets land in a vector and
 * results come back through view_record(). The remaining tests run the real worker thread until
 * its owner drops it, and match running applications to known DAW names.
 */
#include "qv_engine/audio/program_control.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qv_engine/audio/daw.hpp"
#include "thread_names.hpp"

namespace qv_engine::program {
namespace {

TEST(StatusNote, RowsDecide) {
  // The three flags are Decision's sending, want_capture and want_relay. They move independently:
  // a deaf capture with sender kMe wants both capture and relay while nothing is being sent yet.
  struct Case {
    Facts f;
    std::string_view note;
    DawSource source;
    bool sending, capture, relay;
  };
  const auto live = [](DawSender s, CaptureState c, bool deaf = false, bool arriving = false) {
    return Facts{.connected = true,
                 .host = true,
                 .deaf = deaf,
                 .relay_arriving = arriving,
                 .watchers = 2,
                 .daw_local = c,
                 .daw_sender = s};
  };
  using enum CaptureState;
  // The rows fix which fact wins when several apply. An unwatchable room sends nothing even with
  // two watchers, and sender kOther beats a working local capture. For a deaf capture, kMe asks
  // for the relay copy but kUnknown does not.
  const Case cases[] = {
      {Facts{}, "not connected", DawSource::kNone, false, false, false},
      {Facts{.connected = true}, "not the host", DawSource::kNone, false, false, false},
      {Facts{.connected = true, .host = true, .unwatchable = true, .watchers = 2}, "this room can't be watched",
       DawSource::kNone, false, false, false},
      {Facts{.connected = true, .host = true}, "nobody is watching", DawSource::kNone, false, false, false},
      {live(DawSender::kNobody, kIdle), "voices and sounds (no DAW audio in the session)", DawSource::kNone, true,
       false, false},
      {live(DawSender::kOther, kCapturing), "the DAW audio comes from another account - viewers get the room mix",
       DawSource::kNone, false, false, false},
      {live(DawSender::kMe, kStarting), "starting", DawSource::kNone, false, true, false},
      {live(DawSender::kMe, kCapturing), "DAW, voices and sounds", DawSource::kLocal, true, true, false},
      {live(DawSender::kUnknown, kCovered), "DAW (in your shared sound), voices and sounds", DawSource::kLocal,
       true, true, false},
      {live(DawSender::kMe, kCapturing, true), "waiting for the relay copy of your DAW - viewers get the room mix",
       DawSource::kNone, false, true, true},
      {live(DawSender::kMe, kCapturing, true, true),
       "DAW (relay copy - the local capture hears nothing, ASIO?), voices and sounds", DawSource::kRelay, true,
       true, true},
      {live(DawSender::kUnknown, kCapturing, true),
       "the DAW's sound can't be captured (ASIO?) - viewers get the room mix", DawSource::kNone, false, true,
       false},
      {live(DawSender::kMe, kUnavailable, false, true),
       "DAW (relay copy - it can't be captured here), voices and sounds", DawSource::kRelay, true, true, true},
      {live(DawSender::kUnknown, kUnavailable), "no DAW app found - viewers get the room mix", DawSource::kNone,
       false, true, false},
  };
  for (const Case& c : cases) {
    const Decision d = status_note(c.f);
    EXPECT_EQ(d.note, c.note);
    EXPECT_EQ(d.source, c.source) << c.note;
    EXPECT_EQ(d.sending, c.sending) << c.note;
    EXPECT_EQ(d.want_capture, c.capture) << c.note;
    EXPECT_EQ(d.want_relay, c.relay) << c.note;
  }
}

struct ProgramTest : ::testing::Test {
  // The clock and the packet list are declared before the program that uses them. Members are
  // destroyed in reverse order, so both outlive it.
  qv_base::FakeClock clock;
  std::vector<Bytes> sent;
  std::shared_ptr<Program> program =
      Program::make([this](Bytes b) { sent.push_back(std::move(b)); }, [] { return uint64_t(5); }, clock);
  Program::Worker worker;
  int64_t now_us = 0;
  // Steps the worker `count` times, 20 ms apart, pushing `daw` into the local feed first.
  void run(int count, std::optional<float> daw = std::nullopt, bool relay = false) {
    for (int i = 0; i < count; ++i) {
      // Without a value the local feed gets no push at all, whereas 0.0f pushes a full block of
      // silence: a capture that delivers but hears nothing.
      if (daw) program->feeds().daw_local->push_stereo(std::vector<float>(daw::kSamples, *daw));
      if (relay) program->feeds().daw_relay->push_stereo(std::vector<float>(daw::kSamples, 0.1f));
      worker.step(program, clock.now_us());
      clock.advance_us(20'000);
    }
  }
};

TEST_F(ProgramTest, FreshProgramAndCaptureThroughDeafnessToTheRelayAndBack) {
  const std::string text = session::view_text(program->view());
  const auto fresh = nlohmann::json::parse(text);
  EXPECT_EQ(fresh["note"], "");
  EXPECT_EQ(fresh["daw_sender"], "unknown");
  EXPECT_EQ(text.substr(0, 11), R"({"sending":)");
  EXPECT_FALSE(program->want_capture());

  // Sender kMe is enough to make the program ask for capture, but the DAW joins the mix only once
  // set_daw_local() reports kCapturing.
  program->update(true, true, 2, false, uint8_t(DawSender::kMe));
  EXPECT_EQ(program->view_record().note, "starting");
  EXPECT_TRUE(program->want_capture());
  program->set_daw_local(CaptureState::kCapturing);
  EXPECT_EQ(program->view_record().note, "DAW, voices and sounds");

  program->note_transport(true);
  run(3, 0.5f);
  EXPECT_FALSE(sent.empty());
  const auto h = daw::AudioFrameHeader::parse(ByteView(sent[0]).subspan(20));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->seq, 0u);
  // 8 s of silence while the DAW plays; the plug-in keeps reporting the transport.
  for (int s = 0; s < 9; ++s) {
    // Each round is 50 x 20 ms = 1 s, which keeps the transport report fresh. Nine rounds make 450
    // silent steps, past the 400 that declare the capture deaf.
    program->note_transport(true);
    run(50, 0.0f);
  }
  ProgramView v = program->view_record();
  EXPECT_TRUE(v.deaf);
  EXPECT_TRUE(program->want_relay());
  EXPECT_EQ(v.note, "waiting for the relay copy of your DAW - viewers get the room mix");
  program->note_transport(true);
  run(5, 0.0f, true);
  v = program->view_record();
  EXPECT_EQ(v.daw_source, DawSource::kRelay);
  EXPECT_EQ(v.note, "DAW (relay copy - the local capture hears nothing, ASIO?), voices and sounds");
  program->note_transport(true);
  // The 25 steps last 500 ms, five steps more than the 20 loud ones that end deafness. The relay
  // is fed throughout, so the return to kLocal shows that a hearing local capture is preferred.
  run(25, 0.5f, true);  // 400 ms of captured sound (after priming)
  v = program->view_record();
  EXPECT_FALSE(v.deaf);
  EXPECT_EQ(v.daw_source, DawSource::kLocal);
  EXPECT_GT(v.frames, 0u);
  EXPECT_GT(v.kbps, 0u);

  // The same value again recomputes nothing.
  program->set_daw_local(CaptureState::kCapturing);
  EXPECT_EQ(program->view_record().note, "DAW, voices and sounds");
}

TEST_F(ProgramTest, StaleTransportDoesNotCountAsPlaying) {
  program->update(true, true, 2, false, uint8_t(DawSender::kMe));
  program->set_daw_local(CaptureState::kCapturing);
  program->note_transport(true);
  // The report is already 2.5 s old at the first step, so the 9 s of silence that follow do not
  // count as deafness: a stopped DAW is silent too.
  clock.advance_us(2'500'000);
  run(450, 0.0f);
  EXPECT_FALSE(program->view_record().deaf);
}

TEST_F(ProgramTest, IdleKeepsFiguresAndStopEndsTheWorker) {
  program->update(true, true, 2, false, uint8_t(DawSender::kNobody));
  run(10);
  const ProgramView v = program->view_record();
  EXPECT_EQ(v.frames, 10u);
  // With zero watchers the worker goes idle and switches the feeds off, while the last frame count
  // and bit rate stay readable.
  program->update(true, true, 0, false, uint8_t(DawSender::kNobody));
  EXPECT_EQ(worker.step(program, clock.now_us()), Program::Worker::Step::kIdle);
  EXPECT_FALSE(program->feeds().voices->active());
  EXPECT_EQ(program->view_record().frames, 10u);
  EXPECT_EQ(program->view_record().kbps, v.kbps);
  program->stop();
  // kGone has two causes: here stop() on a program that still exists, and below a weak pointer
  // whose program is destroyed.
  EXPECT_EQ(worker.step(program, clock.now_us()), Program::Worker::Step::kGone);
  std::weak_ptr<Program> weak = program;
  program.reset();
  EXPECT_EQ(worker.step(weak, 0), Program::Worker::Step::kGone);
}

TEST_F(ProgramTest, SkippedStepsAreLostFrames) {
  program->update(true, true, 2, false, uint8_t(DawSender::kNobody));
  run(2);
  ASSERT_TRUE(worker.core.framer);
  worker.n = 2;
  worker.skip(50);  // a 1 s stall: 47 steps lost
  run(1);
  const auto h = daw::AudioFrameHeader::parse(ByteView(sent.back()).subspan(20));
  // Frames 0 and 1 went out, so 2 would be next; the 47 lost steps move it to 49 and the position
  // to 49 x 960 = 47040. The loss shows as a gap in the numbering.
  EXPECT_EQ(h->seq, 2u + 47u);
  EXPECT_EQ(h->position, (2u + 47u) * 960u);
}

// The session's voice step: ignored while the mix idles; once it runs, the voices and the
// microphone each become a stereo feed (left = right) that the step mixes.
TEST_F(ProgramTest, VoiceStepsFeedTheMixOnlyWhileItRuns) {
  const std::vector<float> voices(960, 0.25f), mic(960, -0.5f);
  // The feeds are still inactive, so this push is dropped. If it were kept, the stream would open
  // with old speech.
  program->push_voice(voices, mic);
  EXPECT_EQ(program->feeds().voices->queued(), 0u);
  EXPECT_EQ(program->feeds().mic->queued(), 0u);

  program->update(true, true, 2, false, uint8_t(DawSender::kNobody));
  run(1);  // the worker switches the feeds on
  ASSERT_TRUE(program->feeds().voices->active());
  for (int i = 0; i < 2; ++i) program->push_voice(voices, mic);
  EXPECT_EQ(program->feeds().voices->queued(), 3840u);
  EXPECT_EQ(program->feeds().mic->queued(), 3840u);
  run(1);
  const std::span<const float> mix = worker.core.mix();
  ASSERT_EQ(mix.size(), 1920u);
  EXPECT_FLOAT_EQ(mix[0], -0.25f);
  EXPECT_FLOAT_EQ(mix[1], -0.25f);
  EXPECT_FLOAT_EQ(mix[1919], -0.25f);
}

// The started program owns its "qv-program" worker: while it sends, the worker hands
// packets to the sink; dropping the program joins it, so the sink's state can go right
// after (a worker left running would touch it, and ASan would say so).
TEST(ProgramWorker, RunsNamedAndIsJoinedWhenTheProgramGoes) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    int packets = 0;
  };
  // Declared before the program, so when a failed ASSERT returns early the worker is still joined
  // before this state is freed; the sink holds only a raw pointer.
  auto seen = std::make_unique<Seen>();
  auto started = Program::start(
      [s = seen.get()](Bytes) {
        {
          std::lock_guard lock(s->mutex);
          ++s->packets;
        }
        s->cv.notify_all();
      },
      [] { return uint64_t(5); }, qv_base::SystemClock::instance());
  ASSERT_TRUE(started) << started.error();
  // Moving leaves the pointer in `started` empty, so `program` is the sole owner and the reset()
  // below destroys it. A copy would keep the worker alive.
  std::shared_ptr<Program> program = std::move(*started);
  program->update(true, true, 1, false, uint8_t(DawSender::kNobody));
  {
    std::unique_lock lock(seen->mutex);
    // The deadline only caps a broken run.
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen->packets >= 3; }));
  }
  EXPECT_EQ(qv_test::threads_named("qv-program"), 1u);
  program.reset();
  EXPECT_EQ(qv_test::threads_named("qv-program"), 0u);
  seen.reset();
}

// stop() ends the sending at once; the worker is gone once the program is.
TEST(ProgramWorker, StopThenDropLeavesNoThread) {
  auto started = Program::start([](Bytes) {}, nullptr, qv_base::SystemClock::instance());
  ASSERT_TRUE(started) << started.error();
  (*started)->stop();
  // The arrow reaches the shared_ptr inside the result, so this drops the Program's owner and does
  // not merely clear a pointer to it.
  started->reset();
  EXPECT_EQ(qv_test::threads_named("qv-program"), 0u);
}

TEST(PickDawApp, KnownApplicationsAndThePreference) {
  const std::vector<RunningApp> apps{
      {"/usr/bin/firefox", "Firefox"}, {"com.ableton.live", "Live"}, {"com.cockos.reaper", "REAPER"}};
  EXPECT_EQ(pick_daw_app(apps, " Reaper "), 2u);
  // Without a preference, or with one that matches nothing running, the first recognised
  // application wins; Firefox at index 0 is passed over.
  EXPECT_EQ(pick_daw_app(apps, ""), 1u);
  EXPECT_EQ(pick_daw_app(apps, "cubase"), 1u);
  EXPECT_FALSE(pick_daw_app({apps[0]}, "reaper"));
  EXPECT_EQ(daw_app_name("x.y", "LIVE"), "ableton live");
  EXPECT_EQ(daw_app_name("x.y", "Ableton Live 12 Suite"), "ableton live");
  EXPECT_EQ(daw_app_name("C:\\Program Files\\FL Studio 21.exe", "x"), "fl studio");
  EXPECT_EQ(daw_app_name("/opt/REAPER/reaper.exe", "x"), "reaper");
  // A known name must not match inside a longer word, although "LIVE" on its own does count.
  EXPECT_FALSE(daw_app_name("/usr/bin/livestream", "livestream"));
}

}  // namespace
}  // namespace qv_engine::program
