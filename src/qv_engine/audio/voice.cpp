/*
 * Turns microphone blocks into numbered voice packets and received packets back into one mixed
 * block. On the send path VoiceTx::process runs the cleaning step, measures the level and then
 * encodes, so the level describes the cleaned sound. On the receive path push files packets by
 * sequence number in a talker's slots and recomputes the delay target, while pull takes one 20 ms
 * frame per talker at the buffer's head and moves the head on. The two halves of the receive path
 * meet in the Jitter state: head, target and arrival history set by push decide when pull starts,
 * skips, conceals or stops. Sequence numbers may wrap, so distances from the head use unsigned
 * subtraction.
 */
#include "qv_engine/audio/voice.hpp"

#include <opus/opus.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "qv_engine/proto/proto.hpp"

namespace qv_engine::voice {

namespace detail {
// The deleters are defined here, where the codec headers are included, so the class header needs
// only forward declarations of the library types.
void EchoFree::operator()(SpeexEchoState_* s) const { speex_echo_state_destroy(s); }
void PreFree::operator()(SpeexPreprocessState_* s) const { speex_preprocess_state_destroy(s); }
void EncFree::operator()(OpusEncoder* s) const { opus_encoder_destroy(s); }
void DecFree::operator()(OpusDecoder* s) const { opus_decoder_destroy(s); }
}  // namespace detail

namespace {

constexpr int kRate = 48000;
constexpr int kDspFrame = 480;  // the canceller and preprocessor work in 10 ms frames
// In samples: 9600 / 48000 is 200 ms, or 20 frames of 480.
constexpr int kEchoTail = 9600;
// Silent frames after which the canceller's tail holds only silence (two to spare).
constexpr uint32_t kRestAfterFrames = kEchoTail / kDspFrame + 2;
constexpr int64_t kUsPerMs = 1000;

// Clamping first keeps the conversion in range: 1.0 and anything louder gives 32767, -1.0 gives
// -32767.
int16_t to_i16(float x) {
  const float c = std::clamp(x, -1.0f, 1.0f);
  return int16_t(c * 32767.0f);  // truncates toward zero
}

// The block must not be empty, since the sum is divided by its size. Summing in double keeps
// precision over 960 squares.
float rms(std::span<const float> block) {
  double sum = 0;
  for (float s : block) sum += double(s) * s;
  return float(std::sqrt(sum / double(block.size())));
}

}  // namespace

// ---- send path ----

VoiceDsp::VoiceDsp(bool aec, bool denoise, bool agc)
    : echo_(speex_echo_state_init(kDspFrame, kEchoTail)),
      pre_(speex_preprocess_state_init(kDspFrame, kRate)),
      aec_(aec) {
  // The Speex control calls take a pointer to the value, hence a local variable for each setting.
  int rate = kRate;
  speex_echo_ctl(echo_.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  int on = denoise ? 1 : 0;
  speex_preprocess_ctl(pre_.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
  int noise_db = -25;
  speex_preprocess_ctl(pre_.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise_db);
  int agc_on = agc ? 1 : 0;
  speex_preprocess_ctl(pre_.get(), SPEEX_PREPROCESS_SET_AGC, &agc_on);
  float agc_level = 16000.0f;
  speex_preprocess_ctl(pre_.get(), SPEEX_PREPROCESS_SET_AGC_LEVEL, &agc_level);
  int max_gain_db = 18;
  speex_preprocess_ctl(pre_.get(), SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &max_gain_db);
  int dereverb = 0;
  speex_preprocess_ctl(pre_.get(), SPEEX_PREPROCESS_SET_DEREVERB, &dereverb);
  // Linking the echo state lets the preprocessor suppress the echo that the canceller leaves
  // behind. Without cancelling there is no estimate to use, so the link is left out.
  if (aec_) {
    speex_preprocess_ctl(pre_.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, echo_.get());
    int suppress_db = -40, active_db = -15;
    speex_preprocess_ctl(pre_.get(), SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress_db);
    speex_preprocess_ctl(pre_.get(), SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &active_db);
  }
}

// Each 20 ms block is handled as two 480-sample halves, because both Speex states were created for
// that frame size. Their state carries over from half to half, so blocks must come in order.
void VoiceDsp::process(std::span<float, kBlockSamples> mic, std::span<const float, kBlockSamples> reference) {
  for (size_t half = 0; half < kBlockSamples; half += kDspFrame) {
    std::array<int16_t, kDspFrame> rec, play, out;
    for (int i = 0; i < kDspFrame; ++i) {
      rec[i] = to_i16(mic[half + i]);
      play[i] = to_i16(reference[half + i]);
    }
    // Silence is judged after conversion, so a reference too quiet to reach one 16-bit step also
    // counts as silent.
    const bool silent = std::all_of(play.begin(), play.end(), [](int16_t x) { return x == 0; });
    // The count stops at 23, which is enough to tell "resting" and cannot wrap during a long
    // silence. Silent frames 1 to 22 still go through the canceller; from the 23rd on it is
    // skipped, and one audible frame sets the count back to 0.
    quiet_frames_ = silent ? std::min(quiet_frames_ + 1, kRestAfterFrames + 1) : 0;
    if (aec_ && quiet_frames_ <= kRestAfterFrames) {
      speex_echo_cancellation(echo_.get(), rec.data(), play.data(), out.data());
    } else {
      out = rec;
    }
    // Runs in place on either the cancelled or the copied frame, so noise reduction and gain
    // control work even while the canceller rests.
    speex_preprocess_run(pre_.get(), out.data());
    for (int i = 0; i < kDspFrame; ++i) mic[half + i] = float(out[i]) * (1.0f / 32768.0f);
  }
}

std::expected<OpusEnc, std::string> OpusEnc::create(int32_t bitrate_bps) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (!enc || err != OPUS_OK) {
    if (enc) opus_encoder_destroy(enc);
    return std::unexpected("opus encoder: " + std::to_string(err));
  }
  // Ownership passes to the wrapper before the settings are applied; the raw pointer stays valid
  // because the wrapper holds the same encoder.
  OpusEnc out(enc);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate_bps));
  opus_encoder_ctl(enc, OPUS_SET_VBR(1));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(8));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_encoder_ctl(enc, OPUS_SET_DTX(0));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return out;
}

