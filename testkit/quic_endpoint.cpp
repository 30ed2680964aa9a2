/*
 * Runs a QUIC server on a loopback UDP socket and passes datagrams between its clients. One io
 * thread carries each packet from read through on_packet into the connection of its sender's
 * address; that connection's events then reach on_stream, which answers the hello, or on_datagram,
 * which relays to the other accepted clients by way of datagram_to. Connections only queue output,
 * so flush must follow whatever may have given them something to send. on_tick runs the connection
 * timers, the delayed datagrams and the reports, and removes ended clients. Other threads change
 * settings and read results under the mutex, or post work to the io thread when it touches the
 * clients.
 */
#include "testkit/quic_endpoint.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <future>
#include <optional>
#include <thread>

#include "base/seams.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/quic/conn.hpp"
#include "testkit/tls_ca.hpp"

namespace testkit {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using qv_base::Bytes;
using qv_base::ByteView;
using qv_engine::quic::Addr;
using qv_engine::quic::Conn;
using qv_engine::quic::transport_now_ns;
using Clock = std::chrono::steady_clock;

namespace {
// The longest wait between two ticks, and so the grain of set_delay and of the report interval: a
// delayed datagram leaves on the first tick after it is due.
constexpr auto kTick = std::chrono::milliseconds(2);
// Room for bursts of full-size datagrams from several clients; the system may grant less.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
}  // namespace

struct QuicEndpoint::Impl {
  // Lives in the clients map from its first packet until on_tick finds its connection over. The
  // connection's event handlers keep a pointer to it, so it must stay in its map node and not be
  // moved once they exist.
  struct Client {
    Addr addr;
    udp::endpoint ep;
    std::unique_ptr<Conn> conn;
    // Gathers stream bytes until a line feed arrives; a line feed in it also marks the hello as
    // answered.
    std::string hello;
    bool ok = false;
    uint32_t peer = 1;  // stamped on what it sends: its client id's order of first hello
  };
  // Names its receiver by address, not by pointer, because the client may be erased before the
  // datagram is due.
  struct Out {
    Clock::time_point due;
    udp::endpoint to;
    Bytes bytes;
  };

  asio::io_context io;
  udp::socket socket{io};
  asio::steady_timer tick{io};
  std::thread thread;
  qv_engine::quic::TlsConfig tls;
  Addr local;
  std::array<uint8_t, 65536> rbuf{};
  udp::endpoint from;
  std::map<std::string, Client> clients;  // io thread only; keyed by address bytes
  Clock::time_point next_report = Clock::now();
  std::deque<Out> delayed;  // io thread only
  std::optional<Out> held;  // io thread only: the datagram waiting for its neighbour
  // Counts over all receivers together, reports included, so drop_every picks every n-th datagram
  // of the whole endpoint and not of each client.
  uint64_t relayed = 0;     // io thread only

  mutable std::mutex mutex;  // guards everything below
  std::string answer = "{\"ok\":true}";
  bool silent = false;
  uint64_t max_datagram_frame = 65535;
  bool blackhole = false;
  uint32_t drop_every = 0;
  std::chrono::milliseconds delay{0};
  bool reorder = false;
  std::chrono::milliseconds report_every{200};
  uint16_t report[3] = {0, 0, 0xFFFF};
  size_t hellos = 0;
  std::string last_hello;
  QuicEndpoint::LegAtDrop last_drop;
  // Kept in step with the clients' ok flags, so that clients() can answer under the mutex without
  // touching the io thread's map.
  size_t open_clients = 0;
  std::vector<Bytes> received;
  bool record = true;
  std::vector<std::string> ended;
  std::map<std::string, uint32_t> peers;  // client id -> peer id, in order of first hello
  std::function<void(uint32_t)> on_key_request;

  static std::string key(const udp::endpoint& ep) {
    return std::string(reinterpret_cast<const char*>(ep.data()), ep.size());
  }

