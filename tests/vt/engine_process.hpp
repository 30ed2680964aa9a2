#pragma once
// Runs the real engine program as a child process over pipes, as the application does:
// commands are written to its standard input one line each, events are read from its
// standard output one line each, standard error is kept for the usage checks.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vt_test {

std::string enginePath();
// The folder of the test pack that testkit/packs/make_models.py built.
std::string testPack();
// The pack's "pack.json" entries as a "load" command's "files".
nlohmann::json packFiles(const std::string& pack);
// The digest of a file's bytes by the engine's own hasher, as 64 lower-case hex digits;
// the empty text when the file cannot be read.
std::string fileSha256(const std::string& path);

// How long a wait for the engine may last before the test gives up: only a safety cap
// against a broken engine, so generous enough for a crowded machine (the engine runs at a
// lower priority than the test, and starts slowly in sanitizer builds).
inline constexpr std::chrono::seconds kSafetyCap{240};

class EngineProcess {
 public:
  // Starts the engine with the arguments (not counting the program name). `out_pipe_bytes`
  // shrinks the standard-output pipe, so a test can make the engine's writes block.
  explicit EngineProcess(const std::vector<std::string>& args, int out_pipe_bytes = 0);
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Writes the text and a line feed.
  void sendLine(const std::string& line);
  void send(const nlohmann::json& cmd) { sendLine(cmd.dump()); }
  // Writes raw bytes as they are.
  void sendRaw(const std::string& bytes);
  void closeInput();

  // The next output line; nothing when the output ended or the safety cap ran out. The cap
  // only keeps a broken engine from hanging the test: once it has run out, later calls
  // give nothing at once, so a test that asserts on the first missing line ends quickly.
  std::optional<std::string> nextLine(std::chrono::seconds cap = kSafetyCap);
  // The next event, parsed; nothing when none comes (assert on it).
  std::optional<nlohmann::json> next();
  // Sends "hello" and reads events up to its "ready": the events before it; nothing when
  // the "ready" never comes.
  std::optional<std::vector<nlohmann::json>> drainUntilReady();
  // Closes the test's end of the engine's standard output, as a reader that goes away.
  void closeOutput();
  // Waits until the engine's main thread has stopped reading commands and waits for its
  // other threads (after "quit"): it then sleeps in a futex wait. False at the safety cap.
  bool waitReadingStopped();
  // The engine's resident memory in bytes (VmRSS).
  size_t residentBytes() const;
  // Waits for the process to exit; gives its exit status (or 128 + signal).
  int wait();
  std::string stderrText();
  // The capacity of the standard-output pipe in bytes, as the kernel set it.
  int outPipeBytes() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffered_;
  bool eof_ = false;
  bool stalled_ = false;  // a read ran out of its safety cap
  std::optional<int> status_;
};

// Reads the engine's next event into `var` (a const reference), ending the test when none
// comes.
#define VT_NEXT_EVENT(var, engine)                                  \
  const std::optional<nlohmann::json> var##_read = (engine).next(); \
  ASSERT_TRUE(var##_read) << "no event from the engine";            \
  const nlohmann::json& var = *var##_read

// Base64 of 16-bit little-endian samples.
std::string pcmBase64(const std::vector<int16_t>& samples);
// An "audio" command of `count` samples, all of value `value`.
nlohmann::json audioCmd(size_t count, int16_t value);
// The full "load" of the test pack.
nlohmann::json fullLoad(const nlohmann::json& id);

}  // namespace vt_test
