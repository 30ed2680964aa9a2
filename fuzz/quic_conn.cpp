// UDP payloads arriving at QUIC connections, as the media path's client and the test
// endpoint's server meet them once their handshake has started. The input is a sequence
// of datagrams, each preceded by a u16 little-endian word: the low 15 bits are its length,
// the top bit sends it to the client (clear: to the server). The server connection is
// made from the first datagram that can start one, as the endpoint does; the client has
// sent its first flight before anything arrives. After each datagram both flush what they
// have and run their timers on a clock that moves 1 ms per datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "qv_engine/net/policy.hpp"
#include "qv_engine/quic/conn.hpp"
#include "qv_engine/quic/loopback_addr.hpp"
#include "testkit/tls_ca.hpp"

using namespace qv_engine::quic;

namespace {

struct Configs {
  TlsConfig client;
  TlsConfig server;
};

const Configs& configs() {
  static const Configs made = [] {
    const testkit::TlsCa& ca = testkit::TlsCa::shared();
    auto client = client_config();
    auto server = server_config(ca.server_cert_path(), ca.server_key_path());
    if (!client || !server) std::abort();  // nothing to fuzz without both
    return Configs{*client, *server};
  }();
  return made;
}

void step(Conn& c, uint64_t now_ns) {
  const Conn::Emit drop = [](ByteView) {};
  c.flush(now_ns, drop);
  if (c.expiry_ns() <= now_ns) {
    c.on_expiry(now_ns);
    c.flush(now_ns, drop);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Configs& tls = configs();
  const Addr client_addr = qv_test::loopback_addr(40000);
  const Addr server_addr = qv_test::loopback_addr(443);
  uint64_t now_ns = 1'000'000'000;
  Conn::Events events{.datagram = [](ByteView) {}, .stream = [](int64_t, ByteView, bool) {}};
  const std::string host = "quic." + std::string(qv_engine::policy::SERVICE_DOMAIN);
  auto client = Conn::client(tls.client, host, client_addr, server_addr, events, now_ns);
  if (!client) std::abort();
  step(**client, now_ns);
  std::unique_ptr<Conn> server;

  size_t pos = 0;
  while (pos + 2 <= size) {
    const unsigned word = unsigned(data[pos]) | unsigned(data[pos + 1]) << 8;
    pos += 2;
    const size_t len = std::min<size_t>(word & 0x7FFF, size - pos);
    const ByteView packet(data + pos, len);
    pos += len;
    now_ns += 1'000'000;
    if (word & 0x8000) {
      (*client)->read(packet, server_addr, now_ns);
      step(**client, now_ns);
      continue;
    }
    if (!server) {
      auto made = Conn::server(tls.server, packet, server_addr, client_addr, events, now_ns);
      if (!made) continue;
      server = std::move(*made);
    }
    server->read(packet, client_addr, now_ns);
    step(*server, now_ns);
  }
  return 0;
}
