#include "app/core/applog.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>

#include "app/core/app.hpp"
#include "base/clock.hpp"

namespace qv_app::core::applog {
namespace {

// Targets of the libraries whose records stay out of the file: the shell's window-system
// and web-view layers, the WebSocket library and the TLS library.
constexpr std::string_view kExcluded[] = {"Gtk", "Gdk", "WebKit", "boost::beast", "OpenSSL"};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};
constexpr size_t kMaxFrames = 64;

struct Sink {
  std::mutex mutex;
  int fd = -1;                // guarded by mutex; -1 when no file is open
  std::string path;           // guarded by mutex
  std::string previous_path;  // guarded by mutex; where a rotation moves the full file
  // A copy of fd for the signal handler, which cannot take the mutex.
  std::atomic<int> fd_for_signals{-1};
};
Sink& sink() {
  static Sink* s = new Sink;  // never destroyed: threads may log during exit
  return *s;
}

std::atomic<bool> g_crash_written{false};

int open_log(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // a file left by an older build may be wider
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

// Civil date from days since 1970-01-01 (proleptic Gregorian). Async-signal-safe.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Writes v zero-padded to width digits at p; returns the end. Async-signal-safe.
char* put_num(char* p, uint64_t v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n < width) tmp[n++] = '0';
  while (n) *p++ = tmp[--n];
  return p;
}

// The time stamp into buf (at least 40 bytes); returns its length. Async-signal-safe.
size_t stamp_into(char* buf, int64_t unix_ms) {
  if (unix_ms < 0) unix_ms = 0;
  const int64_t days = unix_ms / 86'400'000;
  const int64_t rest_ms = unix_ms % 86'400'000;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char* p = buf;
  p = put_num(p, uint64_t(y), 4);
  *p++ = '-';
  p = put_num(p, m, 2);
  *p++ = '-';
  p = put_num(p, d, 2);
  *p++ = ' ';
  p = put_num(p, uint64_t(rest_ms / 3'600'000), 2);
  *p++ = ':';
  p = put_num(p, uint64_t(rest_ms / 60'000 % 60), 2);
  *p++ = ':';
  p = put_num(p, uint64_t(rest_ms / 1000 % 60), 2);
  *p++ = '.';
  p = put_num(p, uint64_t(rest_ms % 1000), 3);
  *p++ = 'Z';
  return size_t(p - buf);
}

// Async-signal-safe once the process clock exists (install_crash_handlers makes it).
int64_t wall_ms() { return qv_base::SystemClock::instance().wall_ms(); }

// Copies the thread's name into buf (at least 16 bytes); async-signal-safe.
void thread_label_into(char* buf) {
  if (::syscall(SYS_gettid) == ::getpid()) {
    std::memcpy(buf, "main", 5);
    return;
  }
  char name[17] = {};
  char main_name[32] = {};
  ::prctl(PR_GET_NAME, name);
  // A thread nobody named carries the name of the thread that made it, which for the
  // application's own threads is the program's.
  const int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, main_name, sizeof(main_name) - 1);
    ::close(fd);
    if (n > 0 && main_name[n - 1] == '\n') main_name[n - 1] = '\0';
  }
  if (name[0] == '\0' || std::strcmp(name, main_name) == 0) {
    std::memcpy(buf, "?", 2);
    return;
  }
  std::memcpy(buf, name, 17);
}

std::string backtrace_text() {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, int(kMaxFrames));
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  if (!out.empty()) out.pop_back();
  return out;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGTRAP: return "SIGTRAP";
  }
  return "signal";
}

// Everything here is async-signal-safe: fixed buffers, write(2), backtrace_symbols_fd
// (its library was loaded when the handlers were installed).
void on_fatal_signal(int sig) {
  const int fd = sink().fd_for_signals.load(std::memory_order_acquire);
  if (fd >= 0 && !g_crash_written.exchange(true)) {
    char buf[160];
    size_t n = stamp_into(buf, wall_ms());
    const auto add = [&](const char* s) {
      const size_t len = std::strlen(s);
      const size_t room = sizeof(buf) - n;
      const size_t take = len < room ? len : room;
      std::memcpy(buf + n, s, take);
      n += take;
    };
    char name[17];
    thread_label_into(name);
    add(" CRASH in thread '");
    add(name);
    add("': fatal signal ");
    add(signal_name(sig));
    add("\n");
    write_all(fd, {buf, n});
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, int(kMaxFrames));
    ::backtrace_symbols_fd(frames, count, fd);
    write_all(fd, "\n");
  }
  // SA_RESETHAND restored the default action: re-raise so the process ends as it would
  // have (core dump, the signal in its wait status).
  ::raise(sig);
}