  // A failed send, such as one to a full socket buffer, is ignored: to QUIC it looks like a packet
  // lost on the way.
  void send_now(const udp::endpoint& to, ByteView p) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(p.data(), p.size()), to, 0, ec);
  }

  void flush(Client& c) {
    c.conn->flush(transport_now_ns(), [&](ByteView p) { send_now(c.ep, p); });
  }

  // Queues a datagram on a client's connection, noting the connection's congestion state
  // when that pushes an older datagram out.
  void send_datagram(Client& c, Bytes d) {
    const auto& k = *c.conn->counters();
    // The counter is read before and after the call; a difference means that this very call pushed
    // a datagram out.
    const uint64_t dropped = k.datagrams_dropped.load(std::memory_order_relaxed);
    (void)c.conn->send_datagram(std::move(d));
    if (k.datagrams_dropped.load(std::memory_order_relaxed) == dropped) return;
    std::lock_guard lock(mutex);
    last_drop = {.cwnd_bytes = k.cwnd_bytes.load(std::memory_order_relaxed),
                 .in_flight_bytes = k.in_flight_bytes.load(std::memory_order_relaxed),
                 .rtt_us = k.rtt_us.load(std::memory_order_relaxed),
                 .min_rtt_us = k.min_rtt_us.load(std::memory_order_relaxed)};
  }

  // A datagram to one client, through the impairments.
  void datagram_to(Client& c, Bytes d) {
    bool drop = false;
    std::chrono::milliseconds wait{0};
    bool swap = false;
    {
      // The settings are copied and the lock let go before anything is sent, because send_datagram
      // takes the same mutex, which is not recursive.
      std::lock_guard lock(mutex);
      // Silence comes before the count, so datagrams withheld here do not shift which later ones
      // drop_every hits.
      if (silent) return;
      ++relayed;
      // With drop_every at 3, the datagrams counted 3, 6, 9 and so on are dropped.
      drop = drop_every > 0 && relayed % drop_every == 0;
      wait = delay;
      swap = reorder;
    }
    if (drop) return;
    if (swap) {
      // The first of a pair waits here until a second comes. With A held and B arriving, the queue
      // gets B and then A; without a delay both are due at the next release, which walks the queue
      // from the front and so sends B first.
      if (!held) {
        held = Out{Clock::now() + wait, c.ep, std::move(d)};
        return;
      }
      Out first = std::move(*held);
      held.reset();
      delayed.push_back(Out{Clock::now() + wait, c.ep, std::move(d)});
      delayed.push_back(std::move(first));
      return;
    }
    // The direct way is open only while nothing is queued; otherwise, after the delay is set back
    // to 0, new datagrams would overtake those still waiting.
    if (wait.count() == 0 && delayed.empty()) {
      send_datagram(c, std::move(d));
      flush(c);
      return;
    }
    delayed.push_back(Out{Clock::now() + wait, c.ep, std::move(d)});
  }

  // Looks at the whole queue instead of stopping at the first entry not yet due, since due times
  // need not rise: after the delay goes from 50 ms to 10 ms, a later entry can be due before an
  // earlier one.
  void release_due() {
    const auto now = Clock::now();
    for (auto it = delayed.begin(); it != delayed.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      // A datagram whose client has gone or whose connection is over is discarded.
      if (auto c = clients.find(key(it->to)); c != clients.end() && !c->second.conn->over()) {
        send_datagram(c->second, std::move(it->bytes));
        flush(c->second);
      }
      it = delayed.erase(it);
    }
  }

  void on_stream(Client& c, int64_t id, ByteView data) {
    // Each connection gets one answer, even a refusal: whatever follows the first line feed is
    // ignored.
    if (c.ok || c.hello.find('\n') != std::string::npos) return;
    c.hello.append(reinterpret_cast<const char*>(data.data()), data.size());
    const size_t lf = c.hello.find('\n');
    if (lf == std::string::npos) return;
    std::string line;
    {
      std::lock_guard lock(mutex);
      ++hellos;
      last_hello = c.hello.substr(0, lf);
      line = answer + "\n";
      // The comparison is of the exact text. A raw answer that means the same but has an extra
      // space or field is still sent, yet the client is not counted as open and gets no datagrams.
      c.ok = answer == "{\"ok\":true}";
      if (c.ok) ++open_clients;
      std::string cid;
      // A hello that is not JSON or has no text "cid" is still answered; all such hellos share one
      // entry in peers.
      try {
        const auto j = nlohmann::json::parse(last_hello);
        if (j.is_object() && j.contains("cid") && j["cid"].is_string()) cid = j["cid"].get<std::string>();
      } catch (const nlohmann::json::exception&) {
      }
      // emplace leaves an existing entry alone, so a client id keeps its number over reconnects:
      // hellos from a, b and again a give 1, 2 and 1. Refused hellos take a number too.
      c.peer = peers.emplace(cid, uint32_t(peers.size() + 1)).first->second;
    }
    c.conn->write_stream(id, ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()), true);
  }

  void on_datagram(Client& c, ByteView d) {
    if (!c.ok) return;
    // The hook is copied under the lock and called after it is released, so it never runs with the
    // mutex held.
    std::function<void(uint32_t)> key_hook;
    {
      std::lock_guard lock(mutex);
      // Kept as the client sent it, before the peer id is stamped into the copies.
      if (record) received.emplace_back(d.begin(), d.end());
      // A key-frame request (kind 6, type 2) for the sharer named at byte 21.
      if (d.size() >= 26 && d[0] == 0x4D && d[2] == 6 && d[20] == 2) key_hook = on_key_request;
    }
    // The id is little-endian: bytes 02 01 00 00 give 258.
    if (key_hook) key_hook(uint32_t(d[21] | d[22] << 8 | d[23] << 16 | uint32_t(d[24]) << 24));
    for (auto& [k, other] : clients) {
      if (&other == &c || !other.ok) continue;
      Bytes copy(d.begin(), d.end());
      if (copy.size() >= 8 && copy[0] == 0x4D) {  // a relay stamps the sender's peer id
        // Bytes 4 to 7 take the id with its lowest byte first. Datagrams that are shorter than 8
        // bytes or do not start with 0x4D are passed on unchanged.
        for (int i = 0; i < 4; ++i) copy[4 + i] = uint8_t(c.peer >> (8 * i));
      }
      datagram_to(other, std::move(copy));
    }
  }

  void read() {
    // One receive is pending at a time, as rbuf and from are shared; the next starts only when
    // on_packet is done with them. Closing the socket ends the loop, while any other error costs
    // just that receive.
    socket.async_receive_from(asio::buffer(rbuf), from, [this](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) on_packet(ByteView(rbuf.data(), n));
      read();
    });
  }

  void on_packet(ByteView pkt) {
    {
      std::lock_guard lock(mutex);
      // Packets of established clients are ignored as well, though on_tick still runs their timers
      // and may send to them.
      if (blackhole) return;
    }
    const std::string k = key(from);
    auto it = clients.find(k);
    if (it == clients.end()) {
      Client fresh;
      fresh.ep = from;
      std::memcpy(&fresh.addr.storage, from.data(), from.size());
      fresh.addr.len = socklen_t(from.size());
      // The entry goes into the map before the connection is made, because the handlers below need
      // its final address; map nodes stay put when others come and go. If no connection can be
      // made from the packet, the entry is taken out again.
      it = clients.emplace(k, std::move(fresh)).first;
      Client* c = &it->second;
      Conn::Events ev{.datagram = [this, c](ByteView d) { on_datagram(*c, d); },
                      .stream = [this, c](int64_t id, ByteView d, bool) { on_stream(*c, id, d); }};
      uint64_t max_frame = 0;
      {
        std::lock_guard lock(mutex);
        // Read once per connection, so a new limit leaves existing clients as they are.
        max_frame = max_datagram_frame;
      }
      auto conn = Conn::server(tls, pkt, local, c->addr, std::move(ev), transport_now_ns(), max_frame);
      if (!conn) {
        clients.erase(it);
        return;
      }
      c->conn = std::move(*conn);
    }
    Client& c = it->second;
    // The packet that opened the connection is read here too, like every later one.
    c.conn->read(pkt, c.addr, transport_now_ns());
    flush(c);
  }

  // Builds 29 bytes: a 20-byte header, the type 3 with two zero bytes, and three 16-bit values,
  // low byte first. It is the report of on_tick with the first value chosen by the caller; 258
  // stands at bytes 23 and 24 as 02 01.
  Bytes report_packet(uint16_t loss_to_you) {
    // Sized first, then filled: g++ 12 at -O2 misreads growing a four-byte vector as a
    // copy out of bounds (a false -Warray-bounds).
    Bytes rep(20, 0);
    rep[0] = 0x4D;
    rep[1] = 1;
    rep[2] = 6;
    rep.insert(rep.end(), {3, 0, 0});
    std::lock_guard lock(mutex);
    const uint16_t values[3] = {loss_to_you, report[1], report[2]};
    for (uint16_t v : values) {
      rep.push_back(uint8_t(v));
      rep.push_back(uint8_t(v >> 8));
    }
    return rep;
  }

  void on_tick() {
    const uint64_t now = transport_now_ns();
    release_due();
    bool report_now = false;
    Bytes rep;
    {
      std::lock_guard lock(mutex);
      if (report_every.count() > 0 && Clock::now() >= next_report) {
        // Counted from now and not from the missed time, so a late tick sends one report and no
        // burst to catch up.
        next_report = Clock::now() + report_every;
        report_now = true;
        rep = {0x4D, 1, 6, 0};
        rep.resize(20, 0);
        rep.push_back(3);
        rep.push_back(0);
        rep.push_back(0);
        for (uint16_t v : report) {
          rep.push_back(uint8_t(v));
          rep.push_back(uint8_t(v >> 8));
        }
      }
    }
    for (auto it = clients.begin(); it != clients.end();) {
      Client& c = it->second;
      if (c.conn->expiry_ns() <= now) c.conn->on_expiry(now);
      // Reports pass through the impairments like relayed media, so silence stops them and drops
      // or delays hit them. The mutex must be free here, as datagram_to locks it.
      if (report_now && c.ok && !c.conn->over()) datagram_to(c, rep);
      flush(c);
      // Checked after the flush, so that what the connection still had to send goes out before it
      // is erased.
      if (c.conn->over()) {
        std::lock_guard lock(mutex);
        ended.push_back(c.conn->error());
        // Only accepted clients were counted, so refused or unfinished ones must not be
        // subtracted.
        if (c.ok) --open_clients;
        it = clients.erase(it);
        continue;
      }
      ++it;
    }
    // Sooner than the tick when a connection's timer (its pacing, mostly) is due.
    uint64_t soonest = UINT64_MAX;
    for (auto& [k, c] : clients) soonest = std::min(soonest, c.conn->expiry_ns());
    const uint64_t after = transport_now_ns();
    const auto wait = soonest <= after
                          ? std::chrono::nanoseconds(0)
                          : std::min<std::chrono::nanoseconds>(kTick, std::chrono::nanoseconds(soonest - after));
    // Armed at the very end, so ticks never overlap. A cancelled wait reports an error and the
    // chain stops there.
    tick.expires_after(wait);
    tick.async_wait([this](boost::system::error_code ec) {
      if (!ec) on_tick();
    });
  }
};

