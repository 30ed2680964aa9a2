#include "qv_engine/audio/voice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "qv_engine/proto/proto.hpp"
#include "testkit/bare_voice_dsp.hpp"
#include "tone_meter.hpp"

namespace qv_engine::voice {
namespace {

constexpr int64_t kFrameUs = 20'000;

Block tone(size_t block_index, double hz = 440.0, float amp = 0.3f) {
  Block b;
  for (size_t i = 0; i < kBlockSamples; ++i) {
    const double t = double(block_index * kBlockSamples + i) / 48000.0;
    b[i] = amp * float(std::sin(2 * std::numbers::pi * hz * t));
  }
  return b;
}

// Voice packets of a tone, as a real sender makes them (echo cancelling off).
struct Sender {
  VoiceTx tx{VoiceDsp(false, false, false), *OpusEnc::create(32000)};
  std::vector<Bytes> packets(size_t n, size_t first_block = 0) {
    std::vector<Bytes> out;
    const Block silence{};
    for (size_t i = 0; i < n; ++i) {
      Block b = tone(first_block + i);
      out.push_back(*tx.process(b, silence, true, uint64_t((first_block + i) * kFrameUs)));
    }
    return out;
  }
};

ByteView payload_of(const Bytes& packet) { return ByteView(packet).subspan(proto::kHeaderBytes); }

TEST(VoiceTx, PacketLayoutAndNumbering) {
  VoiceTx tx(VoiceDsp(true, true, true), *OpusEnc::create(32000));
  const Block silence{};
  Block b = tone(0);
  auto first = tx.process(b, silence, true, 123456789);
  ASSERT_TRUE(first);
  auto h = proto::Header::parse(*first);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, 1);
  EXPECT_EQ(h->flags, 0);
  EXPECT_EQ(h->peer, 0u);
  EXPECT_EQ(h->seq, 0u);
  EXPECT_EQ(h->send_us, 123456789u);
  EXPECT_GT(first->size(), proto::kHeaderBytes);
  EXPECT_LE(first->size(), proto::kHeaderBytes + kMaxPayloadBytes);

  // Blocks not sent are still cleaned and measured, and leave no gap in the numbering.
  b = tone(1);
  EXPECT_FALSE(tx.process(b, silence, false, 0));
  EXPECT_GT(tx.level(), 0.0f);
  b = tone(2);
  EXPECT_EQ(proto::Header::parse(*tx.process(b, silence, true, 0))->seq, 1u);

