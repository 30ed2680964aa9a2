// The end-to-end layer's strict JSON reader (signed objects and manifests are read with it).
#include <cstddef>
#include <cstdint>

#include "qv_e2e/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qv_e2e::json::parse({data, size});
  return 0;
}
