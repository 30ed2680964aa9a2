// The session's media side without a link: received pictures and their timing, cameras
// of members who come and go, the "screen" and key-request messages, the share's end
// when the role or a lock goes, the voice step beside a long holder of the shared state,
// the tick's report and grading on a fake clock, and lane 7's end-to-end messages.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "qv_engine/net/link.hpp"
#include "qv_engine/net/net.hpp"
#include "qv_engine/proto/fec.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"
#include "qv_engine/video/encode_loop.hpp"

namespace qv_engine::session {
namespace {

using nlohmann::json;

struct RecordingSink : VideoSink {
  fakes::Probe probe;
  std::vector<proto::Frame> frames;
  std::vector<uint32_t> cameras;
  size_t refines = 0;
  void frame(const proto::Frame& f) override {
    probe("sink.frame");
    frames.push_back(f);
  }
  void camera(uint32_t peer, const proto::Frame&) override {
    probe("sink.camera");
    cameras.push_back(peer);
  }
  void refine(ByteView) override {
    probe("sink.refine");
    ++refines;
  }
};

void stamp(Bytes& m, uint32_t peer) {
  for (int i = 0; i < 4; ++i) m[4 + i] = uint8_t(peer >> (8 * i));
}

// The messages of one picture as `from` sends it (the relay stamps the sender).
std::vector<Bytes> picture(uint8_t kind, uint32_t from, uint32_t frame_no, const Bytes& data, uint64_t send_us,
                           bool key = true) {
  uint32_t seq = frame_no * 100;
  auto msgs =
      proto::fragment_geom(kind, data, frame_no, key ? proto::kFlagKeyFrame : 0, 64, 48, 1, seq, send_us, 1024);
  for (Bytes& m : msgs) stamp(m, from);
  return msgs;
}

// A shared sound that counts its announcements.
struct AnnouncingSound : SoundSend {
  int announced = 0;
  void stop() override {}
  qv_engine::session::SenderView view() override { return {}; }
  std::optional<SoundTempo> tempo() override { return std::nullopt; }
  void announce() override { ++announced; }
};

json roster(std::initializer_list<uint32_t> peers) {
  json out = json::array();
  for (uint32_t p : peers) out.push_back({{"peer", p}, {"uid", 100 + p}, {"name", "user"}});
  return out;
}

class MediaCore : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  void make(StartParams params, bool e2e = false) {
    Neighbours n = fakes.neighbours();
    if (e2e) n.e2e = e2e_link;
    session = Session::assemble(params, n, published.notifier(), sender, clock);
    session->set_video_sink(sink);
    session->set_on_share_lost([this](std::string_view why) { lost.emplace_back(why); });
  }
  void welcome(uint32_t me, uint32_t host, json peers) {
    json w = {{"t", "welcome"}, {"peer", me}, {"host", host}, {"peers", std::move(peers)}};
    session->on_net_event(net::welcome_event(w.dump()));
  }
  void control(const json& m) { session->on_net_event(net::message_event(m.dump())); }
  void media(std::vector<Bytes> msgs) {
    for (Bytes& m : msgs) session->on_net_event({net::Event::Media{std::move(m)}});
  }
  // Control texts queued since the last call.
  std::vector<json> sent() {
    std::vector<json> out;
    while (auto q = sender.queues().pop_next(false, true)) {
      if (q->is_text) out.push_back(json::parse(q->bytes.begin(), q->bytes.end()));
    }
    return out;
  }
  static bool has(const std::vector<json>& msgs, const json& m) {
    return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
  }

  // The sessions' own clock, which stamps and times every picture here.
  uint64_t now_us() const { return uint64_t(clock.now_us()); }

