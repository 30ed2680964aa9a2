/*
 * Wipes samples through OpenSSL, skipping empty spans, which need no work.
 */
#include "app/record/block_ring.hpp"

#include <openssl/crypto.h>

namespace qv_app::record {

void wipe_samples(std::span<float> samples) {
  if (!samples.empty()) OPENSSL_cleanse(samples.data(), samples.size_bytes());
}

}  // namespace qv_app::record
