#pragma once
// file_pins: the link's Pins over "e2e-pins.json" in the application-support folder.
// Each call loads the file afresh, so every link of the process sees the same pins;
// pinning is serialised within the process. Any thread.

#include <filesystem>
#include <mutex>
#include <string_view>

#include "qv_engine/e2e/e2e_link.hpp"

namespace qv_engine::e2e_link {

class FilePins final : public Pins {
 public:
  explicit FilePins(const std::filesystem::path& support_dir) : path_(support_dir / "e2e-pins.json") {}
  bool pinned(std::string_view sid) override;
  void pin(std::string_view sid, uint64_t unix_s) override;

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
};

}  // namespace qv_engine::e2e_link