  qv_base::FakeClock clock;
  net::Sender sender{clock};
  fakes::Fakes fakes;
  fakes::Published published;
  std::shared_ptr<fakes::FakeE2e> e2e_link = std::make_shared<fakes::FakeE2e>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::vector<std::string> lost;
  std::shared_ptr<Session> session;
};

TEST_F(MediaCore, ScreenOnlyFromTheHostAndWithItsCrop) {
  welcome(2, 1, roster({1, 2, 3}));
  const Bytes data(3000, 7);
  auto msgs = picture(2, 1, 0, data, now_us());
  Bytes shorty(msgs[0].begin(), msgs[0].begin() + 36);  // header and sub-header, no payload
  media({shorty});
  media(picture(2, 3, 0, data, now_us()));  // not the host
  EXPECT_TRUE(sink->frames.empty());
  media(msgs);
  ASSERT_EQ(sink->frames.size(), 1u);
  EXPECT_EQ(sink->frames[0].bytes, data);
  EXPECT_FALSE(sink->frames[0].crop);

  // A picture that opens with a crop record loses it and carries the crop.
  std::array<uint8_t, kCropPrefixBytes> rec{};
  video::write_crop_prefix(video::Crop{0, 0, 640, 360}, 1920, 1080, rec.data());
  Bytes cropped(rec.begin(), rec.end());
  cropped.insert(cropped.end(), data.begin(), data.end());
  media(picture(2, 1, 1, cropped, now_us(), false));
  ASSERT_EQ(sink->frames.size(), 2u);
  EXPECT_EQ(sink->frames[1].bytes, data);
  ASSERT_TRUE(sink->frames[1].crop);
  EXPECT_EQ((*sink->frames[1].crop)[2], 640);
  EXPECT_EQ(session->media_counts().frames_received, 2u);

  // While this member hosts, screen video is nobody's.
  welcome(2, 2, roster({1, 2, 3}));
  media(picture(2, 1, 0, data, now_us()));
  EXPECT_EQ(sink->frames.size(), 2u);
}

TEST_F(MediaCore, ParityRebuildsALostFragment) {
  welcome(2, 1, roster({1, 2}));
  Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  auto frags = picture(2, 1, 0, data, now_us());
  ASSERT_EQ(frags.size(), 3u);
  uint32_t parity_seq = 0;
  auto parity = fec::parity_messages(frags, 1, parity_seq);
  ASSERT_EQ(parity.size(), 1u);
  stamp(parity[0], 1);
  frags.erase(frags.begin() + 1);  // lost on the way
  media(std::move(frags));
  EXPECT_TRUE(sink->frames.empty());
  media(std::move(parity));
  ASSERT_EQ(sink->frames.size(), 1u);
  EXPECT_EQ(sink->frames[0].bytes, data);
  EXPECT_EQ(session->media_counts().screen.delivered_after_parity, 1u);
}

TEST_F(MediaCore, PicturesWaitForTheVoiceAndGoInOrder) {
  StartParams p;
  p.sync_ms = 200;  // the host's voice plays 200 ms behind
  make(p);
  welcome(2, 1, roster({1, 2}));
  // The host's clock runs 5 s ahead of ours: the least transit is -5 s, and this
  // picture is due 200 ms from now.
  const uint64_t now = now_us();
  media(picture(2, 1, 0, Bytes(500, 1), now + 5'000'000));
  EXPECT_TRUE(sink->frames.empty());
  EXPECT_EQ(session->media_counts().held, 1u);
  // A later picture that took 4 s longer is overdue: it shows at once, after the held one.
  media(picture(2, 1, 1, Bytes(500, 2), now + 1'000'000, false));
  ASSERT_EQ(sink->frames.size(), 2u);
  EXPECT_EQ(sink->frames[0].frame, 0u);
  EXPECT_EQ(sink->frames[1].frame, 1u);
  EXPECT_EQ(session->media_counts().held, 0u);
}

TEST_F(MediaCore, CamerasOfMembersWhoLeaveMakeRoomForNewOnes) {
  json everyone = json::array();
  for (uint32_t p = 1; p <= 23; ++p) everyone.push_back({{"peer", p}, {"uid", 100 + p}});
  welcome(1, 1, everyone);
  for (uint32_t p = 2; p <= 23; ++p) media(picture(4, p, 0, Bytes(200, uint8_t(p)), now_us()));
  EXPECT_EQ(session->media_counts().cameras, 21u);
  EXPECT_EQ(sink->cameras.size(), 21u);  // the 22nd member's camera found no room
  EXPECT_EQ(std::count(sink->cameras.begin(), sink->cameras.end(), 23u), 0);

  // Member 2 leaves: its reassembler goes, and member 23's camera shows.
  everyone.erase(everyone.begin() + 1);
  control({{"t", "peers"}, {"peers", everyone}});
  EXPECT_EQ(session->media_counts().cameras, 20u);
  media(picture(4, 23, 0, Bytes(200, 23), now_us()));
  EXPECT_EQ(std::count(sink->cameras.begin(), sink->cameras.end(), 23u), 1);
  // Our own camera coming back is not shown.
  media(picture(4, 1, 0, Bytes(200, 1), now_us()));
  EXPECT_EQ(std::count(sink->cameras.begin(), sink->cameras.end(), 1u), 0);
}

TEST_F(MediaCore, ScreenAnnouncementsOnlyFromTheHost) {
  welcome(2, 1, roster({1, 2, 3}));
  control({{"t", "screen"}, {"on", true}, {"w", 1920}, {"h", 1080}, {"label", "Desk"}, {"peer", 3}});
  EXPECT_FALSE(session->state().screen_on);
  control({{"t", "screen"},
           {"on", true},
           {"w", 1920},
           {"h", 1080},
           {"label", "Desk"},
           {"os", "linux"},
           {"paused", "dark"},
           {"peer", 1}});
  UiState s = session->state();
  EXPECT_TRUE(s.screen_on);
  EXPECT_EQ(s.screen_w, 1920u);
  EXPECT_EQ(s.screen_label, "Desk");
  EXPECT_EQ(s.screen_paused, "dark");
  media(picture(2, 1, 0, Bytes(100, 1), now_us()));
  control({{"t", "screen"}, {"on", false}, {"paused", "dark"}, {"peer", 1}});
  s = session->state();
  EXPECT_FALSE(s.screen_on);
  EXPECT_EQ(s.screen_paused, "");
  // The reassembler starts over: a frame that continues the old stream is not shown.
  media(picture(2, 1, 1, Bytes(100, 2), now_us(), false));
  EXPECT_EQ(sink->frames.size(), 1u);
}

TEST_F(MediaCore, KeyRequestsCountOncePerViewerEveryHalfSecond) {
  welcome(1, 1, roster({1, 2, 3}));
  ASSERT_TRUE(session->start_share_with("Desk", 1920, 1080));
  control({{"t", "kf_request"}, {"peer", 2}});
  control({{"t", "kf_request"}, {"peer", 2}});
  control({{"t", "kf_request"}, {"peer", 3}});
  EXPECT_EQ(session->media_counts().keyframe_asks, 2u);
  clock.advance_us(600'000);
  control({{"t", "kf_request"}, {"peer", 2}});
  EXPECT_EQ(session->media_counts().keyframe_asks, 3u);
}

TEST_F(MediaCore, TheHostsOwnShareNamesItsScreen) {
  // A former host's screen, then the role and a share of the user's own.
  welcome(2, 1, roster({1, 2}));
  control({{"t", "screen"}, {"on", true}, {"w", 640}, {"h", 360}, {"label", "Display 1"}, {"peer", 1}});
  EXPECT_EQ(session->state().screen_label, "Display 1");
  welcome(2, 2, roster({1, 2}));
  ASSERT_TRUE(session->start_share_with("Desk", 1920, 1080));
  EXPECT_EQ(session->state().screen_label, "Desk");
}

TEST_F(MediaCore, TheShareEndsWithTheHostRoleOrALock) {
  welcome(2, 1, roster({1, 2}));
  auto refused = session->start_share_with("Desk", 1920, 1080);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Only the host can share the screen.");

  welcome(2, 2, roster({1, 2}));
  ASSERT_TRUE(session->start_share_with("Desk", 1920, 1080, std::string(60, 'd')));
  auto msgs = sent();
  EXPECT_TRUE(has(msgs, {{"t", "screen"},
                         {"on", true},
                         {"w", 1920},
                         {"h", 1080},
                         {"label", "Desk"},
                         {"os", "linux"},
                         {"daw", std::string(48, 'd')}}));
  EXPECT_TRUE(session->state().sharing);

  // The relay gives the role to someone else: the share ends and capture is told to stop.
  welcome(2, 1, roster({1, 2}));
  EXPECT_FALSE(session->state().sharing);
  EXPECT_EQ(lost, (std::vector<std::string>{"host"}));
  EXPECT_FALSE(has(sent(), {{"t", "screen"}, {"on", false}}));

  // A screen lock while sharing: ended too, and viewers hear of it.
  welcome(2, 2, roster({1, 2}));
  ASSERT_TRUE(session->start_share_with("Desk", 1920, 1080));
  sent();
  control({{"t", "lock"}, {"lock", {"screen"}}});
  EXPECT_FALSE(session->state().sharing);
  EXPECT_EQ(lost, (std::vector<std::string>{"host", "lock"}));
  EXPECT_TRUE(has(sent(), {{"t", "screen"}, {"on", false}}));
  auto locked = session->start_share_with("Desk", 1920, 1080);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Screen sharing is locked in this session.");

  // stop_share without a share sends nothing but publishes.
  const size_t before = published.count();
  session->stop_share();
  EXPECT_TRUE(sent().empty());
  EXPECT_GT(published.count(), before);
}

TEST_F(MediaCore, TheVoiceStepDoesNotWaitForALongHolderOfTheSharedState) {
  welcome(2, 1, roster({1, 2}));
  std::promise<void> inside, release;
  auto inside_f = inside.get_future();
  auto release_f = release.get_future().share();
  // A welcome resets the control gate, part of the shared state, under its lock; this
  // gate holds the lock until told.
  bool held = false;
  fakes.gate->on_reset = [&] {
    if (std::exchange(held, true)) return;
    inside.set_value();
    release_f.wait();
  };
  // The owner (this thread) holds the lock inside the sink; the audio thread steps meanwhile.
  std::thread audio([&] {
    inside_f.wait();
    Session::AudioOut out;
    voice::Block mic{};
    for (int i = 0; i < 3; ++i) session->audio_tick_dub(mic, nullptr, out);  // returns while the lock is held
    release.set_value();
  });
  welcome(2, 1, roster({1, 2}));
  audio.join();
  fakes.gate->on_reset = nullptr;
  EXPECT_TRUE(held);
}

// Whether another thread can take the session's state lock now (waits up to 30 s).
bool state_unlocked(const std::shared_ptr<Session>& s) {
  auto answered = std::make_shared<std::promise<void>>();
  auto answer = answered->get_future();
  // Detached: a lock held by the caller would keep the reader waiting past this call.
  std::thread([s, answered] {
    (void)s->state();
    answered->set_value();
  }).detach();
  return answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST_F(MediaCore, NeighboursAreCalledWithTheStateUnlocked) {
  std::set<std::string> called, locked;
  const auto check = [&](std::string_view what) {
    called.emplace(what);
    if (!state_unlocked(session)) locked.emplace(what);
  };
  fakes.probe_with(check);
  sink->probe.on_call = check;

  const auto peers = [](uint32_t conn_of_1) {
    return json::array({{{"peer", 1}, {"uid", 101}, {"conn", conn_of_1}},
                        {{"peer", 2}, {"uid", 102}, {"conn", 20}},
                        {{"peer", 3}, {"uid", 103}, {"conn", 30}}});
  };
  json w = {{"t", "welcome"},
            {"peer", 2},
            {"host", 1},
            {"peers", peers(10)},
            {"b2b", json::object()},
            {"sounds", json::array({{{"peer", 3}, {"name", "Keys"}, {"label", "L"}}})}};
  session->on_net_event(net::welcome_event(w.dump()));
  control({{"t", "peers"}, {"peers", peers(11)}});  // member 1 came back on a new connection
  control({{"t", "sound"}, {"peer", 3}, {"on", true}, {"name", "Keys"}});
  control({{"t", "sound"}, {"peer", 3}, {"on", false}});
  control({{"t", "b2b"}, {"plan", json::object()}});
  session->set_volume(3, 0.5f);
  session->set_sound_volume(3, false, 0.5f);
  media(picture(2, 1, 0, Bytes(100, 1), now_us()));  // the host's screen
  media(picture(4, 3, 0, Bytes(100, 3), now_us()));  // a member's camera
  Bytes refine;
  proto::Header{.send_us = now_us(), .peer = 1, .kind = uint8_t(proto::Kind::kRefine)}.write(refine);
  refine.push_back(0);
  media({refine});

  EXPECT_TRUE(locked.empty()) << "called with the state locked: " << testing::PrintToString(locked);
  for (const char* call :
       {"voice.keep_only", "voice.restart", "voice.set_volume", "mixer.keep_only", "mixer.clear_sources",
        "mixer.announce_src", "mixer.remove_src", "mixer.set_volume", "translator.try_identity",
        "translator.try_roster", "gains.set_me", "gains.apply", "sink.frame", "sink.camera", "sink.refine"}) {
    EXPECT_TRUE(called.contains(call)) << call;
  }
}

TEST_F(MediaCore, TheTickReportsToTheSharerAndGrades) {
  uint64_t up = 0, down = 0;
  session->tick(up, down);
  EXPECT_EQ(session->state().quality.level, "down");
  EXPECT_EQ(session->state().quality.words, "Connecting to Quorvel...");

  welcome(2, 1, roster({1, 2}));
  control({{"t", "screen"}, {"on", true}, {"w", 1920}, {"h", 1080}, {"peer", 1}});
  session->set_view(800, 450, video::Viewport{0.0, 0.0, 0.5, 0.5});
  sent();
  session->tick(up, down);
  const UiState s = session->state();
  EXPECT_EQ(s.quality.level, "good");
  EXPECT_EQ(s.quality.words, "Excellent");
  EXPECT_EQ(s.quality.path, "WebSocket (TCP)");
  EXPECT_EQ(s.quality.mode, "auto");
  json report;
  for (const json& m : sent()) {
    if (m["t"] == "rx_stats") report = m;
  }
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["needW"], 800);
  EXPECT_EQ(report["vw"], 5000.0);
  EXPECT_EQ(report["rf"], 1);

  // The sharer reads it.
  fakes::Fakes other;
  net::Sender other_sender(clock);
  auto sharer = Session::assemble({}, other.neighbours(), {}, other_sender, clock);
  sharer->on_net_event(
      net::welcome_event((json{{"t", "welcome"}, {"peer", 1}, {"host", 1}, {"peers", roster({1, 2})}}).dump()));
  ASSERT_TRUE(sharer->start_share_with("Desk", 1920, 4));
  sharer->push_screen_frame(Bytes(1920 * 4 * 4, 0), 1920, 4, 1920 * 4);
  report["peer"] = 2;
  report["lateMs"] = 300;
  report["fec"] = 1;
  sharer->on_net_event(net::message_event(report.dump()));
  sharer->on_net_event(net::message_event((json{{"t", "rx_stats"}, {"peer", 9}, {"needW", 100}}).dump()));
  uint64_t up2 = 0, down2 = 0;
  sharer->tick(up2, down2);
  // The widest need counts (member 9 asks for less).
  EXPECT_EQ(sharer->media_counts().target_width, 800u);
  EXPECT_FALSE(sharer->parity_on());  // no datagram path: parity has nothing to repair
  EXPECT_DOUBLE_EQ(sharer->send_tuning().late_pressure, 0.5);
  other_sender.datagram_path().up = true;
  sharer->tick(up2, down2);
  EXPECT_TRUE(sharer->parity_on());
  EXPECT_EQ(sharer->state().quality.path, "QUIC (UDP)");
  EXPECT_DOUBLE_EQ(sharer->send_tuning().late_pressure, 0.4);
  clock.advance_us(4'000'000);
  sharer->tick(up2, down2);
  EXPECT_FALSE(sharer->parity_on());  // the viewer's "fec" is 4 s old
}

TEST_F(MediaCore, EndToEndControlMessagesAreNotDroppedForAppData) {
  auto msg = [](uint8_t kind, uint8_t tag) {
    Bytes b;
    proto::Header{.kind = kind}.write(b);
    b.push_back(tag);
    return b;
  };
  for (int i = 0; i < 60; ++i) sender.send(net::Lane::kAppData, msg(10, uint8_t(i)));
  for (int i = 0; i < 10; ++i) sender.send(net::Lane::kAppData, msg(11, uint8_t(i)));
  size_t e2e = 0, app = 0;
  uint8_t first_app = 255;
  while (auto q = sender.queues().pop_next(false, true)) {
    if (q->bytes[2] == 11) ++e2e;
    if (q->bytes[2] == 10 && app++ == 0) first_app = q->bytes[20];
  }
  EXPECT_EQ(e2e, 10u);
  EXPECT_EQ(app, 54u);
  EXPECT_EQ(first_app, 6);  // the oldest application data went
  EXPECT_EQ(sender.counters().e2e_drops.load(), 0u);
  // Only far beyond the cap does an end-to-end message go, and it is counted...
  for (int i = 0; i < 1030; ++i) sender.send(net::Lane::kAppData, msg(11, 0));
  EXPECT_EQ(sender.counters().e2e_drops.load(), 6u);
  // ... and the tick tells the end-to-end link.
  make({}, true);
  uint64_t up = 0, down = 0;
  session->tick(up, down);
  EXPECT_EQ(e2e_link->lost, 6u);
}

TEST_F(MediaCore, OwnRecordingIsAskedForAgainAfterAWelcome) {
  welcome(2, 1, roster({1, 2}));
  session->set_rec(true);
  EXPECT_TRUE(has(sent(), {{"t", "rec"}, {"on", true}}));
  control({{"t", "rec"}, {"peer", 2}, {"on", true}, {"uid", 102}, {"name", "me"}});
  EXPECT_TRUE(session->state().my_rec);
  welcome(2, 1, roster({1, 2}));
  EXPECT_TRUE(has(sent(), {{"t", "rec"}, {"on", true}}));
  // A denial ends the wish.
  control({{"t", "rec_denied"}});
  EXPECT_EQ(session->state().rec_note, "Recording is not allowed.");
  welcome(2, 1, roster({1, 2}));
  EXPECT_FALSE(has(sent(), {{"t", "rec"}, {"on", true}}));
}

TEST_F(MediaCore, HostAsksEndAfterAMinuteOrWithTheMemberWhoAsked) {
  session->on_net_event(net::welcome_event(
      (json{{"t", "welcome"}, {"peer", 2}, {"role", "owner"}, {"host", 0}, {"peers", roster({1, 2, 3, 4})}})
          .dump()));
  control({{"t", "host_ask"}, {"peer", 3}, {"uid", 103}, {"name", "Cy"}});
  clock.advance_ms(30'000);
  control({{"t", "host_ask"}, {"peer", 4}, {"uid", 104}, {"name", "Di"}});
  uint64_t up = 0, down = 0;
  session->tick(up, down);
  ASSERT_EQ(session->state().host_asks.size(), 2u);

  // Di leaves: her ask goes with her at the next tick.
  control({{"t", "peers"}, {"peers", roster({1, 2, 3})}});
  session->tick(up, down);
  ASSERT_EQ(session->state().host_asks.size(), 1u);
  EXPECT_EQ(session->state().host_asks[0].peer, 3u);

  // Cy's ask is a minute old.
  clock.advance_ms(29'999);
  session->tick(up, down);
  EXPECT_EQ(session->state().host_asks.size(), 1u);
  clock.advance_ms(1);
  session->tick(up, down);
  EXPECT_TRUE(session->state().host_asks.empty());

  // This member's own ask is forgotten a minute after the relay confirmed it.
  control({{"t", "host_ask_sent"}, {"to", 1}});
  EXPECT_TRUE(session->state().host_asked);
  clock.advance_ms(59'999);
  session->tick(up, down);
  EXPECT_TRUE(session->state().host_asked);
  clock.advance_ms(1);
  session->tick(up, down);
  EXPECT_FALSE(session->state().host_asked);
}

TEST_F(MediaCore, ReleasingTheHostRoleEndsTheShareFirst) {
  welcome(2, 2, roster({1, 2}));
  ASSERT_TRUE(session->start_share_with("Desk", 1920, 1080));
  sent();
  session->host_release();
  EXPECT_FALSE(session->state().sharing);
  const std::vector<json> msgs = sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], (json{{"t", "screen"}, {"on", false}}));
  EXPECT_EQ(msgs[1], (json{{"t", "host_release"}}));
  // The relay's next word is not taken for a screen lock: the share is already over.
  control({{"t", "hand"}, {"peer", 1}, {"uid", 101}, {"name", "Ann"}});
  EXPECT_TRUE(lost.empty());
  EXPECT_FALSE(has(sent(), {{"t", "screen"}, {"on", false}}));
}

TEST_F(MediaCore, AWelcomeAnnouncesTheCurrentShareAgain) {
  welcome(2, 2, roster({1, 2}));
  ASSERT_TRUE(session->start_share_with("Desk", 1920, 1080, std::string("Live")));
  session->set_screen_paused("dark");
  auto sound = std::make_shared<AnnouncingSound>();
  ASSERT_TRUE(
      session->start_sound([sound]() -> std::expected<std::shared_ptr<SoundSend>, std::string> { return sound; }));
  sent();
  // A reconnection: the relay's record of the screen is empty.
  welcome(2, 2, roster({1, 2}));
  EXPECT_TRUE(has(sent(), {{"t", "screen"},
                           {"on", true},
                           {"w", 1920},
                           {"h", 1080},
                           {"label", "Desk"},
                           {"os", "linux"},
                           {"daw", "Live"},
                           {"paused", "dark"}}));
  EXPECT_EQ(sound->announced, 1);
  // Live again: the next welcome says so.
  session->set_screen_paused("");
  sent();
  welcome(2, 2, roster({1, 2}));
  EXPECT_TRUE(has(sent(), {{"t", "screen"},
                           {"on", true},
                           {"w", 1920},
                           {"h", 1080},
                           {"label", "Desk"},
                           {"os", "linux"},
                           {"daw", "Live"}}));
  EXPECT_EQ(sound->announced, 2);
}

TEST_F(MediaCore, PicturesWaitForTheDawLinksDelay) {
  struct Case {
    std::optional<double> daw_sync_ms;
    size_t held;
  };
  for (const Case c : {Case{std::nullopt, 0}, Case{300.0, 1}}) {
    make({});
    fakes.daw->own_sync_ms = c.daw_sync_ms;
    session->tick_detail();
    welcome(2, 1, roster({1, 2}));
    media(picture(2, 1, 0, Bytes(500, 1), now_us()));
    EXPECT_EQ(session->media_counts().held, c.held) << c.daw_sync_ms.value_or(0);
    EXPECT_EQ(sink->frames.size(), 1 - c.held);
    sink->frames.clear();
  }
}

TEST_F(MediaCore, EveryHostUpdateThatLeavesAViewerDropsThePartPicture) {
  welcome(2, 1, roster({1, 2}));
  std::vector<Bytes> parts = picture(2, 1, 0, Bytes(3000, 1), now_us());
  ASSERT_EQ(parts.size(), 3u);
  Bytes last = parts.back();
  parts.pop_back();
  media(std::move(parts));
  // The relay names the same host again: what was put together so far is dropped.
  control({{"t", "host"}, {"peer", 1}, {"name", "Ann"}});
  media({last});
  EXPECT_TRUE(sink->frames.empty());
  EXPECT_EQ(session->media_counts().frames_received, 0u);
}

TEST_F(MediaCore, CameraFragmentsNumberOnAcrossPictures) {
  session->on_net_event(net::welcome_event(
      (json{{"t", "welcome"},
            {"peer", 2},
            {"host", 1},
            {"peers", json::array({{{"peer", 1}, {"uid", 101}}, {{"peer", 2}, {"uid", 102}, {"talk", true}}})}})
          .dump()));
  ASSERT_TRUE(session->state().can_talk);
  sent();
  session->send_camera(Bytes(20'000, 1), true, 320, 240);
  session->send_camera(Bytes(20'000, 2), false, 320, 240);
  std::vector<uint32_t> seqs;
  while (auto q = sender.queues().pop_next(false, true)) {
    if (q->is_text) continue;
    const auto h = proto::Header::parse(q->bytes);
    if (h && h->kind == uint8_t(proto::Kind::kCamera)) seqs.push_back(h->seq);
  }
  ASSERT_EQ(seqs.size(), 6u);  // three fragments each over the relay's stream
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
}

TEST_F(MediaCore, NothingIsCroppedWhileTheRecorderTakesTheScreen) {
  welcome(1, 1, roster({1, 2}));
  ASSERT_TRUE(session->start_share_with("Desk", 1920, 1080));
  session->push_screen_frame(Bytes(1920 * 1080 * 4, 0), 1920, 1080, 1920 * 4);
  const json view = {{"t", "rx_stats"}, {"peer", 2},  {"needW", 1920}, {"vx", 0},
                     {"vy", 0},         {"vw", 5000}, {"vh", 5000}};
  uint64_t up = 0, down = 0;
  control(view);
  session->tick(up, down);
  ASSERT_TRUE(session->media_counts().crop);  // one viewer sees a quarter: only it is sent
  session->set_record_video([](ByteView, bool, uint32_t, uint32_t) {});
  control(view);
  session->tick(up, down);
  EXPECT_FALSE(session->media_counts().crop);
  session->set_record_video(std::nullopt);
  control(view);
  session->tick(up, down);
  EXPECT_TRUE(session->media_counts().crop);
}

TEST_F(MediaCore, MusicGapsFromSomeoneElsesDawAreGraded) {
  welcome(2, 1, roster({1, 2}));
  struct Case {
    bool playing, enabled, plugin_playing;
    int64_t host_uid;
    double loss;
    const char* words;
  };
  constexpr const char* kGaps =
      "Music has gaps - the connection is unsteady, pause big downloads and video streams";
  for (const Case c :
       {Case{true, true, false, 101, 0.05, kGaps}, Case{true, true, false, 0, 0.03, kGaps},
        Case{true, true, false, 101, 0.029, "Excellent"}, Case{false, true, false, 101, 0.05, "Excellent"},
        Case{true, false, false, 101, 0.05, "Excellent"}, Case{true, true, true, 101, 0.05, "Excellent"},
        Case{true, true, false, 102, 0.05, "Excellent"}}) {
    DawLink::Ui v;
    v.connected = true;
    v.enabled = c.enabled;
    v.plugin_playing = c.plugin_playing;
    v.host_uid = c.host_uid;
    v.playout.playing = c.playing;
    v.playout.loss = c.loss;
    fakes.daw->view = v;
    uint64_t up = 0, down = 0;
    session->tick(up, down);
    EXPECT_EQ(session->state().quality.words, c.words) << c.host_uid << " " << c.loss;
    EXPECT_EQ(session->state().quality.level, std::string(c.words) == "Excellent" ? "good" : "poor");
  }
}

}  // namespace
}  // namespace qv_engine::session