void VoiceTx::set_loss_protection(uint32_t percent) {
  // Capped while still unsigned, so a huge value becomes 30 rather than a negative int. Zero turns
  // the redundancy off.
  const int p = int(std::min<uint32_t>(percent, 30));
  opus_encoder_ctl(enc_.get(), OPUS_SET_INBAND_FEC(p > 0 ? 1 : 0));
  opus_encoder_ctl(enc_.get(), OPUS_SET_PACKET_LOSS_PERC(p));
}

std::optional<Bytes> VoiceTx::process(std::span<float, kBlockSamples> mic,
                                      std::span<const float, kBlockSamples> reference, bool send,
                                      uint64_t time_us) {
  // Runs even when nothing is sent, so the canceller and gain control keep following the room and
  // the level stays current. A block that is not sent uses no sequence number, so receivers see no
  // gap.
  dsp_.process(mic, reference);
  level_ = rms(mic);
  if (!send) return std::nullopt;
  const int n =
      opus_encode_float(enc_.get(), mic.data(), int(kBlockSamples), encoded_.data(), int(encoded_.size()));
  // An encoder error still sends a packet: its number is used up and receivers conceal it.
  const size_t len = size_t(std::clamp(n, 0, int(kMaxPayloadBytes)));
  Bytes packet;
  packet.reserve(proto::kHeaderBytes + len);
  proto::Header{.send_us = time_us, .peer = 0, .seq = seq_, .kind = uint8_t(proto::Kind::kVoice), .flags = 0}
      .write(packet);
  packet.insert(packet.end(), encoded_.begin(), encoded_.begin() + len);
  // Wraps to 0 after the largest 32-bit number; the receiver's distance arithmetic carries on
  // across that point.
  ++seq_;
  return packet;
}

// ---- receive path ----

float soft_limit(float x) {
  // Up to 0.5 the sample is unchanged. The curve leaves that point with slope 1, so there is no
  // kink: 1.0 becomes 0.5 + 0.5 * tanh(1), about 0.88.
  const float a = std::fabs(x);
  if (a <= 0.5f) return x;
  return std::copysign(0.5f + 0.5f * std::tanh(2.0f * (a - 0.5f)), x);
}

