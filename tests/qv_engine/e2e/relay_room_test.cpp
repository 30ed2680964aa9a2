// Two end-to-end links in one encrypted room over the local relay, which hosts the
// delivery service: real TLS WebSocket connections, the relay's peer-id stamping and
// roster, and the service ordering the commits.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>

#include "qv_e2e/member_fixture.hpp"
#include "qv_engine/e2e/e2e_link.hpp"
#include "qv_engine/proto/proto.hpp"
#include "testkit/ds.hpp"
#include "testkit/relay.hpp"
#include "testkit/tls_ca.hpp"

namespace qv_engine::e2e_link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Json = nlohmann::json;

// One relay connection driven from the test's thread: reads and writes run while the
// test pumps the shared io_context.
class Conn {
 public:
  // Connects and does the TLS and WebSocket handshakes synchronously, so a built Conn is ready to
  // use and a failure throws. The final read() only arms the first read; nothing arrives until the
  // io_context is run.
  Conn(asio::io_context& io, asio::ssl::context& ctx, uint16_t port) : ws_(io, ctx) {
    tcp::resolver resolver(io);
    asio::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    ws_.handshake("127.0.0.1", "/session/media");
    ws_.read_message_max(1 << 20);
    read();
  }
  // Beast allows one write at a time on a stream. A size of 1 after the push means nothing was in
  // flight, so the write starts here; otherwise the running write's handler picks the message up.
  void send(const Bytes& m) {
    out_.emplace_back(m.begin(), m.end());
    if (out_.size() == 1) write();
  }
  // Filled by the read handler and emptied by Member::pump.
  std::deque<std::pair<bool, std::string>> in;  // (text, message)

 private:
  void read() {
    // Each completed read arms the next. An error ends the chain quietly, and a test then notices
    // it only when run_until reaches its cap.
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) return;
      const auto d = buf_.cdata();
      in.emplace_back(ws_.got_text(), std::string(static_cast<const char*>(d.data()), d.size()));
      // async_read appends to the buffer, so without this the next message would begin with the
      // old one.
      buf_.consume(buf_.size());
      read();
    });
  }
  void write() {
    ws_.binary(true);
    // The write refers to the front string's own bytes, so it is popped only in the handler.
    // Messages queued meanwhile leave it in place, because push_back on a deque does not move its
    // elements.
    ws_.async_write(asio::buffer(out_.front()), [this](beast::error_code ec, size_t) {
      if (ec) return;
      out_.pop_front();
      if (!out_.empty()) write();
    });
  }
  websocket::stream<asio::ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
};

class FixedApi : public E2eApi {
 public:
  explicit FixedApi(std::string ticket) : ticket_(std::move(ticket)) {}
  std::optional<E2eGrant> grant() override { return E2eGrant{.ticket = ticket_, .statement = {}, .e2e = true}; }
  std::optional<std::string> ticket() override { return std::nullopt; }
  std::optional<std::string> state() override { return std::nullopt; }
  void removed(uint64_t, uint64_t) override {}

 private:
  std::string ticket_;
};

// A session's side: its connection and its link, fed by what the relay sends.
struct Member {
  // Held by pointer because the handlers capture the Conn's address, which must not change when
  // join() returns the Member.
  std::unique_ptr<Conn> conn;
  std::shared_ptr<E2eLink> link;
  std::vector<Bytes> delivered;

  // Text messages are the relay's JSON notices and binary ones are frames for the link. Whatever
  // the link answers goes back out on the same connection.
  void pump() {
    while (!conn->in.empty()) {
      auto [text, m] = std::move(conn->in.front());
      conn->in.pop_front();
      if (text) {
        // Parsing without exceptions gives a discarded value for bad input, which is not an object
        // and so is skipped below.
        const Json j = Json::parse(m, nullptr, false);
        if (!j.is_object() || !j.contains("t")) continue;
        std::vector<Peer> peers;
        for (const auto& p : j.value("peers", Json::array()))
          peers.emplace_back(p["peer"].get<uint32_t>(), p["uid"].get<int64_t>());
        if (j["t"] == "welcome") {
          for (auto& f : link->on_welcome(j, peers)) conn->send(f);
        } else if (j["t"] == "peers") {
          link->on_peers(peers);
        }
        continue;
      }
      // One frame can yield both replies for the relay and opened messages for the session.
      auto lists = link->on_frame(qv_base::as_bytes(m));
      for (auto& f : lists.send) conn->send(f);
      for (auto& d : lists.deliver) delivered.push_back(std::move(d));
    }
  }
};

