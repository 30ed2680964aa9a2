#pragma once
// annexb: the byte forms of a hardware encoder's output. Hardware encoders hand back an
// access unit as length-prefixed NAL units (a 4-byte big-endian length before each) and
// keep the parameter sets apart; the session sends Annex B (every unit behind the start
// code 00 00 00 01, the sequence and picture parameter sets leading a key frame). Pure.

#include <optional>

#include "base/bytes.hpp"

namespace qv_engine::video {

// Appends each complete length-prefixed unit of `units` to `out` behind a start code. The
// walk stops at a unit that would run past the end; bytes after the last complete unit
// (fewer than 4, or a cut unit) are dropped.
void append_annexb(qv_base::ByteView units, qv_base::Bytes& out);

// One access unit: for a key frame the sequence and then the picture parameter set (each
// when present) behind start codes, then the units of `units`.
qv_base::Bytes access_unit_annexb(bool key, std::optional<qv_base::ByteView> sps,
                                  std::optional<qv_base::ByteView> pps, qv_base::ByteView units);

}  // namespace qv_engine::video
