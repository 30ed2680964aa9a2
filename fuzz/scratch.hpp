#pragma once
// A folder of this fuzz process's own for targets that read files, removed when the
// process ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qv_fuzz {

// `tag` names the target in the folder's name; the first call decides the folder.
inline const std::filesystem::path& scratch_dir(const char* tag) {
  static const std::filesystem::path d = [tag] {
    auto p = std::filesystem::temp_directory_path() /
             ("qv-fuzz-" + std::string(tag) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    });
    return p;
  }();
  return d;
}

}  // namespace qv_fuzz
