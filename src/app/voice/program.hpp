#pragma once
// program (application): the audio that a joined session gets besides the voices. At the
// join, `attach_live_audio` makes the sound mixer, the back-to-back gains, the program mix
// and the receive-only DAW link and puts them among the session's neighbours; once the
// session runs, `LiveAudio::bind` points the program mix at the session's send lanes, and
// once the join has stored the session, `LiveAudio::start_capture` starts the loop that
// captures the local DAW application for the program mix when the mix asks for it
// ("qv-program-daw").
//
// The DAW capture uses the machine's per-application sound capture (`DawPlatform`): on
// Linux the sound server's monitor of the DAW's playback stream; without a sound server
// the list is empty and the loop reports the capture as unavailable. A capture that ends
// is stopped on its own short thread ("qv-program-daw-stop"), so the loop never waits for
// a stop.
//
// Threads: `attach_live_audio` and `bind` on the join command's thread; the loop on its
// own thread, holding the session only weakly between rounds; a capture's callback on the
// platform's capture thread, touching only the program mix's DAW feed (its own lock).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/voice/audio.hpp"
#include "app/core/dispatch_args.hpp"
#include "qv_engine/audio/program_control.hpp"
#include "qv_engine/session/ports/neighbours.hpp"

namespace qv_engine::dawlink {
class DawLink;
}
namespace qv_engine::b2b {
class Gains;
}
namespace qv_engine::net {
class TokenSource;
}
namespace qv_engine::runtime {
class Runtime;
}
namespace qv_engine::session {
class Session;
}

namespace qv_app::core {
struct App;
}
namespace qv_app::voice {
struct SoundShare;
}

namespace qv_app::voice::program {

using qv_engine::program::CaptureState;

// ---- The platform's per-application capture, as the DAW capture uses it ----

struct CaptureApp {
  std::string id;  // the application's identifier
  std::string name;
};
// A running capture; stop() ends it (it may take a while), then it is released.
class DawCapture {
 public:
  virtual ~DawCapture() = default;
  virtual void stop() = 0;
};
// Interleaved 48 kHz stereo float samples, on the platform's capture thread.
using BlockSink = std::function<void(std::span<const float> samples)>;
class DawPlatform {
 public:
  virtual ~DawPlatform() = default;
  // Whether the user allowed capturing the screen and its sound.
  virtual bool permission() = 0;
  virtual std::vector<CaptureApp> apps() = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<DawCapture>, std::string> start(const CaptureApp& app,
                                                                                      BlockSink sink) = 0;
};
// This system's: allowed; the applications playing through the sound server.
std::unique_ptr<DawPlatform> linux_daw_platform();

// ---- The capture loop ----

// Whether the user's own shared sound already carries the application `app_id`: there is
// a shared sound, a sharing choice is stored, and it names the application (whole-computer
// sharing: every application not excluded). Exact byte comparisons.
bool my_sound_live(bool sharing, const std::optional<qv_app::core::dispatch::SoundSpec>& choice,
                   std::string_view app_id);

// Hands one captured block to the program mix's DAW feed, unchanged.
void feed_daw(qv_engine::program::Feed& feed, std::span<const float> samples);

// Starts a thread of the owner's (its name, its body), which the owner asks to stop and
// joins when it ends; false when nothing started.
using ThreadLauncher = std::function<bool(std::string name, std::function<void(std::stop_token)> body)>;

// Stops and releases `capture` on "qv-program-daw-stop" (through `launch`); here when no
// thread can be had. Nothing without a capture.
void daw_stop_thread(std::unique_ptr<DawCapture> capture, const ThreadLauncher& launch);

// What one loop works with; every function may be called from the loop's thread.
struct CapturePorts {
  // The session still exists, is not stopped and is still the application's current one.
  std::function<bool()> session_current;
  std::shared_ptr<qv_engine::program::Program> program;
  std::function<void()> notify_ui;
  // The DAW name the plug-in last reported over the application link ("" when none).
  std::function<std::string()> plugin_daw;
  // Whether the user's shared sound carries the application.
  std::function<bool(std::string_view app_id)> sound_carries;
  DawPlatform* platform = nullptr;  // outlives the loop
  // Starts the loop's thread and the captures' stop threads (the application's threads).
  ThreadLauncher launch;
};

// Starts "qv-program-daw" through ports.launch: a `DawCaptureLoop` round every 500 ms until
// it ends or is asked to stop. A thread that cannot start (or no launcher) is logged; the
// program then never gets the local DAW.
void start_daw_thread(CapturePorts ports);

// The loop's state and one round; the thread runs a round every 500 ms.
class DawCaptureLoop {
 public:
  explicit DawCaptureLoop(CapturePorts ports) : p_(std::move(ports)) {}
  ~DawCaptureLoop();
  // One round at monotonic `now_ms`; false when the loop has ended (its capture, if any,
  // handed to a stop thread).
  bool round(int64_t now_ms);
  CaptureState state() const { return last_; }
  bool capturing() const { return running_ != nullptr; }