std::expected<std::unique_ptr<Jitter>, std::string> Jitter::create(bool low_delay) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  if (!dec || err != OPUS_OK) {
    if (dec) opus_decoder_destroy(dec);
    return std::unexpected("opus decoder: " + std::to_string(err));
  }
  return std::unique_ptr<Jitter>(new Jitter(dec, low_delay));
}

Jitter::Jitter(OpusDecoder* dec, bool low_delay)
    : decoder_(dec),
      min_delay_ms_(low_delay ? 40.0 : 60.0),
      max_delay_ms_(low_delay ? 200.0 : 400.0),
      min_span_ms_(std::numeric_limits<double>::max()) {}

void Jitter::reset() {
  opus_decoder_ctl(decoder_.get(), OPUS_RESET_STATE);  // same as a fresh decoder
  // Only the flags are cleared; the payload buffers keep their capacity for the next packets.
  for (Slot& s : slots_) s.used = false;
  frames_count_ = 0;
  arrivals_first_ = arrivals_count_ = 0;
  head_.reset();
  buffering_since_.reset();
  window_since_.reset();
  last_played_.reset();
  target_ms_ = 100.0;
  delay_ms_ = 0;
  min_span_ms_ = std::numeric_limits<double>::max();
  floor_ms_ = start_floor_ms_ = 0;
  conceal_run_ = 0;
  level_ = 0;
  gain = gain_target = 1.0f;
  stretch_ = pulls_ = late_run_ = 0;
  playing_ = false;
  ++resets_;
}

// Slots are in no sequence order, so the lookup scans them all for an exact number.
Jitter::Slot* Jitter::find(uint32_t seq) {
  for (Slot& s : slots_)
    if (s.used && s.seq == seq) return &s;
  return nullptr;
}

void Jitter::erase(Slot& slot) {
  slot.used = false;
  --frames_count_;
}

// Frames behind the head give a huge unsigned distance and are passed over. With the head at
// 4294967295, frame 1 is at distance 2.
std::optional<uint32_t> Jitter::newest_ahead() const {
  if (!head_) return std::nullopt;
  std::optional<uint32_t> best;
  for (const Slot& s : slots_) {
    if (!s.used) continue;
    const uint32_t d = s.seq - *head_;
    if (d < 2147483647u && (!best || d > *best)) best = d;
  }
  return best;
}

// Works without a head, which is why pull_talker can use it to choose a new start after the talker
// ran dry.
std::optional<uint32_t> Jitter::smallest_key() const {
  std::optional<uint32_t> best;
  for (const Slot& s : slots_)
    if (s.used && (!best || s.seq < *best)) best = s.seq;
  return best;
}

double Jitter::buffered_span_ms() const {
  // Gaps count too: with the head at 10 and frames 10 and 13 held, the span is 20 * (1 + 3) = 80
  // ms.
  const auto d = newest_ahead();
  return d ? 20.0 * (1.0 + double(*d)) : 0.0;
}

// Infinity when there are no arrivals, so callers check the count or add an arrival first. Transit
// includes any constant offset between the sender's and the local clock; subtracting this minimum
// cancels it.
double Jitter::min_transit() const {
  double m = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < arrivals_count_; ++i)
    m = std::min(m, arrivals_[(arrivals_first_ + i) % kMaxArrivals].transit_ms);
  return m;
}

double Jitter::jitter_ms() const {
  if (arrivals_count_ == 0) return 0;
  const double newest = arrivals_[(arrivals_first_ + arrivals_count_ - 1) % kMaxArrivals].transit_ms;
  return std::max(0.0, newest - min_transit());
}

// A ring: when full, the oldest arrival makes room for the new one.
void Jitter::push_arrival(int64_t at_us, double transit_ms) {
  if (arrivals_count_ == kMaxArrivals) {
    arrivals_first_ = (arrivals_first_ + 1) % kMaxArrivals;
    --arrivals_count_;
  }
  arrivals_[(arrivals_first_ + arrivals_count_) % kMaxArrivals] = {at_us, transit_ms};
  ++arrivals_count_;
}

