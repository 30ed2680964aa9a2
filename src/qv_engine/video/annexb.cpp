/*
 * Turns length-prefixed units into one start-code stream, with parameter sets and picture units
 * both written through append_unit.
 */
#include "qv_engine/video/annexb.hpp"

namespace qv_engine::video {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

void append_unit(qv_base::ByteView unit, qv_base::Bytes& out) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

void append_annexb(qv_base::ByteView units, qv_base::Bytes& out) {
  size_t at = 0;
  while (units.size() - at >= 4) {
    const size_t len =
        size_t(units[at]) << 24 | size_t(units[at + 1]) << 16 | size_t(units[at + 2]) << 8 | size_t(units[at + 3]);
    // Subtracting keeps the test from wrapping, since `at` never passes the size: with 10 bytes, a
    // first length of 6 fits and 7 stops.
    if (len > units.size() - at - 4) break;
    append_unit(units.subspan(at + 4, len), out);
    at += 4 + len;
  }
}

qv_base::Bytes access_unit_annexb(bool key, std::optional<qv_base::ByteView> sps,
                                  std::optional<qv_base::ByteView> pps, qv_base::ByteView units) {
  qv_base::Bytes out;
  // Start codes replace prefixes of equal size, so units.size() covers the units; larger parameter
  // sets merely reallocate.
  out.reserve(units.size() + (key ? 64 : 0));
  if (key) {
    if (sps) append_unit(*sps, out);
    if (pps) append_unit(*pps, out);
  }
  append_annexb(units, out);
  return out;
}

}  // namespace qv_engine::video
