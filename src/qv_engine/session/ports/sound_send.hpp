#pragma once
// The sender of the sound this member shares into the room, as the session holds it: the
// real one encodes the capture inputs, announces the sound and paces its frames. The
// session keeps at most one, stops it when the sound ends and reads its view for the page
// and its tempo for a back-to-back plan.
//
// Threads: any; the session calls it under its sound-slot lock only.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <cstddef>
#include <string>

#include "qv_engine/session/ports/views.hpp"

namespace qv_engine::session {

// The shared sound's tempo as its sender estimates it.
struct SoundTempo {
  double bpm = 0;
  double since_beat_ms = 0;  // since the last beat
};

class SoundSend {
 public:
  virtual ~SoundSend() = default;
  // Ends the sound; the sender announces the end itself.
  virtual void stop() = 0;
  // Tells the room again that the sound is shared (a new relay connection or a changed
  // roster may not know it).
  virtual void announce() {}
  // What the page shows of the sound.
  virtual SenderView view() = 0;
  // The tempo estimate, when the sender has one.
  virtual std::optional<SoundTempo> tempo() = 0;
  // Sets the gain of one capture input (0 to 2, read while the sender mixes); false when
  // there is no such input.
  virtual bool set_input_level(size_t input, float level) {
    (void)input;
    (void)level;
    return false;
  }
};

// Starts a sender over the capture inputs it was made with (their owner is the closure:
// dropping it unstarted releases them). Fails with a text for the page.
using SoundStart = std::function<std::expected<std::shared_ptr<SoundSend>, std::string>()>;

}  // namespace qv_engine::session
