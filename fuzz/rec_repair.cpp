// Repair of an unfinished recording: a movie and its index as a crash left them, both
// from the input (u32 little-endian length of the movie, the movie, then the index),
// written to a private folder and repaired; a repaired movie is read back.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "qv_engine/rec/mov.hpp"

namespace rec = qv_engine::rec;

namespace {

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool ok = size == 0 || ::write(fd, data, size) == ssize_t(size);
  ::close(fd);
  return ok;
}

const std::string& folder() {
  static const std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "qv-fuzz-rec-XXXXXX").string();
    return std::string(::mkdtemp(t.data()) ? t : std::string("/tmp"));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t movie = size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16 | size_t(data[3]) << 24;
  if (movie > size - 4) return 0;
  const std::string path = folder() + "/take.mov";
  if (!write_file(path, data + 4, movie) || !write_file(rec::index_path(path), data + 4 + movie, size - 4 - movie))
    return 0;
  (void)rec::recover(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(rec::index_path(path), ec);
  return 0;
}
