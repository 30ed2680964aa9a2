#pragma once
// audio: a session's voice on the machine's devices. The thread "qv-voice" opens the
// microphone and the output, cuts the microphone into 20 ms blocks of 960 samples at
// 48 kHz for the session's voice tick, and queues what the tick hands back (the voices
// and the dubbed speech) for the output callback, which mixes them with the DAW audio and
// the shared sounds and lowers that music while someone talks. Also here: choosing the
// devices, the device lists, headset (hands-free) detection and the linear resampler.
//
// The session is reached only through `VoiceSession`, so the voice loop runs against the
// real session or a test's stand-in alike.
//
// Threads: "qv-voice" runs the frame loop; the microphone callback and the output
// callback run on the device layer's real-time threads and never allocate, lock, log or
// block. They meet the voice thread only through single-producer single-consumer rings
// (`SampleRing`) and atomic cells. `start_voice_audio` may be called from any thread and
// blocks for at most 5 s; a `VoiceAudio` is destroyed by its one owner, which stops and
// joins "qv-voice".

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/pace.hpp"
#include "qv_platform/audio_device.hpp"

namespace qv_app::voice::audio {

inline constexpr std::string_view kTarget = "QuorvelSession::audio";
inline constexpr size_t kBlock = 960;  // 20 ms at 48 kHz
inline constexpr uint32_t kDefaultRate = 48000;
inline constexpr int64_t kReportWaitUs = 5'000'000;

using Block = std::array<float, kBlock>;

// A single-producer single-consumer queue of mono samples with a trim bound. The
// producer appends; the consumer drops the oldest samples beyond `cap` before it takes
// any, so at most `cap` samples wait and the oldest go first. Storage is allocated once;
// when a stalled consumer lets it fill, the newest samples are dropped instead.
class SampleRing {
 public:
  explicit SampleRing(size_t cap_samples, size_t headroom_samples = 8192);
  // Producer: appends; the length just after (before any trim).
  size_t push(std::span<const float> samples);
  size_t push_zeros(size_t n);
  // Consumer: drops the oldest samples beyond the cap.
  void trim();
  // Consumer: trims, then takes exactly out.size() samples when that many wait.
  bool take(std::span<float> out);
  // Consumer: trims, then takes up to out.size() samples; the rest of `out` becomes 0.
  size_t take_some(std::span<float> out);
  size_t size() const;
  size_t cap() const { return cap_; }

 private:
  std::vector<float> buf_;
  size_t cap_;
  std::atomic<uint64_t> head_{0};  // samples ever written (producer)
  std::atomic<uint64_t> tail_{0};  // samples ever consumed or dropped (consumer)
};

// Liveness stamps of the voice streams, read by the device watcher. A stamp is whole
// milliseconds since clock_base() plus 1; 0 means no callback yet.
struct Liveness {
  std::atomic<uint64_t> out_ms{0};
  std::atomic<uint64_t> mic_ms{0};
  std::atomic<bool> device_lost{false};
};
// The process-wide monotonic base of the stamps (fixed at first use), in the process
// clock's microseconds; and the stamp of an instant.
int64_t clock_base_us();
uint64_t stamp_ms(int64_t now_us);

// The output sample rate of the voice audio: 0 until an output configuration was read.
extern std::atomic<uint32_t> output_rate;
inline uint32_t current_output_rate() { return output_rate.load(std::memory_order_relaxed); }
// Output callbacks that came later than 3 buffer periods + 10 ms after the previous one.
extern std::atomic<uint64_t> output_gaps;

// Something the output callback renders into its mix (the DAW audio, the shared sounds).
// Called on the real-time thread: must not allocate, lock or block.
class OutputSource {
 public:
  virtual ~OutputSource() = default;
  // Whether it plays at all now, and at what volume.
  virtual bool enabled() const { return true; }
  virtual float volume() const { return 1.0f; }
  // Adds mix.size() / channels frames into the interleaved mix; true when it added any
  // sample that is not silent.
  virtual bool render_add(std::span<float> mix, uint16_t channels, float volume) = 0;
};

// The session as the voice audio sees it. Called on "qv-voice" with no ring held.
class VoiceSession {
 public:
  virtual ~VoiceSession() = default;
  // The 20 ms voice tick: the microphone block and the reference (what the speakers
  // played, or null) in; the voices and the dubbed speech to play out.
  virtual void audio_tick_dub(std::span<const float, kBlock> mic, const Block* reference,
                              std::span<float, kBlock> voices, std::span<float, kBlock> dub) = 0;
  virtual bool mic_live() const = 0;
  virtual bool daw_plugin_playing() const = 0;
  virtual void set_voice_out_queue_ms(uint64_t ms) = 0;
  virtual void diag_event(std::string_view kind, std::string_view detail) = 0;
  // The renderers of the output callback at the output rate; null when there are none.
  virtual std::unique_ptr<OutputSource> attach_daw_output(uint32_t /*rate_hz*/) { return nullptr; }
  virtual std::unique_ptr<OutputSource> music_output(uint32_t /*rate_hz*/) { return nullptr; }
};

// Linear interpolation: out[j] is the input at position (first + j) x step; positions
// past the end repeat the last sample. An empty input gives silence.
void resample_linear(std::span<const float> in, double step, size_t first, std::span<float> out);
// A device-rate frame (n samples) to a 960-sample block; unchanged when n is 960.
void to_block(std::span<const float> frame, std::span<float, kBlock> out);
// A 960-sample block to a device-rate frame of out.size() samples.
void from_block(std::span<const float, kBlock> block, std::span<float> out);

// The output callback's own state; only that callback touches it after start.
struct OutputState {
  OutputState(uint32_t rate_hz, uint16_t channels, std::shared_ptr<Liveness> liveness,
              std::shared_ptr<SampleRing> voice_ring, std::shared_ptr<SampleRing> dub_ring,
              std::shared_ptr<SampleRing> ref_ring, std::shared_ptr<std::atomic<bool>> plugin_playing);
  static constexpr size_t kChunkFrames = 4096;  // a longer device buffer is filled in chunks

