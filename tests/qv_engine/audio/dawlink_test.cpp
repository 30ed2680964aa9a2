// The DAW link: its token source, the relay's messages, the frame queue, the echo of the
// user's own DAW, the loop's statistics and sync source; then on the local relay, a DAW
// plug-in's frames reaching a receive-only link and being played out.
#include "qv_engine/audio/dawlink.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/seams.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "testkit/daw_client.hpp"
#include "testkit/relay.hpp"

namespace qv_engine::dawlink {
namespace {

using Json = nlohmann::json;

net::Event welcome(const Json& j) { return net::welcome_event(j.dump()); }
net::Event message(const Json& j) { return net::message_event(j.dump()); }
net::Event media(Bytes b) { return net::Event{net::Event::Media{std::move(b)}}; }
Bytes frame(uint32_t seq, size_t len = 0) {
  auto f = testkit::DawClient::pcm_frame(7, seq, 1000);
  if (len) f.resize(len, 0);
  return f;
}

// The control texts queued on the link's sender, in order.
std::vector<std::string> sent_texts(const net::Sender& s) {
  std::vector<std::string> out;
  while (auto q = s.queues().pop_next(false, true))
    if (q->is_text) out.emplace_back(q->bytes.begin(), q->bytes.end());
  return out;
}

struct Fixture {
  qv_base::FakeClock clock;
  net::Sender sender{clock};
  std::shared_ptr<program::Feed> feed = std::make_shared<program::Feed>(960, 9600);
  std::shared_ptr<DawLink> link = DawLink::make(sender, true, feed);
};

TEST(WsTokens, RelayAddress) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"wss://r1.x.net/session/media", "wss://r1.x.net/session/ws"},
      {"wss://r1.x.net/session/mediax", "wss://r1.x.net/session/mediax"},
      {"wss://r1.x.net/session/ws", "wss://r1.x.net/session/ws"},
      {"/session/media", "/session/ws"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ws_address(c.in), c.out);
  }
}

TEST(DawLink, WelcomeRosterAndHost) {
  Fixture f;
  f.link->on_event(welcome({{"t", "welcome"},
                            {"sid", std::string(80, 's')},
                            {"host", 3},
                            {"codec", {{"label", "Mix\x01 bus " + std::string(60, 'x')}}},
                            {"peers", Json::array({{{"peer", 3}, {"uid", 30}, {"host", true}, {"name", "Ann"}},
                                                   {{"peer", 4}, {"uid", -4}}})}}));
  DawView v = f.link->view();
  EXPECT_TRUE(v.connected);
  EXPECT_EQ(v.host_peer, 3u);
  EXPECT_EQ(v.host_uid, 30);
  EXPECT_EQ(v.host_name, "Ann");
  EXPECT_EQ(v.label, "Mix bus " + std::string(40, 'x'));

  // A host entry without "peer" keeps the known host peer; no host entry clears the uid
  // but keeps the name.
  f.link->on_event(
      message({{"t", "peers"}, {"peers", Json::array({{{"uid", 31}, {"host", true}, {"name", "Bo"}}})}}));
  v = f.link->view();
  EXPECT_EQ(v.host_peer, 3u);
  EXPECT_EQ(v.host_uid, 31);
  EXPECT_EQ(v.host_name, "Bo");
  f.link->on_event(message({{"t", "peers"}, {"peers", Json::array({{{"peer", 4}, {"uid", 40}}})}}));
  v = f.link->view();
  EXPECT_EQ(v.host_uid, 0);
  EXPECT_EQ(v.host_name, "Bo");

  // 100 entries: the uids of the first 64 only, the host found among all.
  Json big = Json::array();
  for (uint32_t p = 1; p <= 100; ++p)
    big.push_back({{"peer", p}, {"uid", 1000 + p}, {"host", p == 90}, {"name", "n"}});
  f.link->on_event(message({{"t", "peers"}, {"peers", big}}));
  EXPECT_EQ(f.link->view().host_uid, 1090);
  f.link->on_event(message({{"t", "host"}, {"peer", 64}, {"name", "New"}}));
  v = f.link->view();
  EXPECT_EQ(v.host_peer, 64u);
  EXPECT_EQ(v.host_uid, 1064);
  EXPECT_EQ(v.host_name, "New");
  EXPECT_EQ(v.label, "");
  f.link->on_event(message({{"t", "host"}, {"peer", 65}}));
  EXPECT_EQ(f.link->view().host_uid, 0);  // beyond the first 64 entries
  f.link->on_event(message({{"t", "host"}, {"peer", -1}}));
  EXPECT_EQ(f.link->view().host_peer, 0u);

  // Uids that do not fit skip the entry; odd messages change nothing.
  f.link->on_event(message(
      {{"t", "peers"},
       {"peers", Json::array({{{"peer", 5}, {"uid", 1.5}}, {{"peer", 6}, {"uid", 18446744073709551615ull}}})}}));
  f.link->on_event(message({{"t", "host"}, {"peer", 5}}));
  EXPECT_EQ(f.link->view().host_uid, 0);
  f.link->on_event(message({{"t", "codec"}, {"label", "Keys"}}));
  f.link->on_event(message({{"t", 5}, {"label", "x"}}));
  f.link->on_event(message(Json::array({1, 2})));
  f.link->on_event(message({{"t", "other"}}));
  EXPECT_EQ(f.link->view().label, "Keys");

  f.link->on_event(net::Event{net::Event::Down{"gone", 1}});
  EXPECT_FALSE(f.link->view().connected);
  // A welcome that is no object still connects, with no host.
  f.link->on_event(net::welcome_event("[1]"));
  v = f.link->view();
  EXPECT_TRUE(v.connected);
  EXPECT_EQ(v.host_peer, 0u);
}