void Jitter::drop_old_arrivals(int64_t now_us) {
  // Arrivals are stored in order of arrival, so the loop can stop at the first one inside the 4 s
  // window. Forgetting old ones lets the smallest transit rise again when the path or the clocks
  // change.
  while (arrivals_count_ > 0 && arrivals_[arrivals_first_].at_us < now_us - 4'000'000) {
    arrivals_first_ = (arrivals_first_ + 1) % kMaxArrivals;
    --arrivals_count_;
  }
}

void Jitter::set_low_delay(bool on) {
  min_delay_ms_ = on ? 40.0 : 60.0;
  max_delay_ms_ = on ? 200.0 : 400.0;
  // Brings the current target inside the new limits at once; the next accepted packet computes it
  // afresh.
  target_ms_ = std::clamp(target_ms_, min_delay_ms_, max_delay_ms_);
}

void VoiceRx::set_low_delay(bool on) {
  low_delay_ = on;
  for (Entry& e : talkers_) e.jitter->set_low_delay(on);
}

VoiceRx::VoiceRx(bool low_delay) : low_delay_(low_delay) {
  talkers_.reserve(kMaxTalkers);
  scratch_.reserve(Jitter::kMaxArrivals);
}

VoiceRx::Entry* VoiceRx::find(uint32_t peer) {
  for (Entry& e : talkers_)
    if (e.peer == peer) return &e;
  return nullptr;
}
const VoiceRx::Entry* VoiceRx::find(uint32_t peer) const {
  for (const Entry& e : talkers_)
    if (e.peer == peer) return &e;
  return nullptr;
}

Jitter* VoiceRx::talker(uint32_t peer) {
  Entry* e = find(peer);
  return e ? e->jitter.get() : nullptr;
}

// The value is remembered even when the member has no talker yet, and keep_only leaves it in
// place, so it applies again if a talker is created later.
void VoiceRx::set_volume(uint32_t peer, float volume) {
  const float v = std::clamp(volume, 0.0f, 2.0f);
  auto it = std::find_if(volumes_.begin(), volumes_.end(), [&](auto& p) { return p.first == peer; });
  if (it != volumes_.end()) {
    it->second = v;
  } else {
    volumes_.emplace_back(peer, v);
  }
  if (Jitter* j = talker(peer)) j->volume = v;
}

void VoiceRx::reset_talker(uint32_t peer) {
  if (Jitter* j = talker(peer)) j->reset();
}

void VoiceRx::keep_only(std::span<const uint32_t> peers) {
  std::erase_if(talkers_,
                [&](const Entry& e) { return std::find(peers.begin(), peers.end(), e.peer) == peers.end(); });
}