  std::optional<int64_t> last_callback_us;
  std::shared_ptr<Liveness> liveness;
  std::vector<float> mix;        // kChunkFrames x channels, reused
  std::vector<float> voice_buf;  // kChunkFrames
  std::vector<float> dub_buf;    // kChunkFrames
  std::vector<float> ref_buf;    // kChunkFrames
  std::unique_ptr<OutputSource> daw_out;
  std::unique_ptr<OutputSource> sound_out;
  float duck_target = 1.0f;
  float envelope = 0.0f;
  float gain = 1.0f;
  uint32_t hold_left = 0;
  uint32_t hold_len = 0;
  float coef_env_up = 0, coef_env_down = 0, coef_gain_down = 0, coef_gain_up = 0;
  std::shared_ptr<std::atomic<bool>> plugin_playing;
  std::shared_ptr<SampleRing> voice_ring, dub_ring, ref_ring;
  uint16_t channels;
  uint32_t rate;
};

// The music gain while someone talks: 10^(-D/20) for the talk-duck level D snapped to
// 0, 6, 12 or 18 dB.
float duck_target_of(uint32_t talk_duck_db);

// The output callback's body: overwrites all of `out` (interleaved, st.channels).
void fill_output(OutputState& st, std::span<float> out, int64_t now_us);
class Doorbell;
// The microphone callback's body on mono samples.
void on_mic_data(Liveness& liveness, SampleRing& mic_ring, std::span<const float> mono, int64_t now_us,
                 Doorbell* bell = nullptr);
// Interleaved device samples to mono (the mean of each frame); 16-bit scaled by 1/32768.
// `mono` must hold the frames; returns the frames written.
size_t downmix(const qv_platform::audio_device::Buffer& in, std::span<float> mono);

// What "qv-voice" opened, sent once to start_voice_audio.
struct DeviceReport {
  std::string error;  // a microphone failure; the rest is then empty
  std::string mic_name;
  std::string out_name;
  uint16_t out_channels = 0;
  bool mic_fallback = false;
  bool out_fallback = false;
  uint32_t out_rate = kDefaultRate;
  std::string out_error;  // the output could not be opened (the voice runs without playback)
};

// Wakes the frame loop when the microphone delivers, so that the loop sleeps instead of
// polling. The ringing side never blocks or allocates (it runs in the device callback):
// it bumps a counter and writes to an eventfd only while the loop sleeps and enough
// samples wait for it: a device that delivers a frame in many small buffers wakes the
// loop once per frame, not once per buffer.
class Doorbell {
 public:
  Doorbell();
  virtual ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;
  // The count to wait on; read it before looking for the data the ring announces.
  uint32_t seen() const { return rings_.load(std::memory_order_seq_cst); }
  // `waiting_samples`: how many samples wait in the ring now (after the delivery).
  void ring(size_t waiting_samples = SIZE_MAX);
  // Returns when rung since `seen` with at least `want_samples` waiting, or when the
  // count already differs from `seen`, or about `timeout_us` later (a signal may end it
  // early; callers look again and wait again).
  void wait(uint32_t seen, int64_t timeout_us, size_t want_samples = 0);
  // Sleeps on `clock` until `t_us` or a ring after `seen` with `want_samples` waiting;
  // tests may stand in a device.
  virtual void wait_until(const qv_base::Clock& clock, int64_t t_us, uint32_t seen, size_t want_samples = 0);

