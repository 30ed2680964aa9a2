#pragma once
// Two members' sessions on the local relay, for the live media tests: the relay set up
// so that the first member to join hosts, sessions on the plain microphone path (a test
// tone reaches the encoder as it is), a sink that decodes every picture and finds the
// bright bar of the synthetic screen, and the tone's share of what a member hears.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "base/seams.hpp"
#include "qv_engine/audio/voice.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"
#include "qv_engine/video/video.hpp"
#include "testkit/relay.hpp"
#include "tone_meter.hpp"

namespace qv_engine::session::live {

// Undoes the test's routes and trust anchor when it ends, however it ends.
struct SeamsReset {
  ~SeamsReset() { qv_base::seams::reset(); }
};

// Routes the sessions to `relay`, which stamps text senders and makes the first member
// to join the host.
inline void host_first(testkit::Relay& relay) {
  relay.route_here();
  relay.stamp_text_sender(true);
  testkit::RelayPlan plan;
  plan.host = 1;
  relay.set_default_plan(plan);
}

// The microphone path without echo cancelling, noise suppression or gain control.
inline std::expected<std::unique_ptr<voice::VoiceTx>, std::string> plain_voice(bool) {
  auto enc = voice::OpusEnc::create(32000);
  if (!enc) return std::unexpected(enc.error());
  return std::make_unique<voice::VoiceTx>(voice::VoiceDsp(false, false, false), std::move(*enc));
}

struct Member {
  fakes::Fakes fakes;
  std::shared_ptr<Session> session;
};

// Starts `m`'s session as `cid` on the plain microphone path; a failure fails the test.
inline void join(runtime::Runtime& rt, const std::shared_ptr<net::TokenSource>& tokens, Member& m,
                 const char* cid) {
  StartParams p;
  p.cid = cid;
  auto s = Session::start(rt, p, tokens, m.fakes.neighbours(), {}, plain_voice);
  ASSERT_TRUE(s) << s.error().text;
  m.session = *s;
}

// Decodes every picture it is handed; counts what decoded, what had the screen's size,
// and in which column (of `bar_px` pixels) the middle row's brightest pixel was.
struct DecodingSink : VideoSink {
  DecodingSink(uint32_t width, uint32_t height, size_t bar_px) : width(width), height(height), bar_px(bar_px) {}
  const uint32_t width, height;
  const size_t bar_px;
  std::mutex mutex;
  std::unique_ptr<video::Decoder> decoder = *video::Decoder::create();
  Bytes luma;
  size_t pictures = 0, errors = 0, sized_right = 0;
  std::set<size_t> bar_columns;
  void frame(const proto::Frame& f) override {
    std::lock_guard lock(mutex);
    const auto got = decoder->decode(f.bytes, nullptr, &luma);
    if (!got) {
      ++errors;
      return;
    }
    if (!*got) return;
    ++pictures;
    if (decoder->width() == width && decoder->height() == height) ++sized_right;
    const size_t row = decoder->height() / 2 * decoder->width();
    size_t best = 0;
    for (size_t x = 0; x < decoder->width(); ++x) {
      if (luma[row + x] > luma[row + best]) best = x;
    }
    bar_columns.insert(best / bar_px);
  }
  void camera(uint32_t, const proto::Frame&) override {}
  void refine(ByteView) override {}
  size_t count() {
    std::lock_guard lock(mutex);
    return pictures;
  }
};

// Shares one more picture at a time from `screen(n)` (each once the one before it has
// left) until `done`, for at most `cap`; a loaded machine's encoder skips pictures that
// come too fast, so a count of pictures is waited for, not assumed.
template <typename Screen>
bool share_until(Session& sharer, uint32_t width, uint32_t height, Screen&& screen, size_t& picture,
                 const std::function<bool()>& done, std::chrono::seconds cap) {
  return testkit::Relay::wait_until(
      [&] {
        const uint64_t sent = sharer.frames_sent();
        sharer.push_screen_frame(screen(picture++), width, height, width * 4);
        testkit::Relay::wait_until([&] { return sharer.frames_sent() > sent; }, std::chrono::seconds(1));
        return done();
      },
      cap);
}

// One block of a sine tone at `w` radians a sample, amplitude 0.3; `sample` counts on.
inline voice::Block tone_block(double w, size_t& sample) {
  voice::Block mic;
  for (float& x : mic) x = float(0.3 * std::sin(w * double(sample++)));
  return mic;
}

// Adds the tone's energy at `hz` in `heard` to `tone_energy` and all of its energy to `total`.
inline void add_tone_energy(std::span<const float> heard, double hz, double& tone_energy, double& total) {
  const qv_test::ToneEnergy t = qv_test::tone_energy(heard, hz);
  tone_energy += t.tone;
  total += t.total;
}

}  // namespace qv_engine::session::live
