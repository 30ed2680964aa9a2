#pragma once
// testkit QuicEndpoint: a local stand-in of the relay's QUIC media endpoint, on ngtcp2 with
// the test CA's server certificate, on 127.0.0.1 and a free UDP port. It speaks what the
// media path expects of the real endpoint:
//   - the hello line on the client's stream is recorded and answered with {"ok":true},
//     with {"ok":false,"code":N}, or with any line a test sets;
//   - datagrams from a client that passed the hello go to every other such client (so two
//     clients exchange media, NACKs and key-frame requests through it), and are recorded;
//     their header carries the sender's peer id: 1, 2, ... by the order in which client
//     ids ("cid" of the hello) first said hello, as a relay numbers its members in the
//     order they join;
//   - a key-frame request also goes to a hook, where a test plays the relay's part of
//     telling the sharer;
//   - relay reports (feedback type 3) go to every client every report interval, which
//     keeps the clients' watchdogs fed; tests may also send any datagram to the clients;
//   - impairments on what it sends: drop every n-th datagram, delay, swap neighbours
//     (reorder), send no datagram at all (silent), or ignore every packet (blackhole, so
//     that no handshake is ever answered).
// Clients are told apart by their address (each attempt has its own socket). Thread-safe;
// the endpoint's own thread serves everything until the object is destroyed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace testkit {

class QuicEndpoint {
 public:
  QuicEndpoint();  // listening when it returns
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  uint16_t port() const;
  // "quic.<service domain>:443", the endpoint text a token source hands the link.
  static std::string endpoint();
  // Routes that host on port 443 here and trusts the test CA (test seams).
  void route_here() const;

  // The answer to the next hellos: accept, refuse with a code, or any raw line.
  void answer_ok();
  void answer_code(uint64_t code);
  void answer_raw(std::string line);

  void set_silent(bool on);
  // The largest DATAGRAM frame new connections accept (65535 by default; 0: none).
  void set_max_datagram_frame(uint64_t bytes);
  // Sends every client one last relay report whose "loss to you" is `marker`, then goes
  // silent; returns once that is done. A client that has seen the marker has seen every
  // datagram the endpoint sent it.
  void go_silent_after(uint16_t marker);
  // Whether datagrams from clients are kept for received() (on by default); a benchmark
  // that relays millions turns it off.
  void set_record(bool on);
  void set_blackhole(bool on);
  void set_drop_every(uint32_t n);  // 0: drop nothing
  void set_delay(std::chrono::milliseconds d);
  void set_reorder(bool on);
  void set_report_interval(std::chrono::milliseconds every);  // 0: no reports
  // The report values: loss to you, worst listener, your uplink (per mille).
  void set_report(uint16_t loss_to_you, uint16_t worst_listener, uint16_t your_uplink);
  // Called on the endpoint's thread with the sharer's peer id of every key-frame request
  // a client sends; the hook must not call back into the endpoint.
  void set_on_key_request(std::function<void(uint32_t)> hook);
  // Sends a datagram to every client that passed the hello.
  void send_to_clients(qv_base::Bytes datagram);

  // What happened so far.
  size_t hellos() const;
  std::string last_hello() const;                // without its line feed
  size_t clients() const;                        // connections that passed the hello and are open
  std::vector<qv_base::Bytes> received() const;  // datagrams from clients, in order
  std::vector<std::string> ended() const;        // why client connections ended
  // Datagrams to clients given up unsent because a connection's send buffer was full
  // (clients that are still open).
  uint64_t send_drops() const;
  // The sending connection's congestion state when it last gave a datagram up: what
  // bounded that relay leg at the time. Zero before any drop.
  struct LegAtDrop {
    uint64_t cwnd_bytes = 0, in_flight_bytes = 0, rtt_us = 0, min_rtt_us = 0;
  };
  LegAtDrop last_drop() const;
  // Waits (up to `limit`, a safety cap) until `pred` holds; checks it under no lock.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
