/*
 * Acts as one end of a watch connection: it trades nonces and proofs as plain JSON lines over TCP,
 * then sends and receives sealed lines. The two nonces and the shared secret yield both proofs and
 * one key per direction, so nothing can be sealed or opened until read_app_proof() has succeeded.
 * Received bytes collect in buf_, which the line reader and the end-of-stream checks share, so
 * bytes read early are not lost. Apart from the connection, seal_daw() builds a single sealed
 * audio message from a given secret.
 */
#include "testkit/watch_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/b64.hpp"
#include "base/bytes.hpp"
#include "qv_e2e/schedule.hpp"
#include "qv_e2e/sframe.hpp"

namespace testkit {

namespace local = qv_e2e::local;
using Json = nlohmann::json;

WatchClient::WatchClient(int fd, std::string secret, std::chrono::milliseconds read_cap)
    : fd_(fd), secret_(std::move(secret)) {
  RAND_bytes(np_.data(), int(np_.size()));
  timeval tv{};
  // Splits the cap into whole seconds and microseconds: 1500 ms gives 1 s and 500000 us. It limits
  // a single read call, so a line arriving in pieces may take longer. A cap of 0 would turn the
  // timeout off.
  tv.tv_sec = read_cap.count() / 1000;
  tv.tv_usec = (read_cap.count() % 1000) * 1000;
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

WatchClient::~WatchClient() {
  if (fd_ >= 0) ::close(fd_);
}

int WatchClient::connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WatchClient::send_raw_line(const std::string& line) {
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the test process.
    const ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool WatchClient::send_request(const std::string& np_text, const std::string& extra) {
  return send_raw_line("{\"op\":\"e2e_watch\",\"np\":\"" + np_text + "\"" + extra + "}");
}

std::optional<std::string> WatchClient::read_line() {
  for (;;) {
    // One read may bring part of a line or several. With "a\nb" buffered, this returns "a" and
    // leaves "b" for the next call.
    if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, the timeout and an error all look the same to the caller; an unfinished line
    // stays in buf_.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, size_t(n));
  }
}

bool WatchClient::read_app_proof() {
  const auto line = read_line();
  if (!line) return false;
  const Json j = Json::parse(*line, nullptr, false);
  if (!j.is_object() || !j.contains("mac") || !j.contains("na") || !j["na"].is_string() || !j["mac"].is_string())
    return false;
  const auto na = qv_base::unhex(j["na"].get<std::string>());
  // The length is checked first because std::copy puts no bound of its own on what it writes into
  // na_.
  if (!na || na->size() != 16) return false;
  std::copy(na->begin(), na->end(), na_.begin());
  const auto secret = qv_base::as_bytes(secret_);
  if (!local::check_mac(local::app_mac(secret, np_, na_), j["mac"].get<std::string>())) return false;
  // Made only once the proof matches. Each direction has its own key and its own counter from 0.
  sealer_.emplace(local::Sealer{*local::derive_key(secret, local::kPluginToApp, np_, na_), 0});
  opener_.emplace(local::Opener{*local::derive_key(secret, local::kAppToPlugin, np_, na_), 0});
  return true;
}

std::string WatchClient::proof_text() const {
  return local::hex(local::plugin_mac(qv_base::as_bytes(secret_), np_, na_));
}

bool WatchClient::send_proof(std::optional<std::string> mac_text) {
  const std::string mac = mac_text ? *mac_text : proof_text();
  return send_raw_line(Json{{"mac", mac}}.dump());
}

bool WatchClient::send_hello(const std::string& mode, const std::string& sid) {
  return send(Json{{"mode", mode}, {"sid", sid}, {"t", "hello"}}.dump());
}

bool WatchClient::handshake(const std::string& mode, const std::string& sid) {
  // The order matters: our proof needs the nonce from the application's line, and the hello needs
  // the sealer. The first failing step stops the rest.
  return send_request() && read_app_proof() && send_proof() && send_hello(mode, sid);
}

std::optional<std::string> WatchClient::next() {
  if (!opener_) return std::nullopt;
  const auto line = read_line();
  if (!line) return std::nullopt;
  const auto plain = opener_->open(*line);
  if (!plain) return std::nullopt;
  return std::string(qv_base::as_text(*plain));
}

std::optional<std::string> WatchClient::next_not_ping() {
  for (;;) {
    auto line = next();
    // Compares the whole text, so a ping carrying further fields is returned to the caller.
    if (!line || *line != R"({"t":"ping"})") return line;
  }
}

bool WatchClient::send(const std::string& json_text) {
  if (!sealer_) return false;
  const auto line = sealer_->seal(qv_base::as_bytes(json_text));
  return line && send_raw_line(*line);
}

bool WatchClient::readable(std::chrono::milliseconds wait) {
  // poll() sees only the socket, so a complete line already taken into buf_ has to be looked for
  // first.
  if (buf_.find('\n') != std::string::npos) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, int(wait.count())) > 0;
}

bool WatchClient::closed() {
  char c;
  for (;;) {
    if (!buf_.empty()) return false;
    const ssize_t n = ::read(fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    // A byte that arrives shows the stream is still open; it is kept so that the next read_line()
    // gets its line whole.
    buf_.push_back(c);
    return false;
  }
}

std::string WatchClient::drain() {
  std::string out = std::move(buf_);
  buf_.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(chunk, size_t(n));
  }
}

std::optional<WatchClient::SealedDaw> WatchClient::seal_daw(const std::string& daw_hex, uint64_t epoch,
                                                            uint32_t leaf, uint16_t inst, uint64_t ctr,
                                                            std::span<const uint8_t> header24,
                                                            std::span<const uint8_t> payload) {
  namespace schedule = qv_e2e::schedule;
  const auto bytes = qv_base::unhex(daw_hex);
  // The fixed-size span below requires exactly 32 bytes, that is 64 hex digits.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  const schedule::Secret32 class_secret(std::span<const uint8_t, 32>(bytes->data(), 32));
  const auto base = schedule::sender_base(class_secret, uint16_t(leaf), inst);
  // The casts keep the low 8 bits of epoch and leaf: epoch 300 goes in as 44.
  const uint32_t kid = schedule::Kid::make(uint8_t(epoch), uint8_t(leaf), 1, inst).value;
  qv_e2e::sframe::SlotCipher cipher;
  // The high bits of ctr pick the slot the cipher is keyed for, so the key follows from the same
  // counter that seal() is given.
  if (!cipher.rekey(base, kid, uint32_t(ctr >> qv_e2e::sframe::slot_shift(1)))) return std::nullopt;
  SealedDaw out;
  out.kid = kid;
  out.message.assign(header24.begin(), header24.end());
  const auto hash = cipher.seal(kid, ctr, header24, payload, out.message);
  if (!hash) return std::nullopt;
  out.hash = *hash;
  return out;
}

}  // namespace testkit
