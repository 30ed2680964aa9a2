// The recording thread's work per second of a 1080p30 screen share with stereo 48 kHz
// sound: 30 received H.264 units into the movie, 50 sound blocks into the movie and three
// stems. One iteration is one media second, so its CPU time is the thread's cost per
// second of recording.
// The first reference (_ref_bytes) writes the same number of bytes with plain buffered
// writes and no index, header or conversion: it does less than any recorder can, since
// the samples arrive as floats and the units as start-code streams, and converting them
// alone costs more than all of its writes. The second (_ref_convert) adds the mix and the
// sample conversions, the least a recorder does; that ratio is the cost of the movie and
// stem files themselves (units rewritten with lengths, index, headers). BM_reels adds the
// portrait reels (composition and encoding at 720 x 1280, 30 fps), which dominate when switched on.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qv_engine/rec/compose.hpp"
#include "qv_engine/rec/mov.hpp"
#include "qv_engine/rec/wav.hpp"
#include "qv_engine/video/video.hpp"

namespace {

using namespace qv_engine;

std::string scratch_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "qv-rec-bench-XXXXXX").string();
  return mkdtemp(t.data());
}

// One second of 1080p30 units as a viewer receives them (about 2.5 Mbit/s).
const std::vector<video::EncodedFrame>& units_1080p() {
  static const std::vector<video::EncodedFrame> units = [] {
    auto enc = video::OpenH264Encoder::create(2'500'000, 30, 36);
    std::vector<video::EncodedFrame> out;
    video::Picture pic(1920, 1080);
    for (int i = 0; i < 30; ++i) {
      for (size_t y = 0; y < 1080; y += 2)
        for (size_t x = 0; x < 1920; x += 2) pic.y[y * 1920 + x] = uint8_t((x * 7 + y * 3 + size_t(i) * 5) & 0xFF);
      video::EncodedFrame f;
      (void)(*enc)->encode(pic, i == 0, uint64_t(i) * 33, f);
      out.push_back(std::move(f));
    }
    return out;
  }();
  return units;
}

void BM_record_second(benchmark::State& state) {
  const auto& units = units_1080p();
  const std::string dir = scratch_dir();
  auto movie = rec::MovWriter::create(dir + "/m.mov", 48000);
  auto daw = rec::WavWriter::create(dir + "/daw.wav", 48000, 2);
  auto voices = rec::WavWriter::create(dir + "/voices.wav", 48000, 1);
  auto mic = rec::WavWriter::create(dir + "/mic.wav", 48000, 1);
  std::vector<float> stereo(1920), mono(960), mix(1920);
  for (size_t i = 0; i < 960; ++i) mono[i] = float(std::sin(double(i) * 0.01) * 0.3);
  for (size_t i = 0; i < 1920; ++i) stereo[i] = mono[i / 2];
  uint64_t t = 0;
  for (auto _ : state) {
    for (int b = 0; b < 50; ++b) {
      for (size_t i = 0; i < 960; ++i) {
        mix[2 * i] = stereo[2 * i] + mono[i] + mono[i];
        mix[2 * i + 1] = stereo[2 * i + 1] + mono[i] + mono[i];
      }
      (void)movie->audio(mix);
      (void)daw->write(stereo);
      (void)voices->write(mono);
      (void)mic->write(mono);
      if (b % 5 < 3) {
        const auto& u = units[size_t(b / 5 * 3 + b % 5)];
        ++t;
        (void)movie->video(u.data, u.key || t == 1, 1920, 1080, t * 3000);
      }
    }
  }
  (void)std::move(*movie).finish();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_record_second)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_record_second_ref_bytes(benchmark::State& state) {
  const auto& units = units_1080p();
  const std::string dir = scratch_dir();
  FILE* f = std::fopen((dir + "/plain").c_str(), "wb");
  // The bytes ours writes a block: the movie's 16-bit stereo, the DAW stem's 24-bit
  // stereo, the voice and microphone stems' 24-bit mono.
  std::vector<uint8_t> sound(1920 * 2 + 1920 * 3 + 960 * 3 * 2);
  for (auto _ : state) {
    for (int b = 0; b < 50; ++b) {
      std::fwrite(sound.data(), 1, sound.size(), f);
      if (b % 5 < 3) {
        const auto& u = units[size_t(b / 5 * 3 + b % 5)];
        std::fwrite(u.data.data(), 1, u.data.size(), f);
      }
    }
  }
  std::fclose(f);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_record_second_ref_bytes)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The least a recorder can do: the same mix, the same sample conversions (clamped, NaN
// as silence) in plain loops and the same plain writes; no container, index or header.
// Against this one the ratio is the cost of the movie and stem files themselves.
template <class T>
void convert(const std::vector<float>& in, double scale, int bytes, std::vector<uint8_t>& out) {
  out.resize(in.size() * size_t(bytes));
  uint8_t* o = out.data();
  for (const float s : in) {
    const double d = s;
    const double c = d != d ? 0.0 : d < -1.0 ? -1.0 : d > 1.0 ? 1.0 : d;
    const uint32_t v = uint32_t(T(c * scale));
    for (int k = 0; k < bytes; ++k) *o++ = uint8_t(v >> (8 * k));
  }
}

void BM_record_second_ref_convert(benchmark::State& state) {
  const auto& units = units_1080p();
  const std::string dir = scratch_dir();
  FILE* f = std::fopen((dir + "/plain").c_str(), "wb");
  std::vector<float> stereo(1920), mono(960), mix(1920);
  for (size_t i = 0; i < 960; ++i) mono[i] = float(std::sin(double(i) * 0.01) * 0.3);
  for (size_t i = 0; i < 1920; ++i) stereo[i] = mono[i / 2];
  std::vector<uint8_t> out;
  for (auto _ : state) {
    for (int b = 0; b < 50; ++b) {
      for (size_t i = 0; i < 960; ++i) {
        mix[2 * i] = stereo[2 * i] + mono[i] + mono[i];
        mix[2 * i + 1] = stereo[2 * i + 1] + mono[i] + mono[i];
      }
      convert<int16_t>(mix, 32767.0, 2, out);
      std::fwrite(out.data(), 1, out.size(), f);
      convert<int32_t>(stereo, 8'388'607.0, 3, out);
      std::fwrite(out.data(), 1, out.size(), f);
      for (int stem = 0; stem < 2; ++stem) {
        convert<int32_t>(mono, 8'388'607.0, 3, out);
        std::fwrite(out.data(), 1, out.size(), f);
      }
      if (b % 5 < 3) {
        const auto& u = units[size_t(b / 5 * 3 + b % 5)];
        std::fwrite(u.data.data(), 1, u.data.size(), f);
      }
    }
  }
  std::fclose(f);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_record_second_ref_convert)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_reels_second(benchmark::State& state) {
  const auto& units = units_1080p();
  auto pipe = compose::Pipeline::create(true, 720, 1280, 5'000'000, 2'000'000, 30, 0);
  int64_t now = 0;
  for (auto _ : state) {
    for (int i = 0; i < 30; ++i) {
      (*pipe)->compositor().feed(compose::Source::screen(), units[size_t(i)].data, now);
      benchmark::DoNotOptimize((*pipe)->tick(now));
      now += 33'334;
    }
  }
}
BENCHMARK(BM_reels_second)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
