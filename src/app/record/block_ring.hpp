#pragma once
// block_ring: sound blocks on their way from a real-time thread (the output callback, the
// voice loop) to a worker thread that takes them at its own pace. A single-producer
// single-consumer ring of fixed slots, all allocated when the ring is made, so the
// producer neither waits, wakes anyone nor allocates: a full ring drops the rest of the
// block and says so.
//
// One producer and one consumer at a time: the users keep a second producer out (a
// try-lock on their tap) and drain on one thread. The consumer looks at the ring on its
// own rounds; nothing signals it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv_app::record {

// Zeroes samples so that the compiler cannot leave it out (block_ring.cpp).
void wipe_samples(std::span<float> samples);

class BlockRing {
 public:
  struct Shape {
    size_t slots = 128;         // over 0.6 s of 256-frame device buffers
    size_t slot_frames = 2048;  // longer blocks take several slots
    bool stereo = true;         // false: blocks are mono only (push_mono)
    bool wipe = false;          // zero each slot once taken: it held the room's sound
  };

  explicit BlockRing(Shape shape) : shape_(shape), slots_(shape.slots) {
    for (Slot& s : slots_) {
      if (shape_.stereo) s.daw.resize(shape_.slot_frames * 2);
      s.voices.resize(shape_.slot_frames);
    }
  }
  BlockRing() : BlockRing(Shape{}) {}
  ~BlockRing() {
    if (!shape_.wipe) return;
    for (Slot& s : slots_) {
      cleanse(s.daw);
      cleanse(s.voices);
    }
  }
  BlockRing(const BlockRing&) = delete;
  BlockRing& operator=(const BlockRing&) = delete;

  // Producer: `voices.size()` frames of `daw_app` (interleaved, `channels` channels, kept
  // as stereo) and `voices` (mono). False when some of it found no room, or `daw_app`
  // is shorter than the frames say.
  bool push(std::span<const float> daw_app, size_t channels, std::span<const float> voices, uint32_t rate_hz) {
    const size_t c = std::max<size_t>(channels, 1);
    const size_t n = voices.size();
    if (!shape_.stereo || daw_app.size() < n * c) return false;
    for (size_t at = 0; at < n;) {
      Slot* s = next();
      if (s == nullptr) return false;
      const size_t m = std::min(shape_.slot_frames, n - at);
      for (size_t f = 0; f < m; ++f) {
        const size_t i = (at + f) * c;
        s->daw[2 * f] = daw_app[i];
        s->daw[2 * f + 1] = daw_app[i + (c > 1 ? 1 : 0)];
        s->voices[f] = voices[at + f];
      }
      publish(*s, m, rate_hz);
      at += m;
    }
    return true;
  }
  // Producer: a mono block, carried as the slot's voices (silence unless `live`).
  bool push_mono(std::span<const float> samples, uint32_t rate_hz, bool live = true) {
    const size_t n = samples.size();
    for (size_t at = 0; at < n;) {
      Slot* s = next();
      if (s == nullptr) return false;
      const size_t m = std::min(shape_.slot_frames, n - at);
      if (live) std::copy_n(samples.begin() + at, m, s->voices.begin());
      else std::fill_n(s->voices.begin(), m, 0.0F);
      publish(*s, m, rate_hz);
      at += m;
    }
    return true;
  }

  // Consumer: hands every waiting block, oldest first, to `take(daw, voices, rate_hz)`;
  // `daw` is empty in a mono ring.
  template <class Take>
  void drain(Take&& take) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t head = head_.load(std::memory_order_acquire);
    for (; tail != head; ++tail) {
      Slot& s = slots_[tail % slots_.size()];
      const size_t daw_n = shape_.stereo ? s.frames * 2 : 0;
      take(std::span<const float>(s.daw.data(), daw_n), std::span<const float>(s.voices.data(), s.frames),
           s.rate_hz);
      if (shape_.wipe) {
        cleanse(std::span<float>(s.daw.data(), daw_n));
        cleanse(std::span<float>(s.voices.data(), s.frames));
      }
      tail_.store(tail + 1, std::memory_order_release);
    }
  }

 private:
  struct Slot {
    std::vector<float> daw;     // stereo; empty in a mono ring
    std::vector<float> voices;  // mono
    size_t frames = 0;
    uint32_t rate_hz = 0;
  };

  Slot* next() {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) >= slots_.size()) return nullptr;
    return &slots_[head % slots_.size()];
  }
  void publish(Slot& s, size_t frames, uint32_t rate_hz) {
    s.frames = frames;
    s.rate_hz = rate_hz;
    head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  static void cleanse(std::span<float> v) { wipe_samples(v); }

  Shape shape_;
  std::vector<Slot> slots_;
  std::atomic<uint64_t> head_{0};  // slots ever written
  std::atomic<uint64_t> tail_{0};  // slots ever taken
};

}  // namespace qv_app::record
