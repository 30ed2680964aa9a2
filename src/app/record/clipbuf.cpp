#include "app/record/clipbuf.hpp"

#include <openssl/crypto.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/record/block_ring.hpp"
#include "app/record/resampler.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "qv_engine/rec/compose.hpp"

namespace qv_app::record::clipbuf {

namespace compose = qv_engine::compose;

namespace {

constexpr std::string_view kLog = "QuorvelSession::clipbuf";
constexpr int32_t kOpusRateHz = 48'000;
constexpr int kOpusApplicationAudio = 2049;
constexpr int32_t kOpusBitRate = 64'000;
constexpr int kOpusComplexity = 5;
constexpr size_t kFrameSamples = 1'920;  // 960 stereo frames: 20 ms at 48 kHz
constexpr int kFrameFrames = 960;
constexpr int64_t kFrameUs = 20'000;
constexpr size_t kMaxPacketBytes = 1'500;
constexpr uint32_t kBitRate = 500'000;
constexpr int64_t kKeyIntervalUs = 2'000'000;
constexpr float kFps = 10.0F;
// The thread's round when no item wakes it: it takes the sound rings then, so they must
// hold more than one round of blocks.
constexpr auto kWaitForItem = std::chrono::milliseconds(50);
// Sound travels to "qv-clip" in rings made when the buffer starts, so that the output
// callback and the voice thread neither wait, wake anyone nor allocate: the output's
// 64 slots of up to 2,048 frames hold a third of a second of 256-frame device buffers,
// the microphone's 32 slots over half a second of 20 ms blocks.
constexpr BlockRing::Shape kOutputShape{.slots = 64, .slot_frames = 2048, .stereo = true, .wipe = true};
constexpr BlockRing::Shape kMicShape{.slots = 32, .slot_frames = 2048, .stereo = false, .wipe = true};

void zero(std::vector<float>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size() * sizeof(float));
  v.clear();
}

struct OpusFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using Encoder = std::unique_ptr<OpusEncoder, OpusFree>;

Encoder make_encoder() {
  int err = OPUS_OK;
  Encoder enc(opus_encoder_create(kOpusRateHz, 2, kOpusApplicationAudio, &err));
  if (err != OPUS_OK || !enc) return nullptr;
  if (opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(kOpusBitRate)) != OPUS_OK ||
      opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(kOpusComplexity)) != OPUS_OK)
    return nullptr;
  return enc;
}

// The shared state of one queue: a fixed ring of items (nothing is allocated to queue
// one), the count of live senders, whether the receiving end is gone, and the two sound
// rings the real-time taps fill (their producer is whoever holds the tap's mutex).
struct Queue {
  BlockRing output{kOutputShape};
  BlockRing mic{kMicShape};
  std::mutex mutex;
  std::condition_variable items_cv;
  std::condition_variable room_cv;
  std::vector<ClipItem> slots = std::vector<ClipItem>(kQueueItems);  // guarded by mutex
  size_t head = 0;                                                   // guarded by mutex
  size_t count = 0;                                                  // guarded by mutex
  size_t senders = 0;                                                // guarded by mutex
  bool receiver_gone = false;                                        // guarded by mutex

  // With the mutex held.
  bool full() const { return count >= slots.size(); }
  void put(ClipItem& item) {
    slots[(head + count) % slots.size()] = std::move(item);
    ++count;
  }
  ClipItem take() {
    ClipItem out = std::move(slots[head]);
    head = (head + 1) % slots.size();
    --count;
    return out;
  }
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<Queue> q) : q_(std::move(q)) {
    std::lock_guard lock(q_->mutex);
    ++q_->senders;
  }
  Sender(const Sender& other) : Sender(other.q_) {}
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    std::lock_guard lock(q_->mutex);
    --q_->senders;
    q_->items_cv.notify_all();
  }
  // Never waits for room: a full queue or a gone receiver drops the item. The queue's
  // lock is only ever held for a few instructions.
  bool try_send(ClipItem& item) {
    std::lock_guard lock(q_->mutex);
    if (q_->receiver_gone || q_->full()) return false;
    q_->put(item);
    q_->items_cv.notify_one();
    return true;
  }
  // One microphone block into the microphone ring; dropped when it is full.
  bool try_send_mic(std::span<const float> samples, uint32_t rate_hz, bool live) {
    return q_->mic.push_mono(samples, rate_hz, live);
  }
  // One output block into the output ring, likewise. Only the first two channels are
  // carried: the clip's stereo mix reads no others.
  bool try_send_output(std::span<const float> daw_app, uint16_t channels, std::span<const float> voices,
                       uint32_t rate_hz) {
    return q_->output.push(daw_app, channels, voices, rate_hz);
  }
  // Waits for room; false when the receiver is gone.
  bool send(ClipItem item) {
    std::unique_lock lock(q_->mutex);
    q_->room_cv.wait(lock, [&] { return q_->receiver_gone || !q_->full(); });
    if (q_->receiver_gone) return false;
    q_->put(item);
    q_->items_cv.notify_one();
    return true;
  }

 private:
  std::shared_ptr<Queue> q_;
};

