#include "qv_engine/audio/daw.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "qv_engine/audio/flac_frame.hpp"

namespace qv_engine::daw {

using qv_base::load_le;
using qv_base::store_le;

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
  if (opus_decode_float(state_, p.data(), int(p.size()), out.data(), int(kFrames), 0) != int(kFrames)) return false;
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
  if (raised && state == 2) {
    state = 1;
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
    state = 1;
    misses_ = 0;
    last_arrival_ms_ = -1;
    smoothing_ = false;
    integral_ = 0;
    ++stream_changes;
    for (auto& d : decoders_) d->reset();
  }

  if (last_arrival_ms_ >= 0) {
    const double gap = t - last_arrival_ms_;
    if (gap < (low_latency ? 600.0 : 3000.0)) {
      if (gap > gap_peak_ms) {
        gap_peak_ms = gap;
        gap_peak_at_ = t;
      }
      if (gap_peak_ms + 60 > target && adaptive) {
        target = std::min(std::max(max_target_ms, double(min_target_ms)),
                          std::max(target, std::trunc(gap_peak_ms + 60)));
        target_ms = int32_t(target);
      }
    }
  }
  last_arrival_ms_ = t;
  if (t - gap_peak_at_ > (low_latency ? 8000.0 : 60000.0)) {
    gap_peak_ms /= 2;
    gap_peak_at_ = t;
  }

  if (has_play_seq_) {
    const int32_t d = int32_t(h->seq - play_seq);
    if (d >= -399 && d <= -1) {
      ++late;
      return;
    }
    if (d >= 400 || d <= -400) {  // the sender started over: resync there
      clear_slots();
      has_highest_ = false;
      play_seq = h->seq;
      if (state == 2) {
        state = 1;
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
  if (state == 0) state = 1;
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
  return {n, 0, fade};
}

Produced JitterBuffer::produce(std::span<float> out, double t) {
  if (out.size() < kSamples) return {};
  for (;;) {
    const double dt = last_produce_ms_ < 0 ? 20.0 : std::clamp(t - last_produce_ms_, 0.0, 200.0);
    last_produce_ms_ = t;
    const auto depth_now = [&] { return std::max<int64_t>(0, int64_t(int32_t(highest - play_seq)) + 1); };

    if (state == 2) {
      int64_t depth = depth_now();
      const double level = double(depth) * 20.0;
      if (!smoothing_) {
        smooth_ms_ = level;
        integral_ = 0;
        smoothing_ = true;
      }
      smooth_ms_ += (level - smooth_ms_) * (1 - std::exp(-dt / 4000.0));
      buffer_ms = smooth_ms_;
      integral_ = std::clamp(integral_ + dt * (smooth_ms_ - target) / 1000.0, -100000.0, 100000.0);
      speed = 1 + std::clamp(integral_ * 0.000000004 + (smooth_ms_ - target) * 0.000005, -0.0005, 0.0005);

      const double over_limit = low_latency ? 1000.0 : 5000.0;
      if (level > target + 3000 || (over_since_ >= 0 && t - over_since_ > over_limit)) {
        const int64_t n = depth - int64_t(std::ceil(target / 20.0));
        if (n >= 1) {
          for (int64_t i = 0; i < n; ++i) {
            Slot& s = slot_of(play_seq);
            if (s.filled && s.seq == play_seq) s.filled = false;
            ++play_seq;
          }
          ++catchups;
          skipped += uint64_t(n);
          discontinuity_ = true;
          reset_decoder_if_live_opus();
          smooth_ms_ = target;
          integral_ = 0;
        }
        over_since_ = -1;
      } else {
        const double margin = low_latency ? 120.0 : std::max(target / 2, 150.0);
        if (smooth_ms_ > target + margin) {
          if (over_since_ < 0) over_since_ = t;
        } else {
          over_since_ = -1;
        }
      }

      const double floor = low_latency ? 60.0 : double(min_target_ms);
      const double interval = low_latency ? 1000.0 : 10000.0;
      const double quiet = low_latency ? 15000.0 : 120000.0;
      if (floor < target && t - last_rebuffer_ms_ > quiet && t - last_lowered_ms_ > interval &&
          gap_peak_ms + 60 < target - 20) {
        target = std::min(target, std::max({floor, gap_peak_ms + 60, target - 20}));
        last_lowered_ms_ = t;
      }
      target_ms = int32_t(target);
    } else {
      speed = 1.0;
    }

    if (state == 1 && has_highest_ && double(depth_now()) * 20 >= target - 10) {
      state = 2;
      misses_ = 0;
      smoothing_ = false;
      discontinuity_ = true;
    }
    if (state != 2) return silent(out);

    active = true;
    uint8_t kind = 0;
    Slot& s = slot_of(play_seq);
    if (s.filled && s.seq == play_seq) {
      const uint8_t c = s.codec;
      if (!decoder_live_ || current_codec_ != c) {
        if (decoder_live_) discontinuity_ = true;
        decoders_[c]->reset();
        decoder_live_ = true;
        current_codec_ = c;
      }
      const bool ok = decoders_[c]->decode(s.data, frame_);
      s.filled = false;
      if (ok) {
        codec = c;
        if (misses_ > 0 && c != kCodecOpus) discontinuity_ = true;
        misses_ = 0;
        last_good_ = frame_;
        has_last_good_ = true;
        ++decoded;
        kind = 1;
      } else {
        ++decode_errors;
      }
    }

    if (kind == 0) {
      ++misses_;
      if (misses_ > 4 && has_highest_ && int32_t(highest - play_seq) > 0) {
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
        continue;
      }
      if (misses_ > 4) {
        state = 1;
        misses_ = 0;
        ++rebuffers;
        last_rebuffer_ms_ = t;
        if (adaptive) {
          target = std::min(target + (low_latency ? 40.0 : 100.0), std::max(max_target_ms, double(min_target_ms)));
          target_ms = int32_t(target);
        }
        frame_.fill(0.0f);
        const size_t n = output(out, true);
        silent_tail_ = true;
        discontinuity_ = false;
        return {n, 0, true};
      }
      ++concealed;
      kind = 2;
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
      if (!done) {
        const double m = misses_;
        const double g0 = std::max(0.0, 1 - (m - 1) * 0.5), g1 = std::max(0.0, 1 - m * 0.5);
        for (size_t i = 0; i < kFrames; ++i) {
          const float g = has_last_good_ ? float(g0 + (g1 - g0) * double(i) / double(kFrames)) : 0.0f;
          frame_[2 * i] = last_good_[2 * i] * g;
          frame_[2 * i + 1] = last_good_[2 * i + 1] * g;
        }
        if (misses_ == 1) discontinuity_ = true;
      }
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
