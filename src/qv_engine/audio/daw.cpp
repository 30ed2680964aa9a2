#include "qv_engine/audio/daw.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "qv_engine/audio/flac_frame.hpp"

namespace qv_engine::daw {

using qv_base::load_le;
using qv_base::store_le;

namespace {

// ---- playout tuning; every time in milliseconds of the caller's clock ----

// A value that differs between the normal and the low-latency playout.
struct ByMode {
  double normal, low_latency;
  double operator()(bool low) const { return low ? low_latency : normal; }
};

constexpr double kFrameMs = 20.0;      // one audio frame
constexpr double kFirstStepMs = 20.0;  // the step assumed on the first produce
constexpr double kMaxStepMs = 200.0;   // a longer pause between produces counts as this
// Gaps between arrivals: longer ones are outages, not jitter; the peak halves this often.
constexpr ByMode kMaxJitterGapMs{3000.0, 600.0};
constexpr ByMode kGapPeakHalvingMs{60000.0, 8000.0};
constexpr double kGapHeadroomMs = 60.0;  // the target stays this far above the gap peak
// Sequence distances: this far behind is late, this far either way is a new start.
constexpr int32_t kLateWindow = 399;
constexpr int32_t kRestartDistance = 400;
// Steering the playback speed towards the target depth (a PI controller on the
// smoothed depth).
constexpr double kDepthSmoothingMs = 4000.0;    // time constant of the smoothed depth
constexpr double kIntegralLimit = 100'000.0;    // bound of the integral, ms x s
constexpr double kIntegralGain = 0.000000004;   // speed change per ms x s of excess depth
constexpr double kProportionalGain = 0.000005;  // speed change per ms of excess depth
constexpr double kMaxSpeedChange = 0.0005;      // speed stays within 1 +- 0.05 %
// Catching up: dropping the frames beyond the target at once.
constexpr double kCatchUpExcessMs = 3000.0;              // depth this far over the target: at once
constexpr ByMode kOverTargetPatienceMs{5000.0, 1000.0};  // smoothed depth over target + margin this long
constexpr double kLowLatencyMarginMs = 120.0;
constexpr double kMinMarginMs = 150.0;  // normal margin: half the target, at least this
// Lowering the target when arrivals have been calm.
constexpr double kLowLatencyFloorMs = 60.0;  // normal floor: the minimum target
constexpr ByMode kLowerEveryMs{10000.0, 1000.0};
constexpr ByMode kQuietAfterRebufferMs{120000.0, 15000.0};
constexpr double kLowerStepMs = 20.0;
constexpr double kStartSlackMs = 10.0;  // playing starts at the target less this
constexpr int32_t kMaxMisses = 4;       // more missing frames in a row: skip or rebuffer
constexpr ByMode kRebufferRaiseMs{100.0, 40.0};

}  // namespace

// ---- audio frame header ----

uint8_t* AudioFrameHeader::write_to(uint8_t* at) const {
  at[0] = kMagic;
  at[1] = 1;
  at[2] = codec;
  at[3] = flag;
  at = store_le(at + 4, stream);
  at = store_le(at, seq);
  at = store_le(at, position);
  at = store_le(at, frames);
  at[0] = channels;
  at[1] = 0;
  return at + 2;
}

std::optional<AudioFrameHeader> AudioFrameHeader::parse(ByteView f) {
  if (f.size() < kHeaderBytes || f[0] != kMagic || f[1] != 1 || f[2] > kCodecOpus) return std::nullopt;
  AudioFrameHeader h{.codec = f[2],
                     .flag = f[3],
                     .stream = load_le<uint32_t>(&f[4]),
                     .seq = load_le<uint32_t>(&f[8]),
                     .position = load_le<uint64_t>(&f[12]),
                     .frames = load_le<uint16_t>(&f[20]),
                     .channels = f[22]};
  if (h.frames != kFrames || h.channels != 2) return std::nullopt;
  return h;
}

// ---- decoders ----

bool PcmDecoder::decode(ByteView p, std::span<float> out) {
  if (p.size() != kSamples * 3 || out.size() < kSamples) return false;
  for (size_t i = 0; i < kSamples; ++i) {
    const uint32_t u = uint32_t(p[3 * i]) | uint32_t(p[3 * i + 1]) << 8 | uint32_t(p[3 * i + 2]) << 16;
    const int32_t s = int32_t(u << 8) >> 8;  // extend bit 23
    out[i] = float(s) * (1.0f / 8388608.0f);
  }
  return true;
}

FlacDecoder::FlacDecoder() : samples_(kSamples) {}

bool FlacDecoder::decode(ByteView p, std::span<float> out) {
  if (p.size() < 6 || out.size() < kSamples) return false;
  const uint32_t bits = flac::header_bits_per_sample(p);
  if (bits == 0) return false;  // defers to a stream header we never see, or reserved
  const auto r = flac::decode_frame(p, samples_, kFrames, 2);
  if (!r.ok || r.info.block_size != kFrames) return false;
  const float scale = std::ldexp(1.0f, -int(bits - 1));
  const int64_t* left = samples_.data();
  const int64_t* right = r.info.channels == 2 ? samples_.data() + kFrames : left;
  for (size_t i = 0; i < kFrames; ++i) {
    out[2 * i] = float(left[i]) * scale;
    out[2 * i + 1] = float(right[i]) * scale;
  }
  return true;
}

namespace {
// Non-finite samples become 0; the rest are held within +-2.
void clean(std::span<float> out) {
  for (size_t i = 0; i < kSamples; ++i) out[i] = std::isfinite(out[i]) ? std::clamp(out[i], -2.0f, 2.0f) : 0.0f;
}
}  // namespace

OpusStereoDecoder::OpusStereoDecoder() {
  int err = 0;
  state_ = opus_decoder_create(48000, 2, &err);
  if (err != OPUS_OK && state_) {
    opus_decoder_destroy(state_);
    state_ = nullptr;
  }
}

OpusStereoDecoder::~OpusStereoDecoder() {
  if (state_) opus_decoder_destroy(state_);
}

bool OpusStereoDecoder::decode(ByteView p, std::span<float> out) {
  if (!state_ || out.size() < kSamples) return false;
  if (opus_decode_float(state_, p.data(), int(p.size()), out.data(), int(kFrames), 0) != int(kFrames))
    return false;
  clean(out);
  return true;
}

bool OpusStereoDecoder::conceal(std::span<float> out, std::optional<ByteView> next) {
  if (!state_ || out.size() < kSamples) return false;
  const int n = next && !next->empty()
                    ? opus_decode_float(state_, next->data(), int(next->size()), out.data(), int(kFrames), 1)
                    : opus_decode_float(state_, nullptr, 0, out.data(), int(kFrames), 0);
  if (n != int(kFrames)) return false;
  clean(out);
  return true;
}

void OpusStereoDecoder::reset() {
  if (state_) opus_decoder_ctl(state_, OPUS_RESET_STATE);
}

std::unique_ptr<Decoder> make_decoder(uint8_t codec) {
  if (codec == kCodecPcm) return std::make_unique<PcmDecoder>();
  if (codec == kCodecFlac) return std::make_unique<FlacDecoder>();
  return std::make_unique<OpusStereoDecoder>();
}

// ---- jitter buffer ----

namespace {
// The largest payload a legitimate frame carries (24-bit PCM is 5760 bytes); larger
// ones are refused so a peer cannot make the 512 slots grow.
constexpr size_t kMaxPayloadBytes = 8192;
}  // namespace

JitterBuffer::JitterBuffer() {
  for (Slot& s : slots_) s.data.reserve(kMaxPayloadBytes);
  for (uint8_t c = 0; c < 3; ++c) decoders_[c] = make_decoder(c);
}

void JitterBuffer::set_targets(int32_t base_ms, uint32_t min_ms, double max_ms) {
  const bool raised = double(base_ms) > target;
  base_target_ms = base_ms;
  min_target_ms = min_ms;
  max_target_ms = max_ms;
  target = double(base_ms);
  target_ms = base_ms;
  if (raised && state == PlayState::kPlaying) {  // fill up to the new target first
    state = PlayState::kBuffering;
    misses_ = 0;
  }
}

void JitterBuffer::clear_slots() {
  for (Slot& s : slots_) s.filled = false;
}

void JitterBuffer::reset_decoder_if_live_opus() {
  if (decoder_live_ && current_codec_ == kCodecOpus) decoders_[kCodecOpus]->reset();
}

void JitterBuffer::push(ByteView f, double t) {
  const auto h = AudioFrameHeader::parse(f);
  if (!h) return;
  const ByteView payload = f.subspan(kHeaderBytes);
  if (payload.size() > kMaxPayloadBytes) return;

  if (!has_stream_ || h->stream != stream_) {
    clear_slots();
    stream_ = h->stream;
    has_stream_ = true;
    has_highest_ = has_play_seq_ = false;
    state = PlayState::kBuffering;
    misses_ = 0;
    last_arrival_ms_ = -1;
    smoothing_ = false;
    integral_ = 0;
    ++stream_changes;
    for (auto& d : decoders_) d->reset();
  }

  if (last_arrival_ms_ >= 0) {
    const double gap = t - last_arrival_ms_;
    if (gap < kMaxJitterGapMs(low_latency)) {
      if (gap > gap_peak_ms) {
        gap_peak_ms = gap;
        gap_peak_at_ = t;
      }
      if (gap_peak_ms + kGapHeadroomMs > target && adaptive) {
        target = std::min(std::max(max_target_ms, double(min_target_ms)),
                          std::max(target, std::trunc(gap_peak_ms + kGapHeadroomMs)));
        target_ms = int32_t(target);
      }
    }
  }
  last_arrival_ms_ = t;
  if (t - gap_peak_at_ > kGapPeakHalvingMs(low_latency)) {
    gap_peak_ms /= 2;
    gap_peak_at_ = t;
  }

  if (has_play_seq_) {
    const int32_t d = int32_t(h->seq - play_seq);
    if (d >= -kLateWindow && d <= -1) {
      ++late;
      return;
    }
    if (d >= kRestartDistance || d <= -kRestartDistance) {  // the sender started over: resync there
      clear_slots();
      has_highest_ = false;
      play_seq = h->seq;
      if (state == PlayState::kPlaying) {
        state = PlayState::kBuffering;
        misses_ = 0;
      }
    }
  } else {
    play_seq = h->seq;
    has_play_seq_ = true;
  }

  Slot& s = slot_of(h->seq);
  if (s.filled && s.seq == h->seq) {
    ++duplicates;
    return;
  }
  s.filled = true;
  s.seq = h->seq;
  s.codec = h->codec;
  s.data.assign(payload.begin(), payload.end());
  ++packets;
  bytes += f.size();
  if (!has_highest_ || int32_t(h->seq - highest) > 0) highest = h->seq;
  has_highest_ = true;
  if (state == PlayState::kIdle) state = PlayState::kBuffering;
}

size_t JitterBuffer::output(std::span<float> out, bool crossfade) {
  constexpr size_t kBody = kFrames - kTail;  // 896
  if (!primed_) {
    std::copy_n(frame_.begin(), kBody * 2, out.begin());
    std::copy_n(frame_.begin() + kBody * 2, kTail * 2, tail_.begin());
    primed_ = true;
    return kBody;
  }
  if (!crossfade) {
    std::copy(tail_.begin(), tail_.end(), out.begin());
    std::copy_n(frame_.begin(), kBody * 2, out.begin() + kTail * 2);
    std::copy_n(frame_.begin() + kBody * 2, kTail * 2, tail_.begin());
    return kFrames;
  }
  for (size_t k = 0; k < kTail; ++k) {
    const double a = (double(k) + 0.5) / double(kTail) * std::numbers::pi / 2;
    const float in = float(std::sin(a)), outg = float(std::cos(a));
    out[2 * k] = frame_[2 * k] * in + tail_[2 * k] * outg;
    out[2 * k + 1] = frame_[2 * k + 1] * in + tail_[2 * k + 1] * outg;
  }
  std::copy(frame_.begin() + kTail * 2, frame_.begin() + kBody * 2, out.begin() + kTail * 2);
  std::copy_n(frame_.begin() + kBody * 2, kTail * 2, tail_.begin());
  return kBody;
}

Produced JitterBuffer::silent(std::span<float> out) {
  frame_.fill(0.0f);
  const bool fade = silent_tail_ ? discontinuity_ : true;
  const size_t n = output(out, fade);
  silent_tail_ = true;
  discontinuity_ = false;
  active = false;
  return {n, BlockKind::kSilence, fade};
}

int64_t JitterBuffer::depth() const { return std::max<int64_t>(0, int64_t(int32_t(highest - play_seq)) + 1); }

// While playing: smooths the buffered depth, sets the speed hint from it, catches up
// when far behind, and lowers the target when arrivals have been calm.
void JitterBuffer::steer(double dt, double t) {
  const int64_t frames = depth();
  const double level = double(frames) * kFrameMs;
  if (!smoothing_) {  // the first block after playing starts: begin from the present depth
    smooth_ms_ = level;
    integral_ = 0;
    smoothing_ = true;
  }
  smooth_ms_ += (level - smooth_ms_) * (1 - std::exp(-dt / kDepthSmoothingMs));
  buffer_ms = smooth_ms_;
  const double excess = smooth_ms_ - target;
  integral_ = std::clamp(integral_ + dt * excess / 1000.0, -kIntegralLimit, kIntegralLimit);
  speed =
      1 + std::clamp(integral_ * kIntegralGain + excess * kProportionalGain, -kMaxSpeedChange, kMaxSpeedChange);

  if (!catch_up_if_far_behind(frames, level, t)) {
    // Remember since when the smoothed depth has stayed above the target plus a margin.
    const double margin = low_latency ? kLowLatencyMarginMs : std::max(target / 2, kMinMarginMs);
    if (smooth_ms_ > target + margin) {
      if (over_since_ < 0) over_since_ = t;
    } else {
      over_since_ = -1;
    }
  }
  lower_target_when_calm(t);
  target_ms = int32_t(target);
}

// Drops the frames beyond the target when the depth is far over it, or has been over it
// for too long. Returns whether it looked (and so cleared the over-target clock).
bool JitterBuffer::catch_up_if_far_behind(int64_t frames, double level, double t) {
  const bool far_over = level > target + kCatchUpExcessMs;
  const bool over_too_long = over_since_ >= 0 && t - over_since_ > kOverTargetPatienceMs(low_latency);
  if (!far_over && !over_too_long) return false;
  const int64_t extra = frames - int64_t(std::ceil(target / kFrameMs));
  if (extra >= 1) {
    for (int64_t i = 0; i < extra; ++i) {
      Slot& s = slot_of(play_seq);
      if (s.filled && s.seq == play_seq) s.filled = false;
      ++play_seq;
    }
    ++catchups;
    skipped += uint64_t(extra);
    discontinuity_ = true;
    reset_decoder_if_live_opus();
    smooth_ms_ = target;
    integral_ = 0;
  }
  over_since_ = -1;
  return true;
}

// Lowers the target by one step towards the gap peak plus headroom (not below the
// floor) when no rebuffer happened for a quiet while and the last step is long enough ago.
void JitterBuffer::lower_target_when_calm(double t) {
  const double floor = low_latency ? kLowLatencyFloorMs : double(min_target_ms);
  if (floor < target && t - last_rebuffer_ms_ > kQuietAfterRebufferMs(low_latency) &&
      t - last_lowered_ms_ > kLowerEveryMs(low_latency) && gap_peak_ms + kGapHeadroomMs < target - kLowerStepMs) {
    target = std::min(target, std::max({floor, gap_peak_ms + kGapHeadroomMs, target - kLowerStepMs}));
    last_lowered_ms_ = t;
  }
}

// Decodes the frame at play_seq into frame_ when it is there: kDecoded, or kSilence when
// it is missing or fails to decode. A change of codec resets that codec's decoder.
BlockKind JitterBuffer::decode_next() {
  Slot& s = slot_of(play_seq);
  if (!s.filled || s.seq != play_seq) return BlockKind::kSilence;
  const uint8_t c = s.codec;
  if (!decoder_live_ || current_codec_ != c) {
    if (decoder_live_) discontinuity_ = true;
    decoders_[c]->reset();
    decoder_live_ = true;
    current_codec_ = c;
  }
  const bool ok = decoders_[c]->decode(s.data, frame_);
  s.filled = false;
  if (!ok) {
    ++decode_errors;
    return BlockKind::kSilence;
  }
  codec = c;
  if (misses_ > 0 && c != kCodecOpus) discontinuity_ = true;
  misses_ = 0;
  last_good_ = frame_;
  has_last_good_ = true;
  ++decoded;
  return BlockKind::kDecoded;
}

// After too many misses with frames waiting further on: jumps to the next one received.
bool JitterBuffer::skip_to_next_received() {
  if (!has_highest_ || int32_t(highest - play_seq) <= 0) return false;
  uint32_t to = highest + 1;
  for (uint32_t q = play_seq + 1; q != highest + 1; ++q) {
    const Slot& f = slot_of(q);
    if (f.filled && f.seq == q) {
      to = q;
      break;
    }
  }
  skipped += uint64_t(to - play_seq);
  play_seq = to;
  misses_ = 0;
  discontinuity_ = true;
  reset_decoder_if_live_opus();
  return true;
}

// After too many misses with nothing ahead: back to buffering with a larger target, and
// a silent block faded in from the last one.
Produced JitterBuffer::rebuffer(std::span<float> out, double t) {
  state = PlayState::kBuffering;
  misses_ = 0;
  ++rebuffers;
  last_rebuffer_ms_ = t;
  if (adaptive) {
    target = std::min(target + kRebufferRaiseMs(low_latency), std::max(max_target_ms, double(min_target_ms)));
    target_ms = int32_t(target);
  }
  frame_.fill(0.0f);
  const size_t n = output(out, true);
  silent_tail_ = true;
  discontinuity_ = false;
  return {n, BlockKind::kSilence, true};
}

// A missing frame: Opus conceals it (from the next frame's redundancy when that is
// here); other codecs repeat the last good frame fading out over two frames.
void JitterBuffer::conceal() {
  ++concealed;
  bool done = false;
  if (decoder_live_ && current_codec_ == kCodecOpus) {
    const Slot& next = slot_of(play_seq + 1);
    if (next.filled && next.seq == play_seq + 1 && next.codec == kCodecOpus) {
      done = decoders_[kCodecOpus]->conceal(frame_, ByteView(next.data));
      if (done) ++recovered;
    } else {
      done = decoders_[kCodecOpus]->conceal(frame_, std::nullopt);
    }
  }
  if (done) return;
  const double m = misses_;
  const double g0 = std::max(0.0, 1 - (m - 1) * 0.5), g1 = std::max(0.0, 1 - m * 0.5);
  for (size_t i = 0; i < kFrames; ++i) {
    const float g = has_last_good_ ? float(g0 + (g1 - g0) * double(i) / double(kFrames)) : 0.0f;
    frame_[2 * i] = last_good_[2 * i] * g;
    frame_[2 * i + 1] = last_good_[2 * i + 1] * g;
  }
  if (misses_ == 1) discontinuity_ = true;
}

Produced JitterBuffer::produce(std::span<float> out, double t) {
  if (out.size() < kSamples) return {};
  for (;;) {  // again only after skipping ahead over missing frames
    const double dt = last_produce_ms_ < 0 ? kFirstStepMs : std::clamp(t - last_produce_ms_, 0.0, kMaxStepMs);
    last_produce_ms_ = t;

    if (state == PlayState::kPlaying) {
      steer(dt, t);
    } else {
      speed = 1.0;
    }
    // Buffering ends once the depth reaches the target (less a little slack).
    if (state == PlayState::kBuffering && has_highest_ && double(depth()) * kFrameMs >= target - kStartSlackMs) {
      state = PlayState::kPlaying;
      misses_ = 0;
      smoothing_ = false;
      discontinuity_ = true;
    }
    if (state != PlayState::kPlaying) return silent(out);

    active = true;
    BlockKind kind = decode_next();
    if (kind == BlockKind::kSilence) {  // missing or undecodable
      ++misses_;
      if (misses_ > kMaxMisses && skip_to_next_received()) continue;
      if (misses_ > kMaxMisses) return rebuffer(out, t);
      conceal();
      kind = BlockKind::kConcealed;
    }

    ++play_seq;
    const bool fade = discontinuity_ || silent_tail_;
    const size_t n = output(out, fade);
    silent_tail_ = false;
    discontinuity_ = false;
    return {n, kind, fade};
  }
}

}  // namespace qv_engine::daw
