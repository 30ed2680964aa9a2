#pragma once
// Fixed keys shared by the fuzz targets and the seed writer, so that seeds made with them
// reach the checks behind authentication.
#include <cstdint>

#include "qv_e2e/schedule.hpp"

namespace qv_fuzz {

inline qv_e2e::schedule::EpochKeys epoch_keys(uint64_t epoch) {
  qv_e2e::schedule::EpochKeys keys;
  keys.epoch = epoch;
  auto bytes = keys.secret.writable();
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(epoch * 31 + i);
  return keys;
}

}  // namespace qv_fuzz
