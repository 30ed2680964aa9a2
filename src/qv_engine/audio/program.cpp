/*
 * Mixes queued audio from six feeds into 20 ms steps and turns them into numbered Opus packets.
 * Producers push into a Feed at their own pace; Core::step_from drains the feeds through mix_from,
 * limits the sum, updates the silence detection, then encodes and passes the payload to Framer.
 * RelayCopy works on the input side, decoding relayed frames and pushing the samples into a feed.
 * Feeds start inactive and drop pushes until switched on, and each one holds back its output until
 * it has primed.
 */
#include "qv_engine/audio/program.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "base/log.hpp"
#include "qv_engine/proto/proto.hpp"

namespace qv_engine::program {

namespace {
constexpr std::string_view kTarget = "qv_engine::program";
constexpr uint8_t kKindProgram = 7;
}  // namespace

uint32_t random_stream_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  // Setting the lowest bit means an id is never 0. The generator is per thread, so no lock is
  // needed.
  return uint32_t(rng()) | 1u;
}

// ---- Feed ----

template <class Fill>
void Feed::push_with(size_t count, Fill fill) {
  if (!active()) return;
  std::lock_guard lock(mu_);
  if (size_ + count > buf_.size()) {
    std::vector<float> grown(std::max(buf_.size() * 2, size_ + count));
    // Unrolls the ring so that the oldest sample lands at index 0; a plain copy would keep the
    // wrap point of the old size.
    for (size_t i = 0; i < size_; ++i) grown[i] = buf_[(head_ + i) % buf_.size()];
    buf_ = std::move(grown);
    head_ = 0;
  }
  const size_t cap = buf_.size();
  for (size_t i = 0; i < count; ++i) buf_[(head_ + size_ + i) % cap] = fill(i);
  size_ += count;
  last_push_us_ = clock_.now_us();
  // Limits are in frames and sizes in samples, hence the factor 4 for twice the maximum. A feed of
  // 1920 and 5760 frames trims above 23040 samples, down to 3840.
  if (size_ > 4 * max_frames_) trim_to_prime();
}

void Feed::push_stereo(std::span<const float> samples) {
  // Whole stereo pairs only; a stray sample would swap left and right for everything queued after
  // it.
  push_with(samples.size() & ~size_t(1), [&](size_t i) { return samples[i]; });
}

void Feed::push_mono(std::span<const float> samples) {
  push_with(samples.size() * 2, [&](size_t i) { return samples[i / 2]; });
}

void Feed::drop_front(size_t n) {
  n = std::min(n, size_);
  // Also protects the modulo below from a buffer that has never been allocated.
  if (n == 0) return;
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
}

void Feed::trim_to_prime() { drop_front((size_ - std::min<size_t>(size_, 2 * prime_frames_)) & ~size_t(1)); }

float Feed::pull_add(std::span<float> out, float gain) {
  std::lock_guard lock(mu_);
  if (!playing_) {
    // With 1920 prime frames this waits for 3840 samples, 40 ms of audio or two steps.
    if (size_ < 2 * prime_frames_) return 0.0f;
    playing_ = true;
  }
  if (size_ > 2 * max_frames_) trim_to_prime();
  float peak = 0.0f;
  for (float& o : out) {
    // On an underrun the rest of `out` stays as it was, and the feed must prime again before it
    // gives more.
    if (size_ == 0) {
      playing_ = false;
      break;
    }
    const float x = buf_[head_];
    head_ = (head_ + 1) % buf_.size();
    --size_;
    o += x * gain;
    if (std::fabs(x) > peak) peak = std::fabs(x);  // a NaN leaves the peak as it was
  }
  return peak;
}

std::optional<std::chrono::microseconds> Feed::since_push() const {
  std::lock_guard lock(mu_);
  if (!last_push_us_) return std::nullopt;
  const int64_t now = clock_.now_us();
  return std::chrono::microseconds(std::max<int64_t>(now - *last_push_us_, 0));
}

