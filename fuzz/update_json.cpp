// The strict JSON reader and the field reads of the updater's records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/json/strict.hpp"

// Parses the input strictly, then reads fields of several types under fixed names; input that
// fails to parse or gives no fields ends early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto value = qv_json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto fields = qv_json::Fields::of(*value);
  if (!fields) return 0;
  (void)fields->text("product");
  (void)fields->u64("size");
  (void)fields->u32("pack");
  (void)fields->object("app");
  (void)fields->texts_or_empty("revoked");
  // The result wraps the array twice, so both layers are tested before the double dereference.
  if (const auto files = fields->array("files"); files && *files) (void)qv_json::texts_of(**files, "files");
  return 0;
}
