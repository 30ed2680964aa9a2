/*
 * Starts the engine as a child with its three standard streams on pipes and gives tests line-based
 * sending and reading, and builds the commands they send. Output bytes collect in one buffer, from
 * which whole lines are cut and parsed as events. The exit status is stored the first time the
 * child is reaped, and later calls use the stored value, because a process can be reaped only
 * once. Failures to write are reported as test failures, while missing output comes back as an
 * empty optional for the test to assert on.
 */
#include "vt/engine_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/b64.hpp"
#include "vt/sha256.hpp"

namespace vt_test {

using nlohmann::json;

std::string enginePath() { return std::string(QV_BINARY_DIR) + "/quorvel-voice-translate"; }
std::string testPack() { return std::string(QV_BINARY_DIR) + "/testpacks/pack"; }

json packFiles(const std::string& pack) {
  std::ifstream in(pack + "/pack.json");
  const json manifest = json::parse(in);
  json files = json::array();
  for (const json& f : manifest.at("files")) files.push_back({{"path", f.at("path")}, {"sha256", f.at("sha256")}});
  return files;
}

std::string fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  vt::detail::Sha256 sha;
  std::vector<char> buf(1 << 20);
  // The last, short read sets the fail state but still delivers bytes, so the count is checked
  // too. A file of 1.5 MiB gives 1 MiB, then 512 KiB, then a count of 0 that ends the loop.
  while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0)
    sha.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), size_t(in.gcount())));
  if (in.bad()) return {};
  return sha.hex();
}

EngineProcess::EngineProcess(const std::vector<std::string>& args, int out_pipe_bytes) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the test's pipe ends: holding a writer of its
  // own input, it would never see that input end. The copies dup2 makes lack the flag and survive
  // the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (out_pipe_bytes > 0) ::fcntl(out[1], F_SETPIPE_SZ, out_pipe_bytes);
  std::vector<std::string> argv_s = {enginePath()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_s, which must not change or go away before the
  // exec.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // as a fresh process has it, whatever this one does
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::signal(SIGPIPE, SIG_IGN);
}

// A child not yet reaped is killed and then waited for, so no zombie stays behind. With a stored
// status the id is no longer ours to signal.
EngineProcess::~EngineProcess() {
  closeInput();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// A pipe may take only part of the bytes, so writing goes on from where it stopped. It blocks
// while the pipe is full.
void EngineProcess::sendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write to the engine failed";
      return;
    }
    done += size_t(n);
  }
}

void EngineProcess::sendLine(const std::string& line) { sendRaw(line + "\n"); }

void EngineProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> EngineProcess::nextLine(std::chrono::seconds cap) {
  if (stalled_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + cap;
  for (;;) {
    // Buffered lines come first, even after the output has ended; a tail without a line feed is
    // never returned.
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stalled_ = true;
      return std::nullopt;
    }
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll returns to the top, where the deadline is checked again.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffered_.append(buf, size_t(n));
  }
}

std::optional<json> EngineProcess::next() {
  const auto line = nextLine();
  if (!line) return std::nullopt;
  return json::parse(*line);
}

std::optional<std::vector<json>> EngineProcess::drainUntilReady() {
  send({{"cmd", "hello"}});
  std::vector<json> before;
  for (;;) {
    std::optional<json> ev = next();
    if (!ev) return std::nullopt;
    if (ev->value("event", "") == "ready") return before;
    before.push_back(std::move(*ev));
  }
}

void EngineProcess::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  // Without this, nextLine would poll a descriptor of -1 until its cap ran out.
  eof_ = true;
}

bool EngineProcess::waitReadingStopped() {
  // The main thread's task shares the process id; its "syscall" file gives the number of
  // the call it is blocked in.
  const std::string path = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/syscall";
  const auto cap = std::chrono::steady_clock::now() + vt_test::kSafetyCap;
  while (std::chrono::steady_clock::now() < cap) {
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (status_) return false;  // it ended instead
    std::ifstream in(path);
    long number = -1;
    // While the thread is running, the file holds a word instead of a number, so the read fails
    // and the loop tries again.
    if (in >> number && number == SYS_futex) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling for a state, not timing
  }
  return false;
}

size_t EngineProcess::residentBytes() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      size_t kib = 0;
      in >> kib;
      // The kernel reports KiB: 2048 becomes 2,097,152 bytes.
      return kib * 1024;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// A child killed by SIGKILL gives 128 + 9 = 137; one whose exec failed gives 127.
int EngineProcess::wait() {
  if (status_) return *status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

int EngineProcess::outPipeBytes() const { return ::fcntl(out_, F_GETPIPE_SZ); }

// Reads until every writer has closed the pipe, so it blocks while the engine runs.
std::string EngineProcess::stderrText() {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

std::string pcmBase64(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes;
  for (int16_t s : samples) {
    // Low byte first: -2 is 0xFFFE and becomes FE, FF.
    bytes.push_back(uint8_t(uint16_t(s)));
    bytes.push_back(uint8_t(uint16_t(s) >> 8));
  }
  return qv_base::b64_encode(bytes);
}

json audioCmd(size_t count, int16_t value) {
  return {{"cmd", "audio"}, {"pcm", pcmBase64(std::vector<int16_t>(count, value))}};
}

json fullLoad(const json& id) {
  return {{"cmd", "load"},
          {"id", id},
          {"files", packFiles(testPack())},
          {"vad", "vad/vad.onnx"},
          {"asr", "asr"},
          {"asr_stream", "asr_stream"},
          {"mt", {{"ru-en", "mt-ru-en"}, {"en-ru", "mt-en-ru"}}}};
}

}  // namespace vt_test
