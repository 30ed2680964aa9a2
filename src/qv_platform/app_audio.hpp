#pragma once
// app_audio: the sound that running applications play, captured through the sound server
// (PulseAudio, or PipeWire's PulseAudio server) and delivered as 48 kHz interleaved
// stereo floats.
//
// An application with sound is a sink input of the server: a playback stream. Its id is
// the stream's "application.id" property when the application sets one, else the name of
// its program ("application.process.binary"), else its "application.name". A capture
// records the sink's monitor restricted to that one stream, so only the application's
// own sound is heard, never the rest of the mix (and never this program's own output).
//
// Where no sound server runs, the list is empty and a capture fails with a text.
//
// Threads: any thread may list, start and stop; listing and starting block their caller
// (at most 10 s each). A capture's samples arrive on its own thread "qv-app-sound", one
// callback per server buffer, and the next waits until the callback returns.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv_platform::app_audio {

inline constexpr uint32_t kOutRateHz = 48'000;
inline constexpr size_t kNameChars = 40;
// This program's own id; never listed.
inline constexpr std::string_view kOwnId = "com.quorvel.session";

struct AudioApp {
  std::string id;    // never empty; unique within one list
  std::string name;  // at most 40 characters
  uint32_t pid = 0;  // 0 when the server does not know it
};

// What to capture: the application with exactly this id. (A whole-computer capture
// without some applications cannot be made from one monitor stream: the server's monitor
// would carry this program's own playback, so it is not offered.)
struct AudioTarget {
  std::string app;
};

// One slice of interleaved 48 kHz stereo samples, valid only during the call.
using SoundCallback = std::function<void(std::span<const float> samples)>;

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // Ends the capture and returns at once; the callback is not called afterwards.
  virtual void stop() = 0;
};

// One stream as the server describes it, before it becomes an `AudioApp`.
struct StreamInfo {
  std::string app_id, binary, app_name, media_name;
  uint32_t pid = 0;
};
// The applications of these streams: ids as above, empty-id and own streams skipped
// (`own_pid` as well), the first stream of an id wins, names cut to 40 characters, sorted
// stably by their full Unicode lower-case form. Pure.
std::vector<AudioApp> apps_of(std::span<const StreamInfo> streams, uint32_t own_pid);

// The applications playing through the sound server now; empty when none runs.
std::vector<AudioApp> list_audio_apps();

// Starts capturing `target`; the error text is for the user. On failure the callback is
// dropped uncalled.
[[nodiscard]] std::expected<std::unique_ptr<AudioCapture>, std::string> start_audio_capture(
    const AudioTarget& target, SoundCallback callback);

// The resampler's position, carried from one buffer to the next so that consecutive
// buffers join without a step: the fraction already walked past the previous buffer's
// last frame and that frame itself.
struct Phase {
  double pos = 0;  // next output position, in input frames from the buffer's first frame
  float prev_l = 0, prev_r = 0;
  bool has_prev = false;
  uint32_t rate = 0;  // the rate these belong to; another rate starts afresh
};

// Clears `out` and fills it with `input` (interleaved, `channels` channels, 0 counts as 1)
// at 48 kHz stereo: mono is doubled, channels past the second are dropped. At 48 kHz (or
// rate 0) the frames pass as they are; otherwise linear interpolation continues from
// `phase`, which is updated. `out` only grows.
void to_48k_stereo(std::span<const float> input, uint32_t channels, uint32_t rate_hz, std::vector<float>& out,
                   Phase& phase);

}  // namespace qv_platform::app_audio