QuicEndpoint::QuicEndpoint() : impl_(std::make_unique<Impl>()) {
  const TlsCa& ca = TlsCa::shared();
  auto tls = qv_engine::quic::server_config(ca.server_cert_path(), ca.server_key_path());
  // server_config needs the test CA's certificate and key files.
  if (!tls) std::abort();  // no test can run without it
  impl_->tls = *tls;
  const udp::endpoint here(asio::ip::make_address("127.0.0.1"), 0);
  impl_->socket.open(udp::v4());
  impl_->socket.bind(here);
  // Keeps a full send buffer from stalling the io thread, which serves all clients.
  impl_->socket.non_blocking(true);
  boost::system::error_code ignored;
  impl_->socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
  impl_->socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  // Asked for after the bind, since port 0 lets the system choose and the real port is known only
  // now.
  const udp::endpoint bound = impl_->socket.local_endpoint();
  std::memcpy(&impl_->local.storage, bound.data(), bound.size());
  impl_->local.len = socklen_t(bound.size());
  // The first receive and tick are set up before the thread starts, so nothing races with them and
  // run() finds work instead of returning at once.
  impl_->read();
  impl_->on_tick();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

QuicEndpoint::~QuicEndpoint() {
  // Timer and socket belong to the io thread, so they are closed there; the join then makes sure
  // that no handler still uses impl_ when it is destroyed.
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->tick.cancel();
    impl_->socket.close(ec);
    impl_->io.stop();
  });
  impl_->thread.join();
}

