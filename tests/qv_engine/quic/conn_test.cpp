// One QUIC connection pair in memory, packets handed across by the test: the handshake
// with the test CA, the largest datagram at the first packet size, and a datagram of the
// send lanes' size going across.
#include "qv_engine/quic/conn.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/seams.hpp"
#include "qv_engine/net/net.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/quic/loopback_addr.hpp"
#include "testkit/tls_ca.hpp"

namespace qv_engine::quic {
namespace {

// Client and server configurations, the client trusting the test CA that signed the
// server's certificate; connections between them see each other at caddr and saddr.
class ConnPair : public ::testing::Test {
 protected:
  void SetUp() override {
    const testkit::TlsCa& ca = testkit::TlsCa::shared();
    qv_base::seams::set_extra_trust_anchor(ca.ca_cert_path());
    auto client = client_config();
    auto server = server_config(ca.server_cert_path(), ca.server_key_path());
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(server) << server.error();
    client_tls = *client;
    server_tls = *server;
  }
  void TearDown() override { qv_base::seams::reset(); }

  std::optional<TlsConfig> client_tls;
  std::optional<TlsConfig> server_tls;
  const Addr caddr = qv_test::loopback_addr(1000);
  const Addr saddr = qv_test::loopback_addr(2000);
};

TEST_F(ConnPair, HandshakeAndALaneSizedDatagramAtTheFirstPacketSize) {
  std::vector<Bytes> at_server;
  std::vector<Bytes> to_server;
  std::vector<Bytes> to_client;
  const std::string host = "quic." + std::string(policy::SERVICE_DOMAIN);
  auto client = Conn::client(*client_tls, host, caddr, saddr, {}, transport_now_ns());
  ASSERT_TRUE(client) << client.error();
  std::unique_ptr<Conn> server;
  Conn::Events server_events{.datagram = [&](ByteView d) { at_server.emplace_back(d.begin(), d.end()); }};

  size_t largest_packet = 0;
  auto pump = [&] {
    (*client)->flush(transport_now_ns(), [&](ByteView p) { to_server.emplace_back(p.begin(), p.end()); });
    for (const Bytes& p : to_server) {
      largest_packet = std::max(largest_packet, p.size());
      if (!server) {
        auto s = Conn::server(*server_tls, p, saddr, caddr, server_events, transport_now_ns());
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
      }
      server->read(p, caddr, transport_now_ns());
    }
    to_server.clear();
    if (server) server->flush(transport_now_ns(), [&](ByteView p) { to_client.emplace_back(p.begin(), p.end()); });
    for (const Bytes& p : to_client) (*client)->read(p, saddr, transport_now_ns());
    to_client.clear();
  };
  for (int i = 0; i < 10 && !(*client)->handshake_done(); ++i) pump();
  ASSERT_TRUE((*client)->handshake_done()) << (*client)->error();

  // At 1200-byte packets, before path MTU discovery: an 18-byte connection id, a 4-byte
  // packet number and the 16-byte tag leave 1161 bytes, 1158 of them for the payload.
  EXPECT_EQ((*client)->max_datagram(), 1158u);
  EXPECT_GE((*client)->max_datagram(), net::kMaxDatagramBytes);
  EXPECT_EQ((*client)->send_datagram(Bytes(1159, 1)), Conn::Send::kTooLarge);
  const Bytes lane_sized(net::kMaxDatagramBytes, 0x5A);
  ASSERT_EQ((*client)->send_datagram(lane_sized), Conn::Send::kQueued);
  EXPECT_EQ((*client)->datagram_send_free(), kDatagramSendBufferBytes - net::kMaxDatagramBytes);
  pump();
  ASSERT_EQ(at_server.size(), 1u);
  EXPECT_EQ(at_server[0], lane_sized);
  // Path MTU discovery may probe larger packets, never above 1452 bytes.
  EXPECT_LE(largest_packet, 1452u);

  // Closing with a reason reaches the peer.
  (*client)->close(0, "bye", transport_now_ns(), [&](ByteView p) { server->read(p, caddr, transport_now_ns()); });
  EXPECT_TRUE(server->over());
  EXPECT_EQ(server->error(), "closed by peer (code 0): bye");
}

// The caller's copy of the server name may change or go away once the connection is made:
// the certificate is still checked against the name the connection was given.
TEST_F(ConnPair, TheServerNameOutlivesTheCallersCopy) {
  auto host = std::make_unique<std::string>("quic." + std::string(policy::SERVICE_DOMAIN));
  auto client = Conn::client(*client_tls, *host, caddr, saddr, {}, transport_now_ns());
  ASSERT_TRUE(client) << client.error();
  host->assign(host->size(), 'x');  // a name no certificate carries
  host.reset();

  std::unique_ptr<Conn> server;
  for (int i = 0; i < 10 && !(*client)->handshake_done() && !(*client)->over(); ++i) {
    std::vector<Bytes> to_server, to_client;
    (*client)->flush(transport_now_ns(), [&](ByteView p) { to_server.emplace_back(p.begin(), p.end()); });
    for (const Bytes& p : to_server) {
      if (!server) server = std::move(Conn::server(*server_tls, p, saddr, caddr, {}, transport_now_ns()).value());
      server->read(p, caddr, transport_now_ns());
    }
    if (server) server->flush(transport_now_ns(), [&](ByteView p) { to_client.emplace_back(p.begin(), p.end()); });
    for (const Bytes& p : to_client) (*client)->read(p, saddr, transport_now_ns());
  }
  EXPECT_TRUE((*client)->handshake_done()) << (*client)->error();
}

}  // namespace
}  // namespace qv_engine::quic
