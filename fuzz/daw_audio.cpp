// One DAW audio frame as a peer sends it: the header read, then the payload decoded by
// the PCM and Opus decoders (FLAC has its own target) and concealed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "qv_engine/audio/daw.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv_engine::daw;
  static PcmDecoder pcm;
  static OpusStereoDecoder opus;
  static std::array<float, 2 * 960> out;
  const qv_base::ByteView frame(data, size);
  const auto header = AudioFrameHeader::parse(frame);
  const qv_base::ByteView payload = header ? frame.subspan(kHeaderBytes) : frame;
  (void)pcm.decode(payload, out);
  if (!opus.decode(payload, out)) (void)opus.conceal(out, std::optional<qv_base::ByteView>(payload));
  return 0;
}
