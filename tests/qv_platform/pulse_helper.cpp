/*
 * Runs a private PulseAudio server with a null sink and plays generated sine tones into it through
 * paplay. Whoever first calls start_pulse or builds a TonePlayer constructs the one static Daemon,
 * which spawns the server, polls its socket and points PULSE_SERVER at it; later callers share
 * that result, good or bad. A player writes its WAV file into the daemon's temporary folder, and
 * its child process finds the server through the inherited PULSE_SERVER.
 */
#include "qv_platform/pulse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace qv_test {
namespace {

namespace fs = std::filesystem;

pid_t spawn(std::vector<std::string> args, const std::string& log,
            const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  // envp and argv hold raw pointers into env_text and args, so neither vector may change once its
  // pointers are taken.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output and errors are opened separately, each with its own file offset. O_APPEND keeps them,
  // and later runs that use the same log, from writing over each other.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // A failed spawn becomes 0, which the pid_ > 0 checks elsewhere read as no child to signal or
  // wait for.
  return rc == 0 ? pid : 0;
}

// Connects instead of looking for the socket file, because the file alone does not show that a
// server is listening.
bool socket_answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte less than the array is copied into a zeroed struct, so the path stays NUL-terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

class Daemon {
 public:
  Daemon() {
    const std::string sock = dir() + "/native";
    // The server must not find the machine's own runtime folder or configuration (the
    // first setting of a name wins in the environment list).
    const std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + dir(), "HOME=" + dir(), "PULSE_RUNTIME_PATH=" + dir() + "/runtime",
        "PULSE_STATE_PATH=" + dir() + "/state", "PULSE_CONFIG_PATH=" + dir() + "/config"};
    // -n skips the default startup script, so just the two -L modules are requested.
    // --daemonize=no keeps the server our direct child, which makes pid_ the process to signal and
    // wait for, and the idle time of -1 keeps it alive between clients.
    pid_ = spawn(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
         "--system=no", "--log-target=stderr", "-L", "module-null-sink sink_name=qvnull rate=44100", "-L",
         "module-native-protocol-unix auth-anonymous=1 socket=" + sock},
        dir() + "/daemon.log", env);
    if (pid_ <= 0) {
      why_ = "pulseaudio is not installed";
      return;
    }
    // Waits for the server to accept clients, or for it to give up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (socket_answers(sock)) {
        setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);
        ok_ = true;
        return;
      }
      int status = 0;
      // WNOHANG gives 0 while the server runs and its pid once it has exited. That call also reaps
      // it, so pid_ is cleared: the destructor could otherwise signal a pid the system has given
      // to another process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        why_ = "pulseaudio could not start here (see " + dir() + "/daemon.log)";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid_ stays set here, so the destructor still stops a server that was merely slow.
    why_ = "pulseaudio did not open its socket";
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return folder_.str(); }

 private:
  qv_test::TempDir folder_{"qv-pulse"};  // the server's own folders; gone after it stopped
  pid_t pid_ = 0;
  bool ok_ = false;
  std::string why_;
};

// A failed start is not tried again: the static object keeps its reason for the rest of the
// process.
Daemon& daemon_once() {
  static Daemon d;
  return d;
}

// Low byte first, as WAV wants it: 44,100 is 0xAC44, so put32 writes 44 AC 00 00.
void put16(std::ofstream& f, uint16_t v) { f.put(char(v & 0xff)).put(char(v >> 8)); }
void put32(std::ofstream& f, uint32_t v) {
  put16(f, uint16_t(v & 0xffff));
  put16(f, uint16_t(v >> 16));
}

// Writes 30 s of 16-bit stereo, 4 bytes a frame: 1,323,000 frames make 5,292,000 data bytes, and
// the RIFF size is 36 more for the header fields that follow it.
void write_tone(const std::string& path, double hz) {
  constexpr uint32_t rate = 44'100, seconds = 30, frames = rate * seconds;
  std::ofstream f(path, std::ios::binary);
  f.write("RIFF", 4);
  put32(f, 36 + frames * 4);
  f.write("WAVEfmt ", 8);
  put32(f, 16);
  put16(f, 1);
  put16(f, 2);
  put32(f, rate);
  put32(f, rate * 4);
  put16(f, 4);
  put16(f, 16);
  f.write("data", 4);
  put32(f, frames * 4);
  std::vector<char> block;
  block.reserve(size_t(rate) * 4);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto s = int16_t(std::lround(std::sin(2.0 * M_PI * hz * double(i) / rate) * 16'000.0));
    // The bytes are split from the unsigned value, so a negative sample keeps its two's complement
    // form: -2 is 0xFFFE and goes out as FE FF.
    const auto u = uint16_t(s);
    for (int ch = 0; ch < 2; ++ch) {
      block.push_back(char(u & 0xff));
      block.push_back(char(u >> 8));
    }
    // Flushes once a second of sound (176,400 bytes) has gathered, which keeps the buffer at its
    // reserved size.
    if (block.size() >= size_t(rate) * 4) {
      f.write(block.data(), std::streamsize(block.size()));
      block.clear();
    }
  }
  f.write(block.data(), std::streamsize(block.size()));
}

}  // namespace

bool start_pulse(std::string& why) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  Daemon& d = daemon_once();
  // Empty after a good start, since the daemon sets a reason just on its failure paths.
  why = d.why();
  // Again on each call: a test that ran before may have pointed the process elsewhere.
  if (d.ok()) setenv("PULSE_SERVER", ("unix:" + d.dir() + "/native").c_str(), 1);
  return d.ok();
}

TonePlayer::TonePlayer(const std::string& app_id, const std::string& name, double hz) {
  Daemon& d = daemon_once();
  if (!d.ok()) return;
  static int n = 0;
  wav_ = d.dir() + "/tone" + std::to_string(++n) + ".wav";
  write_tone(wav_, hz);
  pid_ = spawn({"paplay", "--property=application.id=" + app_id, "--property=application.name=" + name, wav_},
               d.dir() + "/paplay.log");
}

TonePlayer::~TonePlayer() { quit(); }

// Can run twice, by hand and from the destructor: clearing pid_ and wav_ turns the second run into
// a no-op. The child is reaped before its file goes, and the error_code form of remove reports a
// failure without throwing.
void TonePlayer::quit() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  if (!wav_.empty()) {
    std::error_code ec;
    fs::remove(wav_, ec);
    wav_.clear();
  }
}

}  // namespace qv_test