class RelayRoom : public ::testing::Test {
 protected:
  // The CA and the relay's plan must be in place before the first join(), which connects at once.
  void SetUp() override {
    ctx.load_verify_file(testkit::TlsCa::shared().ca_cert_path());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    testkit::host(relay, ds);
    testkit::RelayPlan plan;
    plan.e2e = true;
    relay.set_default_plan(plan);
  }
  // The relay's roster names peer n with uid 100 + n; connections are numbered from 1.
  Member join(uint8_t n) {
    // The ticket's uid has to match the relay's roster, so members must join in the order 1, 2: n
    // = 2 gives uid 102 for the second connection.
    const auto dev = qv_e2e::testing::device(100 + n, n);
    LinkConfig c;
    c.sid = "s-1";
    c.app_version = "0.4.12";
    c.api = std::make_shared<FixedApi>(qv_e2e::testing::ticket_for(dev));
    c.device_id = dev.id.did;
    c.device_seed = qv_e2e::testing::seed_of(uint8_t(n * 7));
    // The link gets its input from pump() on the test's thread.
    c.poll_thread = false;
    Member m{std::make_unique<Conn>(io, ctx, relay.port()),
             E2eLink::with_keys(std::move(c), qv_e2e::testing::site_keys())};
    return m;
  }
  // Runs the connections until pred holds; the cap is a safety net only.
  bool run_until(std::vector<Member*> members, const std::function<bool()>& pred) {
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < cap) {
      // Connection handlers run only inside this call, on the test's thread, so Conn's queues need
      // no lock. Every connection moves here, but only the listed members are pumped, so list each
      // one whose link has to make progress.
      io.run_for(std::chrono::milliseconds(5));
      for (Member* m : members) m->pump();
      if (pred()) return true;
    }
    return false;
  }

  testkit::Relay relay;
  std::shared_ptr<testkit::DeliveryService> ds = std::make_shared<testkit::DeliveryService>();
  // Outlives the members, which are locals of the test. Handlers left over from a destroyed Conn
  // do not run, since nothing runs the context after that.
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
};

// The first member forms the room alone, and the second one's joining moves it to epoch 1. Waiting
// for the first member's epoch as well makes sure both links have caught up before their codes are
// compared.
TEST_F(RelayRoom, TwoLinksJoinAndCarryVoiceEndToEnd) {
  Member a = join(1);
  ASSERT_TRUE(run_until({&a}, [&] { return a.link->view().state == "encrypted"; }));
  Member b = join(2);
  ASSERT_TRUE(
      run_until({&a, &b}, [&] { return b.link->view().state == "encrypted" && a.link->view().epoch == 1; }));
  EXPECT_EQ(a.link->view().code, b.link->view().code);
  EXPECT_EQ(ds->epoch(), 1u);

  Bytes voice;
  // Leaves the peer field unset; the relay fills it in on the way.
  proto::Header{.send_us = 1, .seq = 3, .kind = uint8_t(proto::Kind::kVoice)}.write(voice);
  qv_base::put_bytes(voice, std::string_view("opus"));
  auto sealed = a.link->protect_voice(voice);
  ASSERT_TRUE(sealed);
  a.conn->send(*sealed);
  ASSERT_TRUE(run_until({&a, &b}, [&] { return !b.delivered.empty(); }));
  const Bytes& got = b.delivered.back();
  EXPECT_EQ(proto::Header::parse(got)->peer, 1u);  // stamped by the relay, not authenticated
  // The header takes 20 bytes, so the 4 bytes after it are the opened payload.
  EXPECT_EQ(std::string(got.begin() + 20, got.end()), "opus");
}

}  // namespace
}  // namespace qv_engine::e2e_link
