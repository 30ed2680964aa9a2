/*
 * Drives one QUIC connection over ngtcp2 and GnuTLS without touching a socket or a timer. The
 * owner makes a TLS configuration, builds a client or server connection from it, then loops:
 * received packets go to read(), due timers to on_expiry(), and after either one flush() emits
 * what is ready. Library callbacks run inside those calls and reach the owner's events through the
 * Impl pointer passed as user_data. Outgoing datagrams wait in outbox_ and stream bytes in
 * per-stream chunk lists until flush() packs them. A non-empty error_ is the single mark that the
 * connection is over; after a local failure one more flush() sends the owed close packet.
 */
#include "qv_engine/quic/conn.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "base/clock.hpp"
#include "base/seams.hpp"

namespace qv_engine::quic {

namespace {

// TLS 1.3 only, without the middlebox compatibility mode that QUIC forbids; AES-128-GCM
// must be present, since QUIC's Initial packets use it.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// The keep-alive below is a sixth of this, so a quiet but working path sees several keep-alive
// rounds before the idle timeout can end the connection.
constexpr uint64_t kIdleTimeoutNs = 6000 * NGTCP2_MILLISECONDS;
constexpr uint64_t kKeepAliveNs = 1000 * NGTCP2_MILLISECONDS;
constexpr uint64_t kStreamWindowBytes = 1'250'000;
constexpr uint64_t kUnlimited = (uint64_t(1) << 62) - 1;  // the largest QUIC varint
// This limit counts the whole DATAGRAM frame, type and length bytes included, so the payload that
// fits is a little smaller; max_datagram() does that subtraction.
constexpr uint64_t kMaxDatagramFrameBytes = 65535;
// QUIC version 1 allows connection ids of at most 20 bytes. The peer puts this id in each
// short-header packet it sends, so a longer id leaves less room for its payload.
constexpr size_t kCidBytes = 18;
constexpr size_t kPacketBufferBytes = 1500;  // above the 1452-byte path MTU ceiling
constexpr size_t kAeadTagBytes = 16;

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

void random_bytes(uint8_t* out, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, n) != 0) std::abort();  // no randomness: nothing is safe
}

// Bytes a QUIC variable-length integer takes: 63 fits in 1, 64 needs 2, 16383 still 2 and 16384
// needs 4.
size_t varint_len(uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

}  // namespace

// Every now_ns given to a connection must come from one clock, because the library compares it
// with the initial_ts set at creation. The source counts microseconds, so the result moves in
// steps of 1000 ns.
uint64_t transport_now_ns() {
  // The transport's timers run in real time, so it reads the process clock, whatever clock
  // the path's decisions take.
  return uint64_t(qv_base::SystemClock::instance().now_us()) * 1000;
}

// ---- TLS ----

