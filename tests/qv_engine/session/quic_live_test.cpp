// Two sessions on the local relay and the local QUIC media endpoint: voice and the shared
// screen cross the datagram path while the endpoint drops some datagrams, NACKed
// fragments come back from the sharer's send cache and their pictures decode, the tick
// shows the path; when the endpoint goes silent media falls back to the WebSocket, and
// it returns to the path once the endpoint speaks again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>

#include "qv_engine/audio/voice.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/quic/quic.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/relay_tokens.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"
#include "qv_engine/session/live_pair.hpp"
#include "qv_engine/video/video.hpp"
#include "testkit/quic_endpoint.hpp"
#include "testkit/relay.hpp"

namespace qv_engine::session {
namespace {

using testkit::Relay;
using namespace std::chrono_literals;

constexpr uint32_t kW = 640, kH = 360;
constexpr double kToneHz = 440.0;

// A textured grey screen that changes every picture (so that each picture takes several
// fragments) with a white bar that moves 16 pixels a picture.
Bytes screen(size_t n) {
  Bytes px(size_t(kW) * kH * 4);
  uint32_t x32 = 0x9E3779B9u * uint32_t(n + 1);
  for (size_t i = 0; i < px.size(); i += 4) {
    x32 ^= x32 << 13;
    x32 ^= x32 >> 17;
    x32 ^= x32 << 5;
    px[i] = px[i + 1] = px[i + 2] = uint8_t(0x40 + (x32 & 0x1F));
    px[i + 3] = 0xFF;
  }
  const size_t bar = (n * 16) % (kW - 32);
  for (size_t y = 0; y < kH; ++y) {
    for (size_t x = bar; x < bar + 32; ++x) {
      uint8_t* p = px.data() + (y * kW + x) * 4;
      p[0] = p[1] = p[2] = 0xF0;
    }
  }
  return px;
}

struct Member : live::Member {
  quic::QuicCtl& path() const { return *session->quic_path(); }
};

// The path's limits, shortened so that the silence and the retries below take little
// time. The endpoint's reports (every 100 ms here) still keep a live path far inside the
// silence limit, and a lost path stays down long enough for pictures to cross the
// WebSocket meanwhile.
quic::Limits short_limits() {
  quic::Limits l;
  l.silence = 1000ms;
  l.lost_wait = 1000ms;
  for (auto& wait : l.unavailable_waits) wait /= 10;
  return l;
}

TEST(QuicLive, MediaCrossesTheDatagramPathAndFallsBackToTheWebSocket) {
  live::SeamsReset seams_reset;
  Relay relay;
  live::host_first(relay);
  // What the relay's WebSocket side carries of the media, by kind (forwarded as usual).
  std::atomic<size_t> ws_voice{0}, ws_screen{0};
  for (uint8_t kind : {uint8_t(1), uint8_t(2), uint8_t(13)}) {
    relay.set_binary_hook(kind, [&, kind](uint32_t from, const std::vector<uint8_t>& m) {
      (kind == 1 ? ws_voice : ws_screen).fetch_add(1);
      return std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{{from == 1 ? 2u : 1u, m}};
    });
  }
  testkit::QuicEndpoint endpoint;
  endpoint.route_here();
  endpoint.set_report_interval(100ms);
  // The relay's part of a key-frame request that came by datagram: it tells the sharer.
  endpoint.set_on_key_request([&](uint32_t) { relay.send_text_all(R"({"t":"kf_request"})"); });

  runtime::Runtime rt{"qv-rt", 2};
  auto tokens = std::make_shared<fakes::RelayTokens>(testkit::QuicEndpoint::endpoint());
  Member a, b;
  auto join = [&](Member& m, const char* cid) {
    StartParams p;
    p.cid = cid;
    p.quic_limits = short_limits();
    auto s = Session::start(rt, p, tokens, m.fakes.neighbours(), {}, live::plain_voice);
    ASSERT_TRUE(s) << s.error().text;
    m.session = *s;
    m.session->set_quic_enabled(true);  // the user's fast-path setting
  };
  auto path_on = [](Member& m) { return m.path().state() == "on" && m.path().up.load(); };
  join(a, "cid-a");
  ASSERT_TRUE(Relay::wait_until([&] { return a.session->state().status == "live" && path_on(a); }))
      << a.path().state();
  join(b, "cid-b");
  ASSERT_TRUE(Relay::wait_until([&] {
    return a.session->state().peers.size() == 2 && b.session->state().peers.size() == 2 && path_on(b);
  })) << b.path().state();
  ASSERT_TRUE(a.session->state().i_am_host);
  ASSERT_TRUE(endpoint.wait_until([&] { return endpoint.clients() == 2; }));
  endpoint.set_drop_every(12);         // about 8 % of what the endpoint sends is lost
  endpoint.set_report(0, 23, 0xFFFF);  // a listener loses 2.3 %: voice gets 4 % protection

  auto sink = std::make_shared<live::DecodingSink>(kW, kH, 32);
  b.session->set_video_sink(sink);
  a.session->set_muted(false);
  ASSERT_TRUE(a.session->start_share_with("Synthetic", kW, kH));
  ASSERT_TRUE(Relay::wait_until([&] { return b.session->state().screen_on; }));

  // The devices' pace: a voice block every 20 ms, a captured picture every 80 ms.
  const double w = 2 * std::numbers::pi * kToneHz / 48000.0;
  size_t sample = 0, picture = 0;
  Session::AudioOut out_a, out_b;
  auto talk_and_share = [&](size_t blocks, double* tone_energy, double* total) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t block = 0; block < blocks; ++block) {
      std::this_thread::sleep_until(start + block * 20ms);
      voice::Block mic = live::tone_block(w, sample);
      a.session->audio_tick_dub(mic, nullptr, out_a);
      voice::Block quiet{};
      b.session->audio_tick_dub(quiet, nullptr, out_b);
      if (block % 4 == 0) {
        const Bytes px = screen(picture++);
        a.session->push_screen_frame(px, kW, kH, kW * 4);
      }
      if (tone_energy == nullptr || block < blocks / 2) continue;
      // The tone's energy against the total energy, over the second half.
      live::add_tone_energy(out_b.voices, kToneHz, *tone_energy, *total);
    }
  };

