#include "base/folders.hpp"

#include <cstdlib>
#include <filesystem>

namespace qv_base {

std::optional<std::string> support_folder_from(const char* xdg_data_home, const char* home) {
  std::filesystem::path base;
  if (xdg_data_home && xdg_data_home[0] == '/') {
    base = xdg_data_home;
  } else if (home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return (base / kSupportFolderName).string();
}

std::optional<std::string> support_folder() {
  return support_folder_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace qv_base
