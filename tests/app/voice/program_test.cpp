// The session's audio neighbours in the application: whether the shared sound carries the
// DAW, the DAW capture loop's rounds against a scripted platform, and a joined session on
// the local relay that hears a DAW plug-in's tone through its voice output renderer.
#include "app/voice/program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <thread>

#include "base/clock.hpp"
#include "base/seams.hpp"
#include "app/session/joining.hpp"
#include "qv_engine/audio/dawlink.hpp"
#include "qv_engine/audio/sound_send.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_platform/pulse.hpp"
#include "testkit/daw_client.hpp"
#include "testkit/relay.hpp"

namespace qv_app::voice::program {
namespace {

using qv_app::core::dispatch::SoundSpec;

TEST(MySoundLive, Cases) {
  const SoundSpec computer{.mode = "computer", .exclude = {"com.other", "daw.bin"}};
  const SoundSpec computer_all{.mode = "computer"};
  const SoundSpec app2{.mode = "app", .app = "x.app", .app2 = "daw.bin"};
  const SoundSpec capital{.mode = "Computer", .app = "x.app"};
  struct Case {
    const char* name;
    bool sharing;
    std::optional<SoundSpec> choice;
    bool want;
  };
  const Case kCases[] = {
      {"computer_excludes_the_daw", true, computer, false},
      {"computer_without_exclusion", true, computer_all, true},
      {"second_app_is_the_daw", true, app2, true},
      {"choice_kept_after_the_sound_stopped", false, app2, false},
      {"no_choice", true, std::nullopt, false},
      {"mode_with_a_capital_is_app_mode", true, capital, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(my_sound_live(c.sharing, c.choice, "daw.bin"), c.want);
  }
  EXPECT_FALSE(my_sound_live(true, app2, "DAW.bin"));  // exact bytes
}

// A platform whose permission, applications and capture starts the test scripts.
struct Script {
  std::atomic<bool> permission{true};
  std::vector<CaptureApp> apps;
  std::optional<std::string> fail;
  int listings = 0, starts = 0;
  std::atomic<int> stops{0};
  BlockSink sink;
};
class ScriptedPlatform final : public DawPlatform {
 public:
  explicit ScriptedPlatform(Script& s) : s_(s) {}
  bool permission() override { return s_.permission; }
  std::vector<CaptureApp> apps() override {
    ++s_.listings;
    return s_.apps;
  }
  std::expected<std::unique_ptr<DawCapture>, std::string> start(const CaptureApp&, BlockSink sink) override {
    ++s_.starts;
    if (s_.fail) return std::unexpected(*s_.fail);
    s_.sink = std::move(sink);
    struct Cap final : DawCapture {
      explicit Cap(Script& s) : s(s) {}
      void stop() override { ++s.stops; }
      Script& s;
    };
    return std::make_unique<Cap>(s_);
  }

 private:
  Script& s_;
};

struct Loop {
  Script script;
  ScriptedPlatform platform{script};
  qv_base::FakeClock clock;
  std::shared_ptr<qv_engine::program::Program> program =
      qv_engine::program::Program::make([](qv_base::Bytes) {}, [] { return uint64_t(0); }, clock);
  bool current = true;
  std::string carried;  // the application id the shared sound carries
  int notes = 0;
  std::unique_ptr<DawCaptureLoop> loop;
  int64_t now_ms = 0;

  Loop() {
    program->update_facts(true, true, 1, false, qv_engine::program::DawSender::kNobody);
    loop = std::make_unique<DawCaptureLoop>(
        CapturePorts{.session_current = [this] { return current; },
                     .program = program,
                     .notify_ui = [this] { ++notes; },
                     .plugin_daw = [] { return std::string("reaper"); },
                     .sound_carries = [this](std::string_view id) { return id == carried; },
                     .platform = &platform});
  }
  void want(bool on) {
    program->update_facts(true, true, 1, false,
                          on ? qv_engine::program::DawSender::kMe : qv_engine::program::DawSender::kNobody);
  }
  bool round(int64_t step_ms = 500) {
    now_ms += step_ms;
    return loop->round(now_ms);
  }
  bool stopped(int n) {
    return testkit::Relay::wait_until([&] { return script.stops.load() == n; });
  }
};

TEST(DawCaptureLoop, CapturesThePickedDawAndStopsWhenNotWanted) {
  Loop l;
  l.script.apps = {
      {"/usr/bin/vlc", "VLC"}, {"/opt/bitwig/bitwig studio", "Bitwig Studio"}, {"/usr/bin/reaper", "REAPER"}};
  EXPECT_TRUE(l.round());
  EXPECT_EQ(l.loop->state(), CaptureState::kIdle);
  l.want(true);
  EXPECT_TRUE(l.round());
  EXPECT_EQ(l.loop->state(), CaptureState::kCapturing);  // the plug-in named REAPER
  EXPECT_EQ(l.program->view_record().daw_local, CaptureState::kCapturing);
  EXPECT_EQ(l.notes, 2);  // starting, then capturing

  // Captured blocks reach the program's local DAW feed unchanged.
  l.program->feeds().daw_local->set_active(true);
  const std::vector<float> block(1920, 0.25f);
  l.script.sink(block);
  EXPECT_EQ(l.program->feeds().daw_local->queued(), 1920u);

  l.want(false);
  EXPECT_TRUE(l.round());
  EXPECT_EQ(l.loop->state(), CaptureState::kIdle);
  EXPECT_TRUE(l.stopped(1));
}

TEST(DawCaptureLoop, UnavailableCasesRetryEveryFiveSeconds) {
  Loop l;
  l.want(true);
  l.script.permission = false;
  l.round();
  EXPECT_EQ(l.loop->state(), CaptureState::kUnavailable);
  for (int i = 0; i < 9; ++i) l.round();  // 4.5 s: no new attempt
  EXPECT_EQ(l.script.listings, 0);
  l.script.permission = true;
  l.round();  // 5 s after the first attempt: no DAW among the applications
  EXPECT_EQ(l.script.listings, 1);
  EXPECT_EQ(l.loop->state(), CaptureState::kUnavailable);

  l.script.apps = {{"/usr/bin/reaper", "REAPER"}};
  l.script.fail = "no sound server";
  l.round(5000);
  EXPECT_EQ(l.script.starts, 1);
  EXPECT_EQ(l.loop->state(), CaptureState::kUnavailable);
  l.script.fail.reset();
  l.round(5000);
  EXPECT_EQ(l.loop->state(), CaptureState::kCapturing);

  // The DAW quits: found at the next 5 s check; the next round looks again at once.
  l.script.apps.clear();
  l.round(4500);
  EXPECT_EQ(l.loop->state(), CaptureState::kCapturing);
  l.round();
  EXPECT_EQ(l.loop->state(), CaptureState::kUnavailable);
  EXPECT_TRUE(l.stopped(1));
  l.script.apps = {{"/usr/bin/reaper", "REAPER"}};
  l.round();
  EXPECT_EQ(l.loop->state(), CaptureState::kCapturing);
  l.want(false);  // its stop thread ends before the script does
  l.round();
  EXPECT_TRUE(l.stopped(2));
}

TEST(DawCaptureLoop, SharedSoundCoversTheDawAndTheLoopEndsWithTheSession) {
  Loop l;
  l.want(true);
  l.script.apps = {{"/usr/bin/reaper", "REAPER"}};
  l.carried = "/usr/bin/reaper";
  l.round();
  EXPECT_EQ(l.loop->state(), CaptureState::kCovered);
  EXPECT_EQ(l.script.starts, 0);

  l.carried.clear();
  l.round(5000);
  EXPECT_EQ(l.loop->state(), CaptureState::kCapturing);
  l.carried = "/usr/bin/reaper";  // the user starts sharing the DAW's sound
  l.round();
  EXPECT_EQ(l.loop->state(), CaptureState::kCovered);
  EXPECT_TRUE(l.stopped(1));

  l.carried.clear();
  l.round(5000);
  EXPECT_EQ(l.loop->state(), CaptureState::kCapturing);
  l.current = false;
  EXPECT_FALSE(l.round());
  EXPECT_TRUE(l.stopped(2));
}

TEST(DawCaptureLoop, ThisSystemsPlatformWithoutASoundServerReportsUnavailable) {
  const char* before = std::getenv("PULSE_SERVER");
  const std::string saved = before ? before : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/qv-no-server", 1);
  auto platform = linux_daw_platform();
  EXPECT_TRUE(platform->apps().empty());
  EXPECT_EQ(platform->start({"x", "x"}, {}).error(), "no sound server is running");
  Loop l;
  l.loop = std::make_unique<DawCaptureLoop>(CapturePorts{.session_current = [] { return true; },
                                                         .program = l.program,
                                                         .sound_carries = [](std::string_view) { return false; },
                                                         .platform = platform.get()});
  l.want(true);
  l.round();
  EXPECT_EQ(l.loop->state(), CaptureState::kUnavailable);
  if (before) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

// The real platform on a private sound server: a DAW playing a tone is found, its sound
// reaches the program mix's DAW feed, and when it quits the loop reports the capture as
// unavailable and looks again.
TEST(DawCaptureLoop, CapturesARealDawThroughTheSoundServer) {
  std::string why;
  if (!qv_test::start_pulse(why)) GTEST_SKIP() << "no private sound server: " << why;
  // The real platform, with a tap on what the capture hands the program mix's feed.
  struct Tap {
    std::atomic<size_t> samples{0};
    std::atomic<float> peak{0.0f};
  };
  struct Tapped final : DawPlatform {
    std::unique_ptr<DawPlatform> real = linux_daw_platform();
    std::shared_ptr<Tap> tap = std::make_shared<Tap>();
    bool permission() override { return real->permission(); }
    std::vector<CaptureApp> apps() override { return real->apps(); }
    std::expected<std::unique_ptr<DawCapture>, std::string> start(const CaptureApp& app, BlockSink sink) override {
      // The capture may outlive this platform on its stop thread: the tap is shared.
      return real->start(app, [tap = tap, sink = std::move(sink)](std::span<const float> block) {
        for (float x : block) tap->peak.store(std::max(tap->peak.load(), std::abs(x)));
        tap->samples += block.size();
        sink(block);
      });
    }
  };
  auto platform = std::make_unique<Tapped>();
  qv_test::TonePlayer other("org.example.player", "Music Player", 3000.0);
  qv_test::TonePlayer daw("com.cockos.reaper", "REAPER", 1000.0);
  ASSERT_TRUE(daw.running() && other.running()) << "paplay did not start";
  const auto listed = [&](bool present) {
    return testkit::Relay::wait_until([&] {
      const auto apps = platform->apps();
      return std::any_of(apps.begin(), apps.end(),
                         [](const CaptureApp& a) { return a.id == "com.cockos.reaper"; }) == present;
    });
  };
  ASSERT_TRUE(listed(true));

  Loop l;
  l.loop = std::make_unique<DawCaptureLoop>(CapturePorts{.session_current = [] { return true; },
                                                         .program = l.program,
                                                         .notify_ui = [&l] { ++l.notes; },
                                                         .sound_carries = [](std::string_view) { return false; },
                                                         .platform = platform.get()});
  l.want(true);
  l.round();
  ASSERT_EQ(l.loop->state(), CaptureState::kCapturing);
  // A quarter second of the DAW's tone (a sine of amplitude about 0.49) goes to the feed.
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return platform->tap->samples.load() >= 24'000; }))
      << "the DAW's sound did not reach the feed";
  EXPECT_GT(platform->tap->peak.load(), 0.3f);

  daw.quit();
  ASSERT_TRUE(listed(false));
  l.round(5000);  // the five-second check finds the DAW gone
  EXPECT_EQ(l.loop->state(), CaptureState::kUnavailable);
  l.round();  // and the next round looks again at once: still no DAW
  EXPECT_EQ(l.loop->state(), CaptureState::kUnavailable);
}

// ---- A joined session on the local relay ----

class Tokens final : public qv_engine::net::TokenSource {
 public:
  void get(GetDone done) override { done(qv_engine::net::RelayToken{testkit::Relay::ws_url(), "tok"}); }
  uint64_t generation() const override { return 1; }
  std::pair<std::string, uint64_t> relay_info() const override { return {"r1", 1}; }
  bool moved(uint64_t, const std::string&, const std::string&) override { return false; }
  void refresh() override {}
};

double rms(const std::vector<float>& s) {
  double sum = 0;
  for (float x : s) sum += double(x) * x;
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

TEST(LiveAudio, AJoinedSessionHearsThePluginsTone) {
  testkit::Relay relay;
  relay.route_here();
  // The plug-in's member (peer 1) is the room's DAW host.
  relay.set_roster(R"([{"peer":1,"uid":101,"host":true,"name":"Ann"},{"peer":2,"uid":102,"name":"Bo"}])");
  qv_engine::runtime::Runtime rt{"qv-rt", 2};
  auto tokens = std::make_shared<Tokens>();
  testkit::DawRelaySender plugin(rt, tokens, "plug");
  ASSERT_TRUE(plugin.wait_connected());

  qv_engine::session::Neighbours n;
  LiveAudio live = attach_live_audio(n, rt, tokens, {.cid = "c2"});
  ASSERT_TRUE(live.program);
  ASSERT_TRUE(live.daw);
  EXPECT_EQ(n.daw_link, live.daw);
  qv_engine::session::StartParams p;
  p.cid = "c2";
  auto started = qv_engine::session::Session::start(rt, p, tokens, n, [](const qv_engine::session::UiState&) {});
  ASSERT_TRUE(started) << started.error().text;
  std::shared_ptr<qv_engine::session::Session> session = *started;
  live.bind(session);

  // The voice output's renderer at 48 kHz, pulled every 10 ms, until one 100 ms stretch
  // carries the tone at its level (a sine of 0.5 has an RMS of about 0.354); the time
  // limit is only a safety cap.
  std::unique_ptr<audio::OutputSource> out = daw_output(*session, 48000);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->enabled());
  std::vector<float> device(960);
  std::deque<float> last;
  const auto start = std::chrono::steady_clock::now();
  uint32_t seq = 0, rendered = 0;
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= start + std::chrono::milliseconds(20) * seq)
      plugin.send(testkit::DawClient::tone_frame(3, seq++, 440, 0.5));
    if (now >= start + std::chrono::milliseconds(10) * rendered) {
      std::fill(device.begin(), device.end(), 0.0f);
      out->render_add(device, 2, out->volume());
      ++rendered;
      last.insert(last.end(), device.begin(), device.end());
      while (last.size() > 9600) last.pop_front();
      if (last.size() == 9600) heard = std::abs(rms(std::vector<float>(last.begin(), last.end())) - 0.354) < 0.03;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(heard);
  // The session's state record shows the DAW link's view.
  const auto ui = live.daw->ui();
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->host_uid, 101);
  EXPECT_TRUE(ui->playout.playing);

  session->leave();
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return relay.live() == 1; }));
  qv_base::seams::reset();
}

