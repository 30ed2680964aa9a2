#pragma once
// sound share: the sharing of application sound with the room: the platform's list of
// applications and their captures, the rings between a capture and the session's sound
// sender, and the share's slots. Every member may be used from any thread; the slots carry
// their own locks.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/dispatch_args.hpp"

namespace qv_engine::musicsend {
class InputRing;
}

namespace qv_app::voice {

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
  [[nodiscard]] virtual std::expected<void, std::string> start_sound(std::vector<std::shared_ptr<SoundRing>> rings,
                                                                     const std::string& label) = 0;
  virtual void stop_sound() = 0;
};

// The sound share's slots: the running captures and the request they were made from.
struct SoundShare {
  std::mutex captures_mutex;
  std::vector<std::unique_ptr<SoundCapture>> captures;  // guarded by captures_mutex
  std::mutex spec_mutex;
  std::optional<core::dispatch::SoundSpec> spec;  // guarded by spec_mutex
};

}  // namespace qv_app::voice
