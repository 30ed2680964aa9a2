#pragma once
// update_pack_read: the language packs' floors file ("floors.json": pack id -> the lowest
// version still accepted) as text. Pure; the pack module and the fuzz targets use it.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv_app::update::langpack {

// The floor of one pack in the file's text: 0 when the text is not a JSON object or the
// pack's value is not a whole number of at most 32 bits.
uint32_t floor_in(std::string_view text, std::string_view pack_id);
// The file's text holding one pack's floor.
std::string floor_text(std::string_view pack_id, uint32_t version);

}  // namespace qv_app::update::langpack