struct TlsConfig::Impl {
  // Sessions use these credentials by pointer. Each connection therefore holds a shared_ptr to
  // this Impl, and the credentials are freed when the last configuration or connection lets go.
  gnutls_certificate_credentials_t cred = nullptr;
  bool server = false;
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

namespace {

// The part common to both roles: credentials are allocated here, and the caller then loads trust
// anchors or a key pair into them. The role is recorded so that Conn::client and Conn::server can
// refuse a configuration made for the other side.
std::expected<std::shared_ptr<TlsConfig::Impl>, std::string> base_config(bool server) {
  gnutls_priority_t prio = nullptr;
  const char* where = nullptr;
  // Parsed only to learn early whether this GnuTLS build accepts the priority string. The result
  // is released at once, and start_tls() sets the same string on each session.
  if (const int rv = gnutls_priority_init(&prio, kPriority, &where); rv < 0)
    return std::unexpected("no TLS 1.3 cipher suite for QUIC: " + gnutls_text(rv));
  gnutls_priority_deinit(prio);
  auto impl = std::make_shared<TlsConfig::Impl>();
  impl->server = server;
  if (const int rv = gnutls_certificate_allocate_credentials(&impl->cred); rv < 0) {
    // Cleared so that the destructor does not free credentials that were never allocated.
    impl->cred = nullptr;
    return std::unexpected(gnutls_text(rv));
  }
  return impl;
}

}  // namespace

std::expected<TlsConfig, std::string> client_config() {
  auto impl = base_config(false);
  if (!impl) return std::unexpected(impl.error());
  // Only a negative result is an error here; otherwise the return value is the number of
  // certificates loaded.
  if (gnutls_certificate_set_x509_system_trust((*impl)->cred) < 0) return std::unexpected("no system trust store");
  if (auto anchor = qv_base::seams::extra_trust_anchor()) {
    // Test builds trust their own CA in addition to the system's; nothing is relaxed.
    if (gnutls_certificate_set_x509_trust_file((*impl)->cred, anchor->c_str(), GNUTLS_X509_FMT_PEM) <= 0)
      return std::unexpected("test trust anchor unreadable");
  }
  return TlsConfig{std::move(*impl)};
}

std::expected<TlsConfig, std::string> server_config(const std::string& cert_pem_path,
                                                    const std::string& key_pem_path) {
  auto impl = base_config(true);
  if (!impl) return std::unexpected(impl.error());
  // The certificate and its key are loaded together, so a missing file or a key that does not
  // match the certificate fails here and not in the first handshake.
  if (const int rv = gnutls_certificate_set_x509_key_file((*impl)->cred, cert_pem_path.c_str(),
                                                          key_pem_path.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0)
    return std::unexpected("server key: " + gnutls_text(rv));
  return TlsConfig{std::move(*impl)};
}

// ---- Conn ----

struct Conn::Impl {
  // Send side of one stream. The position (chunk, offset) moves forward through the chunks: after
  // 300 bytes of a 1000-byte first chunk it is (0, 300), and when the chunk is used up it becomes
  // (1, 0).
  struct Stream {
    int64_t id = -1;
    std::deque<Bytes> chunks;  // the transport reads from these until they are acknowledged
    // An index and not a pop from the front, because lost data is sent again from the same memory.
    size_t chunk = 0;          // the chunk being sent
    size_t offset = 0;         // within it
    bool fin = false;
    bool fin_sent = false;
    bool blocked = false;
    // A finished stream without unsent bytes still counts as pending until its FIN has gone out,
    // so a FIN can be sent with no data.
    bool pending() const { return !blocked && (chunk < chunks.size() || (fin && !fin_sent)); }
  };

  Conn* owner = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // The session stores the address of this member, so it has to stay in place as long as the
  // session. It does, since Impl is heap-allocated and is never moved.
  ngtcp2_crypto_conn_ref ref{};
  // Keeps the credentials alive for the session. The destructor body releases the session before
  // the members are destroyed, so this reference outlasts it.
  std::shared_ptr<TlsConfig::Impl> tls;
  // The name the server's certificate is checked against. TLS keeps a pointer to it for
  // the session's lifetime, not a copy, so the connection owns it.
  std::string server_name;
  Addr local;
  Addr remote;
  std::vector<Stream> streams;
  // A local failure owes the peer a CONNECTION_CLOSE, written by the next flush.
  std::optional<ngtcp2_connection_close_error> owed_close;
  // Set after the first attempt whether or not bytes came out, so repeated flush() calls send at
  // most one close packet.
  bool closed = false;  // a close packet has been written

  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  // The returned path only points at the address storage of this Impl and of the argument, so both
  // must outlive the library call it is passed to.
  ngtcp2_path path_from(const Addr& from) {
    return ngtcp2_path{
        {const_cast<sockaddr*>(local.sa()), local.len}, {const_cast<sockaddr*>(from.sa()), from.len}, nullptr};
  }
  // A linear search; the pointer is good until the next stream is added, since that may reallocate
  // the vector.
  Stream* stream(int64_t id) {
    for (Stream& s : streams)
      if (s.id == id) return &s;
    return nullptr;
  }

  // ngtcp2 callbacks; user_data is the Impl.
  static Impl& of(void* user_data) { return *static_cast<Impl*>(user_data); }
  static void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
  // The library asks for a fresh connection id of the given length together with its stateless
  // reset token. Both must be unpredictable, as whoever knows the token can end the connection.
  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  // The view is valid only during the event, so an owner that needs the bytes later must copy
  // them. The handler must not call read() or flush(), because the library is still in the middle
  // of a packet.
  static int recv_datagram_cb(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user_data) {
    Impl& self = of(user_data);
    if (self.owner->events_.datagram) self.owner->events_.datagram(ByteView(data, len));
    return 0;
  }
  static int recv_stream_cb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t len, void* user_data, void*) {
    Impl& self = of(user_data);
    // Received bytes count as consumed at once, and both the stream and the connection windows are
    // reopened by the same amount. Without this the peer would stall after 1,250,000 bytes on a
    // stream.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    if (self.owner->events_.stream)
      self.owner->events_.stream(id, ByteView(data, len), flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    return 0;
  }
  static int lost_datagram_cb(ngtcp2_conn*, uint64_t, void* user_data) {
    of(user_data).owner->counters_->datagrams_lost.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // The peer has granted more room on this stream, so the sending loop may pick it again.
  static int extend_stream_cb(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
    if (Stream* s = of(user_data).stream(id)) s->blocked = false;
    return 0;
  }
  // TLS callbacks get only the session, and this leads them from there back to the ngtcp2
  // connection.
  static ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; }

  ngtcp2_callbacks callbacks(bool server) const {
    ngtcp2_callbacks cb{};
    // The roles differ in how the handshake starts: a client creates the first Initial packet and
    // may be answered with a Retry, while a server derives its Initial keys from the client's
    // packet.
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;
    cb.recv_datagram = recv_datagram_cb;
    cb.lost_datagram = lost_datagram_cb;
    cb.recv_stream_data = recv_stream_cb;
    cb.extend_max_stream_data = extend_stream_cb;
    return cb;
  }

  static void settings_and_params(ngtcp2_settings& s, ngtcp2_transport_params& p, uint64_t now_ns) {
    ngtcp2_settings_default(&s);
    // The library measures its timers from this point, so the now_ns of later calls must not be
    // earlier.
    s.initial_ts = now_ns;
    s.cc_algo = NGTCP2_CC_ALGO_BBR;
    s.initial_rtt = NGTCP2_DEFAULT_INITIAL_RTT;                     // 333 ms
    s.max_tx_udp_payload_size = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;  // discovery may grow to 1452
    s.handshake_timeout = UINT64_MAX;                               // the caller limits the handshake itself
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = kStreamWindowBytes;
    p.initial_max_stream_data_bidi_remote = kStreamWindowBytes;
    p.initial_max_stream_data_uni = kStreamWindowBytes;
    p.initial_max_data = kUnlimited;
    // These limits bind the peer and not this side: it may open one bidirectional stream. How many
    // this side may open depends on what the peer announces.
    p.initial_max_streams_bidi = 1;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = kIdleTimeoutNs;
    p.max_datagram_frame_size = kMaxDatagramFrameBytes;
  }

  // Creates the TLS session and ties it to the connection. The ngtcp2 connection must already
  // exist, because the last step hands it the session. A returned text means failure; whatever was
  // set up so far is released by the destructor.
  std::optional<std::string> start_tls(std::string name) {
    server_name = std::move(name);
    // QUIC does not use the TLS EndOfEarlyData message, so GnuTLS is told to leave it out.
    const unsigned flags = (tls->server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    if (const int rv = gnutls_init(&session, flags); rv < 0) {
      session = nullptr;
      return gnutls_text(rv);
    }
    if (const int rv = gnutls_priority_set_direct(session, kPriority, nullptr); rv < 0) return gnutls_text(rv);
    const int configured = tls->server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                                       : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (configured != 0) return std::string("QUIC TLS set-up failed");
    ref.get_conn = get_conn_cb;
    ref.user_data = this;
    gnutls_session_set_ptr(session, &ref);
    if (const int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls->cred); rv < 0)
      return gnutls_text(rv);
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                              unsigned(kAlpn.size())};
    // Mandatory means that the handshake fails when the two sides share no application protocol,
    // instead of going on without one.
    if (const int rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0)
      return gnutls_text(rv);
    if (!tls->server) {
      // Only a DNS name may go into the server name extension, so address literals are recognised
      // first and skipped. An in6_addr has room for either address family.
      in6_addr scratch;
      const bool literal = inet_pton(AF_INET, server_name.c_str(), &scratch) == 1 ||
                           inet_pton(AF_INET6, server_name.c_str(), &scratch) == 1;
      if (!literal) {
        if (const int rv =
                gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
            rv < 0)
          return gnutls_text(rv);
      }
      // Verification is never turned off: the chain and the host name are both checked.
      gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
    }
    ngtcp2_conn_set_tls_native_handle(conn, session);
    return std::nullopt;
  }

  // The text of why the connection ended, from what the library reported.
  std::string end_text(int rv) const {
    // In these two states the close information is held by the connection, so the text is built
    // from the stored code and reason. An application close with code 7 and reason "bye" gives
    // "closed by peer (code 7): bye".
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn, &e);
      std::string text = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                             ? "closed by peer (code " + std::to_string(e.error_code) + ")"
                             : "closed by peer (transport error " + std::to_string(e.error_code) + ")";
      if (e.reason && e.reasonlen > 0) {
        // The peer's reason is outside input: keep printable ASCII only.
        std::string reason;
        // At most 128 bytes are kept, and each byte outside 0x20..0x7E becomes a question mark, so
        // a line break cannot get into a log.
        for (size_t i = 0; i < std::min<size_t>(e.reasonlen, 128); ++i) {
          const char c = char(e.reason[i]);
          reason += (c >= 0x20 && c < 0x7F) ? c : '?';
        }
        text += ": " + reason;
      }
      return text;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return "timed out";
    // The general crypto error says little; the TLS alert behind it tells, for example, a bad
    // certificate from a missing common protocol.
    if (rv == NGTCP2_ERR_CRYPTO) {
      const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      const char* name = gnutls_alert_get_name(gnutls_alert_description_t(alert));
      return std::string("tls: ") + (name ? name : ("alert " + std::to_string(alert)).c_str());
    }
    return ngtcp2_strerror(rv);
  }
};