uint16_t QuicEndpoint::port() const { return impl_->socket.local_endpoint().port(); }

std::string QuicEndpoint::endpoint() {
  // Appended: "quic." + std::string is a false -Wrestrict for g++ 12 at -O2.
  std::string out = "quic.";
  out += qv_engine::policy::SERVICE_DOMAIN;
  out += ":443";
  return out;
}

// Does nothing in a build without QV_TEST_SEAMS.
void QuicEndpoint::route_here() const {
#ifdef QV_TEST_SEAMS
  std::string host = "quic.";  // appended: g++ 12 at -O3 takes a literal joined to a temporary for an overrun
  host += qv_engine::policy::SERVICE_DOMAIN;
  qv_base::seams::set_route(host, 443, {"127.0.0.1", port()});
  qv_base::seams::set_extra_trust_anchor(TlsCa::shared().ca_cert_path());
#endif
}

void QuicEndpoint::answer_ok() { answer_raw("{\"ok\":true}"); }
void QuicEndpoint::answer_code(uint64_t code) {
  answer_raw("{\"code\":" + std::to_string(code) + ",\"ok\":false}");
}
// Takes effect for hellos completed afterwards; on_stream adds the line feed.
void QuicEndpoint::answer_raw(std::string line) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer = std::move(line);
}
void QuicEndpoint::set_silent(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = on;
}
void QuicEndpoint::set_max_datagram_frame(uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->max_datagram_frame = bytes;
}
// Waits for the io thread, so it must not be called on that thread, for instance from the
// key-request hook: it would wait for itself.
void QuicEndpoint::go_silent_after(uint16_t marker) {
  std::promise<void> done;
  asio::post(impl_->io, [this, marker, &done] {
    Impl& i = *impl_;
    // Makes everything in the delayed queue due at once, so it is sent ahead of the marker.
    for (auto& d : i.delayed) d.due = Clock::now();
    i.release_due();
    const Bytes rep = i.report_packet(marker);
    for (auto& [k, c] : i.clients) {
      // The marker goes straight to the connection and not through datagram_to, so that no drop,
      // delay or swap setting can touch it.
      if (!c.ok || c.conn->over()) continue;
      (void)c.conn->send_datagram(rep);
      i.flush(c);
    }
    {
      std::lock_guard lock(i.mutex);
      // Set last but within the same posted task, so no other relaying falls between the marker
      // and the silence.
      i.silent = true;
    }
    done.set_value();
  });
  done.get_future().wait();
}
void QuicEndpoint::set_record(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->record = on;
}
void QuicEndpoint::set_blackhole(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->blackhole = on;
}
void QuicEndpoint::set_drop_every(uint32_t n) {
  std::lock_guard lock(impl_->mutex);
  impl_->drop_every = n;
}
void QuicEndpoint::set_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mutex);
  impl_->delay = d;
}
void QuicEndpoint::set_reorder(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->reorder = on;
}
void QuicEndpoint::set_report_interval(std::chrono::milliseconds every) {
  std::lock_guard lock(impl_->mutex);
  impl_->report_every = every;
}
void QuicEndpoint::set_report(uint16_t loss_to_you, uint16_t worst_listener, uint16_t your_uplink) {
  std::lock_guard lock(impl_->mutex);
  impl_->report[0] = loss_to_you;
  impl_->report[1] = worst_listener;
  impl_->report[2] = your_uplink;
}
void QuicEndpoint::send_to_clients(Bytes datagram) {
  // Returns before anything is sent. The datagram is copied for each client and meets the same
  // impairments as relayed ones.
  asio::post(impl_->io, [this, d = std::move(datagram)] {
    for (auto& [k, c] : impl_->clients)
      if (c.ok) impl_->datagram_to(c, d);
  });
}