TEST(DawLink, AMembersRosterOrHostForwardedByTheRelayChangesNothing) {
  Fixture f;
  f.link->on_event(welcome({{"t", "welcome"},
                            {"host", 3},
                            {"peers", Json::array({{{"peer", 3}, {"uid", 30}, {"host", true}, {"name", "Ann"}},
                                                   {{"peer", 4}, {"uid", 40}, {"name", "Bea"}}})}}));
  // Bea's texts, with the sender the relay adds to what it forwards.
  f.link->on_event(message({{"t", "host"}, {"peer", 4}, {"name", "Bea"}, {"uid", 40}}));
  f.link->on_event(message({{"t", "peers"},
                            {"peers", Json::array({{{"peer", 4}, {"uid", 40}, {"host", true}}})},
                            {"peer", 4},
                            {"uid", 40},
                            {"name", "Bea"}}));
  f.link->on_event(message(
      {{"t", "peers"}, {"peers", Json::array({{{"peer", 4}, {"uid", 40}, {"host", true}}})}, {"peer", 4}}));
  DawView v = f.link->view();
  EXPECT_EQ(v.host_peer, 3u);
  EXPECT_EQ(v.host_uid, 30);
  EXPECT_EQ(v.host_name, "Ann");
  f.link->on_event(message({{"t", "host"}, {"peer", 4}, {"name", "Bea"}}));  // the relay's own
  EXPECT_EQ(f.link->view().host_uid, 40);
}

TEST(DawLink, FrameSizeAndQueueBound) {
  Fixture f;
  f.link->on_event(media(frame(1, kMaxFrameBytes + 1)));
  EXPECT_EQ(f.link->queued(), 0u);
  f.link->on_event(media(frame(1, kMaxFrameBytes)));
  EXPECT_EQ(f.link->queued(), 1u);
  for (uint32_t s = 2; s <= 1501; ++s) f.link->on_event(media(frame(s)));
  EXPECT_EQ(f.link->queued(), 1501u);
  f.link->on_event(media(frame(1502)));
  EXPECT_EQ(f.link->queued(), 1501u);

  // A guard decides what plays: here it refuses everything.
  Fixture g;
  g.link->set_guard([](ByteView, int64_t) { return std::vector<Bytes>{}; });
  g.link->on_event(media(frame(1)));
  EXPECT_EQ(g.link->queued(), 0u);
  g.link->set_guard([](ByteView b, int64_t) {
    return std::vector<Bytes>{Bytes(b.begin(), b.end()), Bytes(b.begin(), b.end())};
  });
  g.link->on_event(media(frame(1)));
  EXPECT_EQ(g.link->queued(), 2u);
}