 private:
  std::atomic<uint32_t> rings_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<size_t> want_samples_{0};  // of the sleeper; set before it counts itself
  int fd_;                               // -1 when no eventfd could be made
};

// The paced frame loop of "qv-voice", one object per run. Buffers are sized here.
class VoiceLoop {
 public:
  struct Rings {
    std::shared_ptr<SampleRing> mic, voice, dub, ref;
    // Rung by the microphone callback after each push; none: the loop sleeps in steps.
    std::shared_ptr<Doorbell> mic_bell = nullptr;
  };
  VoiceLoop(Rings rings, VoiceSession& session, uint32_t mic_rate, uint32_t out_rate, bool mic_paced,
            std::shared_ptr<std::atomic<bool>> plugin_playing, const qv_base::Clock& clock);
  // One frame; false when the stop flag was seen while waiting for the microphone.
  bool step(const std::atomic<bool>& stop);
  // Frames until the stop flag is set.
  void run(const std::atomic<bool>& stop);
  uint64_t frames() const { return k_; }

 private:
  Rings rings_;
  VoiceSession& session_;
  const qv_base::Clock& clock_;  // paces the frames: the process clock, or a test's fake
  std::shared_ptr<std::atomic<bool>> plugin_playing_;
  size_t fm_, fo_;
  uint32_t out_rate_;
  bool paced_;
  int64_t t0_us_;
  uint64_t k_ = 0;
  std::vector<float> mic_frame_, ref_frame_, out_frame_;
  Block mic_{}, ref_{}, voices_{}, dub_{};
};

// The voice audio of a session. Destroying it stops "qv-voice" (which closes the
// streams) and joins it.
struct VoiceAudio {
  std::string mic_name;
  std::string out_name;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<Liveness> liveness;
  std::thread thread;
  uint32_t out_rate = 0;
  uint16_t out_channels = 0;
  bool mic_missing = false;
  bool out_missing = false;
  bool bluetooth = false;
  bool hands_free = false;
  std::string out_error;

  VoiceAudio() = default;
  VoiceAudio(const VoiceAudio&) = delete;
  VoiceAudio& operator=(const VoiceAudio&) = delete;
  ~VoiceAudio();
};

// A headset word in the name (ASCII letters compared without case).
bool is_bluetooth_name(std::string_view name);
// A Bluetooth output in its hands-free mode: one channel, a rate of 1..24000 Hz, or a
// Bluetooth microphone.
bool is_hands_free(bool out_bluetooth, uint16_t out_channels, uint32_t out_rate, std::string_view mic_name);

struct FoundDevice {
  std::optional<qv_platform::audio_device::Device> device;
  bool missing = false;  // a name was wanted, none had it, the default was taken
};
// The device of exactly that name that supports the direction, else the system default.
FoundDevice find_device(std::string_view wanted, bool input);
// The names of the devices that can record, then of those that can play; empty lists
// when the devices cannot be enumerated.
std::pair<std::vector<std::string>, std::vector<std::string>> list_devices();
bool device_present(bool input, std::string_view name);

// The body of "qv-voice". `report` is called once, after the devices are open.
void voice_thread(std::shared_ptr<VoiceSession> session, std::string mic, std::string output,
                  std::shared_ptr<Liveness> liveness, std::shared_ptr<std::atomic<bool>> stop,
                  std::function<void(DeviceReport)> report);

// Starts "qv-voice" and waits up to 5 s for its report.
[[nodiscard]] std::expected<std::unique_ptr<VoiceAudio>, std::string> start_voice_audio(
    std::shared_ptr<VoiceSession> session, std::string mic, std::string output);

}  // namespace qv_app::voice::audio
