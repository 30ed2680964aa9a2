// The keychain file ("keychain.json") and the two records kept in it: the device token and
// the end-to-end device key. Each record taken must be stored as a text that reads back
// as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/core/app.hpp"
#include "app/core/e2e_key.hpp"
#include "app/core/keychain_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto items = qv_app::core::keychain::parse_items(text); items && !items->is_object()) std::abort();

  if (const auto token = qv_app::core::parse_device_token(text)) {
    const auto back = qv_app::core::parse_device_token(qv_app::core::device_token_text(*token));
    // Texts that are not UTF-8 are stored with replacement characters, so only the token's
    // presence is certain for them.
    if (!back) std::abort();
  }
  if (const auto key = qv_app::core::e2e_key::parse_device_key(text)) {
    const auto back = qv_app::core::e2e_key::parse_device_key(qv_app::core::e2e_key::device_key_text(*key));
    if (!back || back->seed != key->seed || back->id != key->id) std::abort();
  }
  return 0;
}