// The sound share's end in the session: the captured samples in the share's ring are
// announced and sent to the room as the member's shared sound, and stopping withdraws it.
TEST(LiveAudio, ASharedSoundReachesTheRoom) {
  testkit::Relay relay;
  relay.route_here();
  relay.set_roster(R"([{"peer":1,"uid":101,"host":true,"name":"Ann"}])");
  qv_engine::runtime::Runtime rt{"qv-rt", 2};
  auto tokens = std::make_shared<Tokens>();
  qv_engine::session::Neighbours n;
  LiveAudio live = attach_live_audio(n, rt, tokens, {.cid = "c3"});
  qv_engine::session::StartParams p;
  p.cid = "c3";
  auto started = qv_engine::session::Session::start(rt, p, tokens, n, [](const qv_engine::session::UiState&) {});
  ASSERT_TRUE(started) << started.error().text;
  std::shared_ptr<qv_engine::session::Session> session = *started;
  live.bind(session);
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return relay.live() >= 1; }));

  const auto ports = qv_app::session::ports_of(session);
  auto ring = std::make_shared<qv_app::voice::SoundRing>(1.0f);
  auto ok = ports.sound->start_sound({ring}, "Tone Maker");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_NE(session->my_sound(), nullptr);
  const auto text_seen = [&](std::string_view part) {
    return testkit::Relay::wait_until([&] {
      const auto texts = relay.texts();
      return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != t.npos; });
    });
  };
  EXPECT_TRUE(text_seen(R"("label":"Tone Maker","on":true,"t":"sound")"));
  // A second of tone in the ring goes out as the shared sound's media messages.
  std::vector<float> tone(96'000);
  for (size_t i = 0; i < tone.size() / 2; ++i)
    tone[2 * i] = tone[2 * i + 1] = float(0.5 * std::sin(2.0 * M_PI * 440.0 * double(i) / 48'000.0));
  ring->input()->push(std::span<const float>(tone).first(19'200));
  EXPECT_TRUE(testkit::Relay::wait_until([&] {
    for (const auto& b : relay.binaries()) {
      const auto h = qv_engine::proto::Header::parse(b);
      if (h && h->kind == 5) return true;
    }
    return false;
  })) << "no shared-sound media reached the relay";
  ports.sound->stop_sound();
  EXPECT_EQ(session->my_sound(), nullptr);
  session->leave();
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return relay.live() == 0; }));
  qv_base::seams::reset();
}

}  // namespace
}  // namespace qv_app::voice::program