// The callbacks find the events and counters through this back pointer. It stays valid because a
// Conn can be neither copied nor moved.
Conn::Conn(Events events) : impl_(std::make_unique<Impl>()), events_(std::move(events)) { impl_->owner = this; }

Conn::~Conn() = default;

std::expected<std::unique_ptr<Conn>, std::string> Conn::client(const TlsConfig& tls,
                                                               const std::string& server_name, const Addr& local,
                                                               const Addr& remote, Events events,
                                                               uint64_t now_ns) {
  if (!tls.impl || tls.impl->server) return std::unexpected("not a client configuration");
  std::unique_ptr<Conn> c(new Conn(std::move(events)));
  Impl& i = *c->impl_;
  i.tls = tls.impl;
  i.local = local;
  i.remote = remote;
  ngtcp2_cid dcid{}, scid{};
  // The client invents the first destination id, since it does not know the server's yet. It must
  // be random and at least 8 bytes long; the server's own id replaces it once it answers.
  dcid.datalen = kCidBytes;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidBytes;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Impl::settings_and_params(settings, params, now_ns);
  const ngtcp2_callbacks cb = i.callbacks(false);
  const ngtcp2_path path = i.path_from(remote);
  if (const int rv = ngtcp2_conn_client_new(&i.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                            &params, nullptr, &i);
      rv != 0) {
    // Cleared so that the destructor does not delete a connection that was never made.
    i.conn = nullptr;
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_keep_alive_timeout(i.conn, kKeepAliveNs);
  if (auto err = i.start_tls(server_name)) return std::unexpected(*err);
  return c;
}

std::expected<std::unique_ptr<Conn>, std::string> Conn::server(const TlsConfig& tls, ByteView first_packet,
                                                               const Addr& local, const Addr& remote,
                                                               Events events, uint64_t now_ns,
                                                               uint64_t max_datagram_frame) {
  if (!tls.impl || !tls.impl->server) return std::unexpected("not a server configuration");
  ngtcp2_pkt_hd hd;
  // Checks that the packet can open a connection and fills hd with its version and ids. The packet
  // is not consumed, so the caller still has to pass it to read().
  if (ngtcp2_accept(&hd, first_packet.data(), first_packet.size()) != 0)
    return std::unexpected("not the first packet of a connection");
  std::unique_ptr<Conn> c(new Conn(std::move(events)));
  Impl& i = *c->impl_;
  i.tls = tls.impl;
  i.local = local;
  i.remote = remote;
  ngtcp2_cid scid{};
  scid.datalen = kCidBytes;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Impl::settings_and_params(settings, params, now_ns);
  // The server must repeat the destination id of the client's first packet in its transport
  // parameters. The client compares the two and gives up on a mismatch.
  params.original_dcid = hd.dcid;
  params.max_datagram_frame_size = max_datagram_frame;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  const ngtcp2_callbacks cb = i.callbacks(true);
  const ngtcp2_path path = i.path_from(remote);
  // The client's source id becomes the destination id here, because it names the receiver of the
  // packets this side sends.
  if (const int rv = ngtcp2_conn_server_new(&i.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                            nullptr, &i);
      rv != 0) {
    i.conn = nullptr;
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_keep_alive_timeout(i.conn, kKeepAliveNs);
  if (auto err = i.start_tls({})) return std::unexpected(*err);
  return c;
}

void Conn::fail(std::string text) {
  // The first cause wins and later ones are ignored. An empty text is replaced, because over()
  // tests error_ for emptiness and would otherwise take the connection for a living one.
  if (error_.empty()) error_ = text.empty() ? "failed" : std::move(text);
  outbox_.clear();
  outbox_bytes_ = 0;
}

// The library reports times in nanoseconds, the counters hold microseconds. Each store is relaxed
// and separate, so a reader on another thread may see a mix of two updates.
void Conn::publish_stats() {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(impl_->conn, &cs);
  counters_->rtt_us.store(cs.smoothed_rtt / 1000, std::memory_order_relaxed);
  counters_->min_rtt_us.store(cs.min_rtt / 1000, std::memory_order_relaxed);
  counters_->cwnd_bytes.store(cs.cwnd, std::memory_order_relaxed);
  counters_->in_flight_bytes.store(cs.bytes_in_flight, std::memory_order_relaxed);
}

// A packet from another address is ignored, and true is returned because the connection still
// lives. Addresses are compared byte by byte, so both must be filled in the same way. After false
// the owner should still call flush() once, which sends any close packet owed.
bool Conn::read(ByteView packet, const Addr& from, uint64_t now_ns) {
  if (over()) return false;
  // A client talks to one server address; anything else is not part of this connection.
  if (from.len != impl_->remote.len || std::memcmp(from.sa(), impl_->remote.sa(), from.len) != 0) return true;
  const ngtcp2_path path = impl_->path_from(from);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(impl_->conn, &path, &pi, packet.data(), packet.size(), now_ns);
  if (rv != 0) {
    // A draining or closing connection owes nothing, as its end has already been announced. For
    // other errors a close is prepared: a TLS failure carries its alert, the rest a transport
    // error derived from the library's code.
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      if (rv == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(impl_->conn),
                                                                    nullptr, 0);
      else ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
      impl_->owed_close = e;
    }
    fail(impl_->end_text(rv));
    return false;
  }
  publish_stats();
  return true;
}

bool Conn::on_expiry(uint64_t now_ns) {
  if (over()) return false;
  if (const int rv = ngtcp2_conn_handle_expiry(impl_->conn, now_ns); rv != 0) {
    // An idle timeout ends a QUIC connection silently on both sides, so no close packet is owed
    // for it.
    if (rv != NGTCP2_ERR_IDLE_CLOSE) {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
      impl_->owed_close = e;
    }
    fail(impl_->end_text(rv));
    return false;
  }
  return true;
}

uint64_t Conn::expiry_ns() const { return over() ? UINT64_MAX : ngtcp2_conn_get_expiry(impl_->conn); }

bool Conn::handshake_done() const { return ngtcp2_conn_get_handshake_completed(impl_->conn) != 0; }

bool Conn::flush(uint64_t now_ns, const Emit& emit) {
  // One buffer serves all packets of the call, so emit must send or copy the bytes before it
  // returns.
  std::array<uint8_t, kPacketBufferBytes> buf;
  Impl& i = *impl_;
  if (over()) {
    if (i.owed_close && !i.closed) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(i.conn, &ps.path, &pi, buf.data(), buf.size(),
                                                                &*i.owed_close, now_ns);
      i.closed = true;
      if (n > 0) emit(ByteView(buf.data(), size_t(n)));
    }
    return false;
  }
  // Blocking is remembered only within one call. A stream whose window is still closed is simply
  // reported as blocked again.
  for (Impl::Stream& s : i.streams) s.blocked = false;
  const size_t max_dgram = max_datagram();
  // Pacing: one send quantum of packets per call, then the library sets the time of the
  // next burst and expiry_ns() says when to call again. Without this the whole congestion
  // window leaves at once and overruns the receivers' socket buffers.
  const size_t quantum_packets = std::max<size_t>(
      1, ngtcp2_conn_get_send_quantum(i.conn) / ngtcp2_conn_get_path_max_tx_udp_payload_size(i.conn));
  // For example, a quantum of 12000 bytes with 1200-byte packets allows 10 packets in this call.
  // The lower bound of one keeps a small quantum from stopping all sending.
  size_t packets = 0;
  for (;;) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = 0;
    Impl::Stream* st = nullptr;
    // There is no break, so of several pending streams the last one is served first. Datagrams get
    // their turn only when no stream is pending.
    for (Impl::Stream& s : i.streams)
      if (s.pending()) st = &s;
    // A datagram that no longer fits the path (its size shrank) would block the rest.
    while (!outbox_.empty() && outbox_.front().size() > max_dgram) {
      outbox_bytes_ -= outbox_.front().size();
      outbox_.pop_front();
    }
    if (st) {
      ngtcp2_vec v{};
      size_t vcnt = 0;
      if (st->chunk < st->chunks.size()) {
        Bytes& c = st->chunks[st->chunk];
        v = ngtcp2_vec{c.data() + st->offset, c.size() - st->offset};
        vcnt = 1;
      }
      // FIN goes along with the final chunk, or alone when no chunk is left. The library sets it
      // on the wire only if all the bytes offered fit.
      const bool last = st->fin && (st->chunk + 1 >= st->chunks.size());
      // MORE keeps the packet open for further frames, so small stream pieces and datagrams share
      // one packet. When nothing is left to add, the plain write in the last branch completes it.
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (last ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      // Starts at -1 because 0 is a real result: a FIN without data is accepted with zero bytes
      // written.
      ngtcp2_ssize written = -1;
      n = ngtcp2_conn_writev_stream(i.conn, &ps.path, &pi, buf.data(), buf.size(), &written, flags, st->id,
                                    vcnt ? &v : nullptr, vcnt, now_ns);
      if (written >= 0) {
        st->offset += size_t(written);
        if (st->chunk < st->chunks.size() && st->offset == st->chunks[st->chunk].size()) {
          ++st->chunk;
          st->offset = 0;
        }
        if (last && st->chunk >= st->chunks.size()) st->fin_sent = true;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // The stream is set aside so that the loop can go on with the others and with datagrams,
      // instead of trying it again forever.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        st->blocked = true;
        continue;
      }
    } else if (!outbox_.empty()) {
      const Bytes& d = outbox_.front();
      ngtcp2_vec v{const_cast<uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(i.conn, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_dgram_id_++, &v, 1, now_ns);
      // A datagram that was not accepted although a packet was produced stays at the front; the
      // packet was already full, and the next one takes it.
      if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        if (accepted) counters_->datagrams_sent.fetch_add(1, std::memory_order_relaxed);
        // The size is read before the pop, which destroys the element d refers to.
        outbox_bytes_ -= d.size();
        outbox_.pop_front();  // sent, or one the peer will never take: either way it leaves
      }
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE)
        continue;
    } else {
      n = ngtcp2_conn_write_pkt(i.conn, &ps.path, &pi, buf.data(), buf.size(), now_ns);
    }
    if (n < 0) {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, int(n), nullptr, 0);
      i.owed_close = e;
      fail(i.end_text(int(n)));
      // error_ is now set, so this call takes the branch at the top, writes the close packet and
      // returns false. It goes no deeper than that.
      return flush(now_ns, emit);
    }
    if (n == 0) break;  // congestion window, pacing or nothing left
    emit(ByteView(buf.data(), size_t(n)));
    if (++packets == quantum_packets) break;
  }
  // Tells the pacer that this burst has left, which is what moves expiry_ns() to the time of the
  // next one.
  ngtcp2_conn_update_pkt_tx_time(i.conn, now_ns);
  publish_stats();
  return true;
}