TEST(DawLink, OwnDawEchoGoesToTheProgramOnlyWhenRequested) {
  Fixture f;
  f.feed->set_active(true);
  f.link->on_event(welcome(
      {{"t", "welcome"}, {"host", 2}, {"peers", Json::array({{{"peer", 2}, {"uid", 77}, {"host", true}}})}}));
  f.link->set_self_audio(false, 77, f.feed);
  f.link->on_event(media(frame(0)));
  EXPECT_EQ(f.link->queued(), 0u);
  EXPECT_EQ(f.feed->queued(), 0u);

  f.link->set_self_audio(true, 77, f.feed);
  f.link->set_self_audio(true, 77, f.feed);  // twice: one request
  for (uint32_t s = 1; s <= 3; ++s) f.link->on_event(media(frame(s)));
  EXPECT_EQ(f.link->queued(), 0u);
  EXPECT_EQ(f.feed->queued(), 3u * 1920);

  // Someone else's DAW plays out as usual.
  f.link->set_self_audio(true, 78, f.feed);
  f.link->on_event(media(frame(4)));
  EXPECT_EQ(f.link->queued(), 1u);

  // A reconnect asks again; switching off says so once.
  f.link->on_event(net::Event{net::Event::Down{"gone", 1}});
  f.link->on_event(welcome({{"t", "welcome"}}));
  f.link->set_self_audio(false, 78, f.feed);
  f.link->set_self_audio(false, 78, f.feed);
  EXPECT_EQ(sent_texts(f.sender),
            (std::vector<std::string>{R"({"on":true,"t":"self_audio"})", R"({"on":true,"t":"self_audio"})",
                                      R"({"on":false,"t":"self_audio"})"}));
  EXPECT_FALSE(f.link->asks_self_audio());
}

TEST(DawLink, StatisticsOncePerSecondWhileAHostIsKnown) {
  Fixture f;
  for (double t = 0; t <= 1500; t += 2) EXPECT_FALSE(f.link->step(t));  // not connected
  f.link->on_event(welcome({{"t", "welcome"}, {"host", 5}}));
  int stats = 0;
  for (double t = 1502; t <= 4500; t += 2) {
    if (auto s = f.link->step(t)) {
      ++stats;
      EXPECT_EQ(Json::parse(*s)["t"], "stat");
    }
  }
  EXPECT_EQ(stats, 3);  // at 2000, 3000, 4000 ms
  const auto texts = sent_texts(f.sender);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(Json::parse(texts[0])["t"], "stat");
}

TEST(DawLink, LowDelayRetargetsTheWorker) {
  Fixture f;
  f.link->set_low_delay(true);
  auto out = f.link->attach_output(1024, 48000, 10);
  ASSERT_TRUE(out.output);
  EXPECT_EQ(out.outputs->load(), 1u);
  // The new worker keeps the mode: observed through the statistics' target.
  f.link->step(0);
  EXPECT_EQ(f.link->view().view.target_ms, 120);
  f.link->set_low_delay(false);
  f.link->step(2);
  EXPECT_EQ(f.link->view().view.target_ms, 200);
}

// The plug-in's playout file, read once a second, makes the sync source "plugin" even
// while the application itself plays the DAW.
// With nothing arriving or playing the loop may rest; a frame wakes it, and it stays
// awake while the sound plays and for a second after the last frame.
TEST(DawLink, RestsWhileNothingArrivesOrPlays) {
  Fixture f;
  f.link->on_event(welcome({{"t", "welcome"}, {"sid", "s1"}, {"host", 5}}));
  auto out = f.link->attach_output(480, 48000, 10);
  std::vector<float> device(960);
  f.link->step(0);
  EXPECT_TRUE(f.link->resting());
  uint32_t seq = 0;
  double t = 20, last_frame = 0;  // the first frame comes now
  for (; t < 1000; t += 2) {
    if (std::fmod(t, 20) == 0) {
      f.link->on_event(media(frame(seq++)));
      last_frame = t;
    }
    if (std::fmod(t, 10) == 0) out.output->render_add(device, 2, 1.0f);
    f.link->step(t);
    ASSERT_FALSE(f.link->resting()) << t;
  }
  EXPECT_TRUE(f.link->view().view.playing);
  // The frames stop: the sound drains, and a second later the loop rests again.
  for (; t < 3000 && !f.link->resting(); t += 2) {
    if (std::fmod(t, 10) == 0) out.output->render_add(device, 2, 1.0f);
    f.link->step(t);
  }
  EXPECT_TRUE(f.link->resting());
  EXPECT_GT(t, last_frame + 1000);
  EXPECT_FALSE(f.link->view().view.playing);
}

