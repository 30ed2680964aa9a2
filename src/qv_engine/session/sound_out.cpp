// The session's playback side of shared sounds and its shorter-delay switch.
#include "qv_engine/audio/sound_mix.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_engine::session {

// Null without a mixer, without a ring, or for a rate of zero, below zero or NaN, which the
// negated comparison catches. The output holds its own share of the ring.
std::unique_ptr<musicsend::SoundOutput> Session::music_output(double rate) const {
  if (!n_.mixer || !(rate > 0)) return nullptr;
  std::shared_ptr<daw::SpscRing> ring = n_.mixer->ring();
  if (!ring) return nullptr;
  return std::make_unique<musicsend::SoundOutput>(std::move(ring), rate);
}

void Session::set_low_delay(bool on) {
  run_owned([this, on] {
    {
      // Held for this one call and released before the shared state is taken.
      std::lock_guard lock(voice_rx_->mutex);
      voice_rx_->rx.set_low_delay(on);
    }
    owned().sh.ui.low_delay = on;
    notify_ui();
    if (n_.daw_link) n_.daw_link->set_low_delay(on);
  });
}

}  // namespace qv_engine::session
