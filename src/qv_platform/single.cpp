/*
 * Lets a later start hand its arguments to the instance already listening on a per-user Unix
 * socket. acquire_in() checks the directory, tries to forward the arguments and, when that fails,
 * binds the socket itself. The descriptor it returns is meant for serve(), which reads one message
 * per connection and passes the decoded arguments to `deliver` on the calling thread.
 * encode_args() and decode_args() define the message, which ends where the sender closes the
 * connection.
 */
#include "qv_platform/single.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.hpp"

namespace qv_platform::single {
namespace {

constexpr std::string_view kDirName = "com.quorvel.session";
constexpr std::string_view kSocketName = "si.sock";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::strerror(err); }

// The address of a path that fits sun_path with its NUL and holds no NUL itself.
std::optional<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  return cred.uid;
}

void set_timeout(int fd, int option) {
  timeval tv{.tv_sec = kIoTimeoutS, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// send() may take part of the bytes, so the rest goes out in further rounds. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE, which by default ends the process; a send
// time-out also gives false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Hands the arguments to a running instance; false when there is none we trust.
bool forward(const std::string& socket_path, const std::vector<std::string>& args) {
  const auto addr = address_of(socket_path);
  if (!addr) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return false;
  const auto uid = peer_uid(fd.get());
  if (!uid || (*uid != 0 && *uid != ::getuid())) return false;
  set_timeout(fd.get(), SO_SNDTIMEO);
  return write_all(fd.get(), encode_args(args));
}

}  // namespace

std::string user_base_dir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return run;
  if (const char* tmp = std::getenv("TMPDIR")) return tmp;
  return "/tmp";
}

// Joins the arguments with a NUL between them and none at the end: "a" and "bc" become the four
// bytes a, NUL, b, c.
std::string encode_args(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back('\0');
    out += args[i];
    if (out.size() >= kMaxMessageBytes) break;
  }
  if (out.size() > kMaxMessageBytes) out.resize(kMaxMessageBytes);
  return out;
}

// A message with n NULs yields n + 1 arguments, so an empty message gives one empty argument, not
// an empty list.
std::optional<std::vector<std::string>> decode_args(std::string_view message) {
  if (!qv_base::valid_utf8(message)) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t nul = message.find('\0', start);
    out.emplace_back(message.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) return out;
    start = nul + 1;
  }
}

Instance acquire_in(const std::string& base, const std::vector<std::string>& args) {
  const std::string dir = base + "/" + std::string(kDirName);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return LockError{"create " + dir + ": " + errno_text(errno)};
  struct stat st {};
  // An entry that already existed passes the step above, so its kind, mode and owner are checked
  // here. lstat() does not follow a symbolic link, and the 077 mask refuses group and other bits:
  // 0700 passes, 0750 does not.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::getuid())
    return LockError{dir + " is not a private directory of this user"};

  const std::string path = dir + "/" + std::string(kSocketName);
  // Forwarding must come before the unlink below, which would otherwise cut a running instance off
  // from later starts. A socket file left by a dead process refuses the connection and is then
  // removed, as bind() fails on an existing path.
  if (forward(path, args)) return Forwarded{};

  ::unlink(path.c_str());
  const auto addr = address_of(path);
  if (!addr) return LockError{"bind " + path + ": " + errno_text(ENAMETOOLONG)};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return LockError{"bind " + path + ": " + errno_text(errno)};
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return LockError{"bind " + path + ": " + errno_text(errno)};
  ::chmod(path.c_str(), 0600);
  return Primary{fd.release()};
}

void serve(int listen_fd, std::stop_token stop, const std::function<void(std::vector<std::string>)>& deliver) {
  // Takes ownership of the descriptor, which is closed when serve() returns.
  Fd listener(listen_fd);
  while (!stop.stop_requested()) {
    // A short poll so that a stop request is seen without closing the socket under accept.
    pollfd pfd{.fd = listener.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&pfd, 1, 200);
    if (ready <= 0) continue;
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);  // no busy loop
      continue;
    }
    const auto uid = peer_uid(conn.get());
    if (!uid || *uid != ::getuid()) continue;
    set_timeout(conn.get(), SO_RCVTIMEO);
    std::string message;
    bool failed = false;
    char buf[8192];
    while (message.size() < kMaxMessageBytes) {
      // Keeps the message within the limit: with 100 bytes left, 100 are asked for, not 8192.
      const size_t want = std::min(sizeof(buf), kMaxMessageBytes - message.size());
      const ssize_t n = ::recv(conn.get(), buf, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      message.append(buf, size_t(n));
    }
    // A receive error, a time-out included, discards the part that has arrived, so `deliver` does
    // not get a list cut short by it.
    if (failed) continue;
    if (auto args = decode_args(message)) deliver(std::move(*args));
  }
}

}  // namespace qv_platform::single
