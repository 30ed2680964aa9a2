// The updater's strict JSON reader and its field reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv_update/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv_update::detail;
  const auto value = parse_json({reinterpret_cast<const char*>(data), size});
  if (!value) return 0;
  const auto fields = JsonFields::of(*value);
  if (!fields) return 0;
  (void)fields->text("product");
  (void)fields->u64("size");
  (void)fields->u32("pack");
  (void)fields->object("app");
  (void)fields->texts_or_empty("revoked");
  if (const auto files = fields->array("files"); files && *files) (void)texts_of(**files, "files");
  return 0;
}
