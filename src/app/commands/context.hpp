#pragma once
// commands context: what the asynchronous page commands work with besides their
// arguments: the application record, the platform's screen and sound sources, the share
// and sound-share state, and the few outside effects (opening a web address, reading the
// computer's name, making a session's relay token source) that tests replace.
//
// One context is made while the program is wired up and shared by every command body; it
// outlives them all. Every member may be used from any thread; the state records carry
// their own locks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/audio.hpp"
#include "app/dispatch_args.hpp"
#include "app/picture.hpp"
#include "app/share.hpp"
#include "app/watch_timing.hpp"
#include "qv_engine/session/ports/injector.hpp"

namespace qv_engine::net {
class TokenSource;
}
namespace qv_engine::session {
class Session;
}

namespace qv_engine::musicsend {
class InputRing;
}

namespace qv_app::commands {

using Result = std::expected<std::string, std::string>;

// A running capture of application or computer sound. Dropping it stops it.
class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
};

// What to capture: one application, or the whole computer without some applications.
struct SoundTarget {
  bool computer = false;
  std::string app;                   // the application's id ("app" mode)
  std::vector<std::string> exclude;  // ids left out ("computer" mode), at most 32
};

// The gain-carrying ring between a sound capture and the session's sender: interleaved
// stereo 32-bit float samples at 48 kHz.
class SoundRing {
 public:
  explicit SoundRing(float gain);
  float gain() const { return gain_; }
  // Where the capture puts its samples and the session's sound sender takes them.
  const std::shared_ptr<qv_engine::musicsend::InputRing>& input() const { return input_; }

 private:
  float gain_;
  std::shared_ptr<qv_engine::musicsend::InputRing> input_;
};

// An application whose sound can be shared.
struct AudioApp {
  std::string id;
  std::string name;
  uint32_t pid = 0;
};

// The platform's per-application sound: the list and the captures.
class SoundPlatform {
 public:
  virtual ~SoundPlatform() = default;
  // False: the user must first allow capturing the screen and its sound.
  virtual bool access() = 0;
  [[nodiscard]] virtual std::expected<std::vector<AudioApp>, std::string> apps() = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<SoundCapture>, std::string> start(
      const SoundTarget& target, std::shared_ptr<SoundRing> ring) = 0;
};

// This system's: the applications playing through the sound server (PulseAudio or
// PipeWire), each captured from the server's monitor of its own playback. Without a
// sound server the list is empty. Whole-computer capture is not offered: the server's
// mix would carry this program's own playback of the room back into the room.
std::unique_ptr<SoundPlatform> make_linux_sound_platform();

// What the sound share needs of the live session.
class SoundSession {
 public:
  virtual ~SoundSession() = default;
  // The session's refusal text, e.g. "Sharing sound isn't allowed for you in this session".
  [[nodiscard]] virtual std::expected<void, std::string> start_sound(
      std::vector<std::shared_ptr<SoundRing>> rings, const std::string& label) = 0;
  virtual void stop_sound() = 0;
};

// The sound share's slots: the running captures and the request they were made from.
struct SoundShare {
  std::mutex captures_mutex;
  std::vector<std::unique_ptr<SoundCapture>> captures;  // guarded by captures_mutex
  std::mutex spec_mutex;
  std::optional<dispatch::SoundSpec> spec;  // guarded by spec_mutex
};

// The live session as the sharing commands see it; the adapter over the running session
// is the program's, tests put fakes here.
struct LivePorts {
  std::shared_ptr<ShareSession> share;
  std::shared_ptr<SoundSession> sound;
  // Gives up the host role.
  std::function<void()> host_release;
};

struct CommandContext {
  std::shared_ptr<App> app;

  // Hands an allowed web address to the system's opener and does not wait.
  std::function<void(const std::string& url)> open_url;
  // This computer's name as pairing shows it.
  std::function<std::string()> computer_name;
  // The relay token source of a session: (service client, device token, session id).
  std::function<std::shared_ptr<qv_engine::net::TokenSource>(std::shared_ptr<const qv_engine::signin::Api>,
                                                              const std::string& token, const std::string& sid)>
      make_tokens;
  // The ports of the current session, or "not in a session".
  std::function<std::expected<LivePorts, std::string>()> live;

  SharePlatform* share_platform = nullptr;  // outlives the context
  ShareRunner* share_runner = nullptr;      // outlives the context
  std::shared_ptr<ShareState> share = std::make_shared<ShareState>();
  SoundPlatform* sound_platform = nullptr;  // outlives the context
  std::shared_ptr<SoundShare> sound = std::make_shared<SoundShare>();
  // The main page's picture channel (the `video_channel` command fills it); the picture
  // sink of every joined session sends through it, feeding the taps on its way (the
  // program's: the recording's; none: no taps).
  std::shared_ptr<PictureSlot> pictures = std::make_shared<PictureSlot>();
  std::shared_ptr<PictureTaps> picture_taps;
  // The remote-control injector of a new session, bound to the share's capture target:
  // the platform's unless a test records instead. Empty: the gate injects nothing.
  std::function<std::unique_ptr<qv_engine::control::Injector>(qv_platform::ShareTarget)> make_injector;
  // Starts a session's voice audio on the named devices, also for the device watcher's
  // reopens. Empty: joined sessions run without voice audio and without the watcher.
  std::function<std::expected<std::unique_ptr<audio::VoiceAudio>, std::string>(
      const std::shared_ptr<qv_engine::session::Session>&, const std::string& mic, const std::string& output)>
      start_voice;

  // The pace of the room watch that each join starts: the program's unless a test
  // shortens it.
  ::qv_app::door::WatchTiming watch_timing;

  // Keeps the run-time windows (remote control, share frame, control request) in step with
  // every state of a joined session; after a leave it hears an empty state. Empty: there
  // are no such windows (tests, the browser shell).
  std::function<void(const qv_engine::session::UiState&)> sync_windows;

  // One join or leave at a time: a join that replaces a session and a leave that races it
  // would otherwise each hold half of the state.
  std::shared_ptr<std::mutex> join_leave = std::make_shared<std::mutex>();

  // How long signing out waits for the service to hear of it.
  std::chrono::milliseconds signout_wait{5000};
};

}  // namespace qv_app::commands