void VoiceRx::push(uint32_t peer, uint32_t seq, uint64_t send_us, ByteView payload, int64_t arrival_us,
                   uint64_t local_us) {
  // Refused before the lookup, so a bad payload cannot create a talker.
  if (payload.empty() || payload.size() > kMaxPayloadBytes) return;
  Entry* entry = find(peer);
  if (!entry) {
    if (talkers_.size() >= kMaxTalkers) return;
    auto made = Jitter::create(low_delay_);
    if (!made) return;
    auto vol = std::find_if(volumes_.begin(), volumes_.end(), [&](auto& p) { return p.first == peer; });
    (*made)->volume = vol != volumes_.end() ? vol->second : 1.0f;
    talkers_.push_back({peer, std::move(*made)});
    entry = &talkers_.back();
  }
  Jitter& j = *entry->jitter;
  // Each clock is converted before subtracting, so a send time ahead of the local clock gives a
  // negative transit instead of an unsigned wrap.
  const double transit_ms = double(local_us) / 1000.0 - double(send_us) / 1000.0;

  // At most one reset happens per packet: afterwards there is no head, frame or arrival, so the
  // second pass reaches the break.
  for (;;) {  // a reset starts again here with the fresh buffer
    j.last_arrival_us_ = arrival_us;
    if (j.head_) {
      // Positive for a packet older than the head: head 100 and packet 98 give 2. Packet 101 gives
      // 4294967295, which the range check below treats as not behind.
      const uint32_t behind = *j.head_ - seq;
      if (behind >= 1 && behind <= 2147483646u) {
        // More than 3000 frames, or 60 s, behind is taken as a restarted numbering rather than a
        // late packet.
        if (behind > 3000) {
          j.reset();
          continue;
        }
        if (!j.playing_) {
          if (behind > 50) {
            ++j.late_;
            return;
          }
          j.head_ = seq;  // an earlier packet during buffering becomes the start
        } else {
          ++j.late_;
          // One late packet is just dropped, but 25 in a row mean that the head no longer fits the
          // stream, so the buffer starts over from this packet. An accepted packet clears the run.
          if (++j.late_run_ >= 25) {
            j.reset();
            continue;
          }
          return;
        }
      }
    }
    // With 201 slots, passing this check means that at least one is free, which the slot search
    // below relies on.
    if (j.frames_count_ > 200) return;
    j.drop_old_arrivals(arrival_us);
    // A packet over 1 s slower than the fastest recent one would stretch the target, so it is
    // refused; 25 refusals in a row are accepted as the new timing through a reset.
    if (j.arrivals_count_ > 0 && transit_ms > j.min_transit() + 1000.0) {
      ++j.late_;
      if (++j.late_run_ >= 25) {
        j.reset();
        continue;
      }
      return;
    }
    break;
  }

  j.late_run_ = 0;
  // Must come before the minimum and percentile are taken, so that both have at least one arrival.
  j.push_arrival(arrival_us, transit_ms);

  // Target: 95th percentile of transit above the smallest, plus 30 ms.
  const double base = j.min_transit();
  scratch_.clear();
  for (size_t i = 0; i < j.arrivals_count_; ++i)
    scratch_.push_back(j.arrivals_[(j.arrivals_first_ + i) % Jitter::kMaxArrivals].transit_ms - base);
  // Always a valid index: 1 arrival gives 0, 200 give 190. If that entry is 45 ms, the target is
  // 75 ms; a first packet has 0 and gets 30 ms, which the clamp raises to the mode's minimum.
  const size_t k = scratch_.size() * 95 / 100;
  std::nth_element(scratch_.begin(), scratch_.begin() + k, scratch_.end());
  const double target = std::clamp(scratch_[k] + 30.0, j.min_delay_ms_, j.max_delay_ms_);
  j.floor_ms_ = j.floor ? std::clamp(*j.floor, 0.0, 1500.0) : 0.0;
  // The floor is applied after the clamp, so a requested floor may exceed the mode's maximum
  // delay.
  j.target_ms_ = std::max(target, j.floor_ms_);

  // A duplicate finds its own slot and overwrites it, without raising the frame count.
  Jitter::Slot* slot = j.find(seq);
  if (!slot) {
    for (Jitter::Slot& s : j.slots_)
      if (!s.used) {
        slot = &s;
        break;
      }
    slot->used = true;
    slot->seq = seq;
    ++j.frames_count_;
  }
  slot->send_us = send_us;
  slot->payload.assign(payload.begin(), payload.end());  // reuses the slot's capacity

  if (!j.head_) {
    j.head_ = seq;
    j.buffering_since_ = arrival_us;
  }
}

