#pragma once
// conn (quic): one QUIC connection (RFC 9000) with the datagram extension (RFC 9221) on
// ngtcp2 and GnuTLS, as a state machine without sockets or timers: the owner feeds it
// the UDP payloads that arrive, asks it for the packets to send, and calls it again at
// its expiry time. The media path's client and the local test endpoint's server both
// use it, so both speak the same transport settings.
//
// Transport settings of the media path: idle timeout 6000 ms, keep-alive every 1 s, the
// peer may open 1 bidirectional and no unidirectional stream, BBR congestion control,
// datagrams up to 65535-byte frames with a 256 KiB send buffer (received datagrams are
// handed to the owner as they are decrypted, so they need no buffer of their own),
// per-stream receive window 1,250,000 bytes, connection window unlimited, initial round
// trip 333 ms, packets of 1200 bytes at first with path MTU discovery up to 1452 bytes.
// ngtcp2 0.12 has no setting for the initial congestion window: BBR starts from the
// library's (RFC 9002) window.
//
// Threads: a Conn belongs to one thread (or strand) at a time; the events it raises run
// on that thread, inside read() and flush(). Conn::Counters may be read from any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "base/bytes.hpp"

namespace qv_engine::quic {

using qv_base::Bytes;
using qv_base::ByteView;

inline constexpr std::string_view kAlpn = "quorvel-media/1";
inline constexpr size_t kDatagramSendBufferBytes = 256 * 1024;

// A TLS configuration for QUIC connections. Immutable once made; may be shared.
struct TlsConfig {
  struct Impl;
  std::shared_ptr<Impl> impl;
};

// quic::client_config: the client's configuration: server certificates verified against
// the system trust store (test builds add the test CA), TLS 1.3 only, the single
// application protocol "quorvel-media/1". An error text when it cannot be made.
[[nodiscard]] std::expected<TlsConfig, std::string> client_config();
// A server configuration from PEM files (the local test endpoint).
[[nodiscard]] std::expected<TlsConfig, std::string> server_config(const std::string& cert_pem_path,
                                                                  const std::string& key_pem_path);

// A socket address and its length.
struct Addr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
};

class Conn {
 public:
  // What the connection tells its owner, on the owner's thread, from read() and flush().
  struct Events {
    std::function<void(ByteView)> datagram;
    std::function<void(int64_t stream_id, ByteView data, bool fin)> stream;
  };
  // Transport totals, readable from any thread. A datagram counts as sent when it is
  // packed into a packet and as lost when the packet carrying it is declared lost.
  struct Counters {
    std::atomic<uint64_t> rtt_us{0};  // smoothed round trip
    std::atomic<uint64_t> datagrams_sent{0};
    std::atomic<uint64_t> datagrams_lost{0};
    // Queued datagrams given up unsent because the send buffer was full: this side was
    // handed more than the path carried.
    std::atomic<uint64_t> datagrams_dropped{0};
    // The congestion controller's view at the last packet read or written: together with
    // the round trip they tell whether the window or the path bounds the send rate.
    std::atomic<uint64_t> min_rtt_us{0};
    std::atomic<uint64_t> cwnd_bytes{0};
    std::atomic<uint64_t> in_flight_bytes{0};
  };
  enum class Send { kQueued, kTooLarge, kUnsupported, kClosed };
  using Emit = std::function<void(ByteView packet)>;

  // A client connection to `remote` with `server_name` as the TLS server name (a DNS name
  // gets SNI; an address literal only the certificate check).
  static std::expected<std::unique_ptr<Conn>, std::string> client(const TlsConfig& tls,
                                                                  const std::string& server_name,
                                                                  const Addr& local, const Addr& remote,
                                                                  Events events, uint64_t now_ns);
  // A server connection for a client's first Initial packet (which the caller then feeds
  // to read()). Nothing when the packet cannot start a connection.
  // `max_datagram_frame` is the largest DATAGRAM frame this side accepts (0: none); the
  // test endpoint lowers it to play a path that cannot carry media.
  static std::expected<std::unique_ptr<Conn>, std::string> server(const TlsConfig& tls, ByteView first_packet,
                                                                  const Addr& local, const Addr& remote,
                                                                  Events events, uint64_t now_ns,
                                                                  uint64_t max_datagram_frame = 65535);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Feeds one UDP payload from `from`. False once the connection is over (see error()).
  bool read(ByteView packet, const Addr& from, uint64_t now_ns);
  // Sends the packets that are ready now (handshake, stream data, datagrams, ACKs) through
  // `emit`, at most one pacing burst; the rest waits for the next call at expiry_ns().
  // False once the connection is over.
  bool flush(uint64_t now_ns, const Emit& emit);
  // When flush() must run again at the latest (timers, pacing); UINT64_MAX for never.
  uint64_t expiry_ns() const;
  // Handles an expired timer; false once the connection is over.
  bool on_expiry(uint64_t now_ns);

  bool handshake_done() const;
  // Why the connection is over; empty while it lives.
  const std::string& error() const { return error_; }
  bool over() const { return !error_.empty(); }

  // The largest datagram payload the path carries now; 0 when the peer takes none.
  size_t max_datagram() const;
  // Queues a datagram for the next flush. A full send buffer drops its oldest datagrams.
  Send send_datagram(Bytes payload);
  size_t datagram_send_free() const { return kDatagramSendBufferBytes - outbox_bytes_; }

  // Opens a bidirectional stream; an error text when the peer allows none now.
  std::expected<int64_t, std::string> open_stream();
  // Queues bytes on a stream this side opened; `fin` ends its sending direction.
  void write_stream(int64_t stream_id, ByteView data, bool fin);

  // Closes with an application error code and reason; the closing packet goes through
  // `emit`. The connection is over afterwards.
  void close(uint64_t app_code, std::string_view reason, uint64_t now_ns, const Emit& emit);

  const std::shared_ptr<Counters>& counters() const { return counters_; }

  struct Impl;

 private:
  explicit Conn(Events events);
  void fail(std::string text);
  void publish_stats();

  std::unique_ptr<Impl> impl_;
  Events events_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  std::deque<Bytes> outbox_;
  size_t outbox_bytes_ = 0;
  uint64_t next_dgram_id_ = 0;
  std::string error_;
};

// Monotonic nanoseconds for the transport's timestamps.
uint64_t transport_now_ns();

}  // namespace qv_engine::quic
