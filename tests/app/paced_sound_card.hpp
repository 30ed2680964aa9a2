#pragma once
// A sound card for live tests: named pipes behind ALSA file devices, fed and drained in
// real time by one thread. "qvtalk" is a microphone with a tone in bursts, "qvquiet" one
// with silence; the two speakers ("qv" + the names given) keep what they played. The card
// sets ALSA_CONFIG_PATH for the process: make it before anything opens a device.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace qv_test {

class PacedSoundCard {
 public:
  static constexpr uint32_t kRate = 44100;  // the null device's default rate
  static constexpr uint32_t kChannels = 2;

  PacedSoundCard(std::array<std::string, 2> speakers, double tone_hz, const char* dir_name)
      : dir_(dir_name), tone_hz_(tone_hz) {
    namespace fs = std::filesystem;
    const std::string names[] = {"talk", "quiet", speakers[0], speakers[1]};
    for (const std::string& name : names) {
      const fs::path p = dir_.path() / name;
      mkfifo(p.c_str(), 0600);
      // Held open for reading and writing: the device's open never waits for a partner. A
      // pipe holds about 0.37 s of this sound; the speakers are drained at the device rate,
      // so once a pipe is full the device waits for the clock.
      fds_.push_back(open(p.c_str(), O_RDWR | O_NONBLOCK));
    }
    const fs::path conf = dir_.path() / "asound.conf";
    std::ofstream c(conf);
    c << "pcm.!default { type plug slave.pcm \"qvnull\" }\n"
      << "pcm.qvnull { type null }\n";
    for (const char* mic : {"talk", "quiet"})
      c << "pcm.qv" << mic << " { type file slave.pcm \"null\" file \"/dev/null\" infile \""
        << (dir_.path() / mic).string() << "\" format \"raw\" }\n";
    for (const std::string& out : speakers)
      c << "pcm.qv" << out << " { type file slave.pcm \"null\" file \"" << (dir_.path() / out).string()
        << "\" format \"raw\" }\n";
    c.close();
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf.string()).c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    // No sound server: the card's devices are ALSA's, reached through PortAudio.
    setenv("PULSE_SERVER", "unix:/nonexistent/qv-no-server", 1);
    thread_ = std::thread([this] { run(); });
  }
  ~PacedSoundCard() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  PacedSoundCard(const PacedSoundCard&) = delete;
  PacedSoundCard& operator=(const PacedSoundCard&) = delete;

  // The mono samples speaker 0 or 1 (in the order given) played so far.
  std::vector<float> heard(size_t speaker) const {
    std::lock_guard lock(mutex_);
    return heard_[speaker];
  }

 private:
  static constexpr size_t kTickFrames = kRate / 100;  // 10 ms

  void run() {
    using namespace std::chrono_literals;
    const double w = 2 * std::numbers::pi * tone_hz_ / kRate;
    std::vector<float> talk(kTickFrames * kChannels), quiet(kTickFrames * kChannels, 0.0f),
        drained(kTickFrames * kChannels);
    uint64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t tick = 0; !stop_; ++tick) {
      std::this_thread::sleep_until(start + tick * 10ms);
      // A tone in bursts, as a voice comes (300 ms on, 100 ms off): the microphone's noise
      // suppression would take a steady tone for noise.
      for (size_t i = 0; i < kTickFrames; ++i, ++n) {
        const bool on = (n % (kRate * 4 / 10)) < kRate * 3 / 10;
        const float x = on ? float(0.3 * std::sin(w * double(n))) : 0.0f;
        talk[2 * i] = talk[2 * i + 1] = x;
      }
      // A full pipe drops the tick: the device is behind, as a real one would drop it.
      (void)!write(fds_[0], talk.data(), talk.size() * sizeof(float));
      (void)!write(fds_[1], quiet.data(), quiet.size() * sizeof(float));
      for (size_t s = 0; s < 2; ++s) {
        const ssize_t got = read(fds_[2 + s], drained.data(), drained.size() * sizeof(float));
        if (got <= 0) continue;
        // Whole frames only; a partial frame's rest comes with the next read.
        auto& partial = partial_[s];
        partial.insert(partial.end(), reinterpret_cast<uint8_t*>(drained.data()),
                       reinterpret_cast<uint8_t*>(drained.data()) + got);
        const size_t frame_bytes = kChannels * sizeof(float);
        const size_t frames = partial.size() / frame_bytes;
        std::lock_guard lock(mutex_);
        for (size_t f = 0; f < frames; ++f) {
          float l, r;
          std::memcpy(&l, partial.data() + f * frame_bytes, sizeof l);
          std::memcpy(&r, partial.data() + f * frame_bytes + sizeof l, sizeof r);
          heard_[s].push_back(0.5f * (l + r));
        }
        partial.erase(partial.begin(), partial.begin() + std::ptrdiff_t(frames * frame_bytes));
      }
    }
  }

  TempDir dir_;
  double tone_hz_;
  std::vector<int> fds_;
  std::vector<uint8_t> partial_[2];  // used by the thread only
  mutable std::mutex mutex_;
  std::vector<float> heard_[2];  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qv_test
