/*
 * Talks to the application over loopback TCP, one connection per request, and builds and sends
 * audio frames. A request gets its secret and a closing newline, then goes through raw, which
 * writes it and reads until the other side closes. The constant and the sine frames share one
 * builder and differ only in the function that gives a sample. The relay sender owns its link and
 * leaves it on destruction.
 */
#include "testkit/daw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/clock.hpp"
#include "qv_engine/net/link.hpp"

namespace testkit {

std::expected<LinkFile, std::string> DawClient::read_link_file(const std::filesystem::path& dir) {
  std::ifstream f(dir / "applink.json");
  if (!f) return std::unexpected("no link file");
  std::stringstream text;
  text << f.rdbuf();
  // With exceptions off, broken text parses to a discarded value, which is no object and so ends
  // as "bad link file".
  const auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object() || !j.contains("port") || !j.contains("secret")) return std::unexpected("bad link file");
  return LinkFile{.port = j["port"].get<uint16_t>(), .secret = j["secret"].get<std::string>()};
}

namespace {

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A failed socket call ends here too, since connect refuses descriptor -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> DawClient::raw(const std::string& bytes) const {
  const int fd = connect_to(link_.port);
  if (fd < 0) return std::nullopt;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed write still goes on to the reading, so an answer sent before the close is not lost.
    if (n <= 0) break;
    sent += size_t(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // The ten seconds apply to each wait, not to the whole reply; on a timeout the bytes so far
    // are returned.
    if (::poll(&p, 1, 10'000) <= 0) break;  // a safety cap only
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  ::close(fd);
  if (reply.empty()) return std::nullopt;
  if (reply.back() == '\n') reply.pop_back();
  return reply;
}

std::optional<std::string> DawClient::request(const std::string& request_json,
                                              std::optional<std::string> secret) const {
  auto j = nlohmann::json::parse(request_json);
  // Replaces a secret already present in the request text.
  j["secret"] = secret.value_or(link_.secret);
  return raw(j.dump() + "\n");
}

int DawClient::open_idle() const { return connect_to(link_.port); }

namespace {

// The 24-byte audio frame header of a 20 ms stereo PCM frame, then 1920 24-bit samples.
template <class Sample>
std::vector<uint8_t> pcm_with(uint32_t stream, uint32_t seq, Sample sample) {
  std::vector<uint8_t> f;
  f.reserve(24 + 1920 * 3);
  // Writes the low bytes of a value, least significant first: put(960, 2) gives C0 03.
  const auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.push_back(uint8_t(v >> (8 * i)));
  };
  put(0x51, 1);  // "Q"
  put(1, 1);     // version
  put(0, 1);     // PCM
  put(seq == 0 ? 1 : 0, 1);
  put(stream, 4);
  put(seq, 4);
  // The position counts samples per channel from the start of the stream, so frame 3 starts at
  // 2880.
  put(uint64_t(seq) * 960, 8);
  put(960, 2);
  put(2, 1);
  put(0, 1);
  // i / 2 gives left and right the same position, and the mask keeps the low 24 bits of a negative
  // sample: -1 becomes FF FF FF.
  for (int i = 0; i < 1920; ++i) put(uint32_t(sample(uint64_t(seq) * 960 + uint64_t(i / 2))) & 0xFFFFFF, 3);
  return f;
}

}  // namespace

std::vector<uint8_t> DawClient::pcm_frame(uint32_t stream, uint32_t seq, int32_t level) {
  return pcm_with(stream, seq, [level](uint64_t) { return level; });
}

std::vector<uint8_t> DawClient::tone_frame(uint32_t stream, uint32_t seq, double freq_hz, double amplitude) {
  return pcm_with(stream, seq, [=](uint64_t n) {
    // The position runs on across frames, so the phase does not jump between them. An amplitude of
    // 0.3 peaks at 2516582.
    return int32_t(std::lround(amplitude * 8388607.0 * std::sin(2 * M_PI * freq_hz * double(n) / 48000.0)));
  });
}

DawRelaySender::DawRelaySender(qv_engine::runtime::Runtime& rt,
                               std::shared_ptr<qv_engine::net::TokenSource> tokens, const std::string& cid,
                               const std::string& query)
    : link_(std::make_unique<qv_engine::net::Link>(
          qv_engine::net::start_with(rt, std::move(tokens), cid, "", query, qv_base::SystemClock::instance()))) {}

DawRelaySender::~DawRelaySender() { link_->leave(); }

bool DawRelaySender::wait_connected() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Short waits let the deadline be checked; events other than the welcome are taken off the
    // queue and dropped.
    auto e = link_->events().pop_for(std::chrono::milliseconds(100));
    if (e && std::holds_alternative<qv_engine::net::Event::Welcome>(e->item)) return true;
  }
  return false;
}

void DawRelaySender::send(std::vector<uint8_t> frame) {
  link_->sender().send(qv_engine::net::Lane::kSound, qv_base::Bytes(frame.begin(), frame.end()));
}

}  // namespace testkit
