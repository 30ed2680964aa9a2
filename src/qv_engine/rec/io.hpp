#pragma once
// rec I/O: the buffered output file under the recording writers. A file belongs to one
// thread. Failures carry the operating system's error (ENOSPC and EDQUOT for a full disk).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "base/bytes.hpp"

namespace qv_engine::rec {

using qv_base::Bytes;
using qv_base::ByteView;

template <class T = void>
using IoResult = std::expected<T, std::error_code>;

// Whether an error means the disk (or the user's quota) is full.
bool is_disk_full(const std::error_code& ec);

// A file written through an in-memory buffer of fixed capacity. Bytes reach the file in
// the order they were put; put() flushes only when the buffer is full.
class OutFile {
 public:
  OutFile() = default;
  ~OutFile();  // flushes (errors ignored) and closes
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) noexcept;

  // Creates or truncates `path`, mode 0600 (recordings are the user's private sound and
  // picture), never following a symbolic link in the last component. A path holding a
  // NUL byte fails with invalid_argument before anything is created.
  [[nodiscard]] static IoResult<OutFile> create(const std::string& path, size_t buffer_bytes);

  [[nodiscard]] IoResult<> put(ByteView bytes);
  [[nodiscard]] IoResult<> flush();
  // Writes at an absolute offset, outside the buffer (header rewrites). Flush first when
  // the bytes at that offset may still be buffered.
  [[nodiscard]] IoResult<> pwrite_at(uint64_t offset, ByteView bytes);
  // Flushes the buffer and the file's data to the disk.
  [[nodiscard]] IoResult<> sync();
  // Flushes and closes; the first error wins. The file is closed in every case.
  [[nodiscard]] IoResult<> close();

#ifdef QV_TEST_SEAMS
  // Tests: flushes, then moves the file's end `bytes` further, leaving a hole that takes
  // no disk space, as if that many bytes had been written.
  [[nodiscard]] IoResult<> skip(uint64_t bytes);
#endif

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Drops what is still buffered (after a failed flush on a full disk).
  void discard() { buf_.clear(); }
  // Bytes that reached the file.
  uint64_t written() const { return written_; }
  // Bytes handed to put() so far (buffered ones included).
  uint64_t position() const { return written_ + buf_.size(); }

 private:
  int fd_ = -1;
  uint64_t written_ = 0;
  size_t capacity_ = 0;
  Bytes buf_;
};

// Writes all of `bytes` at `offset`: retries short writes and EINTR; a write that
// accepts nothing fails with a write-zero error (EIO).
[[nodiscard]] IoResult<> write_all_at(int fd, uint64_t offset, ByteView bytes);

}  // namespace qv_engine::rec
