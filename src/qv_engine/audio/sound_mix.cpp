/*
 * Mixes the sounds shared by other members into one playback stream. Announcements make sources,
 * received frames go into their source's jitter buffer, and a tick pulls audio from there through
 * a queue per source, sums it and pushes limited blocks into the ring that SoundOutput reads. With
 * a feed attached, a second sum with its own gains goes to the program mix. Volume and mute
 * choices are stored apart from the sources and outlive them.
 */
#include "qv_engine/audio/sound_mix.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "qv_engine/audio/sound_send.hpp"
#include "qv_engine/proto/proto.hpp"

namespace qv_engine::musicsend {

SoundMixer::SoundMixer(const qv_base::Clock& clock, std::function<double()> media_ms)
    : clock_(clock), media_ms_(std::move(media_ms)) {}

void SoundMixer::attach(std::shared_ptr<program::Feed> feed, std::shared_ptr<b2b::Gains> gains) {
  std::lock_guard lock(mu_);
  feed_ = std::move(feed);
  b2b_ = std::move(gains);
}

// Returns null when all slots are taken. The pointer stays good while the caller holds mu_, since
// adding to a std::map moves no entries. A stored volume is applied at once, so a member who
// returns sounds as before.
SoundMixer::Src* SoundMixer::ensure_src(uint32_t peer) {
  if (auto it = srcs_.find(peer); it != srcs_.end()) return &it->second;
  if (srcs_.size() >= kMaxSources) return nullptr;
  Src& s = srcs_[peer];
  s.peer = peer;
  s.jitter = std::make_unique<daw::JitterBuffer>();
  s.jitter->set_targets(300, 300, 1500.0);
  if (auto p = prefs_.find(peer); p != prefs_.end()) std::tie(s.volume, s.muted) = p->second;
  s.last_seen_us = clock_.now_us();
  got_source_.notify_all();
  return &s;
}

// Also returns when stop is requested, without saying which it was, so the caller has to check its
// token.
void SoundMixer::wait_for_sources(std::stop_token stop) {
  std::unique_lock lock(mu_);
  got_source_.wait(lock, stop, [&] { return !srcs_.empty(); });
}

void SoundMixer::on_frame(uint32_t peer, ByteView message) {
  if (message.size() < proto::kHeaderBytes) return;
  const double now_ms = media_ms_();
  std::lock_guard lock(mu_);
  Src* s = ensure_src(peer);
  // A frame ahead of its announcement leaves a silent source behind. Its last_seen_us is not
  // refreshed here, so tick_at removes it 5 s after it was made unless the announcement comes.
  if (!s || !s->announced) return;
  s->jitter->push(message.subspan(proto::kHeaderBytes), now_ms);
  s->last_seen_us = clock_.now_us();
}

bool SoundMixer::announce(uint32_t peer, bool on, const std::string& name, const std::string& label) {
  std::lock_guard lock(mu_);
  if (!on) {
    // Takes the jitter buffer and queued audio with it; the choice in prefs_ stays.
    srcs_.erase(peer);
    return true;
  }
  Src* s = ensure_src(peer);
  if (!s) return false;
  s->announced = true;
  s->name = qv_base::first_chars(name, 64);
  s->label = clean_sound_label(label);
  return true;
}

void SoundMixer::clear_sources() {
  std::lock_guard lock(mu_);
  srcs_.clear();
}

void SoundMixer::keep_only(const std::vector<uint32_t>& peers) {
  std::lock_guard lock(mu_);
  std::erase_if(srcs_,
                [&](const auto& kv) { return std::find(peers.begin(), peers.end(), kv.first) == peers.end(); });
}

void SoundMixer::remove_src(uint32_t peer) {
  std::lock_guard lock(mu_);
  srcs_.erase(peer);
}

void SoundMixer::set_volume(uint32_t peer, bool muted, float volume) {
  // std::clamp would let NaN through, and one NaN gain would spoil the whole mix.
  const float v = std::isnan(volume) ? 1.0f : std::clamp(volume, 0.0f, 2.0f);
  std::lock_guard lock(mu_);
  prefs_[peer] = {v, muted};
  if (auto it = srcs_.find(peer); it != srcs_.end()) {
    it->second.volume = v;
    it->second.muted = muted;
  }
}

size_t SoundMixer::source_count() {
  std::lock_guard lock(mu_);
  return srcs_.size();
}

void SoundMixer::tick_at(size_t block_frames, double clock_ms) {
  std::lock_guard lock(mu_);
  if (srcs_.empty()) return;
  const int64_t now_us = clock_.now_us();
  // Announced sources do not expire, however quiet they are; they leave through an announcement,
  // keep_only, remove_src or clear_sources.
  std::erase_if(
      srcs_, [&](const auto& kv) { return !kv.second.announced && now_us - kv.second.last_seen_us >= kExpiryUs; });
  if (srcs_.empty()) return;
  // Counted in interleaved stereo samples: a block of 1024 frames gives 2048 + 8704 = 10752. The
  // loop below also stops after 20 blocks, so a single tick cannot hold the lock without bound.
  const size_t fill = 2 * block_frames + 8704;
  for (int blocks = 0; blocks < 20 && ring_->filled() < fill && ring_->free() >= daw::kSamples + 1; ++blocks) {
    std::fill(mix_.begin(), mix_.end(), 0.0f);
    if (feed_) std::fill(program_.begin(), program_.end(), 0.0f);
    for (auto& [peer, s] : srcs_) {
      // The jitter buffer's pieces need not match the block size, so the queue collects them and
      // keeps any surplus for the next block.
      while (s.fifo.size() < daw::kSamples) {
        const daw::Produced p = s.jitter->produce(scratch_, clock_ms);
        if (p.frames == 0) break;
        s.fifo.insert(s.fifo.end(), scratch_.begin(), scratch_.begin() + ptrdiff_t(2 * p.frames));
      }
      const size_t n = std::min(s.fifo.size(), daw::kSamples);
      // block_ is shared by the sources. Clearing it turns a short read into silence instead of
      // the previous source's samples.
      std::fill(block_.begin(), block_.end(), 0.0f);
      std::copy_n(s.fifo.begin(), n, block_.begin());
      s.fifo.erase(s.fifo.begin(), s.fifo.begin() + ptrdiff_t(n));
      float peak = 0;
      // Measured before volume and mute, so a muted source still shows its level.
      for (float x : block_) peak = std::max(peak, std::fabs(x));
      const float v = s.muted ? 0.0f : s.volume;
      float listen = 1.0f, program = 1.0f;
      bool dj = false;
      if (b2b_) {
        listen = b2b_->listen(peer, now_us);
        program = b2b_->program(peer, now_us);
        dj = b2b_->is_dj(peer);
      }
      // The ramp runs from the last block's back-to-back gain to the current one, while v scales
      // both ends alike.
      b2b::add_ramped(mix_, block_, v * s.listen_gain, v * listen);
      if (feed_) b2b::add_ramped(program_, block_, v * s.program_gain, v * program);
      s.listen_gain = listen;
      s.program_gain = program;
      if (dj) {
        if (!s.meter) {
          s.meter.emplace();
          s.meter_blocks = 0;
        }
        s.meter->push_stereo(block_);
        // 50 blocks of 20 ms make one second. An estimate with confidence under 0.25 clears the
        // shown tempo.
        if (++s.meter_blocks % 50 == 0) {
          auto est = s.meter->estimate();
          if (est && est->confidence < 0.25f) est.reset();
          s.tempo = est;
        }
      } else if (s.meter) {
        // A member who stops being a DJ loses the meter, and a later turn starts measuring from
        // nothing.
        s.meter.reset();
        s.tempo.reset();
      }
      // Smoothing per block: a steady peak of 1.0 lifts the level from 0 to 0.3, 0.51 and then
      // 0.657.
      s.level = 0.7f * s.level + 0.3f * peak;
      s.playing = s.jitter->active;
    }
    // Limited after summing, because several sources can exceed full scale together though none
    // does alone.
    for (float& x : mix_) x = soft_limit(x);
    if (feed_) {
      for (float& x : program_) x = soft_limit(x);
      feed_->push_stereo(program_);
    }
    ring_->push(mix_);
  }
}

std::vector<SoundView> SoundMixer::view_records() {
  std::lock_guard lock(mu_);
  std::vector<SoundView> out;
  for (const auto& [peer, s] : srcs_) {
    if (!s.announced) continue;
    out.push_back({.peer = peer,
                   .name = s.name,
                   .label = s.label,
                   .volume = s.volume,
                   .muted = s.muted,
                   .level = s.level,
                   .playing = s.playing,
                   .tempo = s.tempo});
  }
  return out;
}

// Works through stack buffers of 512 frames to avoid allocating in the audio callback: 1200 frames
// run as 512, 512 and 176. Mono gets the average of both sides, and channels past the second are
// left untouched.
bool SoundOutput::render_add(std::span<float> buffer, size_t channels) {
  if (channels == 0 || buffer.size() < channels) return false;
  const size_t frames = buffer.size() / channels;
  float left[512], right[512];
  bool any = false;
  for (size_t done = 0; done < frames;) {
    const size_t chunk = std::min<size_t>(512, frames - done);
    resampler_.render(std::span<float>(left, chunk), std::span<float>(right, chunk), chunk);
    for (size_t i = 0; i < chunk; ++i) {
      if (left[i] != 0.0f || right[i] != 0.0f) any = true;
      float* f = buffer.data() + (done + i) * channels;
      if (channels == 1) {
        f[0] += (left[i] + right[i]) * 0.5f;
      } else {
        f[0] += left[i];
        f[1] += right[i];
      }
    }
    done += chunk;
  }
  return any;
}

}  // namespace qv_engine::musicsend
