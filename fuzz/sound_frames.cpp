// Members' shared sound as the mixer takes it: behind the relay's 20-byte header, an
// audio frame header and its payload (PCM, Opus or FLAC), all the sending member's
// choice. Sources are announced and dropped as the records say, and the mixer ticks as
// its thread would.
//
// Input: records of
//   u8 peer (1..4) | u8 flags | u16 step_ms | u16 length | message (header included)
// flags: 1 tick after the frame, 2 announce the source off, 4 announce it (again),
// 8 keep only peers 1 and 2, 16 mute it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "fuzz/records.hpp"
#include "qv_engine/audio/sound_mix.hpp"

namespace ms = qv_engine::musicsend;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv_base::FakeClock clock;
  double media_ms = 1000.0;
  ms::SoundMixer mixer(clock, [&media_ms] { return media_ms; });
  for (uint32_t peer = 1; peer <= 3; ++peer) (void)mixer.announce(peer, true, "Member", "DAW");
  qv_fuzz::Records in(std::span<const uint8_t>(data, size));
  for (;;) {
    const auto peer = in.get<uint8_t>();
    const auto flags = in.get<uint8_t>();
    const auto step_ms = in.get<uint16_t>();
    const auto message = in.payload();
    if (!message) break;  // every field before it was read
    const uint32_t from = 1 + (*peer & 3);
    clock.advance_ms(*step_ms);
    media_ms += *step_ms;
    if (*flags & 2) (void)mixer.announce(from, false, "", "");
    if (*flags & 4) (void)mixer.announce(from, true, "Member", "Computer sound");
    if (*flags & 8) mixer.keep_only({1, 2});
    if (*flags & 16) mixer.set_volume(from, true, 0.5f);
    mixer.on_frame(from, *message);
    if (*flags & 1) mixer.tick_at(1024, media_ms);
  }
  for (int i = 0; i < 4; ++i) {
    media_ms += 20;
    clock.advance_ms(20);
    mixer.tick_at(1024, media_ms);
  }
  (void)mixer.view_records();
  return 0;
}
