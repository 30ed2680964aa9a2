#pragma once
// translate::engine: the bridge to the translation engine, the separate program
// "quorvel-voice-translate". An Engine starts the program with a language pack's folder,
// writes its commands to the program's standard input one JSON object a line, and runs the
// reader thread "qv-tr-engine" that turns each output line into an Event and posts it into
// the caller's queue. The bridge knows nothing of what the commands mean.
//
// Threads: every command may be sent from any thread (a mutex keeps each line whole); the
// reader thread ends at the end of the engine's output, or when the Engine is dropped,
// after posting exactly one Exited. Dropping the Engine sends "quit", gives the program
// about 200 ms to leave, kills it otherwise, then wakes the reader and joins it (so the
// join never waits on output a process it did not start keeps open).
//
// The application ignores SIGPIPE (ignore_sigpipe), so a write to an engine that has gone
// returns false instead of ending the process.

#include "base/thread.hpp"
#include "qv_engine/translate/channel.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv_engine::translate::engine {

struct Ready {
  std::string version;
};
struct Loaded {
  std::vector<std::string> models;
  uint64_t ms = 0;
};
struct Vad {
  std::vector<float> p;
  uint64_t end = 0;
};
struct Asr {
  uint64_t id = 0;
  std::string text;
  uint64_t ms = 0;
};
struct Partial {
  std::string text;
  uint64_t ms = 0;
  uint32_t chunk_ms = 0;
};
struct Final {
  uint64_t id = 0;
  std::string text;
  uint64_t ms = 0;
};
struct Mt {
  uint64_t id = 0;
  std::vector<std::string> hyps;
  uint64_t ms = 0;
};
// An "error" event. `code` and `message` are the engine's words, kept for logs; `kind` is
// what they mean to the bridge's user, read once by read_error as the line is parsed, so
// nothing further in decides from the texts.
struct Error {
  enum class Kind {
    kOther,
    kStreamLoad,  // the streaming recogniser failed to load (is_stream_load_error)
    kPack,        // a pack file is missing, misplaced or damaged (not the streaming model's)
    kNoStream,    // a stream command found no streaming recogniser
  };
  std::optional<uint64_t> id;
  std::string code;
  std::string message;
  Kind kind = Kind::kOther;
};
// Made by the reader thread when the engine's output ends.
struct Exited {};

using Event = std::variant<Ready, Loaded, Vad, Asr, Partial, Final, Mt, Error, Exited>;
using EventSender = channel::Sender<Event>;
using EventReceiver = channel::Receiver<Event>;

// Longest event line the reader keeps; a longer one is skipped whole without buffering it.
inline constexpr size_t kMaxLineBytes = 1'048'576;
inline constexpr size_t kMaxTextChars = 2000;
inline constexpr size_t kMaxMessageChars = 200;
inline constexpr size_t kMaxHyps = 8;

// translate::engine::parse_event: one output line as an Event; nothing for a line the
// bridge cannot use. Pure.
std::optional<Event> parse_event(std::string_view line);
// translate::engine::is_stream_load_error: whether an error answer is a failed load of the
// streaming recogniser. The engine says so only in its message (it names the model's folder
// or the stage), so this is the one place that reads it.
bool is_stream_load_error(std::string_view code, std::string_view message);
// translate::engine::read_error: an "error" event with its kind worked out from the code
// and message. Pure.
Error read_error(std::optional<uint64_t> id, std::string code, std::string message);
// translate::engine::engine_path: "quorvel-voice-translate" beside the running executable,
// when it is there.
std::optional<std::filesystem::path> engine_path();
// translate::engine::b64: standard base64 with padding and no line breaks.
std::string b64(std::span<const uint8_t> bytes);
// SIGPIPE ignored for the whole process; idempotent.
void ignore_sigpipe();

// translate::engine::Proc: the engine process.
class Proc {
 public:
  virtual ~Proc() = default;
  // Proc::exited: without blocking, whether the process has ended.
  virtual bool exited() = 0;
  // Proc::kill: ends the process and reaps it.
  virtual void kill() = 0;
};

// A child process started by Engine::spawn.
class ChildProc final : public Proc {
 public:
  explicit ChildProc(int pid) : pid_(pid) {}
  ~ChildProc() override;
  bool exited() override;
  void kill() override;
  int pid() const { return pid_; }
  std::optional<int> status() const { return status_; }

 private:
  int pid_;
  std::optional<int> status_;
};

// A writable byte stream over a file descriptor, owned.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ~FdWriter();
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  // The whole text, retrying short writes; false on any failure.
  bool write_all(std::string_view bytes);

 private:
  int fd_;
};

enum class AsrChoice { kNone, kOffline, kStreaming };

struct PackFile {
  std::string path;    // relative to the pack folder
  std::string sha256;  // hexadecimal
};

class Engine {
 public:
  // Engine::spawn: starts `exe` --pack <pack> --threads <1..4> with pipes on standard input
  // and output, standard error on the null device and an empty environment.
  [[nodiscard]] static std::expected<std::unique_ptr<Engine>, std::string> spawn(const std::filesystem::path& exe,
                                                                                 const std::filesystem::path& pack,
                                                                                 uint32_t threads,
                                                                                 EventSender events);
  // Engine::attach: takes ownership of the process and of the two descriptors; starts the
  // reader over `stdout_fd` and sends "hello".
  [[nodiscard]] static std::expected<std::unique_ptr<Engine>, std::string> attach(std::unique_ptr<Proc> proc,
                                                                                  int stdin_fd, int stdout_fd,
                                                                                  EventSender events);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine::send: one compact JSON text (already serialised, without the line feed).
  bool send(std::string_view json_text);
  bool load_with(uint64_t id, std::span<const PackFile> files, bool vad, AsrChoice asr,
                 std::span<const std::string> pairs);
  bool asr(uint64_t id, uint64_t from, uint64_t to);
  bool mt(uint64_t id, const std::string& pair, const std::string& text, uint32_t n);
  bool stream_begin(uint64_t from, uint32_t chunk_ms, const std::string& lang);
  bool stream_cut(uint64_t id, uint32_t seq);
  bool stream_end();
  bool audio(std::span<const int16_t> pcm);

  // The "--threads" argument for a thread count.
  static int threads_arg(uint32_t threads);

 private:
  Engine(std::unique_ptr<Proc> proc, std::unique_ptr<FdWriter> in)
      : proc_(std::move(proc)), stdin_(std::move(in)) {}
  // Asks the engine to quit (killing it after a short grace), then ends and joins the reader.
  void stop();
  std::mutex proc_mu_;
  std::unique_ptr<Proc> proc_;  // guarded by proc_mu_
  std::mutex stdin_mu_;
  std::unique_ptr<FdWriter> stdin_;  // guarded by stdin_mu_
  int wake_read_ = -1;               // the reader polls it beside the engine's output
  int wake_write_ = -1;              // closed to end the reader
  qv_base::NamedThread reader_;
};

}  // namespace qv_engine::translate::engine