  tx.set_seq_for_test(0xFFFFFFFF);
  b = tone(3);
  EXPECT_EQ(proto::Header::parse(*tx.process(b, silence, true, 0))->seq, 0xFFFFFFFFu);
  b = tone(4);
  EXPECT_EQ(proto::Header::parse(*tx.process(b, silence, true, 0))->seq, 0u);
}

TEST(VoiceTx, SilenceIsSentWithLevelZero) {
  VoiceTx tx(VoiceDsp(false, false, false), *OpusEnc::create(32000));
  Block mic{};
  const Block ref{};
  auto p = tx.process(mic, ref, true, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(tx.level(), 0.0f);
  EXPECT_GT(p->size(), proto::kHeaderBytes);
}

TEST(VoiceTx, OutOfRangeSamplesAreClamped) {
  VoiceTx tx(VoiceDsp(false, false, false), *OpusEnc::create(32000));
  Block mic;
  mic.fill(7.5f);  // far beyond full scale: clamped, never wrapped into noise
  const Block ref{};
  tx.process(mic, ref, false, 0);
  for (float s : mic) EXPECT_LE(std::fabs(s), 1.0f);
}

// The canceller rests while nothing plays; what it learnt before is there when something
// plays again. The same far-end noise, heard back through a delayed echo path, before and
// after two quiet seconds: the rest leaves no more echo than a canceller that never rested,
// neither of the echo's tail as the far end falls quiet nor once it plays again
// (speexdsp's own, set up the same way).
TEST(VoiceDsp, EchoIsCancelledAfterAQuietFarEndAsWithoutARest) {
  testkit::BareVoiceDsp plain(false, false);  // the canceller and preprocessor run on every frame
  VoiceDsp resting(true, false, false);

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  std::vector<float> far;         // everything the speakers played, for the echo's delay line
  constexpr size_t kDelay = 240;  // 5 ms from speaker to microphone
  double echo_energy = 0, left_plain = 0, left_resting = 0;
  const auto block = [&](bool playing, bool measure) {
    Block ref{}, mic{};
    for (size_t i = 0; i < kBlockSamples; ++i) {
      ref[i] = playing ? noise(rng) : 0.0f;
      far.push_back(ref[i]);
      const size_t at = far.size() - 1;
      mic[i] = at >= kDelay ? 0.5f * far[at - kDelay] : 0.0f;
    }
    Block a = mic, b = mic;
    plain.process(a, ref);
    resting.process(b, ref);
    if (!measure) return;
    for (size_t i = 0; i < kBlockSamples; ++i) {
      echo_energy += double(mic[i]) * mic[i];
      left_plain += double(a[i]) * a[i];
      left_resting += double(b[i]) * b[i];
    }
  };
  for (int i = 0; i < 150; ++i) block(true, false);  // 3 s to learn the echo path
  for (int i = 0; i < 100; ++i) block(false, true);  // 2 s with nothing playing, the echo's tail first
  for (int i = 0; i < 50; ++i) block(true, true);
  ASSERT_GT(echo_energy, 0);
  EXPECT_LT(left_plain, 0.1 * echo_energy);
  EXPECT_LT(left_resting, 1.2 * left_plain + 1e-4 * echo_energy)
      << "echo left: plain " << left_plain / echo_energy << ", after a rest " << left_resting / echo_energy;
}

TEST(SoftLimit, KneeAboveHalf) {
  EXPECT_FLOAT_EQ(soft_limit(0.4f), 0.4f);
  EXPECT_FLOAT_EQ(soft_limit(-0.5f), -0.5f);
  EXPECT_NEAR(soft_limit(2.0f), 0.5f + 0.5f * std::tanh(3.0f), 1e-6);  // two talkers at full scale
  EXPECT_NEAR(soft_limit(2.0f), 0.9975f, 1e-4);
  EXPECT_NEAR(soft_limit(-2.0f), -0.9975f, 1e-4);
  EXPECT_LT(soft_limit(1e9f), 1.0f + 1e-6f);
}

TEST(VoiceRx, SteadyTalkerSettlesAtLowerBound) {
  for (bool low : {false, true}) {
    SCOPED_TRACE(low ? "low delay" : "normal");
    Sender s;
    VoiceRx rx(low);
    int64_t now = 0;
    const auto packets = s.packets(60);
    for (size_t i = 0; i < packets.size(); ++i) {
      auto h = proto::Header::parse(packets[i]);
      rx.push(7, h->seq, h->send_us, payload_of(packets[i]), now, h->send_us + 35'000);  // equal transit
      Block out;
      rx.pull(now, h->send_us + 35'000, out);
      now += kFrameUs;
    }
    const auto st = rx.stats();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].target_ms, low ? 40.0 : 60.0);
    EXPECT_EQ(st[0].jitter_ms, 0.0);
    EXPECT_GT(st[0].played, 50u);
  }
}

// Transit of 10 to 30 ms with the slow packets early, so that playout starts late: the
// delay above the fastest transit comes down to within a frame below the target and no
// frame is lost on the way; steady transit keeps every frame.
TEST(VoiceRx, PlayoutDelaySettlesAtOrBelowTarget) {
  struct Case {
    const char* name;
    bool low_delay;
    bool jitter;
    int64_t phase_us;
  };
  const Case kCases[] = {
      {"normal_jitter_late_tick", false, true, 19'000}, {"normal_jitter_early_tick", false, true, 1'000},
      {"low_delay_jitter", true, true, 19'000},         {"normal_steady", false, false, 19'000},
      {"low_delay_steady", true, false, 7'000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Sender s;
    const auto packets = s.packets(150);
    // Frame 0 fast, frames 1 and 2 slow, then a repeating 10..30 ms pattern.
    const auto transit_us = [&](size_t i) -> int64_t {
      if (!c.jitter) return 10'000;
      if (i == 0) return 10'000;
      if (i < 3) return 30'000;
      return 10'000 + int64_t((i * 7) % 21) * 1'000;
    };
    VoiceRx rx(c.low_delay);
    size_t next = 0;
    Block out;
    for (int64_t t = c.phase_us; t < 150 * kFrameUs; t += kFrameUs) {
      while (next < packets.size() && int64_t(next) * kFrameUs + transit_us(next) <= t) {
        auto h = proto::Header::parse(packets[next]);
        const int64_t at = int64_t(next) * kFrameUs + transit_us(next);
        rx.push(3, h->seq, h->send_us, payload_of(packets[next]), at, uint64_t(at));
        ++next;
      }
      rx.pull(t, uint64_t(t), out);
    }
    const TalkerStats st = rx.stats().at(0);
    const double above_fastest_ms = st.delay_ms - 10.0;
    EXPECT_LE(above_fastest_ms, st.target_ms);
    EXPECT_GT(above_fastest_ms, st.target_ms - 20.0);
    EXPECT_EQ(st.concealed, 0u);
    EXPECT_EQ(st.late, 0u);
    if (!c.jitter) {
      EXPECT_EQ(st.dropped, 0u);
    }
  }
}

TEST(VoiceRx, EarlierPacketWhileBufferingBecomesHead_LateWhilePlaying) {
  Sender s;
  const auto p = s.packets(60);
  VoiceRx rx(false);
  auto push = [&](size_t i, int64_t now) {
    auto h = proto::Header::parse(p[i]);
    rx.push(1, h->seq, h->send_us, payload_of(p[i]), now, h->send_us);
  };
  push(50, 0);
  push(10, 0);  // 40 behind while buffering
  EXPECT_EQ(rx.talker(1)->head(), 10u);
  EXPECT_EQ(rx.talker(1)->late(), 0u);

  VoiceRx rx2(false);
  auto h50 = proto::Header::parse(p[50]);
  rx2.push(1, h50->seq, h50->send_us, payload_of(p[50]), 0, h50->send_us);
  Block out;
  rx2.pull(200'000, h50->send_us, out);  // target elapsed: playing now
  ASSERT_TRUE(rx2.talker(1)->playing());
  auto h10 = proto::Header::parse(p[10]);
  rx2.push(1, h10->seq, h10->send_us, payload_of(p[10]), 200'000, h10->send_us);
  EXPECT_EQ(rx2.talker(1)->late(), 1u);
  EXPECT_EQ(rx2.talker(1)->head(), 51u);
}

TEST(VoiceRx, SenderRestartResets) {
  Sender s;
  const auto p = s.packets(40);
  const Bytes payload(payload_of(p[0]).begin(), payload_of(p[0]).end());
  // Far below head (more than 3000 behind): reset at once.
  VoiceRx rx(false);
  rx.push(1, 5000, 0, payload, 0, 0);
  rx.push(1, 3, 0, payload, 0, 0);
  EXPECT_EQ(rx.talker(1)->resets(), 1u);
  EXPECT_EQ(rx.talker(1)->head(), 3u);

  // Slightly below while playing: 25 late packets in a row reset.
  VoiceRx rx2(false);
  rx2.push(1, 5000, 0, payload, 0, 0);
  Block out;
  rx2.pull(200'000, 0, out);
  ASSERT_TRUE(rx2.talker(1)->playing());
  for (uint32_t i = 0; i < 24; ++i) rx2.push(1, 4000 + i, 0, payload, 200'000, 0);
  EXPECT_EQ(rx2.talker(1)->resets(), 0u);
  EXPECT_EQ(rx2.talker(1)->late(), 24u);
  rx2.push(1, 4024, 0, payload, 200'000, 0);
  EXPECT_EQ(rx2.talker(1)->resets(), 1u);
  EXPECT_EQ(rx2.talker(1)->late(), 25u);  // long-run counters survive a reset
  EXPECT_EQ(rx2.talker(1)->head(), 4024u);
}

TEST(VoiceRx, CatchUpKeepsNewestFrames) {
  Sender s;
  const auto p = s.packets(75);  // 1.5 s
  VoiceRx rx(false);
  for (const auto& pk : p) {
    auto h = proto::Header::parse(pk);
    rx.push(1, h->seq, h->send_us, payload_of(pk), 0, h->send_us);
  }
  Jitter* j = rx.talker(1);
  EXPECT_EQ(j->buffered_span_ms(), 1500.0);
  EXPECT_EQ(j->target_ms(), 60.0);
  Block out;
  rx.pull(0, 0, out);
  // keep = floor((60 + 120) / 20) = 9: head moves to 66 and plays one frame.
  EXPECT_EQ(j->dropped(), 66u);
  EXPECT_EQ(j->played(), 1u);
  EXPECT_EQ(j->head(), 67u);
  EXPECT_EQ(j->frames_held(), 8u);
}

TEST(VoiceRx, ConcealThenSilenceThenBuffering) {
  Sender s;
  const auto p = s.packets(40);
  VoiceRx rx(false);
  int64_t now = 0;
  Block out;
  for (size_t i = 0; i < 10; ++i) {
    auto h = proto::Header::parse(p[i]);
    rx.push(1, h->seq, h->send_us, payload_of(p[i]), now, h->send_us);
    rx.pull(now, h->send_us, out);
    now += kFrameUs;
  }
  Jitter* j = rx.talker(1);
  // The stream stops. Pulls come 5 ms apart, so the run length, not the 300 ms stall
  // rule, ends playback: the buffered frames play out, then 5 concealed frames, then
  // silence, and the 11th concealed frame returns the talker to buffering.
  std::vector<float> concealed_levels;
  for (int k = 0; k < 40 && j->playing(); ++k) {
    const uint64_t before = j->concealed();
    rx.pull(now, 0, out);
    now += 5'000;
    if (j->concealed() > before && j->playing()) concealed_levels.push_back(j->level());
  }
  EXPECT_FALSE(j->playing());
  EXPECT_EQ(j->concealed(), 11u);
  EXPECT_EQ(j->recovered(), 0u);
  EXPECT_EQ(j->played(), 10u);
  ASSERT_EQ(concealed_levels.size(), 10u);
  for (size_t i = 0; i < 5; ++i) EXPECT_GT(concealed_levels[i], 0.0f) << i;
  for (size_t i = 5; i < 10; ++i) EXPECT_EQ(concealed_levels[i], 0.0f) << i;
}

TEST(VoiceRx, StallAfter300msWithoutPackets) {
  Sender s;
  const auto p = s.packets(10);
  VoiceRx rx(false);
  Block out;
  int64_t now = 0;
  for (size_t i = 0; i < 10; ++i) {
    auto h = proto::Header::parse(p[i]);
    rx.push(1, h->seq, h->send_us, payload_of(p[i]), now, h->send_us);
    rx.pull(now, h->send_us, out);
    now += kFrameUs;
  }
  // Pulls 40 ms apart: the buffered frames play out, and the talker stops once 300 ms
  // have passed since the last packet, well before 11 concealed frames.
  for (int k = 0; k < 20 && rx.talker(1)->playing(); ++k) {
    rx.pull(now, 0, out);
    now += 40'000;
  }
  EXPECT_FALSE(rx.talker(1)->playing());
  EXPECT_EQ(rx.talker(1)->played(), 10u);
  EXPECT_GE(rx.talker(1)->concealed(), 1u);
  EXPECT_LT(rx.talker(1)->concealed(), 11u);
}

TEST(VoiceRx, PlayoutOffsetExpiresAfterOneSecond) {
  Sender s;
  const auto p = s.packets(1);
  VoiceRx rx(false);
  auto h = proto::Header::parse(p[0]);
  rx.push(3, h->seq, h->send_us, payload_of(p[0]), 0, h->send_us + 80'000);
  Block out;
  EXPECT_FALSE(rx.playout_offset(3, 0));
  rx.pull(100'000, h->send_us + 80'000, out);
  ASSERT_TRUE(rx.playout_offset(3, 100'000));
  EXPECT_EQ(*rx.playout_offset(3, 100'000), 80'000);
  EXPECT_TRUE(rx.playout_offset(3, 1'099'999));
  EXPECT_FALSE(rx.playout_offset(3, 1'100'000));
  EXPECT_FALSE(rx.playout_offset(99, 100'000));
}

TEST(VoiceRx, BufferingStatsAndRefusals) {
  Sender s;
  const auto p = s.packets(5);
  VoiceRx rx(false);
  for (const auto& pk : p) {
    auto h = proto::Header::parse(pk);
    rx.push(9, h->seq, h->send_us, payload_of(pk), 0, h->send_us);
  }
  rx.push(9, 99, 0, {}, 0, 0);                              // empty payload
  rx.push(9, 98, 0, Bytes(kMaxPayloadBytes + 1, 1), 0, 0);  // oversized payload
  for (uint32_t peer = 100; peer < 130; ++peer) rx.push(peer, 0, 0, payload_of(p[0]), 0, 0);
  const auto st = rx.stats();
  ASSERT_EQ(st.size(), VoiceRx::kMaxTalkers);  // a 21st talker is ignored
  EXPECT_EQ(st[0].peer, 9u);
  EXPECT_EQ(st[0].played, 0u);
  EXPECT_EQ(st[0].buffer_ms, 100.0);
  for (size_t i = 1; i < st.size(); ++i) EXPECT_LT(st[i - 1].peer, st[i].peer);
}

TEST(VoiceRx, FloodOfOneSequenceStaysBounded) {
  Sender s;
  const auto p = s.packets(1);
  VoiceRx rx(false);
  for (int i = 0; i < 20000; ++i) rx.push(1, 0, 0, payload_of(p[0]), i, 0);
  EXPECT_EQ(rx.talker(1)->frames_held(), 1u);
  for (uint32_t seq = 0; seq < 1000; ++seq) rx.push(1, seq, 0, payload_of(p[0]), 0, 0);
  EXPECT_EQ(rx.talker(1)->frames_held(), 201u);
}

TEST(VoiceRx, VolumeAndDucking) {
  Sender s;
  const auto p = s.packets(30);
  auto run = [&](float volume, float gain_target) {
    VoiceRx rx(false);
    rx.set_volume(1, volume);
    double energy = 0;
    int64_t now = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      auto h = proto::Header::parse(p[i]);
      rx.push(1, h->seq, h->send_us, payload_of(p[i]), now, h->send_us);
      if (Jitter* j = rx.talker(1)) j->gain_target = gain_target;
      Block out;
      rx.pull(now, h->send_us, out);
      if (i >= 20)
        for (float x : out) energy += double(x) * x;
      now += kFrameUs;
    }
    return energy;
  };
  const double full = run(1.0f, 1.0f);
  EXPECT_GT(full, 0.0);
  EXPECT_NEAR(run(0.5f, 1.0f) / full, 0.25, 0.02);
  EXPECT_EQ(run(3.0f, 1.0f), run(2.0f, 1.0f));  // volume clamped to 2
  EXPECT_LT(run(1.0f, 0.0f), full * 0.01);      // ducked fully after the 50 ms ramp
}

// The loopback the session relies on: a tone through the sender, the wire bytes and
// the receiver, with loss and arrival jitter. The output must keep the tone.
TEST(VoiceLoopback, ToneSurvivesLossAndJitter) {
  struct Case {
    const char* name;
    double loss;
    double jitter_ms;
    double min_tone_share;
  };
  const Case kCases[] = {
      {"clean", 0.0, 0.0, 0.9}, {"loss5_jitter", 0.05, 15.0, 0.8}, {"loss20_jitter", 0.2, 30.0, 0.55}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Sender s;
    const auto packets = s.packets(250);  // 5 s
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    struct InFlight {
      int64_t at_us;
      size_t i;
    };
    std::vector<InFlight> flight;
    for (size_t i = 0; i < packets.size(); ++i)
      if (u(rng) >= c.loss)
        flight.push_back({int64_t(i) * kFrameUs + 30'000 + int64_t(u(rng) * c.jitter_ms * 1000), i});
    std::sort(flight.begin(), flight.end(), [](auto& a, auto& b) { return a.at_us < b.at_us; });

    VoiceRx rx(false);
    size_t next = 0;
    // Goertzel at 440 Hz over the second half against total energy.
    double tone_energy = 0, total = 0;
    for (int64_t now = 0; now < 5'400'000; now += kFrameUs) {
      while (next < flight.size() && flight[next].at_us <= now) {
        const Bytes& pk = packets[flight[next].i];
        auto h = proto::Header::parse(pk);
        rx.push(5, h->seq, h->send_us, payload_of(pk), flight[next].at_us, uint64_t(flight[next].at_us));
        ++next;
      }
      Block out;
      rx.pull(now, uint64_t(now), out);
      if (now < 2'000'000 || now > 5'000'000) continue;
      const qv_test::ToneEnergy heard = qv_test::tone_energy(out, 440.0);
      tone_energy += heard.tone;
      total += heard.total;
    }
    ASSERT_GT(total, 0.0);
    EXPECT_GT(tone_energy / total, c.min_tone_share);
    const auto st = rx.stats();
    ASSERT_EQ(st.size(), 1u);
    if (c.loss > 0) {
      EXPECT_GT(st[0].concealed, 0u);
      // A lost packet whose successor had arrived is decoded from that one's data.
      EXPECT_GT(st[0].recovered, 0u);
      EXPECT_LE(st[0].recovered, st[0].concealed);
    } else {
      EXPECT_EQ(st[0].recovered, 0u);
    }
  }
}

}  // namespace
}  // namespace qv_engine::voice
