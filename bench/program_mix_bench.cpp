// The program mix and the DAW path per 20 ms block.
//
// BM_ProgramStep: one step of the program core with all six feeds full (pull, sum,
// limit, Opus at 160 kbit/s, framing): the worker's whole cost per block.
// BM_ProgramWith8Sounds: the same step plus the sound mixer's block for eight shared
// sounds feeding it (eight jitter buffers, gains, limiter): "8 feeds" into the mix.
// BM_DawPathLatency: the DAW playout's added delay in steady state (jitter target, ring
// and device), as the worker reports it, at 48 kHz with 1024-frame periods; the counter
// is the figure, the time is the cost of one worker tick with one frame.
// BM_DawLinkPath: the same through the DAW link as a member runs it: each received frame
// handed to the link's event handling, the "qv-daw" loop step and a 20 ms device block;
// the counter is the playout delay the link reports (relay to speaker, past the network).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "base/clock.hpp"
#include "qv_engine/audio/daw_playout.hpp"
#include "qv_engine/audio/dawlink.hpp"
#include "qv_engine/audio/program.hpp"
#include "qv_engine/audio/sound_mix.hpp"
#include "qv_engine/proto/proto.hpp"

namespace {

using namespace qv_engine;

std::vector<float> music_block(size_t n) {
  std::vector<float> b(daw::kSamples);
  for (size_t i = 0; i < daw::kFrames; ++i) {
    const double t = double(n * daw::kFrames + i) / 48000.0;
    b[2 * i] =
        float(0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.1 * std::sin(2 * std::numbers::pi * 3300 * t));
    b[2 * i + 1] = float(0.3 * std::sin(2 * std::numbers::pi * 330 * t));
  }
  return b;
}

void fill(program::Feeds& feeds, const std::vector<float>& block) {
  std::vector<float> mono(daw::kFrames, 0.1f);
  feeds.daw_local->push_stereo(block);
  feeds.daw_relay->push_stereo(block);
  feeds.voices->push_mono(mono);
  feeds.mic->push_mono(mono);
  feeds.sounds->push_stereo(block);
  feeds.own_sound->push_stereo(block);
}

void BM_ProgramStep(benchmark::State& state) {
  program::Feeds feeds;
  feeds.set_all_active(true);
  program::Core core;
  const std::vector<float> block = music_block(0);
  for (int i = 0; i < 5; ++i) fill(feeds, block);
  uint64_t t = 0;
  for (auto _ : state) {
    fill(feeds, block);
    auto packet = core.step_from(feeds, true, program::DawSource::kLocal, true, true, t += 20'000);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_ProgramStep)->Unit(benchmark::kMicrosecond);

qv_base::Bytes sound_message(uint32_t seq, const std::vector<float>& block) {
  qv_base::Bytes m(proto::kHeaderBytes + daw::kHeaderBytes);
  proto::Header{.seq = seq, .kind = 5}.write_to(m.data());
  daw::AudioFrameHeader{.codec = daw::kCodecPcm, .stream = 1, .seq = seq}.write_to(m.data() + proto::kHeaderBytes);
  for (float x : block) {
    const int32_t v = int32_t(x * 8'388'607.0f);
    m.push_back(uint8_t(v));
    m.push_back(uint8_t(v >> 8));
    m.push_back(uint8_t(v >> 16));
  }
  return m;
}

void BM_ProgramWith8Sounds(benchmark::State& state) {
  qv_base::FakeClock clock;
  double media_ms = 0;
  musicsend::SoundMixer mixer(clock, [&] { return media_ms; });
  program::Feeds feeds;
  feeds.set_all_active(true);
  mixer.attach(feeds.sounds, nullptr);
  for (uint32_t p = 1; p <= 8; ++p) mixer.announce(p, true, "member", "sound");
  program::Core core;
  const std::vector<float> block = music_block(0);
  const qv_base::Bytes msg0 = sound_message(0, block);
  std::vector<float> drain(daw::SpscRing::kCap);
  uint32_t seq = 0;
  uint64_t t = 0;
  for (auto _ : state) {
    qv_base::Bytes msg = msg0;
    for (uint32_t p = 1; p <= 8; ++p) {
      proto::Header{.seq = seq, .kind = 5}.write_to(msg.data());
      daw::AudioFrameHeader{.codec = daw::kCodecPcm, .stream = 1, .seq = seq}.write_to(msg.data() +
                                                                                       proto::kHeaderBytes);
      mixer.on_frame(p, msg);
    }
    ++seq;
    mixer.ring()->pop(drain, daw::kSamples);  // the device takes one block
    mixer.tick_at(1024, media_ms);
    media_ms += 20;
    clock.advance_us(20'000);
    auto packet = core.step_from(feeds, true, program::DawSource::kNone, false, false, t += 20'000);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_ProgramWith8Sounds)->Unit(benchmark::kMicrosecond);

void BM_DawPathLatency(benchmark::State& state) {
  daw::Player p = daw::player(1024, 48'000, 10);
  std::vector<float> block = music_block(0);
  std::vector<qv_base::Bytes> frames;
  std::vector<float> device(2 * 1024);
  uint32_t seq = 0;
  double now_ms = 0;
  const auto frame = [&](uint32_t s) {
    qv_base::Bytes f(daw::kHeaderBytes);
    daw::AudioFrameHeader{.codec = daw::kCodecPcm, .stream = 7, .seq = s}.write_to(f.data());
    for (float x : block) {
      const int32_t v = int32_t(x * 8'388'607.0f);
      f.push_back(uint8_t(v));
      f.push_back(uint8_t(v >> 8));
      f.push_back(uint8_t(v >> 16));
    }
    return f;
  };
  // Steady state: 10 s of frames every 20 ms, the device pulling 1024 frames every 21.3 ms.
  double next_pull = 0;
  for (; now_ms < 10'000; now_ms += 2) {
    if (std::fmod(now_ms, 20) == 0) frames.push_back(frame(seq++));
    p.worker->tick(frames, now_ms);
    if (now_ms >= next_pull) {
      std::fill(device.begin(), device.end(), 0.0f);
      p.output->render_add(device, 2, 1.0f);
      next_pull += 1024.0 / 48.0;
    }
  }
  std::vector<float> block_out(2 * 960);
  for (auto _ : state) {
    frames.push_back(frame(seq++));
    p.worker->tick(frames, now_ms += 20);
    std::fill(block_out.begin(), block_out.end(), 0.0f);
    p.output->render_add(block_out, 2, 1.0f);  // one 20 ms block a step
  }
  state.counters["added_ms"] = p.worker->stats().playout_ms;
  state.counters["target_ms"] = p.worker->stats().target_ms;
}
BENCHMARK(BM_DawPathLatency)->Unit(benchmark::kMicrosecond);

void BM_DawLinkPath(benchmark::State& state) {
  qv_base::FakeClock clock;
  auto link = dawlink::DawLink::make(net::Sender(clock), true);
  link->on_event(net::welcome_event(R"({"t":"welcome","sid":"bench"})"));
  dawlink::Attached out = link->attach_output(1024, 48'000, 10);
  const std::vector<float> block = music_block(0);
  qv_base::Bytes f0(daw::kHeaderBytes);
  for (float x : block) {
    const int32_t v = int32_t(x * 8'388'607.0f);
    f0.push_back(uint8_t(v));
    f0.push_back(uint8_t(v >> 8));
    f0.push_back(uint8_t(v >> 16));
  }
  uint32_t seq = 0;
  const auto frame = [&] {
    qv_base::Bytes f = f0;
    daw::AudioFrameHeader{.codec = daw::kCodecPcm, .stream = 7, .seq = seq++}.write_to(f.data());
    return net::Event{net::Event::Media{std::move(f)}};
  };
  std::vector<float> device(2 * 1024);
  double now_ms = 0, next_pull = 0;
  for (; now_ms < 10'000; now_ms += 2) {
    if (std::fmod(now_ms, 20) == 0) link->on_event(frame());
    link->step(now_ms);
    if (now_ms >= next_pull) {
      std::fill(device.begin(), device.end(), 0.0f);
      out.output->render_add(device, 2, 1.0f);
      next_pull += 1024.0 / 48.0;
    }
  }
  std::vector<float> block_out(2 * 960);
  for (auto _ : state) {
    link->on_event(frame());
    link->step(now_ms += 20);
    std::fill(block_out.begin(), block_out.end(), 0.0f);
    out.output->render_add(block_out, 2, 1.0f);
  }
  state.counters["added_ms"] = link->view().view.playout_ms;
}
BENCHMARK(BM_DawLinkPath)->Unit(benchmark::kMicrosecond);

}  // namespace