TEST(DawLink, SyncSource) {
  const std::filesystem::path xdg = std::filesystem::current_path() / "dawlink_xdg";
  std::filesystem::create_directories(xdg / "com.quorvel.session");
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);

  Fixture f;
  f.link->on_event(welcome({{"t", "welcome"}, {"sid", "s1"}, {"host", 5}}));
  auto out = f.link->attach_output(480, 48000, 10);
  std::vector<float> device(960);
  double t = 0;
  const auto run = [&](double until_ms) {
    for (uint32_t seq = uint32_t(t / 20); t < until_ms; t += 2) {
      if (std::fmod(t, 20) == 0) f.link->on_event(media(frame(seq++)));
      if (std::fmod(t, 10) == 0) out.output->render_add(device, 2, 1.0f);
      f.link->step(t);
    }
  };
  run(1000);
  EXPECT_EQ(f.link->view().sync_source, "app");
  ASSERT_TRUE(f.link->sync_ms());
  EXPECT_GT(*f.link->sync_ms(), 0);

  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  {
    std::ofstream file(xdg / "com.quorvel.session" / "plugin-playout.json");
    file << Json{{"sid", "s1"}, {"ts", now_ms}, {"delayMs", 42}}.dump();
  }
  run(2200);
  DawView v = f.link->view();
  EXPECT_EQ(v.sync_source, "plugin");
  EXPECT_TRUE(v.plugin_playing);
  EXPECT_NEAR(v.sync_ms, 42, 1e-9);

  std::filesystem::remove(xdg / "com.quorvel.session" / "plugin-playout.json");
  f.link->set_enabled(false);  // the application no longer plays it: back to the voices
  run(6000);
  v = f.link->view();
  EXPECT_EQ(v.sync_source, "voice");
  EXPECT_FALSE(f.link->sync_ms());
  EXPECT_FALSE(Json::parse(session::view_text(v))["enabled"].get<bool>());

  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

// ---- On the local relay ----

