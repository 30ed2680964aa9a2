// The keychain file's items and the device token's stored form, read apart from the
// keychain backends around them.
#include "app/core/keychain_read.hpp"

#include "app/core/app.hpp"
#include "support/json/lenient.hpp"
#include "support/json/write.hpp"

namespace qv_app::core::keychain {

std::expected<nlohmann::json, KeychainError> parse_items(std::string_view text) {
  nlohmann::json items;
  if (!qv_json::parse_lenient(text, items, qv_json::kMaxFileDepth) || !items.is_object())
    return std::unexpected(KeychainError{KeychainError::Code::kUnavailable, "parse"});
  return items;
}

}  // namespace qv_app::core::keychain

namespace qv_app::core {

std::string device_token_text(const DeviceToken& token) {
  nlohmann::json j = nlohmann::json::object();  // keys come out sorted: "h", "n", "t"
  j["h"] = token.handle;
  j["n"] = token.name;
  j["t"] = token.token;
  return qv_json::dump(j);
}

std::optional<DeviceToken> parse_device_token(std::string_view text) {
  nlohmann::json j;
  if (!qv_json::parse_lenient(text, j, qv_json::kMaxFileDepth) || !j.is_object()) return std::nullopt;
  const auto t = j.find("t");
  if (t == j.end() || !t->is_string()) return std::nullopt;
  const auto text_of = [&](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return DeviceToken{t->get<std::string>(), text_of("n"), text_of("h")};
}

}  // namespace qv_app::core