[[noreturn]] void on_terminate() {
  std::string what = "terminate called without an active exception";
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      what = std::string("uncaught exception of type ") + (type ? type->name() : "?");
    }
  }
  write_crash_record(what);
  std::fprintf(stderr, "Quorvel Session: %s\n", what.c_str());
  std::abort();
}

void log_record(qv_base::log::Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  write_line(format_line(timestamp(), level, target, message));
}

}  // namespace

std::string log_dir() { return support_dir() + "/logs"; }
std::string log_path() { return log_dir() + "/quorvel-session.log"; }
std::string previous_log_path() { return log_dir() + "/quorvel-session.1.log"; }

std::string timestamp_of(int64_t unix_ms) {
  char buf[40];
  return std::string(buf, stamp_into(buf, unix_ms));
}
std::string timestamp() { return timestamp_of(wall_ms()); }

bool enabled(qv_base::log::Level level, std::string_view target) {
  if (level == qv_base::log::Level::kDebug || level == qv_base::log::Level::kTrace) return false;
  for (std::string_view prefix : kExcluded)
    if (target.starts_with(prefix)) return false;
  return true;
}

std::string format_line(std::string_view stamp, qv_base::log::Level level, std::string_view target,
                        std::string_view message) {
  std::string name(qv_base::log::level_name(level));
  name.resize(std::max<size_t>(name.size(), 5), ' ');
  std::string line;
  line.reserve(stamp.size() + name.size() + target.size() + message.size() + 5);
  line.append(stamp).append(" ").append(name).append(" ").append(target).append(": ");
  line.append(message).append("\n");
  return line;
}

void write_line(std::string_view bytes) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.fd < 0) return;
  struct stat st {};
  if (::fstat(s.fd, &st) == 0 && uint64_t(st.st_size) > kRotateBytes) {
    ::rename(s.path.c_str(), s.previous_path.c_str());
    const int next = open_log(s.path);
    s.fd_for_signals.store(next, std::memory_order_release);
    ::close(s.fd);
    s.fd = next;
    if (next < 0) return;
  }
  write_all(s.fd, bytes);
}

void init(std::string_view version) {
  const std::string dir = log_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(support_dir().c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.path = log_path();
    s.previous_path = previous_log_path();
    s.fd = open_log(s.path);
    s.fd_for_signals.store(s.fd, std::memory_order_release);
  }
  qv_base::log::set_max_level(qv_base::log::Level::kInfo);
  qv_base::log::set_sink(log_record);
  utsname u{};
  const std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
  qv_base::log::info(kTarget, "Quorvel Session {} starting on linux {}", version, machine);
}

void shutdown() {
  qv_base::log::set_sink({});
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.fd_for_signals.store(-1, std::memory_order_release);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

std::string thread_label() {
  char buf[17];
  thread_label_into(buf);
  return buf;
}

void write_crash_record(std::string_view what) {
  std::string text = timestamp();
  text += " CRASH in thread '";
  text += thread_label();
  text += "': ";
  text += what;
  text += '\n';
  text += backtrace_text();
  text += '\n';
  g_crash_written.store(true);
  write_line(text);
}

void install_crash_handlers() {
  // The first backtrace() loads the unwinder; do it now, not inside a signal handler.
  void* warm[2];
  ::backtrace(warm, 2);
  // The process clock is made on first use; make it now too, for the same reason.
  (void)qv_base::SystemClock::instance();
  // An alternate stack, so that a stack overflow can still be recorded.
  static char* alt_stack = new char[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = 64 * 1024;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(on_terminate);
}

}  // namespace qv_app::core::applog
