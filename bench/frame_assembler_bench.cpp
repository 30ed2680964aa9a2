// Frame reassembly on one core. A screen stream of 30-fragment frames (1100-byte chunks,
// a key frame every 60) arrives with a given loss and some reordering; the media loop
// runs every 5 ms of stream time (hold, expire, NACKs) and every NACKed fragment comes
// back 20 ms later, as the QUIC path would resend it. Reported: fragments per second,
// retransmissions included, and the frames handed out and skipped (a key frame that
// completes while an earlier gap still waits for its resend jumps the gap at once).
// The reference is fed exactly the fragments ours received in one play, resends
// included, in the same order: it stores them in a map of copies, joins each frame when
// complete, and drops a frame still incomplete once a frame 10 later has arrived (about
// 300 ms), with no ordering, holds or NACKs. Both report fragments per second.
//
// Also: the cost of one nacks() and one expire() call with 64 partial frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "qv_engine/proto/frame_assembler.hpp"

namespace {

using namespace qv_engine::proto;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kFragments = 30;
constexpr size_t kChunk = 1100;
constexpr uint32_t kFrames = 600;
constexpr uint32_t kKeyEvery = 60;
constexpr int64_t kUsPerFragment = 1000;  // 1000 fragments/s of stream time: 33 fps
constexpr int64_t kResendDelayUs = 20'000;
constexpr int64_t kLoopUs = 5'000;
constexpr int64_t kRttUs = 40'000;

const Bytes& picture_bytes() {
  static const Bytes bytes = [] {
    Bytes b(kChunk * kFragments);
    std::mt19937 rng(1);
    for (auto& x : b) x = uint8_t(rng());
    return b;
  }();
  return bytes;
}

struct Arrival {
  uint32_t frame;  // in a schedule: from the play's first frame; once sent: absolute
  uint16_t index;
};

// The order fragments arrive in, before resends: with loss removed and ~5 % of
// neighbours swapped.
std::vector<Arrival> schedule(double loss, std::mt19937& rng) {
  std::vector<Arrival> out;
  std::uniform_real_distribution<double> u(0, 1);
  for (uint32_t f = 0; f < kFrames; ++f) {
    for (uint16_t i = 0; i < kFragments; ++i) {
      if (u(rng) < loss) continue;
      out.push_back({f, i});
    }
  }
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (u(rng) < 0.05) std::swap(out[i], out[i + 1]);
  }
  return out;
}

// One endless stream: each play() sends the next kFrames frames; resends that are still
// due carry over into the next play.
struct Run {
  FrameAssembler a;
  uint32_t base = 0;  // frame number of this play's first frame
  int64_t now_us = 1'000'000;
  uint64_t fragments = 0;
  uint64_t delivered = 0;
  std::deque<std::pair<int64_t, Arrival>> resends;  // absolute frame numbers
  std::vector<Arrival>* record = nullptr;           // when set: every fragment pushed

  void push(Arrival x) {
    const Header h{
        .send_us = uint64_t(now_us), .kind = 2, .flags = uint8_t(x.frame % kKeyEvery == 0 ? kFlagKeyFrame : 0)};
    const VideoSub sub{.frame = x.frame, .index = x.index, .count = kFragments, .width = 1920, .height = 1080};
    const ByteView chunk = ByteView(picture_bytes()).subspan(size_t(x.index) * kChunk, kChunk);
    delivered += a.push(h, sub, chunk, now_us).size();
    ++fragments;
    if (record) record->push_back(x);
  }

  void play(const std::vector<Arrival>& arrivals) {
    int64_t next_loop = now_us + kLoopUs;
    for (const Arrival& x : arrivals) {
      while (!resends.empty() && resends.front().first <= now_us) {
        push(resends.front().second);
        resends.pop_front();
      }
      push({base + x.frame, x.index});
      now_us += kUsPerFragment;
      if (now_us >= next_loop) {
        next_loop += kLoopUs;
        const int64_t hold = a.hold_for(kRttUs, now_us);
        delivered += a.expire(now_us, hold).frames.size();
        for (const auto& n : a.nacks(now_us, kRttUs * 3 / 2 + 20'000, hold)) {
          if (n.indices.size() == 1 && n.indices[0] == FrameAssembler::kWholeFrame) {
            for (uint16_t i = 0; i < kFragments; ++i) resends.push_back({now_us + kResendDelayUs, {n.frame, i}});
          } else {
            for (uint16_t i : n.indices) resends.push_back({now_us + kResendDelayUs, {n.frame, i}});
          }
        }
      }
    }
    base += kFrames;
  }
};

void BM_AssemblerFragments(benchmark::State& state) {
  const double loss = double(state.range(0)) / 100.0;
  std::mt19937 rng(42);
  const auto arrivals = schedule(loss, rng);
  Run run;
  run.play(arrivals);  // warm-up: buffers reach their working size
  run.fragments = run.delivered = 0;
  const uint64_t skipped_before = run.a.counters().skipped;
  for (auto _ : state) run.play(arrivals);
  state.SetItemsProcessed(int64_t(run.fragments));
  state.counters["fragments_per_s"] = benchmark::Counter(double(run.fragments), benchmark::Counter::kIsRate);
  state.counters["frames_delivered_pct"] =
      100.0 * double(run.delivered) / double(kFrames * uint64_t(state.iterations()));
  state.counters["frames_skipped"] = double(run.a.counters().skipped - skipped_before);
}
BENCHMARK(BM_AssemblerFragments)->Arg(0)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);

