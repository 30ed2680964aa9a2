// The floors file's reader and writer, apart from the pack folder around it.
#include "app/update/update_pack_read.hpp"
#include "support/json/write.hpp"

#include <nlohmann/json.hpp>

namespace qv_app::update::langpack {

using json = nlohmann::json;

uint32_t floor_in(std::string_view text, std::string_view pack_id) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return 0;
  const auto it = j.find(pack_id);
  if (it == j.end() || !it->is_number_unsigned()) return 0;
  const uint64_t v = it->get<uint64_t>();
  return v > UINT32_MAX ? 0 : uint32_t(v);
}

std::string floor_text(std::string_view pack_id, uint32_t version) {
  const json j = {{std::string(pack_id), version}};
  return qv_json::dump(j);
}

}  // namespace qv_app::update::langpack