// Plays one block of one talker into decoded_; false when the talker is silent this time.
bool VoiceRx::pull_talker(Jitter& j, int64_t now_us, uint64_t local_us) {
  if (!j.playing_) {
    const double elapsed_ms =
        j.buffering_since_ ? double(std::max<int64_t>(0, now_us - *j.buffering_since_)) / kUsPerMs : 0.0;
    // Playout begins as soon as either the waiting time or the buffered span reaches the target.
    // For 60 ms that means three frames in a row or 60 ms since buffering began.
    if (j.target_ms_ > elapsed_ms && j.target_ms_ > j.buffered_span_ms()) return false;
    j.playing_ = true;
    j.conceal_run_ = 0;
    j.start_floor_ms_ = j.floor_ms_;
  }
  // Playout is not delayed further while it runs, so a floor raised by more than 60 ms since the
  // start needs a new buffering phase. Starting at 100, a rise to 150 plays on and a rise to 170
  // pauses. Held frames stay.
  if (j.floor_ms_ > j.start_floor_ms_ + 60) {
    j.start_floor_ms_ = j.floor_ms_;
    j.playing_ = false;
    j.buffering_since_ = now_us;
    return false;
  }
  // Following the floor down makes a later rise count from the lowest value.
  if (j.floor_ms_ < j.start_floor_ms_) j.start_floor_ms_ = j.floor_ms_;

  // Catch up when far more is buffered than the target.
  const double span = j.buffered_span_ms();
  if (span > j.target_ms_ + 120) {
    // Trims to the threshold, not to the target: with a target of 100 ms and 300 ms buffered, 11
    // frames (220 ms) remain and the head moves to the oldest of them.
    const uint32_t keep = std::max<uint32_t>(1, uint32_t(std::floor((j.target_ms_ + 120) / 20)));
    const uint32_t newest = *j.head_ + *j.newest_ahead();
    const uint32_t new_head = newest + 1 - keep;
    for (Jitter::Slot& s : j.slots_) {
      if (s.used && s.seq - new_head >= 2147483647u) {  // behind the new head
        j.erase(s);
        ++j.dropped_;
      }
    }
    j.head_ = new_head;
  }

  // Gradual trimming, for low-delay talkers only.
  j.min_span_ms_ = std::min(j.min_span_ms_, j.buffered_span_ms());
  if (!j.window_since_) j.window_since_ = now_us;
  if (now_us - *j.window_since_ >= 2'000'000) {
    // The smallest span over 2 s is buffer that was never needed. One frame is left as reserve: a
    // minimum of 100 ms schedules (100 - 20) / 20 = 4 skips.
    if (j.min_delay_ms_ == 40.0 && j.min_span_ms_ > 40)
      j.stretch_ = uint32_t(std::floor((j.min_span_ms_ - 20) / 20));
    j.window_since_ = now_us;
    j.min_span_ms_ = std::numeric_limits<double>::max();
  }
  ++j.pulls_;
  // Skips at most one frame in five pulls, and only when the following frame is held, so a skip
  // never lands on a gap.
  if (j.stretch_ > 0 && j.pulls_ % 5 == 0 && j.find(*j.head_ + 1)) {
    if (Jitter::Slot* s = j.find(*j.head_)) j.erase(*s);
    j.head_ = *j.head_ + 1;
    ++j.dropped_;
    --j.stretch_;
  } else if (j.pulls_ % 5 == 0 && j.arrivals_count_ > 0) {
    // Playout starts when the third frame is in or the target has passed since the first
    // arrival, on the next 20 ms tick; after that nothing moves it. With jitter the start
    // can land up to a frame and a tick above the target and would stay there for good, so
    // a frame is skipped while the head frame's delay above the fastest transit exceeds the
    // target: the delay settles within one frame below the target, never above it.
    Jitter::Slot* s = j.find(*j.head_);
    if (s && j.find(*j.head_ + 1) &&
        (double(local_us) - double(s->send_us)) / kUsPerMs - j.min_transit() > j.target_ms_) {
      j.erase(*s);
      j.head_ = *j.head_ + 1;
      ++j.dropped_;
    }
  }

  const auto decode = [&](ByteView data, int fec) {
    const int n = data.empty() || data.size() > kMaxPayloadBytes
                      ? opus_decode_float(j.decoder_.get(), nullptr, 0, decoded_.data(), int(kBlockSamples), 0)
                      : opus_decode_float(j.decoder_.get(), data.data(), int(data.size()), decoded_.data(),
                                          int(kBlockSamples), fec);
    // The output block is shared by all talkers, so after an error or a short decode it is
    // cleared; otherwise old samples would be heard.
    if (n != int(kBlockSamples)) decoded_.fill(0.0f);
  };

  if (Jitter::Slot* s = j.find(*j.head_)) {
    decode(s->payload, 0);
    ++j.played_;
    j.conceal_run_ = 0;
    j.delay_ms_ = (double(local_us) - double(s->send_us)) / 1000.0;
    // The unsigned difference is read as signed, so a send time ahead of the local clock gives a
    // negative offset.
    j.last_played_ = {{int64_t(local_us - s->send_us), now_us}};
    // Released only after decoding and timing, which read from the slot.
    j.erase(*s);
  } else if (Jitter::Slot* next = j.find(*j.head_ + 1)) {
    // The next packet's in-band redundancy, which a sender adds while its path loses
    // packets; without it the decoder conceals, shaped by that packet.
    decode(next->payload, 1);
    // Such a frame counts as both recovered and concealed. The next packet stays in its slot and
    // is played normally at the following pull.
    ++j.recovered_;
    ++j.concealed_;
    ++j.conceal_run_;
  } else {
    ++j.concealed_;
    ++j.conceal_run_;
    // The first 5 missing frames (100 ms) are concealed by the decoder; longer gaps are filled
    // with silence.
    if (j.conceal_run_ < 6) {
      decode({}, 0);
    } else {
      decoded_.fill(0.0f);
    }
    // Gives up on the 11th missing frame in a row, or earlier when no packet has come for over 300
    // ms.
    if (now_us - j.last_arrival_us_ > 300'000 || j.conceal_run_ > 10) {
      j.playing_ = false;
      // Buffering restarts from the lowest frame still held. With none, the head is empty and pull
      // passes the talker over until push sets a new one.
      j.head_ = j.smallest_key();
      j.buffering_since_.reset();
      if (j.head_) j.buffering_since_ = now_us;
      return false;
    }
  }
  // Moves on for lost frames too, which keeps playout in step with time; a packet arriving
  // afterwards counts as late.
  j.head_ = *j.head_ + 1;
  j.level_ = rms(decoded_);
  return true;
}

