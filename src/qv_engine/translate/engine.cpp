/*
 * Runs the speech engine as a child process and talks to it in JSON lines over two pipes.
 * Engine::spawn starts the child and hands the pipe ends to attach, which starts a reader thread
 * and sends the greeting. Requests are written under a mutex by the calling thread; answers come
 * back through the reader, which turns lines into events and sends them to a channel. stop asks
 * the child to quit, kills it if it lingers, then wakes and joins the reader.
 */
#include "qv_engine/translate/engine.hpp"

#include "base/b64.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "support/json/lenient.hpp"
#include "support/json/write.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

namespace qv_engine::translate::engine {

namespace {

using nlohmann::json;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// A negative number, a fraction or a string counts as absent, the same as a missing key.
std::optional<uint64_t> uint_of(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Points into `o`, so the result is good only while that object lives unchanged.
const std::string* text_of(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Counts characters rather than bytes, so a Cyrillic text gets the same limit as a Latin one and
// no character is split.
std::string cut(const std::string& s, size_t n) {
  return qv_base::char_count(s) <= n ? s : qv_base::first_chars(s, n);
}

// The reader thread's loop: lines of at most kMaxLineBytes, read through one 8192-byte
// buffer; a longer line is skipped as it streams past, never held.
void read_events(int fd, int wake_fd, const EventSender& events) {
  // Takes over `fd` and closes it on each way out; `wake_fd` stays with the Engine. Exited is the
  // last event sent, except when a failed send has shown that the receiver is gone.
  char buf[8192];
  std::string line;
  bool skipping = false;
  for (;;) {
    // The owner's wake-up ends the reader even while the engine's output stays open.
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the output, so a stop is not held up by an engine that keeps writing. Closing
    // the other end of the pipe is enough to set revents; no byte has to be written.
    if (fds[0].revents != 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output, or a read error
    std::string_view chunk(buf, size_t(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      // Without a line feed `nl` is npos and `part` is the whole rest of the chunk, which then
      // waits in `line` for the next read.
      const std::string_view part = chunk.substr(0, nl);
      // One byte of room for a "\r" before the line feed.
      if (!skipping && line.size() + part.size() > kMaxLineBytes + 1) {
        skipping = true;
        line.clear();
      }
      if (!skipping) line.append(part);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      // The line feed that ends an overlong line. Its tail is discarded and normal reading resumes
      // with the next line.
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!qv_base::valid_utf8(line)) {  // unreadable output ends the engine's stream
        ::close(fd);
        events.send(Exited{});
        return;
      }
      // The earlier test allowed one byte extra for "\r"; a line that used that byte for something
      // else is dropped here.
      if (line.size() <= kMaxLineBytes) {
        // A line that is no known event is passed over, and the reader goes on.
        if (auto ev = parse_event(line)) {
          if (!events.send(std::move(*ev))) {
            ::close(fd);
            return;
          }
        }
      }
      line.clear();
    }
  }
  ::close(fd);
  events.send(Exited{});
}

}  // namespace

// Turns one line into an event. Bad JSON, an unknown name or a missing required field gives
// nullopt, while a missing "ms" just reads as 0. Nesting depth is limited by the parser call.
std::optional<Event> parse_event(std::string_view line) {
  json o;
  if (!qv_json::parse_lenient(line, o, qv_json::kMaxHelperDepth) || !o.is_object()) return std::nullopt;
  const std::optional<uint64_t> id = uint_of(o, "id");
  const uint64_t ms = uint_of(o, "ms").value_or(0);
  const std::string* name = text_of(o, "event");
  if (!name) return std::nullopt;
  if (*name == "ready") {
    const std::string* v = text_of(o, "version");
    if (!v) return std::nullopt;
    return Ready{*v};
  }
  if (*name == "loaded") {
    const auto it = o.find("models");
    if (it == o.end() || !it->is_array()) return std::nullopt;
    Loaded ev{.models = {}, .ms = ms};
    // Entries of the wrong type are left out without rejecting the event; the "vad" and "mt" lists
    // are treated alike.
    for (const json& m : *it)
      if (m.is_string()) ev.models.push_back(m.get<std::string>());
    return ev;
  }
  if (*name == "vad") {
    const std::optional<uint64_t> end = uint_of(o, "end");
    const auto it = o.find("p");
    if (!end || it == o.end() || !it->is_array()) return std::nullopt;
    Vad ev{.p = {}, .end = *end};
    for (const json& p : *it)
      if (p.is_number()) ev.p.push_back(p.get<float>());
    return ev;
  }
  if (*name == "asr" || *name == "final") {
    const std::string* text = text_of(o, "text");
    // These two answer a numbered request and are useless without its id. "partial" below belongs
    // to the running stream and carries none.
    if (!id || !text) return std::nullopt;
    if (*name == "asr") return Asr{*id, cut(*text, kMaxTextChars), ms};
    return Final{*id, cut(*text, kMaxTextChars), ms};
  }
  if (*name == "partial") {
    const std::string* text = text_of(o, "text");
    if (!text) return std::nullopt;
    const uint32_t chunk_ms = uint32_t(uint_of(o, "chunk_ms").value_or(0));
    return Partial{cut(*text, kMaxTextChars), ms, chunk_ms};
  }
  if (*name == "mt") {
    const auto it = o.find("hyps");
    if (!id || it == o.end() || !it->is_array()) return std::nullopt;
    Mt ev{.id = *id, .hyps = {}, .ms = ms};
    for (const json& h : *it) {
      // The limit counts accepted hypotheses, so entries without a text do not use it up.
      if (ev.hyps.size() == kMaxHyps) break;
      if (!h.is_object()) continue;
      if (const std::string* t = text_of(h, "text")) ev.hyps.push_back(*t);
    }
    return ev;
  }
  if (*name == "error") {
    const std::string* code = text_of(o, "code");
    if (!code) return std::nullopt;
    const std::string* message = text_of(o, "message");
    // The id is passed on as it is, possibly empty, since an error need not belong to one request.
    return read_error(id, *code, message ? cut(*message, kMaxMessageChars) : std::string());
  }
  return std::nullopt;
}

// Needs both a load failure code and a message naming the streaming model, because the same codes
// are also used for other models. "model_missing" with a message starting "asr_stream" qualifies;
// the same message with "not_loaded" does not.
bool is_stream_load_error(std::string_view code, std::string_view message) {
  const bool load_code =
      code == "bad_path" || code == "model_error" || code == "model_missing" || code == "model_checksum";
  return load_code &&
         (message.find("asr/nemotron-streaming") != std::string_view::npos || message.starts_with("asr_stream"));
}

// Sorts an error into a kind. The streaming test must come first: "bad_path" for the streaming
// model would otherwise be taken for a pack error. Errors matching no branch keep the default
// kind.
Error read_error(std::optional<uint64_t> id, std::string code, std::string message) {
  Error e{id, std::move(code), std::move(message)};
  if (is_stream_load_error(e.code, e.message)) {
    e.kind = Error::Kind::kStreamLoad;
  } else if (e.code == "bad_path" || e.code == "model_missing" || e.code == "model_checksum") {
    e.kind = Error::Kind::kPack;
  } else if (e.code == "not_loaded" && e.message == "asr_stream") {
    e.kind = Error::Kind::kNoStream;
  }
  return e;
}

// Looks beside the running executable, found through /proc, so the result does not depend on the
// working directory or PATH. Nothing is returned when the link cannot be read or the file is not
// there.
std::optional<std::filesystem::path> engine_path() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  std::filesystem::path p = self.parent_path() / "quorvel-voice-translate";
  if (!std::filesystem::exists(p, ec) || ec) return std::nullopt;
  return p;
}

std::string b64(std::span<const uint8_t> bytes) { return qv_base::b64_encode(bytes); }

// Writing to a pipe whose reader has died raises SIGPIPE, which by default ends the process. Once
// ignored, the write fails instead and write_all returns false. The setting holds for the whole
// process.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

ChildProc::~ChildProc() = default;

// Polls without waiting and keeps the status once the child is reaped. After that the pid may be
// reused by the system, so neither this method nor kill may touch it again.
bool ChildProc::exited() {
  if (status_) return true;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return true;
  }
  return false;
}

// Sends SIGKILL and then blocks until the child is reaped, so that no zombie remains. An
// interrupted wait is repeated; another failure ends it without a status.
void ChildProc::kill() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      status_ = st;
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

FdWriter::~FdWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// A pipe may accept part of the data, so the rest is written in further rounds. On failure some
// bytes may already have gone out.
bool FdWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Clamps to 1..4: 0 becomes 1 and 9 becomes 4.
int Engine::threads_arg(uint32_t threads) { return threads < 1 ? 1 : threads > 4 ? 4 : int(threads); }

std::expected<std::unique_ptr<Engine>, std::string> Engine::spawn(const std::filesystem::path& exe,
                                                                  const std::filesystem::path& pack,
                                                                  uint32_t threads, EventSender events) {
  int in[2], out[2];
  // `in` feeds the child's standard input and `out` carries its standard output. With O_CLOEXEC
  // the original descriptors vanish in the child, while the copies made by adddup2 as 0 and 1 stay
  // open.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(os_error(err));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with the default signal actions, whatever this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  // argv needs writable char pointers, so these strings must live until posix_spawn returns.
  std::string exe_s = exe.string(), pack_s = pack.string();
  std::string threads_s = std::to_string(threads_arg(threads));
  std::string a_pack = "--pack", a_threads = "--threads";
  char* argv[] = {exe_s.data(), a_pack.data(), pack_s.data(), a_threads.data(), threads_s.data(), nullptr};
  // The child gets an empty environment and depends on its arguments alone.
  char* envp[] = {nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, which is why `rc` and not errno is reported
  // below.
  const int rc = ::posix_spawn(&pid, exe_s.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(os_error(rc));
  }
  // The parent keeps the write end of the input and the read end of the output, and attach becomes
  // their owner. The child's ends had to be closed here, or the reader would not see end of output
  // when the child exits.
  return attach(std::make_unique<ChildProc>(pid), in[1], out[0], std::move(events));
}

// Owns both descriptors from the start: the input through FdWriter, the output by hand until the
// reader thread takes it over. Each failure path therefore closes `stdout_fd` itself.
std::expected<std::unique_ptr<Engine>, std::string> Engine::attach(std::unique_ptr<Proc> proc, int stdin_fd,
                                                                   int stdout_fd, EventSender events) {
  auto in = std::make_unique<FdWriter>(stdin_fd);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(stdout_fd);
    return std::unexpected(os_error(err));
  }
  std::unique_ptr<Engine> engine(new Engine(std::move(proc), std::move(in)));
  // Stored before the thread starts, so the destructor can close both ends even if starting it
  // throws.
  engine->wake_read_ = wake[0];
  engine->wake_write_ = wake[1];
  try {
    engine->reader_ =
        qv_base::NamedThread("qv-tr-engine", [stdout_fd, wake_fd = wake[0], events = std::move(events)](
                                                 std::stop_token) { read_events(stdout_fd, wake_fd, events); });
  } catch (const std::system_error& e) {
    ::close(stdout_fd);
    return std::unexpected(std::string(e.what()));
  }
  // Goes out before the caller has the Engine, so it precedes the other commands. A failed write
  // is not reported here.
  engine->send(R"({"cmd":"hello"})");
  return engine;
}

// The reader polls this descriptor, so it is closed only after stop has joined the thread.
Engine::~Engine() {
  stop();
  if (wake_read_ >= 0) ::close(wake_read_);
}

// The order counts: "quit" needs the input still open, and the reader must be woken before it is
// joined. The process, input and wake-up handles are cleared as they are released, so the
// destructor's call after an earlier stop skips them.
void Engine::stop() {
  send(R"({"cmd":"quit"})");
  {
    std::lock_guard lock(proc_mu_);
    if (proc_) {
      // About 200 ms of grace: an engine that leaves in time is never killed.
      bool gone = false;
      for (int round = 0; round < 20 && !gone; ++round) {
        gone = proc_->exited();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!gone) proc_->kill();
    }
    proc_.reset();
  }
  {
    std::lock_guard lock(stdin_mu_);
    stdin_.reset();
  }
  // Closing the wake-up pipe ends the reader whether or not the output was closed.
  if (wake_write_ >= 0) {
    ::close(wake_write_);
    wake_write_ = -1;
  }
  // Comes last because the reader waits in poll without a time limit and would not notice a stop
  // request by itself.
  reader_.stop_and_join();
}

// Adds the line feed and writes the whole line under one lock, so commands from different threads
// cannot mix. Returns false after stop has released the input; true means written, not carried
// out.
bool Engine::send(std::string_view json_text) {
  std::string line;
  line.reserve(json_text.size() + 1);
  line.append(json_text);
  line.push_back('\n');
  std::lock_guard lock(stdin_mu_);
  return stdin_ && stdin_->write_all(line);
}

// Asks for the listed files to be loaded. A part that is not wanted has its key left out, and the
// offline and streaming recognisers exclude each other.
bool Engine::load_with(uint64_t id, std::span<const PackFile> files, bool vad, AsrChoice asr,
                       std::span<const std::string> pairs) {
  json cmd = {{"cmd", "load"}, {"id", id}};
  json list = json::array();
  for (const PackFile& f : files) list.push_back({{"path", f.path}, {"sha256", f.sha256}});
  cmd["files"] = std::move(list);
  json mt = json::object();
  // Maps each pair to its model directory: "en-ru" gives "mt/en-ru".
  for (const std::string& p : pairs) mt[p] = "mt/" + p;
  cmd["mt"] = std::move(mt);
  if (vad) cmd["vad"] = "vad/silero_vad.onnx";
  if (asr == AsrChoice::kOffline) cmd["asr"] = "asr/parakeet";
  if (asr == AsrChoice::kStreaming) cmd["asr_stream"] = "asr/nemotron-streaming";
  return send(qv_json::dump(cmd));
}

bool Engine::asr(uint64_t id, uint64_t from, uint64_t to) {
  return send(qv_json::dump(json{{"cmd", "asr"}, {"id", id}, {"from", from}, {"to", to}}));
}

bool Engine::mt(uint64_t id, const std::string& pair, const std::string& text, uint32_t n) {
  // The beam count is at least 4 and never below the number of hypotheses asked for: n = 1 gives
  // 4, n = 6 gives 6.
  const uint32_t beams = n >= 5 ? n : 4;
  const json cmd = {{"cmd", "mt"}, {"id", id}, {"pair", pair}, {"text", text}, {"n", n}, {"beams", beams}};
  return send(qv_json::dump(cmd));
}

bool Engine::stream_begin(uint64_t from, uint32_t chunk_ms, const std::string& lang) {
  const json cmd = {{"cmd", "stream_begin"}, {"from", from}, {"chunk_ms", chunk_ms}, {"lang", lang}};
  return send(qv_json::dump(cmd));
}

bool Engine::stream_cut(uint64_t id, uint32_t seq) {
  return send(qv_json::dump(json{{"cmd", "stream_cut"}, {"id", id}, {"seq", seq}}));
}

bool Engine::stream_end() { return send(R"({"cmd":"stream_end"})"); }

// Builds the line by hand instead of through a JSON object, encoding straight into one string.
// Base64 characters need no escaping inside a JSON string.
bool Engine::audio(std::span<const int16_t> pcm) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view kHead = R"({"cmd":"audio","pcm":")";
  static constexpr std::string_view kTail = "\"}\n";
  const size_t nbytes = pcm.size() * 2;
  std::string line;
  // The exact final size: 320 samples are 640 bytes, and (640 + 2) / 3 * 4 = 856 characters, so
  // the appends below do not reallocate.
  line.reserve(kHead.size() + (nbytes + 2) / 3 * 4 + kTail.size());
  line.append(kHead);
  // Little-endian bytes straight into base64, three at a time.
  auto byte = [&](size_t i) { return uint8_t(uint16_t(pcm[i / 2]) >> (8 * (i % 2))); };
  size_t i = 0;
  for (; i + 3 <= nbytes; i += 3) {
    // Three bytes make 24 bits, read off as four groups of six from the top.
    const uint32_t v = uint32_t(byte(i)) << 16 | uint32_t(byte(i + 1)) << 8 | byte(i + 2);
    line.push_back(kAlphabet[v >> 18]);
    line.push_back(kAlphabet[(v >> 12) & 63]);
    line.push_back(kAlphabet[(v >> 6) & 63]);
    line.push_back(kAlphabet[v & 63]);
  }
  // Padding for what is left over: 640 bytes are 213 full groups and one byte, written as two
  // characters and "==".
  if (nbytes - i == 1) {
    const uint32_t v = uint32_t(byte(i)) << 16;
    line.push_back(kAlphabet[v >> 18]);
    line.push_back(kAlphabet[(v >> 12) & 63]);
    line.append("==");
  } else if (nbytes - i == 2) {
    // Two bytes left, as with a single sample: 16 bits fill three characters, the last padded with
    // zero bits, and one "=" completes the group.
    const uint32_t v = uint32_t(byte(i)) << 16 | uint32_t(byte(i + 1)) << 8;
    line.push_back(kAlphabet[v >> 18]);
    line.push_back(kAlphabet[(v >> 12) & 63]);
    line.push_back(kAlphabet[(v >> 6) & 63]);
    line.push_back('=');
  }
  line.append(kTail);
  // Taken after the encoding, so other senders wait for the write alone.
  std::lock_guard lock(stdin_mu_);
  return stdin_ && stdin_->write_all(line);
}

}  // namespace qv_engine::translate::engine
