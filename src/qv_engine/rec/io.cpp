/*
 * Writes files through POSIX calls, either from a fixed-size buffer in the order the bytes arrive
 * or at a chosen offset past that buffer. put() fills the buffer and calls flush() whenever it is
 * full; sync() and close() flush first too. A failed flush keeps the unwritten tail buffered, so
 * written_ plus the buffer still gives the position. A moved-from file holds descriptor -1, which
 * close() takes as already closed.
 */
#include "qv_engine/rec/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qv_engine::rec {

namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
}  // namespace

// Compares against the generic category because last_error() builds its codes there; the same
// number in another category does not count.
bool is_disk_full(const std::error_code& ec) {
  return ec.category() == std::generic_category() && (ec.value() == ENOSPC || ec.value() == EDQUOT);
}

IoResult<> write_all_at(int fd, uint64_t offset, ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // done moves both the source pointer and the target offset: if 300 of 1,000 bytes are taken at
    // offset 28, the next call writes 700 at 328. pwrite leaves the descriptor's own position
    // alone, so sequential flushes are not disturbed.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += size_t(n);
  }
  return {};
}

OutFile::~OutFile() { (void)close(); }

OutFile::OutFile(OutFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      capacity_(other.capacity_),
      buf_(std::move(other.buf_)) {}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
  // Assigning to itself must not close the file. Otherwise the current one is flushed and closed
  // before its descriptor is replaced, and any error is lost.
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    written_ = other.written_;
    capacity_ = other.capacity_;
    buf_ = std::move(other.buf_);
  }
  return *this;
}

IoResult<OutFile> OutFile::create(const std::string& path, size_t buffer_bytes) {
  if (path.find('\0') != std::string::npos || path.empty())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  OutFile f;
  f.fd_ = fd;
  f.capacity_ = buffer_bytes;
  f.buf_.reserve(buffer_bytes);
  return f;
}

IoResult<> OutFile::put(ByteView bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (!bytes.empty()) {
    const size_t room = capacity_ - buf_.size();
    // With capacity 10 and 7 bytes held, putting 15 copies 3 and flushes, copies 10 and flushes,
    // then leaves 2 buffered.
    const size_t n = std::min(room, bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + ptrdiff_t(n));
    bytes = bytes.subspan(n);
    if (buf_.size() == capacity_) {
      if (auto r = flush(); !r) return r;
    }
  }
  return {};
}

IoResult<> OutFile::flush() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (buf_.empty()) return {};
  size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      // Keep what did not reach the file, so the byte order stays right if the caller
      // tries again; what did reach it is accounted for.
      buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(done));
      written_ += done;
      return std::unexpected(ec);
    }
    if (n == 0) {
      buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(done));
      written_ += done;
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    done += size_t(n);
  }
  written_ += done;
  buf_.clear();
  return {};
}

IoResult<> OutFile::pwrite_at(uint64_t offset, ByteView bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return write_all_at(fd_, offset, bytes);
}

#ifdef QV_TEST_SEAMS
IoResult<> OutFile::skip(uint64_t bytes) {
  if (auto r = flush(); !r) return r;
  if (::lseek(fd_, off_t(bytes), SEEK_CUR) < 0) return std::unexpected(last_error());
  written_ += bytes;
  return {};
}
#endif

IoResult<> OutFile::sync() {
  if (auto r = flush(); !r) return r;
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

IoResult<> OutFile::close() {
  if (fd_ < 0) return {};
  auto r = flush();
  // A flush error is kept over a close error. The descriptor is given up even when ::close fails,
  // so the destructor cannot close it a second time.
  if (::close(fd_) != 0 && r) r = std::unexpected(last_error());
  fd_ = -1;
  buf_.clear();
  return r;
}

}  // namespace qv_engine::rec