void Feed::set_active(bool on) {
  const bool was = active_.exchange(on);
  // Only the change from on to off clears the queue; repeating either state does nothing.
  if (!was || on) return;
  std::lock_guard lock(mu_);
  head_ = size_ = 0;
  playing_ = false;
  last_push_us_.reset();
}

size_t Feed::queued() const {
  std::lock_guard lock(mu_);
  return size_;
}

bool Feed::playing() const {
  std::lock_guard lock(mu_);
  return playing_;
}

Feeds::Feeds(const qv_base::Clock& clock)
    : daw_local(std::make_shared<Feed>(1920, 5760, clock)),
      voices(std::make_shared<Feed>(1920, 5760, clock)),
      mic(std::make_shared<Feed>(1920, 5760, clock)),
      sounds(std::make_shared<Feed>(1920, 5760, clock)),
      own_sound(std::make_shared<Feed>(1920, 5760, clock)),
      daw_relay(std::make_shared<Feed>(4800, 19200, clock)) {}

void Feeds::set_all_active(bool on) {
  for (const auto& f : {daw_local, voices, mic, sounds, own_sound, daw_relay}) f->set_active(on);
}

// ---- Framer ----

Bytes Framer::frame(ByteView payload, uint64_t now_us) {
  Bytes out(proto::kHeaderBytes + daw::kHeaderBytes + payload.size());
  uint8_t* at = proto::Header{.send_us = now_us, .peer = 0, .seq = seq, .kind = kKindProgram, .flags = 0}.write_to(
      out.data());
  at = daw::AudioFrameHeader{.codec = daw::kCodecOpus,
                             .flag = uint8_t(seq == 0 ? 1 : 0),
                             .stream = stream,
                             .seq = seq,
                             .position = position}
           .write_to(at);
  std::copy(payload.begin(), payload.end(), at);
  // Advances after writing, so the packet carries the position of its own first frame.
  seq += 1;
  position += daw::kFrames;
  return out;
}

// ---- Core ----

Core::Core() : mix_(daw::kSamples, 0.0f), scratch_(daw::kSamples, 0.0f) {
  packet_.reserve(daw::kHeaderBytes + 1500);
}

// One gain serves both channels, which keeps the stereo image. It drops at once to what a peak
// needs and recovers gradually: a peak of twice the ceiling sets 0.5, and each quieter frame
// closes a small fraction of the gap.
void Core::limit() {
  for (size_t i = 0; i + 1 < mix_.size(); i += 2) {
    const float l = std::fabs(mix_[i]), r = std::fabs(mix_[i + 1]);
    const float p = std::isnan(r) ? l : std::max(l, r);
    const float t = p > kCeiling ? kCeiling / p : 1.0f;
    gain = t < gain ? t : gain + (t - gain) * kRelease;
    if (gain < 1.0f) {
      mix_[i] *= gain;
      mix_[i + 1] *= gain;
    }
  }
}

float Core::mix_from(Feeds& feeds, DawSource source) {
  std::fill(mix_.begin(), mix_.end(), 0.0f);
  std::fill(scratch_.begin(), scratch_.end(), 0.0f);
  // Drained even when it is not the chosen source: its peak drives the silence detection, and its
  // queue must not build up. The relay feed below is drained the same way.
  const float peak = feeds.daw_local->pull_add(scratch_, 1.0f);
  if (source == DawSource::kLocal)
    for (size_t i = 0; i < mix_.size(); ++i) mix_[i] += scratch_[i];
  std::fill(scratch_.begin(), scratch_.end(), 0.0f);
  feeds.daw_relay->pull_add(scratch_, 1.0f);
  if (source == DawSource::kRelay)
    for (size_t i = 0; i < mix_.size(); ++i) mix_[i] += scratch_[i];
  for (const auto& f : {feeds.voices.get(), feeds.mic.get(), feeds.sounds.get(), feeds.own_sound.get()})
    f->pull_add(mix_, 1.0f);
  limit();
  return peak;
}

