// Binary media messages from the relay: the header, video fragments and parity messages,
// fed to a frame assembler with its parity repair, as a receiver meets them. The input is
// a sequence of messages, each preceded by its length (u16 little-endian).
#include <cstddef>
#include <cstdint>

#include "qv_engine/proto/fec.hpp"
#include "qv_engine/proto/frame_assembler.hpp"
#include "qv_engine/proto/proto.hpp"

using namespace qv_engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  proto::FrameAssembler assembler;
  assembler.set_recover(fec::recoverer());
  int64_t now_us = 1'000'000;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t len = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
    pos += 2;
    const proto::ByteView msg(data + pos, std::min(len, size - pos));
    pos += msg.size();
    now_us += 3'000;
    const auto header = proto::Header::parse(msg);
    if (!header) continue;
    if (const auto frag = proto::parse_fragment(msg)) {
      assembler.push(frag->header, frag->sub, frag->chunk, now_us);
    } else if (const auto parity = fec::FecSub::parse(msg.subspan(proto::kHeaderBytes))) {
      const proto::ParityParams params{parity->fec.parity_count, parity->fec.shard_len, parity->fec.fragment_size,
                                       parity->fec.last_size};
      assembler.push_parity(*header, parity->sub, params, parity->shard, now_us);
    }
    (void)assembler.nacks(now_us, 20'000, assembler.hold_for(40'000, now_us));
    (void)assembler.expire(now_us, assembler.hold_for(40'000, now_us));
  }
  return 0;
}
