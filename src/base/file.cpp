#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"

namespace qv_base {

namespace fs = std::filesystem;

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::error_code> UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::error_code last_error() { return {errno, std::generic_category()}; }

bool own_folder(const fs::path& dir, bool follow_link) {
  struct stat st {};
  const int r = follow_link ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_IWOTH) == 0;
}

bool safe_parent(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & S_IWOTH) == 0 || (st.st_mode & S_ISVTX) != 0;
}

std::expected<void, std::error_code> write_all(int fd, std::span<const uint8_t> bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += size_t(n);
  }
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::error_code> read_small_file(const fs::path& path, size_t max_bytes) {
  // Non-blocking, so that a FIFO planted under the name cannot hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (uint64_t(st.st_size) > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    out.append(buf, size_t(n));
    // The file may have grown since fstat.
    if (out.size() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return out;
}

fs::path temp_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (path.empty() || !path.has_filename())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  const fs::path tmp = temp_path_for(path);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_t(mode)));
  if (!fd) return std::unexpected(last_error());
  const auto fail = [&](std::error_code why) {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(why);
  };
  if (auto w = write_all(fd.get(), bytes); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (auto c = fd.close(); !c) return fail(c.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
  // Make the rename itself durable; the file is already whole either way.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
  return {};
}

bool safe_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativePathBytes) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace qv_base
