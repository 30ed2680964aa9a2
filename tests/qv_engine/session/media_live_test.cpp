// Two sessions on the local relay, which loses 5 % of the media: one shares a moving
// synthetic screen and talks (a tone), the other receives the pictures, decodes every
// one, and hears the tone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>

#include "qv_engine/audio/voice.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/relay_tokens.hpp"
#include "qv_engine/session/session_fakes.hpp"
#include "qv_engine/session/live_pair.hpp"
#include "qv_engine/video/video.hpp"
#include "testkit/relay.hpp"

namespace qv_engine::session {
namespace {

using testkit::Relay;
using namespace std::chrono_literals;

using fakes::RelayTokens;

constexpr uint32_t kW = 320, kH = 240;
constexpr double kToneHz = 440.0;

// A grey screen with a white bar that moves 8 pixels a picture.
Bytes screen(size_t n) {
  Bytes px(size_t(kW) * kH * 4, 0x50);
  const size_t bar = (n * 8) % (kW - 16);
  for (size_t y = 0; y < kH; ++y) {
    for (size_t x = bar; x < bar + 16; ++x) {
      uint8_t* p = px.data() + (y * kW + x) * 4;
      p[0] = p[1] = p[2] = 0xF0;
    }
  }
  return px;
}

TEST(MediaLive, ScreenAndVoiceCrossALossyRelay) {
  live::SeamsReset seams_reset;
  Relay relay;
  live::host_first(relay);
  std::mutex loss_mutex;
  std::mt19937 rng(21);
  size_t dropped = 0, passed = 0;
  auto lossy = [&](uint32_t from, const std::vector<uint8_t>& m) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    std::lock_guard lock(loss_mutex);
    if (std::uniform_real_distribution<double>(0, 1)(rng) < 0.05) {
      ++dropped;
      return out;
    }
    ++passed;
    out.emplace_back(from == 1 ? 2u : 1u, m);
    return out;
  };
  for (uint8_t kind : {uint8_t(1), uint8_t(2), uint8_t(13)}) relay.set_binary_hook(kind, lossy);

  runtime::Runtime rt{"qv-rt", 2};
  auto tokens = std::make_shared<RelayTokens>();
  live::Member a, b;
  live::join(rt, tokens, a, "cid-a");
  ASSERT_TRUE(Relay::wait_until([&] { return a.session->state().status == "live"; }));
  live::join(rt, tokens, b, "cid-b");
  ASSERT_TRUE(Relay::wait_until(
      [&] { return a.session->state().peers.size() == 2 && b.session->state().peers.size() == 2; }));
  ASSERT_TRUE(a.session->state().i_am_host);
  auto sink = std::make_shared<live::DecodingSink>(kW, kH, 16);
  b.session->set_video_sink(sink);
  a.session->set_muted(false);
  ASSERT_TRUE(a.session->start_share_with("Synthetic", kW, kH));
  ASSERT_TRUE(Relay::wait_until([&] { return b.session->state().screen_on; }));

  // 5 s of a member talking and sharing, paced as the devices would: a voice block every
  // 20 ms, a captured picture every 40 ms.
  const double w = 2 * std::numbers::pi * kToneHz / 48000.0;
  double tone_energy = 0, total = 0;
  size_t sample = 0;
  Session::AudioOut out_a, out_b;
  const auto start = std::chrono::steady_clock::now();
  for (size_t block = 0; block < 250; ++block) {
    std::this_thread::sleep_until(start + block * 20ms);
    voice::Block mic = live::tone_block(w, sample);
    a.session->audio_tick_dub(mic, nullptr, out_a);
    voice::Block quiet{};
    b.session->audio_tick_dub(quiet, nullptr, out_b);
    if (block % 2 == 0) {
      const Bytes px = screen(block / 2);
      a.session->push_screen_frame(px, kW, kH, kW * 4);
    }
    if (block < 125) continue;
    // The tone's energy against the total energy, over the second half.
    live::add_tone_energy(out_b.voices, kToneHz, tone_energy, total);
  }

  {
    std::lock_guard lock(loss_mutex);
    EXPECT_GT(dropped, 0u);  // the relay did lose media
    EXPECT_GT(passed, 100u);
  }
  ASSERT_GT(total, 0.0);
  EXPECT_GT(tone_energy / total, 0.5);
  // Pictures keep coming through the loss (a loaded machine's encoder may have skipped
  // some of those above: share on until enough arrived).
  size_t picture = 250;
  EXPECT_TRUE(live::share_until(
      *a.session, kW, kH, screen, picture, [&] { return sink->count() > 20; }, std::chrono::seconds(60)))
      << sink->count();
  {
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->errors, 0u);  // every picture handed over was whole
    EXPECT_EQ(sink->sized_right, sink->pictures);
    EXPECT_GE(sink->bar_columns.size(), 5u);  // the moving content moved
  }
  EXPECT_GT(a.session->frames_sent(), 20u);
  b.session->leave();
  a.session->leave();
}

}  // namespace
}  // namespace qv_engine::session