// Process-wide state of the tap. Never destroyed: detached threads may still use it
// while the process exits.
struct Tap {
  std::mutex mutex;
  std::optional<Sender> sender;  // guarded by mutex; present while the buffer runs
  // The buffer's "qv-clip", which ends at the Stop that wipe sends; guarded by mutex.
  std::optional<qv_base::NamedThread> thread;
};
Tap& tap() {
  static Tap* const t = new Tap;
  return *t;
}
std::atomic<bool> g_on{false};

}  // namespace

class Reply {
 public:
  ~Reply() {
    if (bytes_ && !bytes_->empty()) OPENSSL_cleanse(bytes_->data(), bytes_->size());
  }
  void answer(std::optional<Bytes> bytes) {
    std::lock_guard lock(mutex_);
    if (done_) {
      if (bytes && !bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
      return;
    }
    bytes_ = std::move(bytes);
    done_ = true;
    cv_.notify_all();
  }
  std::optional<Bytes> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return done_; });
    if (!done_) return std::nullopt;
    std::optional<Bytes> out = std::exchange(bytes_, std::nullopt);
    if (out && out->empty()) return std::nullopt;
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;           // guarded by mutex_
  std::optional<Bytes> bytes_;  // guarded by mutex_
};

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  ~Receiver() {
    std::vector<ClipItem> left;
    {
      std::lock_guard lock(q_->mutex);
      q_->receiver_gone = true;
      left.reserve(q_->count);
      while (q_->count > 0) left.push_back(q_->take());
      q_->room_cv.notify_all();
    }
    for (auto& item : left)
      if (auto* r = std::get_if<Request>(&item); r && r->reply) r->reply->answer(std::nullopt);
  }
  enum class Got : uint8_t { kItem, kTimeout, kClosed };
  Got recv_for(std::chrono::milliseconds limit, ClipItem& out) {
    std::unique_lock lock(q_->mutex);
    q_->items_cv.wait_for(lock, limit, [&] { return q_->count > 0 || q_->senders == 0; });
    if (q_->count == 0) return q_->senders == 0 ? Got::kClosed : Got::kTimeout;
    out = q_->take();
    q_->room_cv.notify_one();
    return Got::kItem;
  }
  // Hands the sound the taps left in the rings to the buffer: the microphone first, so
  // that the output blocks after it find their microphone samples waiting.
  void take_sound(Buffer& buffer, int64_t now_us) {
    q_->mic.drain([&](std::span<const float>, std::span<const float> samples, uint32_t rate_hz) {
      mic_.samples.assign(samples.begin(), samples.end());
      mic_.rate_hz = rate_hz;
      buffer.mic(mic_);
    });
    q_->output.drain([&](std::span<const float> daw, std::span<const float> voices, uint32_t rate_hz) {
      audio_.mix.assign(daw.begin(), daw.end());
      audio_.channels = 2;
      audio_.voices.assign(voices.begin(), voices.end());
      audio_.rate_hz = rate_hz;
      buffer.audio(audio_, now_us);
    });
    zero(mic_.samples);
    zero(audio_.mix);
    zero(audio_.voices);
  }

 private:
  std::shared_ptr<Queue> q_;
  Mic mic_;      // reused for every block taken from the rings
  Audio audio_;  // likewise
};

// ---- the buffer ----

struct Buffer::Impl {
  compose::ClipRing ring{kWindowUs, static_cast<uint16_t>(kWidth), static_cast<uint16_t>(kHeight), 2};
  std::unique_ptr<compose::Pipeline> pipeline;
  Encoder encoder;
  compose::To48 to48;
  std::vector<float> stereo;   // one block's mix
  std::vector<float> pending;  // 48 kHz stereo samples waiting for a whole 20 ms frame
  std::deque<float> mic;
  uint32_t out_rate_hz = kOpusRateHz;  // the rate of the last output block in range
  size_t mic_cap = kOpusRateHz;        // one second at the output rate
  Resampler mic_rs{1};                 // microphone blocks to the output rate
  std::vector<float> mic_scratch;
  Bytes packet = Bytes(kMaxPacketBytes);
  int64_t last_tick_us = 0;