  auto share_until = [&](const std::function<bool()>& done, std::chrono::seconds cap) {
    return live::share_until(*a.session, kW, kH, screen, picture, done, cap);
  };
  auto pictures = [&] {
    std::lock_guard lock(sink->mutex);
    return sink->pictures;
  };

  // 1. Over the datagram path, with loss.
  double tone_energy = 0, total = 0;
  talk_and_share(300, &tone_energy, &total);
  ASSERT_TRUE(share_until([&] { return pictures() > 20; }, 60s)) << pictures();
  ASSERT_TRUE(path_on(a) && path_on(b)) << a.path().state() << " / " << b.path().state();
  EXPECT_EQ(ws_voice.load(), 0u);  // nothing of the media took the WebSocket
  EXPECT_EQ(ws_screen.load(), 0u);
  size_t voice_datagrams = 0, screen_datagrams = 0;
  for (const Bytes& d : endpoint.received()) {
    voice_datagrams += d.size() > 2 && d[2] == 1;
    screen_datagrams += d.size() > 2 && d[2] == 2;
  }
  EXPECT_GT(voice_datagrams, 200u);
  EXPECT_GT(screen_datagrams, 50u);
  ASSERT_GT(total, 0.0);
  EXPECT_GT(tone_energy / total, 0.5);
  {
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->errors, 0u);
    EXPECT_GE(sink->bar_columns.size(), 5u);
  }
  // Missing fragments were asked for and answered from the sharer's cache, and pictures
  // completed that way reached the sink.
  EXPECT_GT(b.path().nacks_sent.load(), 0u);
  EXPECT_GT(a.path().nacks_received.load(), 0u);
  EXPECT_GT(a.path().resent.load(), 0u);
  EXPECT_GT(b.session->media_counts().screen.delivered_after_nack, 0u);
  // The tick shows the path.
  ASSERT_TRUE(Relay::wait_until([&] { return b.session->state().quality.path == "QUIC (UDP)"; }));
  const std::string detail = b.session->state().quality.path_detail;
  EXPECT_EQ(detail.rfind("rtt ", 0), 0u) << detail;
  // The listener's 2.3 % asks for 4 % protection; this side's own datagram loss, which
  // a loaded machine raises with late acknowledgements, may ask for more.
  const size_t fec_at = detail.find("worst listener 2.3%, voice FEC ");
  ASSERT_NE(fec_at, std::string::npos) << detail;
  EXPECT_GE(std::stoi(detail.substr(fec_at + std::string_view("worst listener 2.3%, voice FEC ").size())), 4)
      << detail;
  EXPECT_NE(detail.find("NACKs sent "), std::string::npos) << detail;
  // The connection panel shows the parity going out and what it and the resends repaired.
  const auto row = [](const UiState& st, std::string_view label) {
    for (const LabelValue& r : st.quality.streams) {
      if (r.label == label) return r.value;
    }
    return std::string("(none)");
  };
  const auto parity_shown = [&] {
    return row(a.session->state(), "Picture protection").rfind("Parity on: ", 0) == 0 &&
           row(b.session->state(), "Picture repair").find("(no parity") == std::string::npos;
  };
  ASSERT_TRUE(share_until(parity_shown, 30s))
      << row(a.session->state(), "Picture protection") << " / " << row(b.session->state(), "Picture repair");
  const std::string protection = row(a.session->state(), "Picture protection");
  EXPECT_EQ(protection.find(", 0 parity pieces sent"), std::string::npos) << protection;
  const std::string repair = row(b.session->state(), "Picture repair");
  EXPECT_EQ(repair.find(", 0 resent"), std::string::npos) << repair;

  // 2. The endpoint goes silent: both paths end and media takes the WebSocket. (Each
  // path then retries every 2 s: up again, silent for 1 s, down.)
  endpoint.set_drop_every(0);
  endpoint.set_silent(true);
  bool a_failed = false, b_failed = false;
  ASSERT_TRUE(Relay::wait_until([&] {
    a_failed = a_failed || a.path().state() == "failed: no datagrams for 1 s";
    b_failed = b_failed || b.path().state() == "failed: no datagrams for 1 s";
    return a_failed && b_failed;
  })) << a.path().state()
      << " / " << b.path().state();
  EXPECT_GE(a.path().paths_lost.load(), 1u);
  EXPECT_GE(b.path().paths_lost.load(), 1u);
  // Voice leaves by the WebSocket while the path is down (a block every poll).
  ASSERT_TRUE(Relay::wait_until([&] {
    voice::Block mic = live::tone_block(w, sample);
    a.session->audio_tick_dub(mic, nullptr, out_a);
    return ws_voice.load() > 0;
  }));
  // Pictures keep arriving while the endpoint delivers nothing: by the WebSocket.
  const size_t before = sink->count();
  ASSERT_TRUE(share_until([&] { return sink->count() > before + 3; }, 20s));
  EXPECT_GT(ws_screen.load(), 0u);

  // 3. The endpoint speaks again: the path comes back and carries the media.
  endpoint.set_silent(false);
  ASSERT_TRUE(Relay::wait_until([&] { return path_on(a) && path_on(b); }, 20s))
      << a.path().state() << " / " << b.path().state();
  const size_t ws_voice_then = ws_voice.load();
  const size_t received_then = endpoint.received().size();
  const size_t pictures_then = sink->count();
  talk_and_share(100, nullptr, nullptr);
  ASSERT_TRUE(path_on(a) && path_on(b)) << a.path().state() << " / " << b.path().state();
  EXPECT_EQ(ws_voice.load(), ws_voice_then);
  EXPECT_GT(endpoint.received().size(), received_then + 50);
  EXPECT_TRUE(Relay::wait_until([&] { return sink->count() > pictures_then; }));
  EXPECT_TRUE(Relay::wait_until([&] { return a.session->state().quality.path == "QUIC (UDP)"; }));

  b.session->leave();
  a.session->leave();
}

}  // namespace
}  // namespace qv_engine::session
