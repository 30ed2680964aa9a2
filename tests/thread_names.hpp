#pragma once
// The threads of this process by name, as the kernel keeps it (at most 15 bytes): tests
// see that a named thread runs, and that it is gone once its owner has joined it.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace qv_test {

inline size_t threads_named(std::string_view name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) ++n;
  }
  return n;
}

}  // namespace qv_test