  void drop_mic() {
    std::fill(mic.begin(), mic.end(), 0.0F);
    mic.clear();
  }
  void cut_mic() {
    while (mic.size() > mic_cap) mic.pop_front();
  }
};

Buffer::Buffer(int64_t now_us) : impl_(std::make_unique<Impl>()) {
  impl_->last_tick_us = now_us;
  if (auto p = compose::Pipeline::create(false, kWidth, kHeight, kBitRate, kKeyIntervalUs, kFps, now_us))
    impl_->pipeline = std::move(*p);
  impl_->encoder = make_encoder();
}

Buffer::~Buffer() { wipe(); }

std::vector<float> Buffer::mix(const Audio& block) {
  Impl& s = *impl_;
  const size_t ch = block.channels == 0 ? 1 : block.channels;
  const size_t n = std::min(block.mix.size() / ch, block.voices.size());
  std::vector<float> out(n * 2);
  for (size_t i = 0; i < n; ++i) {
    float m = 0.0F;
    if (!s.mic.empty()) {
      m = s.mic.front();
      s.mic.pop_front();
    }
    const float l = block.mix[i * ch];
    const float r = ch == 1 ? l : block.mix[i * ch + 1];
    const float v = block.voices[i];
    out[i * 2] = std::clamp(l + v + m, -1.0F, 1.0F);
    out[i * 2 + 1] = std::clamp(r + v + m, -1.0F, 1.0F);
  }
  return out;
}

void Buffer::audio(const Audio& block, int64_t now_us) {
  Impl& s = *impl_;
  std::vector<float> stereo = mix(block);
  if (block.rate_hz < kMinRateHz || block.rate_hz > kMaxRateHz) {
    zero(stereo);
    return;
  }
  // The microphone waits at the output rate: at most one second of it.
  s.out_rate_hz = block.rate_hz;
  s.mic_cap = block.rate_hz;
  s.cut_mic();
  s.to48.run(stereo, block.rate_hz, s.pending);
  zero(stereo);
  const size_t frames = s.pending.size() / kFrameSamples;
  if (frames == 0) return;
  for (size_t k = 0; k < frames && s.encoder; ++k) {
    const int64_t at_us = now_us - static_cast<int64_t>(frames - k) * kFrameUs;
    const int len = opus_encode_float(s.encoder.get(), s.pending.data() + k * kFrameSamples, kFrameFrames,
                                      s.packet.data(), static_cast<int32_t>(s.packet.size()));
    if (len <= 0) continue;
    s.ring.push_audio(Bytes(s.packet.begin(), s.packet.begin() + len), at_us, at_us);
  }
  const auto used = static_cast<std::ptrdiff_t>(frames * kFrameSamples);
  std::fill(s.pending.begin(), s.pending.begin() + used, 0.0F);
  s.pending.erase(s.pending.begin(), s.pending.begin() + used);
}

void Buffer::mic(const Mic& block) {
  Impl& s = *impl_;
  if (block.rate_hz == 0 || block.rate_hz == s.out_rate_hz) {
    s.mic.insert(s.mic.end(), block.samples.begin(), block.samples.end());
  } else if (block.rate_hz >= kMinRateHz && block.rate_hz <= kMaxRateHz) {
    s.mic_rs.run(block.samples, block.rate_hz, s.out_rate_hz, s.mic_scratch);
    s.mic.insert(s.mic.end(), s.mic_scratch.begin(), s.mic_scratch.end());
    zero(s.mic_scratch);
  }
  s.cut_mic();
}

void Buffer::picture(const Picture& picture, int64_t now_us) {
  if (!impl_->pipeline) return;
  const compose::Source source =
      picture.source_kind == 0 ? compose::Source::screen() : compose::Source::camera(picture.peer);
  impl_->pipeline->compositor().feed(source, picture.data, now_us);
}

void Buffer::tick(int64_t now_us) {
  Impl& s = *impl_;
  if (now_us - s.last_tick_us < kTickUs) return;
  if (s.pipeline) {
    if (auto frame = s.pipeline->tick(now_us)) s.ring.push_video(std::move(*frame), now_us);
  }
  s.ring.trim(now_us);
  s.last_tick_us = now_us;
}

std::optional<Bytes> Buffer::clip(int64_t now_us) const { return impl_->ring.to_mp4(now_us); }

void Buffer::wipe() {
  impl_->ring.wipe();
  zero(impl_->pending);
  impl_->to48 = {};
  impl_->drop_mic();
  impl_->mic_rs.reset();
}

