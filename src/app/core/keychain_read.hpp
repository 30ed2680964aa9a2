#pragma once
// keychain_read: the keychain file's text as items (account -> text). Pure; the file
// backend and the fuzz targets use it.

#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

#include "app/core/keychain.hpp"

namespace qv_app::core::keychain {

// The file's object of items. Anything but a JSON object (nested at most 4 deep) is
// kUnavailable "parse", so that a store never overwrites items it could not see.
std::expected<nlohmann::json, KeychainError> parse_items(std::string_view text);

}  // namespace qv_app::core::keychain