class Tokens final : public net::TokenSource {
 public:
  void get(GetDone done) override {
    done(net::RelayToken{testkit::Relay::ws_url(), testkit::issue_relay_token("s1", 4'000'000'000)});
  }
  uint64_t generation() const override { return 1; }
  std::pair<std::string, uint64_t> relay_info() const override { return {"r1", 1}; }
  bool moved(uint64_t, const std::string&, const std::string&) override { return false; }
  void refresh() override {}
};

double rms(std::span<const float> s) {
  double sum = 0;
  for (float x : s) sum += double(x) * x;
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

class DawLinkLive : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.route_here();
    relay.require_tokens();
  }
  void TearDown() override { qv_base::seams::reset(); }
  testkit::Relay relay;
  runtime::Runtime rt{"qv-rt", 2};
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
};

TEST_F(DawLinkLive, PluginSoundIsPlayedOutAndOwnEchoFeedsTheProgram) {
  // The relay names the plug-in's member as the room's DAW host (peer 1, uid 101).
  relay.set_roster(R"([{"peer":1,"uid":101,"host":true,"name":"Ann"},{"peer":2,"uid":102,"name":"Bo"}])");
  testkit::DawRelaySender plugin(rt, tokens, "plug");
  ASSERT_TRUE(plugin.wait_connected());

  program::Feeds feeds;
  feeds.set_all_active(true);
  const std::shared_ptr<program::Feed>& feed = feeds.daw_relay;
  auto started = DawLink::start(rt, tokens, "c1", "", true, feed);
  ASSERT_TRUE(started) << started.error();
  std::shared_ptr<DawLink> link = *started;
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return link->view().connected; }));
  EXPECT_EQ(link->view().host_uid, 101);
  // The receive-only link went to the WebSocket endpoint with its own client id.
  const auto targets = relay.targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1].substr(0, targets[1].find('?')), "/session/ws");
  EXPECT_NE(targets[1].find("cid=c1-m"), std::string::npos);
  EXPECT_NE(targets[1].find("mode=recv"), std::string::npos);

  // The application's output pulls 10 ms buffers at 44.1 kHz while the plug-in sends a
  // tone, until one 100 ms stretch of the output carries it at its level (a sine of 0.5
  // has an RMS of about 0.354); the time limit is only a safety cap.
  dawlink::Attached out = link->attach_output(441, 44100, 10);
  std::vector<float> device(882);
  std::deque<float> last;  // the newest 100 ms
  const auto start = std::chrono::steady_clock::now();
  uint32_t seq = 0, rendered = 0;
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= start + std::chrono::milliseconds(20) * seq)
      plugin.send(testkit::DawClient::tone_frame(9, seq++, 440, 0.5));
    if (now >= start + std::chrono::milliseconds(10) * rendered) {
      std::fill(device.begin(), device.end(), 0.0f);
      out.output->render_add(device, 2, out.volume->load());
      ++rendered;
      last.insert(last.end(), device.begin(), device.end());
      while (last.size() > 8820) last.pop_front();
      if (last.size() == 8820) {
        const std::vector<float> window(last.begin(), last.end());
        heard = std::abs(rms(window) - 0.354) < 0.03;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(heard);
  EXPECT_TRUE(link->view().view.playing);

  // The DAW host's own link: the echo goes to the program feed, not the playout.
  auto own = DawLink::start(rt, tokens, "c2", "", true, feed);
  ASSERT_TRUE(own);
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return (*own)->view().host_uid == 101; }));
  (*own)->set_self_audio(true, 101);
  ASSERT_TRUE(testkit::Relay::wait_until([&] {
    const auto texts = relay.texts();
    return std::count(texts.begin(), texts.end(), R"({"on":true,"t":"self_audio"})") == 1;
  }));
  for (int i = 0; i < 10; ++i) plugin.send(testkit::DawClient::tone_frame(9, seq++, 440, 0.5));
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return feed->queued() >= 10u * 1920; }));
  EXPECT_EQ((*own)->queued(), 0u);
  // The program mix carries it when its DAW source is the relay copy, and only then.
  program::Core core;
  core.mix_from(feeds, program::DawSource::kRelay);
  EXPECT_NEAR(rms(core.mix()), 0.354, 0.03);
  core.mix_from(feeds, program::DawSource::kNone);
  EXPECT_LT(rms(core.mix()), 0.001);

  // A dropped connection: the request is made again with the new welcome.
  relay.drop_all();
  ASSERT_TRUE(testkit::Relay::wait_until([&] {
    const auto texts = relay.texts();
    return std::count(texts.begin(), texts.end(), R"({"on":true,"t":"self_audio"})") >= 2;
  }));
  // The statistics arrive once a second while a host is known.
  ASSERT_TRUE(testkit::Relay::wait_until([&] {
    const auto texts = relay.texts();
    return std::count_if(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.find(R"("t":"stat")") != std::string::npos; }) >= 2;
  }));

  // The relay takes no media from a receive-only link.
  net::Link recv = net::start_with(rt, std::make_shared<WsTokens>(tokens), "c3", "", "&mode=recv",
                                   qv_base::SystemClock::instance());
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return relay.live() == 4; }));
  const size_t binaries = relay.binaries().size();
  recv.sender().send(net::Lane::kSound, testkit::DawClient::tone_frame(9, 0, 440, 0.5));
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return relay.recv_only_media() == 1; }));
  EXPECT_EQ(relay.binaries().size(), binaries);
  recv.leave();

  (*own)->leave();
  link->leave();
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return relay.live() <= 1; }));
}

}  // namespace
}  // namespace qv_engine::dawlink
