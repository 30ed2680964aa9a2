// Members' voice packets as the session's voice receiver takes them: every field of the
// header is the sending member's choice (its peer id stamped by the relay), and so is the
// payload, an Opus packet or anything else. Time moves as the records say; blocks are
// pulled for the device as they would be every 20 ms.
//
// Input: u8 mode (bit 0: the short-delay mode), then records of
//   u8 peer (1..8) | u8 flags | u32 seq | u64 send_us | u16 step_ms | u16 length | payload
// flags: 1 pull a block after the packet, 2 reset the talker, 4 keep only peers 1 and 2,
// 8 set the talker's volume from the low bits of seq.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/records.hpp"
#include "qv_engine/audio/voice.hpp"

namespace voice = qv_engine::voice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  voice::VoiceRx rx((data[0] & 1) != 0);
  qv_fuzz::Records in(std::span<const uint8_t>(data + 1, size - 1));
  std::array<float, voice::kBlockSamples> out{};
  int64_t now_us = 1'000'000;
  for (;;) {
    const auto peer = in.get<uint8_t>();
    const auto flags = in.get<uint8_t>();
    const auto seq = in.get<uint32_t>();
    const auto send_us = in.get<uint64_t>();
    const auto step_ms = in.get<uint16_t>();
    const auto payload = in.payload();
    if (!payload) break;  // every field before it was read
    const uint32_t from = 1 + (*peer & 7);
    now_us += int64_t(*step_ms) * 1000;
    rx.push(from, *seq, *send_us, *payload, now_us, uint64_t(now_us));
    if (*flags & 2) rx.reset_talker(from);
    if (*flags & 4) {
      const std::array<uint32_t, 2> keep{1, 2};
      rx.keep_only(keep);
    }
    if (*flags & 8) rx.set_volume(from, float(*seq & 0xFF) / 64.0f);
    if (*flags & 1) rx.pull(now_us, uint64_t(now_us), out);
    (void)rx.playout_offset(from, now_us);
  }
  for (int i = 0; i < 4; ++i) {
    now_us += 20'000;
    rx.pull(now_us, uint64_t(now_us), out);
  }
  (void)rx.stats();
  return 0;
}