size_t Conn::max_datagram() const {
  if (over()) return 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(impl_->conn);
  // Before the peer's transport parameters arrive there is nothing to go by, so the answer is 0,
  // the same as for a peer that takes no datagrams.
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  const size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(impl_->conn);
  // A short-header packet: one flag byte, the peer's connection id, at most four bytes of
  // packet number, then the frames and the 16-byte AEAD tag.
  const size_t overhead = 1 + ngtcp2_conn_get_dcid(impl_->conn)->datalen + 4 + kAeadTagBytes;
  if (packet <= overhead) return 0;
  const size_t room = std::min<uint64_t>(packet - overhead, rp->max_datagram_frame_size);
  // The DATAGRAM frame: its type byte, a varint length, the payload.
  size_t payload = room > 1 ? room - 1 : 0;
  while (payload > 0 && 1 + varint_len(payload) + payload > room) --payload;
  // With 1200-byte packets, an 18-byte peer id and a large peer limit, the overhead is 39 and the
  // room 1161. The search starts at 1160 and stops at 1158, where 1 type byte, 2 length bytes and
  // the payload fill the room exactly.
  return payload;
}

// Nothing is sent here; flush() does that. Before the peer's transport parameters are known the
// result is kUnsupported, so an owner should wait for the handshake before taking that as final.
Conn::Send Conn::send_datagram(Bytes payload) {
  if (over()) return Send::kClosed;
  const size_t max = max_datagram();
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(impl_->conn);
  if (!rp || rp->max_datagram_frame_size == 0) return Send::kUnsupported;
  if (payload.size() > max || payload.size() > kDatagramSendBufferBytes) return Send::kTooLarge;
  // Ends at the latest with an empty queue, because the payload alone was checked to fit. With 226
  // datagrams of 1158 bytes queued (261,708 bytes), one more would pass 262,144, so the oldest is
  // dropped first.
  while (outbox_bytes_ + payload.size() > kDatagramSendBufferBytes) {
    outbox_bytes_ -= outbox_.front().size();
    outbox_.pop_front();
    counters_->datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
  }
  outbox_bytes_ += payload.size();
  outbox_.push_back(std::move(payload));
  return Send::kQueued;
}

