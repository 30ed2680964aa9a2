/*
 * Overwrites a span of samples through OPENSSL_cleanse, which compilers do not optimise away.
 */
#include "app/live/block_ring.hpp"

#include <openssl/crypto.h>

namespace qv_app::live {

void wipe_samples(std::span<float> samples) {
  if (!samples.empty()) OPENSSL_cleanse(samples.data(), samples.size_bytes());
}

}  // namespace qv_app::live
