/*
 * Sends this member's own sound to the others. InputRings collect captured samples, and once per
 * 20 ms the sender's thread has SendStep drain and mix them, limit the sum, feed the program mix
 * and encode a message, which then goes out on the sound lane. SoundSender wraps this with the
 * "sound" announcements: on before the thread starts, off at the first stop(). The view is shared
 * with readers under its own lock. The pacing, limiting and label helpers serve the receiving
 * mixer or the program worker too.
 */
#include "qv_engine/audio/sound_send.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "qv_engine/proto/proto.hpp"
#include "support/json/write.hpp"

namespace qv_engine::musicsend {

namespace {
constexpr std::string_view kTarget = "qv_engine::musicsend";
constexpr uint8_t kKindSound = 5;
constexpr int64_t kStepUs = 20'000;
// The bitrate formula in SendStep::run divides by 250 on the strength of these 2 s; change both
// together.
constexpr int64_t kWindowUs = 2'000'000;

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
}  // namespace

// ---- InputRing ----

void InputRing::push(std::span<const float> samples) {
  std::lock_guard lock(mu_);
  queue_.insert(queue_.end(), samples.begin(), samples.end());
  // The oldest samples go first, two at a time, so that left and right stay paired.
  while (queue_.size() > kMaxSamples) {
    queue_.pop_front();
    if (!queue_.empty()) queue_.pop_front();
  }
}

// Adds to out instead of overwriting it, and leaves the rest alone when the queue runs short. The
// peak is taken before the gain, and an empty queue reports 0.
float InputRing::take_add(std::span<float> out) {
  const float g = gain.load();
  float p = 0.0f;
  {
    std::lock_guard lock(mu_);
    const size_t n = std::min(out.size(), queue_.size());
    for (size_t i = 0; i < n; ++i) {
      const float x = queue_[i];
      out[i] += x * g;
      p = std::max(p, std::fabs(x));
    }
    queue_.erase(queue_.begin(), queue_.begin() + ptrdiff_t(n));
  }
  peak.store(p);
  return p;
}

size_t InputRing::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Trimmed after cutting, since the cut can leave a space at the end. The trimmed view points into
// cut, so it is copied before returning.
std::string clean_sound_label(std::string_view text) {
  const std::string cut = qv_base::clean_text(text, 40);
  const std::string_view trimmed = qv_base::trim_white_space(cut);
  return trimmed.empty() ? "Computer sound" : std::string(trimmed);
}

// Samples up to 0.7 pass unchanged. Above that tanh bends the rest towards 1 without a kink at the
// join: 1.0 becomes about 0.93, and louder input does not go beyond 1.
float soft_limit(float x) {
  const float a = std::fabs(x);
  if (a <= 0.7f) return x;
  return std::copysign(0.7f + 0.3f * std::tanh((a - 0.7f) / 0.3f), x);
}

// Deadlines are counted from start_us, so small delays do not add up. Up to 200 ms late, steps
// follow without sleep until they catch up; beyond that the missed ones are given up. With start 0
// and 10 steps done, a time of 500 ms is 280 ms past the 220 ms deadline, and the count jumps to
// 25.
Pace pace_step(int64_t start_us, uint64_t steps, int64_t now_us) {
  const int64_t deadline = start_us + int64_t(steps + 1) * kStepUs;
  if (deadline > now_us) return {steps + 1, deadline - now_us};
  if (now_us - deadline <= 200'000) return {steps + 1, 0};
  return {uint64_t((now_us - start_us) / kStepUs), 0};
}

// ---- SendStep ----

std::expected<std::unique_ptr<SendStep>, std::string> SendStep::make() {
  auto made = music_encoder(256'000, 10);
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<SendStep> s(new SendStep());
  s->encoder_ = std::move(made->encoder);
  s->stream_ = program::random_stream_id();
  s->packet_.reserve(daw::kHeaderBytes + 1500);
  return s;
}

std::optional<Bytes> SendStep::run(const Inputs& in, std::mutex& view_mu, SenderView& view) {
  // 1-2. Mix and soft limit.
  std::fill(mix_.begin(), mix_.end(), 0.0f);
  for (const auto& ring : in.rings) ring->take_add(mix_);
  for (float& x : mix_) x = soft_limit(x);

  // 3. Tempo, about once a second into the view.
  tempo_.push_stereo(mix_);
  // True on the 50th, 100th and later such steps, so the meter has a second of sound before its
  // first estimate. A weak estimate clears the view's tempo.
  if (step_count_ % 50 == 49) {
    auto est = tempo_.estimate();
    if (est && est->confidence < 0.25f) est.reset();
    std::lock_guard lock(view_mu);
    view.tempo = est;
  }
  ++step_count_;

  // 4. The program mix gets the mix scaled by this member's back-to-back program gain.
  if (in.feed) {
    float g = 1.0f;
    if (in.gains) {
      // An own_id of 0 means no gain is looked up for this member, and the mix goes in at full
      // level.
      if (const uint32_t me = in.gains->own_id.load(); me != 0) g = in.gains->program(me, in.now_us);
    }
    // The previous gain matters too: going from 0.5 back to 1.0 still needs one ramped block
    // before the mix can be pushed as it is.
    if (g != 1.0f || prev_gain_ != 1.0f) {
      std::fill(program_.begin(), program_.end(), 0.0f);
      b2b::add_ramped(program_, mix_, prev_gain_, g);
      in.feed->push_stereo(program_);
    } else {
      in.feed->push_stereo(mix_);
    }
    prev_gain_ = g;
  }

  // 5-6. Encode and frame.
  std::optional<Bytes> message;
  // Taken before encoding, so a failed frame uses up its number. The next one then shows a gap,
  // and position, derived from seq, stays in step with time.
  const uint32_t seq = seq_++;
  // The flag skips the encoder for one step and is cleared below whether or not it was set.
  const bool encoded = !fail_next_encode && encode_frame(encoder_.get(), mix_, packet_);
  fail_next_encode = false;
  if (encoded) {
    Bytes m(proto::kHeaderBytes + packet_.size());
    uint8_t* at =
        proto::Header{.send_us = in.send_us, .peer = 0, .seq = seq, .kind = kKindSound, .flags = 0}.write_to(
            m.data());
    // Written into the front of packet_, so it must come before the copy that places the packet
    // behind the outer header.
    daw::AudioFrameHeader{.codec = daw::kCodecOpus,
                          .flag = uint8_t(seq == 0 ? 1 : 0),
                          .stream = stream_,
                          .seq = seq,
                          .position = uint64_t(seq) * daw::kFrames}
        .write_to(packet_.data());
    std::copy(packet_.begin(), packet_.end(), at);
    message = std::move(m);
  }

  // 7. Statistics (the frame count follows the frames sent).
  if (message) window_.emplace_back(in.now_us, message->size());
  while (!window_.empty() && in.now_us - window_.front().first > kWindowUs) window_.pop_front();
  size_t bytes = 0;
  for (const auto& [at, len] : window_) bytes += len;
  std::vector<float> peaks;
  peaks.reserve(in.rings.size());
  for (const auto& ring : in.rings) peaks.push_back(ring->peak.load());
  std::lock_guard lock(view_mu);
  if (message) view.frames += 1;
  // Bytes over 2 s to kbit/s: 64000 bytes give 256.
  view.kbps = uint32_t(bytes / 250);
  view.peaks = std::move(peaks);
  return message;
}

// ---- SoundSender ----

std::expected<std::shared_ptr<SoundSender>, std::string> SoundSender::start_b2b(
    net::Sender sender, std::vector<std::shared_ptr<InputRing>> rings, std::string label, MediaClock clock,
    std::shared_ptr<program::Feed> feed, std::shared_ptr<b2b::Gains> gains) {
  std::shared_ptr<SoundSender> s(new SoundSender());
  // At most two inputs are mixed; further rings are dropped.
  if (rings.size() > 2) rings.resize(2);
  s->sources_ = std::move(rings);
  s->sender_.emplace(std::move(sender));
  s->view_.label = clean_sound_label(label);
  s->feed_ = std::move(feed);
  s->b2b_ = std::move(gains);
  s->clock_ = std::move(clock);
  // Goes out before the thread exists, because a receiving SoundMixer discards frames from a
  // member it has no announcement from.
  s->announce();
  try {
    // The sender owns its thread and joins it when it goes, so the body may use it freely.
    s->thread_ =
        qv_base::NamedThread("qv-sound-send", [self = s.get()](std::stop_token stop) { self->thread_main(stop); });
  } catch (const std::system_error&) {
    // Withdraws the announcement just made, so the others do not keep a source that will never
    // play.
    s->stop();
    return std::unexpected("sound thread");
  }
  return s;
}

void SoundSender::announce() {
  std::string label;
  {
    // The label is copied so that the lock is not held while sending.
    std::lock_guard lock(view_mu_);
    label = view_.label;
  }
  sender_->send(net::Lane::kControl,
                text_bytes(qv_json::dump(nlohmann::json{{"label", label}, {"on", true}, {"t", "sound"}})));
}

// Joining sends no message; it is stop() that tells the others the sound has ended.
SoundSender::~SoundSender() { thread_.stop_and_join(); }

void SoundSender::stop() {
  thread_.request_stop();
  // The exchange lets the first call through alone, so the off message is sent once however often
  // stop() is called. The thread is not waited for.
  if (stop_.exchange(true)) return;
  {
    std::lock_guard lock(view_mu_);
    view_.active = false;
  }
  sender_->send(net::Lane::kControl, text_bytes(R"({"on":false,"t":"sound"})"));
}

SenderView SoundSender::view_record() {
  std::lock_guard lock(view_mu_);
  return view_;
}

std::optional<session::SoundTempo> SoundSender::tempo() {
  std::lock_guard lock(view_mu_);
  if (!view_.tempo) return std::nullopt;
  return session::SoundTempo{.bpm = view_.tempo->bpm, .since_beat_ms = view_.tempo->since_beat_ms};
}

void SoundSender::thread_main(std::stop_token stop) {
  auto made = SendStep::make();
  if (!made) {
    qv_base::log::warn(kTarget, "sound share: {}", made.error());
    return;
  }
  SendStep& step = **made;
  const auto mono_us = [] { return qv_base::SystemClock::instance().now_us(); };
  const int64_t start_us = mono_us();
  uint64_t steps = 0;
  while (!stop_.load() && !stop.stop_requested()) {
    const int64_t now_us = mono_us();
    if (auto msg = step.run({.rings = sources_,
                             .feed = feed_.get(),
                             .gains = b2b_.get(),
                             .now_us = now_us,
                             .send_us = clock_ ? clock_() : uint64_t(now_us)},
                            view_mu_, view_)) {
      sender_->send(net::Lane::kSound, std::move(*msg));
    }
    // The clock is read again after the work, so the sleep is shortened by the time that mixing
    // and encoding took.
    const Pace p = pace_step(start_us, steps, mono_us());
    steps = p.steps;
    if (p.sleep_us > 0) pause_(stop, std::chrono::microseconds(p.sleep_us));
  }
}

}  // namespace qv_engine::musicsend