void VoiceRx::pull(int64_t now_us, uint64_t local_us, std::span<float, kBlockSamples> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  // Per sample, so a full fade between 0 and 1 takes 2400 samples, or 50 ms, without clicks. The
  // min and max below make it land exactly on the target.
  constexpr float kGainStep = 1.0f / 2400.0f;
  for (Entry& e : talkers_) {
    Jitter& j = *e.jitter;
    // Each talker must be mixed before the next is pulled, as they share the decoded block. A
    // talker that is silent this time keeps its gain where it was.
    if (!j.head_ || !pull_talker(j, now_us, local_us)) continue;
    for (size_t i = 0; i < kBlockSamples; ++i) {
      if (j.gain < j.gain_target) {
        j.gain = std::min(j.gain + kGainStep, j.gain_target);
      } else if (j.gain > j.gain_target) {
        j.gain = std::max(j.gain - kGainStep, j.gain_target);
      }
      out[i] += j.volume * decoded_[i] * j.gain;
    }
  }
  // Limiting comes after the sum, because several talkers together can exceed full scale even when
  // each is within it.
  for (float& x : out) x = soft_limit(x);
}

std::optional<int64_t> VoiceRx::playout_offset(uint32_t peer, int64_t now_us) const {
  const Entry* e = find(peer);
  if (!e || !e->jitter->last_played_) return std::nullopt;
  const auto [offset_us, played_at] = *e->jitter->last_played_;
  // An old measurement no longer describes the talker's playout, so after 1 s without a normally
  // decoded frame there is no answer; concealed frames do not renew it.
  if (now_us - played_at >= 1'000'000) return std::nullopt;
  return offset_us;
}

std::vector<TalkerStats> VoiceRx::stats() const {
  std::vector<TalkerStats> out;
  out.reserve(talkers_.size());
  for (const Entry& e : talkers_) {
    const Jitter& j = *e.jitter;
    out.push_back({.peer = e.peer,
                   .target_ms = j.target_ms_,
                   .delay_ms = j.delay_ms_,
                   .buffer_ms = j.buffered_span_ms(),
                   .floor_ms = j.floor_ms_,
                   .jitter_ms = j.jitter_ms(),
                   .played = j.played_,
                   .concealed = j.concealed_,
                   .recovered = j.recovered_,
                   .late = j.late_,
                   .dropped = j.dropped_,
                   .level = j.level_});
  }
  // Talkers are stored in the order of their first packets, so sorting gives callers a stable
  // order.
  std::sort(out.begin(), out.end(), [](const TalkerStats& a, const TalkerStats& b) { return a.peer < b.peer; });
  return out;
}

}  // namespace qv_engine::voice