std::optional<Bytes> Core::step_from(Feeds& feeds, bool send, DawSource source, bool capturing, bool playing,
                                     uint64_t now_us) {
  const float peak = mix_from(feeds, source);
  if (capturing) {
    if (peak > 0.0001f) {
      quiet_ms = 0;
      if (loud_ms < UINT32_MAX - 20) loud_ms += 20;
      else loud_ms = UINT32_MAX;
      // One loud step restarts the quiet count, but clearing `deaf` takes 20 loud steps in a row
      // (400 ms).
      if (loud_ms >= 400 && deaf) deaf = false;
    } else {
      loud_ms = 0;
      // Quiet counts only while something should be audible, and 400 such steps (8 s) set `deaf`.
      // When nothing plays, the count is held, not reset.
      if (playing) {
        if (quiet_ms < UINT32_MAX - 20) quiet_ms += 20;
        else quiet_ms = UINT32_MAX;
        if (quiet_ms >= 8000) deaf = true;
      }
    }
  }
  if (!send) {
    // Dropping the framer makes the next sent step open a new stream at position 0; the encoder is
    // kept.
    framer.reset();
    return std::nullopt;
  }
  if (!encoder_) {
    auto made = musicsend::music_encoder(160'000, 8);
    if (!made) {
      qv_base::log::warn(kTarget, "program mix: {}", made.error());
      return std::nullopt;
    }
    encoder_ = std::move(made->encoder);
  }
  if (!framer) framer = Framer{.position = 0, .stream = random_stream_id(), .seq = 0};
  if (!musicsend::encode_frame(encoder_.get(), mix_, packet_)) {
    // The failed step still uses up its number and its 960 frames, so later packets keep their
    // true place in time.
    framer->seq += 1;
    framer->position += daw::kFrames;
    return std::nullopt;
  }
  // Removes the blank header room, since Framer writes its own headers.
  return framer->frame(ByteView(packet_).subspan(daw::kHeaderBytes), now_us);
}

// ---- Relay copy ----

RelayCopy::RelayCopy() : buf_(daw::kSamples, 0.0f) {}

void RelayCopy::reset() {
  decoder_.reset();
  codec_ = 255;
  last_.reset();
}

bool RelayCopy::push(ByteView frame, Feed& feed) {
  const auto h = daw::AudioFrameHeader::parse(frame);
  if (!h || frame.size() <= daw::kHeaderBytes) return false;
  const auto restart = [&] {
    decoder_ = daw::make_decoder(h->codec);
    codec_ = h->codec;
  };
  uint32_t missing = 0;
  if (last_ && last_->first == h->stream) {
    // The signed difference survives wrap-around: from 0xFFFFFFFF to 1 gives 2, so one frame is
    // missing. Zero or less is a duplicate or late frame and is dropped.
    const int32_t d = int32_t(h->seq - last_->second);
    if (d <= 0) return false;
    if (d <= 6) {
      missing = uint32_t(d - 1);
      if (h->codec != codec_ || !decoder_) restart();
    } else {
      // After a longer gap `missing` stays 0: nothing is concealed and decoding starts afresh.
      restart();
    }
  } else {
    restart();
  }
  for (uint32_t i = 0; i < missing; ++i) {
    std::fill(buf_.begin(), buf_.end(), 0.0f);
    // If concealment fails, a frame of silence is queued instead, so the feed still receives the
    // full duration of the gap.
    if (!decoder_->conceal(buf_, std::nullopt)) std::fill(buf_.begin(), buf_.end(), 0.0f);
    feed.push_stereo(buf_);
  }
  last_ = {h->stream, h->seq};
  // An undecodable frame likewise becomes silence and still counts as used, so the next one is not
  // taken for a gap.
  if (!decoder_->decode(frame.subspan(daw::kHeaderBytes), buf_)) std::fill(buf_.begin(), buf_.end(), 0.0f);
  feed.push_stereo(buf_);
  return true;
}

}  // namespace qv_engine::program