 private:
  void set(CaptureState s);
  void end_capture();

  CapturePorts p_;
  std::unique_ptr<DawCapture> running_;
  CaptureApp running_app_;
  std::optional<int64_t> last_attempt_ms_;
  int64_t last_check_ms_ = 0;
  CaptureState last_ = CaptureState::kIdle;
};

// ---- The join's hook ----

class LiveAudio {
 public:
  // Points the program mix at the session's sound lane and makes the session's DAW link
  // and own-sound parts findable (by the voice output and the sound share).
  void bind(const std::shared_ptr<qv_engine::session::Session>& session);
  // Starts the DAW capture loop for the session `sid` (its thread holds the session
  // weakly). `current_sid` tells whether `sid` is still the application's session, so the
  // loop starts once the session is in place: a loop that finds it absent ends.
  // `sound_carries` as above. Nothing without a program mix.
  void start_capture(const std::shared_ptr<qv_engine::session::Session>& session, std::string sid,
                     std::function<bool(const std::string& sid)> current_sid,
                     std::function<bool(std::string_view app_id)> sound_carries, ThreadLauncher launch = {});
  std::shared_ptr<qv_engine::program::Program> program;
  std::shared_ptr<qv_engine::dawlink::DawLink> daw;  // absent when it could not start
  std::shared_ptr<DawPlatform> platform = linux_daw_platform();
  std::shared_ptr<qv_engine::b2b::Gains> gains;

  struct Slot;
  std::shared_ptr<Slot> slot;  // where the program's packets go
};

// What the join takes from the settings for the session's audio.
struct AudioSettings {
  std::string cid;
  std::string proxy;
  bool low_delay = false;
  bool daw_audio = true;    // play the received DAW audio
  float daw_volume = 1.0f;  // its playback gain, clamped to 0..2
};

// Makes the session's audio neighbours and puts them into `n`: the sound mixer feeds the
// program mix and follows the back-to-back gains; the DAW link starts with the user's play
// switch and volume. A program mix or DAW link that cannot start is logged and left out;
// the session runs without it.
LiveAudio attach_live_audio(qv_engine::session::Neighbours& n, qv_engine::runtime::Runtime& rt,
                            std::shared_ptr<qv_engine::net::TokenSource> tokens, const AudioSettings& settings);

// The settings' reach into the DAW link of `session`: its play switch and its playback
// gain (clamped to 0..2). False when the session has no DAW link.
bool set_daw_play(const qv_engine::session::Session& session, bool on);
bool set_daw_gain(const qv_engine::session::Session& session, float gain);

// `LiveAudio::start_capture` with the application's view: the session `sid` is current
// while it is the joined one; the shared sound is the sound share's choice while the
// session shares. Called once the join has stored the session's live slot.
void start_capture_for_app(LiveAudio& live, const std::shared_ptr<qv_engine::session::Session>& session,
                           const std::string& sid, std::shared_ptr<core::App> app,
                           std::shared_ptr<SoundShare> sound);

// What the user's own shared sound feeds besides the room: the program mix's feed for it
// and the back-to-back gains of `session` (either null when the session has none).
struct OwnSoundParts {
  std::shared_ptr<qv_engine::program::Feed> feed;
  std::shared_ptr<qv_engine::b2b::Gains> gains;
};
OwnSoundParts own_sound_parts(const qv_engine::session::Session& session);

// The output callback's renderer of the received DAW sound of `session`, at the output
// rate; null when the session has no DAW link.
std::unique_ptr<audio::OutputSource> daw_output(const qv_engine::session::Session& session, uint32_t rate_hz);

}  // namespace qv_app::voice::program