// Reference: a map of copied fragments per frame, joined when the count is reached;
// frames that never complete are dropped once 10 newer frames have begun.
void BM_AssemblerFragments_ref(benchmark::State& state) {
  constexpr uint32_t kStaleFrames = 10;
  const double loss = double(state.range(0)) / 100.0;
  std::mt19937 rng(42);
  const auto arrivals = schedule(loss, rng);
  std::vector<Arrival> received;  // what ours received in its second play
  {
    Run run;
    run.play(arrivals);
    run.record = &received;
    run.play(arrivals);
  }
  uint64_t fragments = 0, joined_frames = 0, dropped = 0;
  for (auto _ : state) {
    std::map<uint32_t, std::map<uint16_t, Bytes>> frames;
    uint32_t newest = 0;
    for (const Arrival& x : received) {
      ++fragments;
      newest = std::max(newest, x.frame);
      while (!frames.empty() && frames.begin()->first + kStaleFrames < newest) {
        frames.erase(frames.begin());
        ++dropped;
      }
      if (x.frame + kStaleFrames < newest) continue;  // its frame was given up already
      auto& f = frames[x.frame];
      const ByteView chunk = ByteView(picture_bytes()).subspan(size_t(x.index) * kChunk, kChunk);
      f.emplace(x.index, Bytes(chunk.begin(), chunk.end()));
      if (f.size() == kFragments) {
        Bytes joined;
        for (const auto& [i, c] : f) joined.insert(joined.end(), c.begin(), c.end());
        benchmark::DoNotOptimize(joined.data());
        frames.erase(x.frame);
        ++joined_frames;
      }
    }
  }
  state.SetItemsProcessed(int64_t(fragments));
  state.counters["fragments_per_s"] = benchmark::Counter(double(fragments), benchmark::Counter::kIsRate);
  state.counters["frames_delivered_pct"] =
      100.0 * double(joined_frames) / (double(kFrames) * double(state.iterations()));
  state.counters["frames_dropped"] = double(dropped) / double(state.iterations());
}
BENCHMARK(BM_AssemblerFragments_ref)->Arg(0)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);

// 64 partial frames, each with every other fragment missing, the next frame absent:
// the worst that nacks() and expire() walk through on a 5 ms pass.
constexpr int kBatch = 16;

void fill_partials(FrameAssembler& a, int64_t now_us) {
  const Bytes chunk(kChunk, 7);
  a.push(Header{.flags = kFlagKeyFrame}, VideoSub{.frame = 0, .index = 0, .count = 1}, chunk, now_us);
  for (uint32_t f = 2; f < 2 + 64; ++f) {
    for (uint16_t i = 0; i < kFragments; i += 2)
      a.push(Header{}, VideoSub{.frame = f, .index = i, .count = kFragments}, chunk, now_us);
  }
}

template <class Call>
void partials_bench(benchmark::State& state, Call&& call) {
  std::vector<FrameAssembler> batch(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& a : batch) {
      a.reset();
      fill_partials(a, 1'000'000);
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    for (auto& a : batch) call(a);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kBatch);
  }
}

void BM_Nacks64(benchmark::State& state) {
  partials_bench(state, [](FrameAssembler& a) {
    auto n = a.nacks(1'050'000, 80'000, 180'000);
    benchmark::DoNotOptimize(n.data());
  });
}
BENCHMARK(BM_Nacks64)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_Expire64(benchmark::State& state) {
  partials_bench(state, [](FrameAssembler& a) {
    auto e = a.expire(1'050'000, 180'000);
    benchmark::DoNotOptimize(e.frames.data());
  });
}
BENCHMARK(BM_Expire64)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Reference for both: the least work a NACK list needs, the missing indices of each
// frame gathered into lists.
void BM_Nacks64_ref(benchmark::State& state) {
  std::map<uint32_t, std::vector<bool>> partials;
  for (uint32_t f = 2; f < 2 + 64; ++f) {
    auto& have = partials[f];
    have.assign(kFragments, false);
    for (uint16_t i = 0; i < kFragments; i += 2) have[i] = true;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::pair<uint32_t, std::vector<uint16_t>>> out;
    for (const auto& [f, have] : partials) {
      std::vector<uint16_t> missing;
      for (uint16_t i = 0; i < have.size(); ++i)
        if (!have[i]) missing.push_back(i);
      out.emplace_back(f, std::move(missing));
    }
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_Nacks64_ref)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