size_t Buffer::mic_waiting() const { return impl_->mic.size(); }
size_t Buffer::sound_packets() const { return impl_->ring.packets(); }
size_t Buffer::picture_groups() const { return impl_->ring.groups(); }

// ---- the thread ----

void clip_thread(std::shared_ptr<Receiver> rx, const qv_base::Clock& clock) {
  Buffer buffer(clock.now_us());
  for (;;) {
    ClipItem item;
    const Receiver::Got got = rx->recv_for(kWaitForItem, item);
    if (got == Receiver::Got::kClosed) break;
    rx->take_sound(buffer, clock.now_us());
    if (got == Receiver::Got::kItem) {
      bool stop = false;
      std::visit(
          [&](auto& it) {
            using T = std::decay_t<decltype(it)>;
            if constexpr (std::is_same_v<T, Audio>) {
              buffer.audio(it, clock.now_us());
            } else if constexpr (std::is_same_v<T, Mic>) {
              buffer.mic(it);
            } else if constexpr (std::is_same_v<T, Picture>) {
              buffer.picture(it, clock.now_us());
            } else if constexpr (std::is_same_v<T, Request>) {
              if (it.reply) it.reply->answer(buffer.clip(clock.now_us()));
            } else if constexpr (std::is_same_v<T, Wipe>) {
              buffer.wipe();
            } else {
              stop = true;
            }
          },
          item);
      if (stop) break;
    }
    buffer.tick(clock.now_us());
  }
  buffer.wipe();
}

// ---- the tap ----

bool on() { return g_on.load(std::memory_order_acquire); }

void push(ClipItem item) {
  if (!on()) return;
  Tap& t = tap();
  std::unique_lock lock(t.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !t.sender) return;
  (void)t.sender->try_send(item);
}

void send_output(std::span<const float> daw_app, uint16_t channels, std::span<const float> voices,
                 uint32_t rate_hz) {
  if (!on()) return;
  Tap& t = tap();
  std::unique_lock lock(t.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !t.sender) return;
  (void)t.sender->try_send_output(daw_app, channels, voices, rate_hz);
}

void send_mic(std::span<const float> samples, uint32_t rate_hz, bool live) {
  if (!on()) return;
  Tap& t = tap();
  std::unique_lock lock(t.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !t.sender) return;
  (void)t.sender->try_send_mic(samples, rate_hz, live);
}

void ClipTaps::screen(const session::ScreenUnit& unit) {
  if (on()) push(Picture{0, 0, unit.bytes});
}

void ClipTaps::camera(uint32_t peer, const session::CameraChunk& chunk) {
  if (on()) push(Picture{1, peer, chunk.bytes});
}

bool start(const qv_base::Clock& clock) {
  Tap& t = tap();
  std::lock_guard lock(t.mutex);
  if (t.sender) return false;
  auto q = std::make_shared<Queue>();
  Sender sender(q);
  auto rx = std::make_shared<Receiver>(q);
  try {
    t.thread.emplace("qv-clip", [rx = std::move(rx), &clock](std::stop_token) { clip_thread(rx, clock); });
  } catch (const std::system_error&) {
    return false;
  }
  t.sender.emplace(sender);
  g_on.store(true, std::memory_order_release);
  qv_base::log::info(kLog, "zozi vovi: last-30-seconds memory buffer on");
  return true;
}

void wipe() {
  g_on.store(false, std::memory_order_release);
  Tap& t = tap();
  std::optional<qv_base::NamedThread> thread;  // joined on return, outside the lock
  {
    std::lock_guard lock(t.mutex);
    std::optional<Sender> sender = std::exchange(t.sender, std::nullopt);
    thread = std::exchange(t.thread, std::nullopt);
    if (!sender) return;
    (void)sender->send(Wipe{});
    (void)sender->send(Stop{});
  }
  qv_base::log::info(kLog, "zozi vovi: memory buffer wiped");
}

namespace {
std::optional<Sender> second_sender() {
  Tap& t = tap();
  std::lock_guard lock(t.mutex);
  if (!t.sender) return std::nullopt;
  return Sender(*t.sender);
}
}  // namespace

std::optional<Bytes> clip(std::chrono::milliseconds wait) {
  std::optional<Sender> sender = second_sender();
  if (!sender) return std::nullopt;
  auto reply = std::make_shared<Reply>();
  if (!sender->send(Request{reply})) return std::nullopt;
  sender.reset();
  return reply->wait(wait);
}

void clear() {
  if (std::optional<Sender> sender = second_sender()) (void)sender->send(Wipe{});
}

}  // namespace qv_app::record::clipbuf