size_t QuicEndpoint::hellos() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hellos;
}
std::string QuicEndpoint::last_hello() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_hello;
}
size_t QuicEndpoint::clients() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_clients;
}
void QuicEndpoint::set_on_key_request(std::function<void(uint32_t)> hook) {
  std::lock_guard lock(impl_->mutex);
  // on_datagram calls a copy, so the previous hook may still be running when this returns; what it
  // uses must outlive that call.
  impl_->on_key_request = std::move(hook);
}

std::vector<Bytes> QuicEndpoint::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}
std::vector<std::string> QuicEndpoint::ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

QuicEndpoint::LegAtDrop QuicEndpoint::last_drop() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_drop;
}

uint64_t QuicEndpoint::send_drops() const {
  std::promise<uint64_t> total;
  // The clients map is the io thread's, so the sum is made there while the caller waits; calling
  // this on that thread would never return. A client's drops leave the total when it is removed,
  // so the number can fall.
  asio::post(impl_->io, [this, &total] {
    uint64_t n = 0;
    for (const auto& [k, c] : impl_->clients) n += c.conn->counters()->datagrams_dropped.load();
    total.set_value(n);
  });
  return total.get_future().get();
}

bool QuicEndpoint::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  // The condition is tested before the time, so it gets one check even with a limit of 0. It may
  // call the locking getters, as no lock is held.
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testkit
