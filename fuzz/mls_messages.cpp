// MLS messages as they arrive from the delivery service: every wire format decoded, and
// what decodes encoded again.
#include <cstddef>
#include <cstdint>

#include "support/mls/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const mls::ByteView in(data, size);
  if (const auto msg = mls::decode<mls::MlsMessage>(in)) (void)mls::encode(*msg);
  (void)mls::decode<mls::KeyPackage>(in);
  (void)mls::decode<mls::Welcome>(in);
  (void)mls::decode<mls::GroupInfo>(in);
  return 0;
}