std::expected<int64_t, std::string> Conn::open_stream() {
  if (over()) return std::unexpected(error_);
  int64_t id = -1;
  if (const int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr); rv != 0)
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  // Only streams in this list are looked at by flush(), so the new id is entered right away, with
  // nothing to send yet.
  impl_->streams.emplace_back().id = id;
  return id;
}

void Conn::write_stream(int64_t stream_id, ByteView data, bool fin) {
  Impl::Stream* s = impl_->stream(stream_id);
  if (!s) {
    // A stream the peer opened: this side answers on it.
    s = &impl_->streams.emplace_back();
    s->id = stream_id;
  }
  // Once fin has been given, later writes are silently ignored, because a stream cannot carry data
  // beyond its end.
  if (s->fin) return;
  if (!data.empty()) s->chunks.emplace_back(data.begin(), data.end());
  s->fin = fin;
}

void Conn::close(uint64_t app_code, std::string_view reason, uint64_t now_ns, const Emit& emit) {
  // The connection already ended for another reason, so the new code and reason are not used; only
  // a close still owed for the first cause goes out.
  if (over()) {
    flush(now_ns, emit);
    return;
  }
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(
      &e, app_code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  // The stored error points at the caller's reason text without copying it. That holds because the
  // flush() below writes the packet before this method returns. fail() has to come before it,
  // since flush() writes a close only when over() is true.
  impl_->owed_close = e;
  fail("closed: " + std::string(reason));
  flush(now_ns, emit);
}

}  // namespace qv_engine::quic
