/*
 * Runs one plug-in watch: serve exchanges proofs of the secret, opens the hello, registers with
 * the hub and then splits the work between two threads. The calling thread pops hub lines, seals
 * and sends them, while a second thread reads, opens and hands lines to the hub. The reader
 * reports its end through a shared flag; the writer ends the reader by shutting the socket down.
 * Registration waits for proof and hello, and each return after it unregisters the id first.
 */
#include "qv_engine/e2e/e2e_watch.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/b64.hpp"
#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "qv_e2e/local.hpp"
#include "qv_engine/e2e/e2e_watch_read.hpp"
#include "support/json/write.hpp"

namespace qv_engine::e2e_watch {

namespace local = qv_e2e::local;
using qv_base::ByteView;
using Json = nlohmann::json;

namespace {

// Process-wide; a connection about to be turned away counts too until serve returns.
std::atomic<size_t> g_watches{0};

// Counts a connection for as long as it is inside serve.
struct Admission {
  // Counting and reading the earlier count are one atomic step, so two arrivals cannot both take
  // the last place: the 16th connection sees 15 and stays, the 17th sees 16 and goes.
  size_t before = g_watches.fetch_add(1);
  ~Admission() { g_watches.fetch_sub(1); }
};

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

std::expected<void, std::error_code> set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us. A duration of zero
  // would switch the socket's deadline off.
  tv.tv_usec = (t.count() % 1000) * 1000;
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(errno_code());
  return {};
}

// Buffered line reader over one socket handle. A line must end with "\n" within its limit
// (the newline counted) and be UTF-8. Bytes behind a line stay for the next read.
class LineReader {
 public:
  explicit LineReader(qv_base::UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<std::string, std::error_code> read_line(size_t max_bytes) {
    std::string line;
    for (;;) {
      while (pos_ < len_) {
        const char c = buf_[pos_++];
        if (c == '\n') {
          // Checked on the whole line, since a character may be split between two reads.
          if (!qv_base::valid_utf8(line))
            return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
          return line;
        }
        line.push_back(c);
        // The 1 stands for the newline still to come: with a limit of 512, 511 characters pass and
        // the 512th fails at once, without waiting for the line's end.
        if (line.size() + 1 > max_bytes) return std::unexpected(std::make_error_code(std::errc::message_size));
      }
      const ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
      // The peer closed the connection; a line begun but not ended is dropped.
      if (n == 0) return std::unexpected(std::make_error_code(std::errc::connection_aborted));
      if (n < 0) {
        if (errno == EINTR) continue;
        // This is how an expired SO_RCVTIMEO shows itself.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          return std::unexpected(std::make_error_code(std::errc::timed_out));
        return std::unexpected(errno_code());
      }
      // Reached only when the buffer is used up, so the read above overwrote nothing unread.
      pos_ = 0;
      len_ = size_t(n);
    }
  }

 private:
  qv_base::UniqueFd fd_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Never raises SIGPIPE: a plug-in that has gone ends the watch with an error instead.
std::expected<void, std::error_code> write_line(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    // send may take only part of the line; done keeps the place, and an interrupted call resumes
    // from there.
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    if (n <= 0) return std::unexpected(errno_code());
    done += size_t(n);
  }
  OPENSSL_cleanse(line.data(), line.size());
  return {};
}

// Seals a plain text, wipes it, and writes the line.
std::expected<void, std::error_code> send_sealed(int fd, local::Sealer& sealer, std::string& plain) {
  auto line = sealer.seal(qv_base::as_bytes(plain));
  // Wiped before the result is looked at, so the text is gone even when sealing failed. The
  // caller's string comes back empty.
  OPENSSL_cleanse(plain.data(), plain.size());
  plain.clear();
  if (!line) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return write_line(fd, *line);
}

// Ends at the first read error, which includes the idle timeout, or at the first line that does
// not open.
void reader_loop(LineReader reader, local::Opener opener, std::shared_ptr<WatchHub> hub, uint64_t id,
                 std::shared_ptr<std::atomic<bool>> finished) {
  for (;;) {
    auto line = reader.read_line(kMaxLineBytes);
    if (!line) break;
    auto plain = opener.open(*line);
    if (!plain) break;
    const std::string_view text = qv_base::as_text(*plain);
    if (Json::accept(text)) hub->watch_line(id, text);  // a line that is not JSON is dropped
    OPENSSL_cleanse(plain->data(), plain->size());
  }
  // Released before the flag is set: once the writer sees true, this thread no longer keeps the
  // hub alive.
  hub.reset();
  finished->store(true);
}

}  // namespace

size_t active_watches() { return g_watches.load(); }

std::expected<void, std::error_code> serve(const Json& request, int raw_fd, std::string_view secret,
                                           std::shared_ptr<WatchHub> hub, const Options& options) {
  // Ownership comes first, so the early returns below close the socket as well.
  qv_base::UniqueFd fd(raw_fd);
  Admission admission;
  if (admission.before >= kMaxWatches) return {};
  const auto np = nonce_from(request);
  if (!np) return {};
  local::Nonce na{};
  if (RAND_bytes(na.data(), int(na.size())) != 1)
    return std::unexpected(std::make_error_code(std::errc::io_error));

  // The timeouts belong to the socket, not the handle, so they also hold for the duplicates made
  // below. The send timeout stays in force for the whole watch.
  if (auto r = set_timeout(fd.get(), SO_RCVTIMEO, options.proof_timeout); !r) return r;
  if (auto r = set_timeout(fd.get(), SO_SNDTIMEO, options.proof_timeout); !r) return r;
  const int one = 1;
  if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return std::unexpected(errno_code());
  // Writer and reader each own a handle; fd itself remains for changing options and for the final
  // shutdown.
  qv_base::UniqueFd writer(::dup(fd.get()));
  qv_base::UniqueFd reader_fd(::dup(fd.get()));
  if (!writer || !reader_fd) return std::unexpected(errno_code());
  LineReader reader(std::move(reader_fd));

  const ByteView secret_bytes = qv_base::as_bytes(secret);
  const std::string hello2 =
      qv_json::dump(Json{{"mac", local::hex(local::app_mac(secret_bytes, *np, na))}, {"na", local::hex(na)}});
  if (auto r = write_line(writer.get(), hello2); !r) return r;

  auto proof_line = reader.read_line(kMaxProofLineBytes);
  if (!proof_line) return std::unexpected(proof_line.error());
  const std::string mac = proof_mac(*proof_line);
  // A malformed proof line arrives here as an empty mac.
  if (!local::check_mac(local::plugin_mac(secret_bytes, *np, na), mac)) return {};

  auto channel = local::Channel::app(secret_bytes, *np, na);
  if (!channel) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  auto hello_line = reader.read_line(kMaxHelloLineBytes);
  if (!hello_line) return std::unexpected(hello_line.error());
  std::optional<Hello> hello;
  // A line that does not open leaves hello empty and ends in the same quiet return as a bad hello.
  if (auto plain = channel->opener.open(*hello_line)) {
    hello = read_hello(qv_base::as_text(*plain));
    OPENSSL_cleanse(plain->data(), plain->size());
  }
  if (!hello) return {};

  std::optional<std::pair<uint64_t, LineReceiver>> reg;
  // Without a hub the plug-in gets the same "none" as when the hub refuses it.
  if (hub) reg = hub->watch_register(hello->send, hello->sid);
  if (!reg) {
    std::string none = R"({"t":"none"})";
    (void)send_sealed(writer.get(), channel->sealer, none);
    return {};
  }
  const uint64_t id = reg->first;
  LineReceiver lines = std::move(reg->second);

  // Set before the reader starts, so that its first read already waits the longer idle time.
  if (auto r = set_timeout(fd.get(), SO_RCVTIMEO, options.idle_timeout); !r) {
    hub->watch_unregister(id);
    return r;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread reader_thread;
  try {
    // Moving the reader takes its buffer along, so bytes that arrived behind the hello are not
    // lost. The opener is copied after it opened the hello; from here this thread uses only the
    // sealer.
    reader_thread =
        std::thread([reader = std::move(reader), opener = channel->opener, hub, id, finished]() mutable {
          qv_base::set_thread_name("qv-e2e-watch-rx");
          reader_loop(std::move(reader), std::move(opener), std::move(hub), id, std::move(finished));
        });
  } catch (const std::system_error& e) {
    // No thread could be started; without this the hub would keep a watcher nobody serves.
    hub->watch_unregister(id);
    return std::unexpected(e.code());
  }

  // The writer loop.
  std::expected<void, std::error_code> result;
  int64_t last_ping_us = options.clock->now_us();
  for (;;) {
    std::string text;
    const auto got = lines.pop(options.slice, text);
    if (got == LineReceiver::Got::kLine) {
      if (auto r = send_sealed(writer.get(), channel->sealer, text); !r) {
        result = std::unexpected(r.error());
        break;
      }
      continue;
    }
    if (got == LineReceiver::Got::kClosed) {
      std::string wipe = R"({"t":"wipe"})";
      (void)send_sealed(writer.get(), channel->sealer, wipe);
      break;
    }
    // Looked at only when a slice passes without a hub line, so with a quiet hub the reader's end
    // is noticed within about 100 ms.
    if (finished->load()) break;
    const int64_t now = options.clock->now_us();
    // The interval runs from the last ping, not the last hub line: after 7 s of steady lines the
    // first empty slice sends a ping at once.
    if (now - last_ping_us >= options.ping_every_us) {
      last_ping_us = now;
      std::string ping = R"({"t":"ping"})";
      if (auto r = send_sealed(writer.get(), channel->sealer, ping); !r) {
        result = std::unexpected(r.error());
        break;
      }
    }
  }
  // The reader may still hand over a line under this id afterwards, so the hub must cope with an
  // id it has let go.
  hub->watch_unregister(id);
  ::shutdown(fd.get(), SHUT_RDWR);
  // The shutdown has to come before this: it acts on the connection behind all handles and wakes a
  // blocked read, which could otherwise hold the join for the idle timeout.
  reader_thread.join();
  return result;
}

}  // namespace qv_engine::e2e_watch
