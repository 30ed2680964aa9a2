/*
 * Runs a scripted WebSocket relay and an HTTP CONNECT proxy on loopback ports, each with its own
 * io_context and thread, for tests to steer. A relay connection passes through serve, which takes
 * a plan, upgrades the request, sends a welcome and then reads until the link fails; whatever goes
 * out is put in that connection's queue, which its writer coroutine empties. Calls from a test
 * either hop onto the server thread through run_on, for connection and room state, or take the
 * mutex, for plans, counters and records. The proxy answers CONNECT by plan and may then pump
 * bytes both ways.
 */
#include "testkit/relay.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/seams.hpp"
#include "qv_engine/net/policy.hpp"
#include "testkit/tls_ca.hpp"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Json = nlohmann::json;

namespace {
// Makes every awaited operation return its error code as the first tuple element instead of
// throwing, so the coroutines below test the code and leave quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Messages whose "peer" names the member they are for, not their sender.
const std::set<std::string, std::less<>> kAddressed = {"control_grant", "control_deny", "sound_stop"};

// Runs `fn` on the server's thread and waits for it.
template <class Fn>
auto run_on(asio::io_context& io, Fn fn) {
  // The posted handler refers to this local task, which works because the caller blocks in get()
  // until the result is stored; for the same reason `fn` may capture the caller's locals by
  // reference. An exception in `fn` is rethrown to the caller. Calling this on the server thread
  // itself would deadlock, since the only thread able to run the handler would be the one waiting.
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto done = task.get_future();
  asio::post(io, [&task] { task(); });
  return done.get();
}
}  // namespace

// ---------------------------------------------------------------- Relay tokens

namespace {

// HMAC-SHA256 of the text as 64 lower-case hex digits. The key is drawn at random on first use and
// kept for the life of the process, so a token verifies only in the process that issued it.
std::string token_mac(std::string_view signed_part) {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), int(k.size())) != 1) std::abort();
    return k;
  }();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(signed_part.data()),
       signed_part.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0x4D gives index 4, then 13, hence "4d".
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

// The value of one query parameter of a request target, percent-decoded.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  // Walks the pairs after '?' and returns the first whose name matches exactly. With
  // "/session/media?mode=recv&token=a%2Eb", asking for "token" skips the first pair and returns
  // "a.b". Names are compared undecoded, and a pair without '=' is passed over.
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = std::min(rest.find('&'), rest.size());
    const std::string_view pair = rest.substr(0, amp);
    // For the last pair `amp` equals rest.size(), so the skip is capped there; the view becomes
    // empty and the loop ends.
    rest.remove_prefix(std::min(amp + 1, rest.size()));
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    std::string out;
    const std::string_view v = pair.substr(eq + 1);
    for (size_t i = 0; i < v.size(); ++i) {
      // An escape is decoded only when both hex digits are present; "%4" at the end or "%G1" is
      // copied as it stands. A '+' stays a '+'.
      if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(uint8_t(v[i + 1])) &&
          std::isxdigit(uint8_t(v[i + 2]))) {
        out.push_back(char(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

// The MAC covers the prefix, the session id and the expiry together, so changing one of them
// invalidates the token. For sid "a.b" and expiry 900 the result is "rt1.a.b.900." followed by the
// hex MAC.
std::string issue_relay_token(const std::string& sid, int64_t exp_s) {
  const std::string body = "rt1." + sid + "." + std::to_string(exp_s);
  return body + "." + token_mac(body);
}

// Splits from the right, because a session id may itself contain dots. For the body "rt1.a.b.900"
// the last dot is at 7, so the sid is the 3 characters from offset 4, "a.b". The MAC is compared
// before the expiry is parsed.
std::optional<std::string> check_relay_token(std::string_view token, int64_t now_s) {
  const size_t mac_dot = token.rfind('.');
  if (!token.starts_with("rt1.") || mac_dot == std::string_view::npos) return std::nullopt;
  const std::string_view body = token.substr(0, mac_dot);
  if (token.substr(mac_dot + 1) != token_mac(body)) return std::nullopt;
  const size_t exp_dot = body.rfind('.');
  // Position 4 would mean an empty session id, as in "rt1..900", and position 3 none at all; both
  // are refused.
  if (exp_dot <= 4) return std::nullopt;
  const std::string_view sid = body.substr(4, exp_dot - 4);
  int64_t exp_s = 0;
  try {
    exp_s = std::stoll(std::string(body.substr(exp_dot + 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The expiry second itself is already too late: a token for 900 passes at 899 and fails at 900.
  if (exp_s <= now_s) return std::nullopt;
  return std::string(sid);
}

// ---------------------------------------------------------------- Relay

struct RConn {
  // The timer serves as a wake-up signal, not a clock. With its expiry at the maximum, a wait on
  // it finishes only when enqueue or end cancels it.
  RConn(tcp::socket s, asio::ssl::context& ctx) : ws(std::move(s), ctx), signal(ws.get_executor()) {
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  // One step for the writer. kText and kBinary are WebSocket messages; kRaw skips the framing and
  // goes straight into the TLS stream; the remaining kinds end the link in different ways, and
  // `code` matters only to kClose and kCloseAndGo.
  struct Cmd {
    enum class Kind { kText, kBinary, kRaw, kClose, kCloseNoCode, kDrop, kCloseAndGo } kind;
    std::string data;
    uint16_t code = 0;
  };
  websocket::stream<asio::ssl::stream<tcp::socket>> ws;
  asio::steady_timer signal;
  std::deque<Cmd> out;
  RelayPlan plan;
  uint32_t peer = 0;
  uint32_t pings = 0;
  // Set by the writer after a failed or final write and by Impl::end. It stops the writer, and
  // serve checks it before sending a delayed welcome.
  bool ended = false;
  bool recv_only = false;  // a member's DAW link ("mode=recv"): no roster entry, sends no media
  // A DAW plug-in's sending link ("mode=daw"): like a receive-only link it has no roster
  // entry, and its media goes to the receive-only links alone. Also marked recv_only.
  bool daw_sender = false;
  // Who the member is and what the room knows of it.
  int64_t uid = 0;
  std::string name;
  std::string ver;  // the version the member's program gave when it connected
  std::string role;
  bool muted = true;
  bool rec = false;
  uint32_t hand_pos = 0;  // the place of a raised hand in the room's queue; 0 when down

  // Must run on the server thread, as neither the queue nor the timer is locked. If the writer is
  // in the middle of a write the cancel wakes nobody, but the writer looks at the queue again
  // before it waits.
  void enqueue(Cmd c) {
    out.push_back(std::move(c));
    signal.cancel();
  }
};

struct Relay::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Server thread only.
  std::set<std::shared_ptr<RConn>> live;
  // Connections whose serve coroutine has returned but whose socket must stay open; the shared_ptr
  // here is what keeps them from closing.
  std::vector<std::shared_ptr<RConn>> held;
  // Members count up from 1, which leaves 0 free to mean "nobody" or "everyone" in the room
  // messages and hook results.
  uint32_t next_peer = 1;
  uint32_t next_recv_peer = 0x40000000;  // receive-only links
  std::map<uint8_t, BinaryHook> hooks;
  bool stamp_texts = false;
  std::optional<Json> roster_override;  // set_roster: the peer records every roster carries
  // keep_room: the room's own rules.
  bool room = false;
  Relay::MemberLookup lookup;
  std::function<void()> on_empty;  // the kept room's last member left
  uint32_t host = 0;
  uint32_t control_holder = 0;  // the member the host let control its screen; 0: nobody
  bool host_lock = false;
  uint32_t hand_count = 0;  // hands raised so far; each new one queues after them

  mutable std::mutex mutex;  // guards what tests read and the plans
  std::deque<RelayPlan> plans;
  RelayPlan default_plan;
  std::vector<std::string> targets;
  // The latest texts and binary messages that arrived, each list at most record_bytes.
  std::deque<std::string> texts;
  std::deque<std::vector<uint8_t>> binaries;
  size_t text_bytes = 0, binary_bytes = 0;
  size_t record_bytes = Relay::kDefaultRecordBytes;
  size_t pings = 0;
  size_t recv_only_media = 0;
  size_t requests = 0;
  bool require_tokens = false;
  std::vector<std::string> token_sessions;
  // A copy of live.size() that Relay::live can read from another thread, since the set itself
  // belongs to the server thread.
  std::atomic<size_t> live_count{0};

  // Adds one message to a record and drops the oldest beyond record_bytes; mutex held.
  template <class T>
  void keep(std::deque<T>& record, size_t& bytes, T message) {
    // A message larger than the whole allowance is not recorded, as making room for it would empty
    // the record and still not suffice. Otherwise the oldest go: with a limit of 100 and messages
    // of 60 and 30 held, adding 40 makes 130, so the 60 is dropped and 70 remain.
    if (message.size() > record_bytes) return;
    bytes += message.size();
    record.push_back(std::move(message));
    trim(record, bytes);
  }
  template <class T>
  void trim(std::deque<T>& record, size_t& bytes) {
    // `bytes` must stay the exact sum of the sizes held. An empty record then has 0 bytes, which
    // cannot exceed the limit, so front() is not called on an empty deque.
    while (bytes > record_bytes) {
      bytes -= record.front().size();
      record.pop_front();
    }
  }

  // Queued plans are used up one per connection in push order; after that the default plan
  // applies. It takes the mutex itself, so a caller must not already hold it.
  RelayPlan next_plan() {
    std::lock_guard lock(mutex);
    if (plans.empty()) return default_plan;
    RelayPlan p = plans.front();
    plans.pop_front();
    return p;
  }

  // Builds the peer list from the first source that applies: the fixed override, the room's full
  // member records, or the short made-up records for a relay that keeps no room. DAW links are
  // left out of both built lists.
  Json roster() const {
    if (roster_override) return *roster_override;
    Json peers = Json::array();
    if (room) {
      std::vector<const RConn*> members;
      for (const auto& c : live)
        if (!c->recv_only) members.push_back(c.get());
      // `live` is ordered by pointer value, so the room's roster is sorted by peer number to give
      // the order in which members were numbered.
      std::sort(members.begin(), members.end(), [](const RConn* a, const RConn* b) { return a->peer < b->peer; });
      for (const RConn* c : members)
        peers.push_back({{"peer", c->peer},
                         {"uid", c->uid},
                         {"name", c->name},
                         {"role", c->role},
                         {"host", c->peer == host},
                         {"muted", c->muted},
                         {"talk", true},
                         {"rec", c->rec},
                         {"hand", c->hand_pos != 0},
                         {"handPos", c->hand_pos},
                         {"conn", c->peer},
                         {"ver", c->ver}});
      return peers;
    }
    for (const auto& c : live)
      if (!c->recv_only)
        peers.push_back({{"peer", c->peer},
                         {"uid", 100 + c->peer},
                         {"name", "user " + std::to_string(c->peer)},
                         {"talk", true}});
    return peers;
  }

  // Serialises once and queues the same text for every live link, the DAW links included.
  void send_all(const Json& message) {
    const std::string text = message.dump();
    for (const auto& c : live) c->enqueue({RConn::Cmd::Kind::kText, text});
  }

  // Gives null for an unknown number and for 0, which no member has; callers rely on that to
  // ignore a bad "peer" field. The pointer is good only while `live` holds the connection.
  RConn* member(uint32_t peer) const {
    for (const auto& c : live)
      if (!c->recv_only && c->peer == peer) return c.get();
    return nullptr;
  }

  // Control of the old host's screen ends first, then the new host is announced, then the roster
  // follows, whose "host" flags are read from the updated field. If 1 hosts, 2 holds control and 3
  // takes over, everyone receives "control" with peer 0, "host" with peer 3, then "peers". Passing
  // 0 leaves the room without a host.
  void set_host(uint32_t peer) {
    if (peer != host) announce_control(0, "host_changed");
    host = peer;
    const RConn* h = member(peer);
    send_all({{"t", "host"}, {"peer", peer}, {"name", h ? h->name : std::string()}});
    send_peers_except(nullptr);
  }

  static bool decides(const RConn& c) { return c.role == "owner" || c.role == "cohost"; }

  // The host of the room, else the one the connection's welcome named.
  uint32_t hosting(const RConn& c) const { return host != 0 ? host : c.plan.host; }

  // Tells everyone who controls the host's screen now (0: nobody, with the reason).
  void announce_control(uint32_t peer, const std::string& reason) {
    // Ending control that nobody holds sends nothing, so callers need not check for a holder
    // first.
    if (peer == 0 && control_holder == 0) return;
    control_holder = peer;
    const RConn* holder = member(peer);
    Json m{{"t", "control"}, {"peer", peer}, {"name", holder ? holder->name : std::string()}};
    if (peer == 0) m["reason"] = reason;
    send_all(m);
  }

  // The messages the room answers itself rather than forwarding; true when `v` was one.
  bool room_message(RConn& c, const Json& v) {
    // The caller has already checked that "t" is a string. `v` is const, and the const operator[]
    // of nlohmann::json requires the key to exist, so optional fields are tested with contains()
    // before they are read.
    const std::string t = v["t"];
    if (t == "host_request") {
      // A listener is refused whether or not the lock is on; the lock further limits hosting to
      // the owner and co-hosts. A request from the member already hosting gets no reply.
      if (c.role == "listener" || (host_lock && !decides(c))) {
        c.enqueue(
            {RConn::Cmd::Kind::kText,
             Json{{"t", "error"}, {"code", "host_locked"}, {"msg", "The owner decides who hosts here."}}.dump()});
      } else if (host != c.peer) {
        set_host(c.peer);
      }
      return true;
    }
    if (t == "host_release") {
      if (host == c.peer) set_host(0);
      return true;
    }
    if (t == "host_give") {
      // A missing, negative or non-numeric "peer" becomes 0, for which member() finds nobody, so
      // the message is swallowed without effect.
      const uint32_t to = v.contains("peer") && v["peer"].is_number_unsigned() ? v["peer"].get<uint32_t>() : 0;
      const RConn* target = member(to);
      // Either the current host or someone who decides may hand over, and only to a member who is
      // present, is not a listener and does not host already.
      if ((host == c.peer || decides(c)) && target && target->role != "listener" && to != host) set_host(to);
      return true;
    }
    if (t == "host_ask") {
      const std::string ask = Json{{"t", "host_ask"}, {"peer", c.peer}, {"uid", c.uid}, {"name", c.name}}.dump();
      uint64_t reached = 0;
      for (const auto& o : live)
        if (o.get() != &c && !o->recv_only && decides(*o)) {
          o->enqueue({RConn::Cmd::Kind::kText, ask});
          ++reached;
        }
      // The asker learns how many deciding members received the question; 0 means that no other
      // owner or co-host was connected.
      c.enqueue({RConn::Cmd::Kind::kText, Json{{"t", "host_ask_sent"}, {"to", reached}}.dump()});
      return true;
    }
    if (t == "rec") {
      const bool on = v.contains("on") && v["on"] == true;
      // Only switching on needs permission; a member may always report that recording stopped. A
      // missing "on" counts as off.
      if (on && !decides(c) && host != c.peer) {
        c.enqueue(
            {RConn::Cmd::Kind::kText,
             Json{{"t", "rec_denied"}, {"reason", "Recording is for the owner, co-hosts and the host."}}.dump()});
        return true;
      }
      c.rec = on;
      send_all({{"t", "rec"}, {"peer", c.peer}, {"on", on}, {"uid", c.uid}, {"name", c.name}});
      send_peers_except(nullptr);
      return true;
    }
    // Raised hands are the room's: every roster carries them, so a roster sent for another
    // reason never lowers one.
    if (t == "hand") {
      const bool up = v.contains("up") && v["up"] == true;
      // Repeating the present state is ignored, so raising a hand that is already up does not cost
      // the member its place.
      if (up == (c.hand_pos != 0)) return true;
      // Places come from a counter that does not go back. If A raises (1), B raises (2) and A
      // lowers and raises again, A gets 3 and now stands behind B.
      c.hand_pos = up ? ++hand_count : 0;
      // Raising is announced to the others as an event of its own; lowering shows only in the
      // roster sent next.
      if (up) send_all_except(&c, {{"t", "hand"}, {"peer", c.peer}, {"uid", c.uid}, {"name", c.name}});
      send_peers_except(nullptr);
      return true;
    }
    // Remote control as the room rules it: a viewer's request reaches the host alone, with
    // the viewer's peer and name; the host's grant, and the end of control by the host or
    // by the holder, are announced to everyone as the room's "control" message.
    if (t == "control_request") {
      // With no host, or when the host itself asks, nothing is sent, not even the "sent"
      // confirmation, and the message still counts as handled.
      RConn* h = member(hosting(c));
      if (h && h != &c) {
        h->enqueue(
            {RConn::Cmd::Kind::kText, Json{{"t", "control_request"}, {"peer", c.peer}, {"name", c.name}}.dump()});
        c.enqueue({RConn::Cmd::Kind::kText, Json{{"t", "control_request_sent"}, {"ttl", 60}}.dump()});
      }
      return true;
    }
    if (t == "control_cancel") {
      if (RConn* h = member(hosting(c)); h && h != &c)
        h->enqueue({RConn::Cmd::Kind::kText, Json{{"t", "control_request_cancel"}, {"peer", c.peer}}.dump()});
      return true;
    }
    if (t == "control_grant") {
      const uint32_t to = v.contains("peer") && v["peer"].is_number_unsigned() ? v["peer"].get<uint32_t>() : 0;
      // A grant counts only from the host and only for another member who is present. Since
      // member(0) is null, a bad "peer" cannot end up as an announcement that control was lost.
      if (c.peer == hosting(c) && member(to) && to != c.peer) announce_control(to, "");
      return true;
    }
    if (t == "control_revoke") {
      const std::string reason =
          v.contains("reason") && v["reason"].is_string() ? v["reason"].get<std::string>() : "";
      if (c.peer == hosting(c) || c.peer == control_holder) announce_control(0, reason);
      return true;
    }
    if (t == "control_deny") {
      // The host's refusal reaches the asker alone, as the room's own answer.
      const uint32_t to = v.contains("peer") && v["peer"].is_number_unsigned() ? v["peer"].get<uint32_t>() : 0;
      if (RConn* asker = member(to); asker && c.peer == hosting(c))
        asker->enqueue({RConn::Cmd::Kind::kText, Json{{"t", "control_denied"}}.dump()});
      return true;
    }
    // The room changes its own hand state here but returns false, so serve still stamps the
    // message and forwards it. The new roster is queued ahead of it. An integer "uid" limits the
    // change to that user; without one every hand goes down.
    if (t == "hand_lower" || (t == "mute_all" && v.contains("on") && v["on"] == false)) {
      const bool one = v.contains("uid") && v["uid"].is_number_integer();
      for (const auto& o : live)
        if (!one || o->uid == v["uid"].get<int64_t>()) o->hand_pos = 0;
      send_peers_except(nullptr);
      return false;
    }
    if (t == "voice_state") {
      // Anything but an explicit false counts as muted, in line with the initial state of a
      // connection. A roster goes out only when the state changes.
      const bool muted = !(v.contains("muted") && v["muted"] == false);
      if (muted != c.muted) {
        c.muted = muted;
        send_peers_except(nullptr);
      }
      return true;
    }
    return false;
  }

  void send_all_except(const RConn* except, const Json& message) {
    const std::string text = message.dump();
    for (const auto& c : live)
      if (c.get() != except) c->enqueue({RConn::Cmd::Kind::kText, text});
  }

  // The roster is built once and shared by all receivers. Null excludes nobody, which is how the
  // room handlers reach the sender too.
  void send_peers_except(const RConn* except) {
    const std::string text = Json{{"t", "peers"}, {"peers", roster()}}.dump();
    for (const auto& c : live)
      if (c.get() != except) c->enqueue({RConn::Cmd::Kind::kText, text});
  }

  // The one place that writes to a connection after the upgrade. Beast allows a single outstanding
  // write per stream, and taking commands one by one from the queue keeps to that and preserves
  // their order.
  asio::awaitable<void> writer(std::shared_ptr<RConn> c) {
    while (!c->ended) {
      if (c->out.empty()) {
        // The wait's result is ignored, as being cancelled is the signal. Nothing can slip in
        // between the empty check and the wait, because both run on the server thread without a
        // suspension between them.
        co_await c->signal.async_wait(kTuple);
        continue;
      }
      // Moved into a local because asio::buffer only points at the data, which has to live until
      // the awaited write is done.
      RConn::Cmd cmd = std::move(c->out.front());
      c->out.pop_front();
      boost::system::error_code ec;
      switch (cmd.kind) {
        case RConn::Cmd::Kind::kText:
        case RConn::Cmd::Kind::kBinary: {
          c->ws.text(cmd.kind == RConn::Cmd::Kind::kText);
          auto [e, n] = co_await c->ws.async_write(asio::buffer(cmd.data), kTuple);
          ec = e;
          break;
        }
        // next_layer() is the TLS stream, so the bytes are encrypted but get no WebSocket frame;
        // the client reads them as if they were frame bytes.
        case RConn::Cmd::Kind::kRaw: {
          auto [e, n] = co_await asio::async_write(c->ws.next_layer(), asio::buffer(cmd.data), kTuple);
          ec = e;
          break;
        }
        case RConn::Cmd::Kind::kClose: {
          auto [e] = co_await c->ws.async_close(websocket::close_reason(cmd.code), kTuple);
          ec = e ? e : asio::error::eof;  // nothing more is written after a close
          break;
        }
        case RConn::Cmd::Kind::kCloseNoCode: {
          auto [e] = co_await c->ws.async_close(websocket::close_reason(), kTuple);
          ec = e ? e : asio::error::eof;
          break;
        }
        // The frame is 0x88 (final, close), a length of 2 and the code with its high byte first:
        // 1000 is 0x03E8, so 88 02 03 E8 goes out.
        case RConn::Cmd::Kind::kCloseAndGo: {
          // A close frame written past the WebSocket layer, then the end of the stream.
          const std::string frame = {char(0x88), char(2), char(cmd.code >> 8), char(cmd.code & 0xFF)};
          auto [e, n] = co_await asio::async_write(c->ws.next_layer(), asio::buffer(frame), kTuple);
          boost::system::error_code ignored;
          // Shuts only the sending direction, and at the TCP level, so the client sees the stream
          // end right after the close frame. The reading side stays open and serve keeps reading
          // until the client goes.
          beast::get_lowest_layer(c->ws).shutdown(tcp::socket::shutdown_send, ignored);
          ec = e ? e : asio::error::eof;
          break;
        }
        // Closes the TCP socket with neither a close frame nor a TLS shutdown, as a lost
        // connection would look. A read pending in serve fails and leads to end().
        case RConn::Cmd::Kind::kDrop:
          beast::get_lowest_layer(c->ws).close(ec);
          ec = asio::error::eof;
          break;
      }
      // Stops the writer and abandons whatever is still queued. Removal from `live` is left to
      // serve, once its read fails.
      if (ec) c->ended = true;
    }
  }

  // Wakes the writer so that it leaves and drops its reference, then removes the connection before
  // anything is announced, so the rosters sent below no longer list it. The erase result makes the
  // clean-up happen once.
  void end(const std::shared_ptr<RConn>& c) {
    c->ended = true;
    c->signal.cancel();
    if (live.erase(c) > 0) {
      live_count = live.size();
      if (room && !c->recv_only && host == c->peer) set_host(0);
      // If the leaver was the host, set_host(0) has already ended control with "host_changed" and
      // cleared the holder, so "left" is reported only for a holder who was not hosting.
      if (room && !c->recv_only && control_holder == c->peer) announce_control(0, "left");
      send_peers_except(c.get());
      // DAW links do not count as members, so the room is empty even while some are connected. The
      // callback runs on the server thread and must not call Relay methods that go through run_on,
      // which would wait for this same thread.
      if (room && on_empty &&
          std::none_of(live.begin(), live.end(), [](const std::shared_ptr<RConn>& o) { return !o->recv_only; }))
        on_empty();
    }
  }

  // Until the connection is put into `live`, returning simply releases it and closes the socket.
  // Afterwards it must leave through end(), or be parked in `held` when the plan says not to read.
  asio::awaitable<void> serve(std::shared_ptr<RConn> c) {
    auto [tls_ec] = co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    if (tls_ec) co_return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The upgrade request is read as plain HTTP first, so its target can be recorded and checked,
    // and the request refused, before the WebSocket handshake takes place.
    auto [req_ec, req_n] = co_await http::async_read(c->ws.next_layer(), buf, req, kTuple);
    if (req_ec) co_return;
    unsigned token_refusal = 0;
    {
      std::lock_guard lock(mutex);
      targets.emplace_back(req.target());
      ++requests;
      if (require_tokens) {
        const std::string_view target = req.target();
        const auto token = query_param(target, "token");
        const int64_t now_s =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const auto sid = token ? check_relay_token(*token, now_s) : std::nullopt;
        const std::string_view path = target.substr(0, target.find('?'));
        // The path is judged before the token: an unknown path gets 404 even with a good token,
        // while a known path with a missing, altered or expired token gets 401.
        if (path != "/session/media" && path != "/session/ws") {
          token_refusal = 404;
        } else if (!sid) {
          token_refusal = 401;
        } else {
          token_sessions.push_back(*sid);
        }
      }
    }
    // Comes after the locked block because next_plan locks the same mutex. A request refused for
    // its token or path does not use up a queued plan.
    c->plan = token_refusal ? RelayPlan{.refuse_status = token_refusal} : next_plan();
    // The client's request stays unanswered on an open socket. The connection is not in `live`, so
    // broadcasts pass it by and it is not counted.
    if (c->plan.never_answer) {
      held.push_back(c);
      co_return;
    }
    if (c->plan.refuse_status != 0) {
      http::response<http::string_body> res{http::status(c->plan.refuse_status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused";
      res.prepare_payload();
      co_await http::async_write(c->ws.next_layer(), res, kTuple);
      co_await c->ws.next_layer().async_shutdown(kTuple);
      co_return;
    }
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(60);  // slow under load; the clients' limits decide
    // With no idle limit and no pings of its own, the relay never drops a quiet client or keeps
    // one alive; pings seen by a test are the client's own JSON ones.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    c->ws.set_option(t);
    // The limit is 1,048,576 bytes; a longer message fails the read and so ends the connection.
    c->ws.read_message_max(1 << 20);
    auto [acc_ec] = co_await c->ws.async_accept(req, kTuple);
    if (acc_ec) co_return;
    const auto mode = query_param(std::string_view(req.target()), "mode");
    // An absent mode equals neither string, which leaves an ordinary member.
    c->daw_sender = mode == "daw";
    c->recv_only = mode == "recv" || c->daw_sender;
    // Members keep their numbering (1, 2, ...) whenever their DAW links connect.
    c->peer = c->recv_only ? next_recv_peer++ : next_peer++;
    c->uid = 100 + c->peer;
    c->name = "user " + std::to_string(c->peer);
    c->role = c->plan.role;
    // Members see each other's versions in the room (recording waits for new enough ones).
    c->ver = query_param(std::string_view(req.target()), "ver").value_or("");
    // Runs on the server thread, with an empty string when the target has no token. If the lookup
    // finds nobody, the default identity stays: peer 3 is "user 3" with uid 103.
    if (room && lookup && !c->recv_only)
      if (auto who = lookup(query_param(std::string_view(req.target()), "token").value_or(""))) {
        c->uid = who->uid;
        c->name = who->name;
        if (!who->role.empty()) c->role = who->role;
        // The session's own mode decides, as the service's relay offers it.
        if (who->e2e) c->plan.e2e = true;
      }
    // Registered before the welcome, so during a welcome delay the connection is already counted,
    // appears in rosters and can receive broadcasts ahead of its welcome.
    live.insert(c);
    live_count = live.size();
    asio::co_spawn(io, writer(c), asio::detached);
    if (c->plan.welcome) {
      if (c->plan.welcome_delay.count() > 0) {
        asio::steady_timer delay(io, c->plan.welcome_delay);
        co_await delay.async_wait(kTuple);
      }
      // The link may have failed during the delay. The roster is built only now, so it includes
      // whoever joined in the meantime.
      if (!c->ended) {
        Json welcome{
            {"t", "welcome"}, {"peer", c->peer}, {"conn", c->peer}, {"role", c->role}, {"peers", roster()}};
        if (c->plan.e2e) welcome["e2e"] = Json::object();
        // A host set by the plan takes precedence over the room's real one.
        if (c->plan.host != 0) welcome["host"] = c->plan.host;
        else if (room && host != 0) welcome["host"] = host;
        if (room) welcome["hostLock"] = host_lock;
        c->enqueue({RConn::Cmd::Kind::kText, welcome.dump()});
        send_peers_except(c.get());
        // Queued behind the welcome, so the client receives the welcome before the close.
        if (c->plan.close_after_welcome) c->enqueue({RConn::Cmd::Kind::kClose, {}, *c->plan.close_after_welcome});
      }
    }
    // Without a read loop the connection never reaches end(): it stays in `live`, still receives
    // what is sent, and remains until the relay is destroyed.
    if (!c->plan.read) {
      held.push_back(c);
      co_return;
    }
    beast::flat_buffer in;
    for (;;) {
      auto [ec, n] = co_await c->ws.async_read(in, kTuple);
      if (ec) break;
      const auto data = in.cdata();
      std::string bytes(static_cast<const char*>(data.data()), data.size());
      // async_read appends to the buffer, so it is emptied after the copy; otherwise the next
      // message would arrive glued to this one.
      in.consume(in.size());
      if (c->ws.got_text()) {
        // Parsing without exceptions: malformed text gives a value that is not an object, `typed`
        // is false, and the text is forwarded unchanged.
        const Json v = Json::parse(bytes, nullptr, false);
        const bool typed = v.is_object() && v.contains("t") && v["t"].is_string();
        if (typed && v["t"] == "ping") {
          {
            std::lock_guard lock(mutex);
            ++pings;
          }
          // The relay-wide count goes up for every ping, while this per-connection one advances
          // only under such a plan. With a number of 3, pings one and two are treated as usual and
          // the third gets the close instead of a pong.
          if (c->plan.close_on_ping && ++c->pings == c->plan.close_on_ping_number) {
            c->enqueue({RConn::Cmd::Kind::kCloseAndGo, {}, *c->plan.close_on_ping});
            continue;
          }
          if (c->plan.answer_pings) {
            Json pong = {{"t", "pong"}};
            // Echoes the client's own "ts" whatever its type, or null when there was none.
            pong["ts"] = v.contains("ts") ? v["ts"] : Json();
            c->enqueue({RConn::Cmd::Kind::kText, pong.dump()});
          }
          continue;
        }
        {
          std::lock_guard lock(mutex);
          // Recorded before the room acts or any stamping is done, so tests see exactly what the
          // client sent. Pings have already been dealt with and do not appear.
          keep(texts, text_bytes, bytes);
        }
        // Only queues the close; the loop reads on until the stream ends and then runs end().
        if (typed && v["t"] == "leave" && c->plan.answer_leave) {
          c->enqueue({RConn::Cmd::Kind::kClose, {}, 1000});
          continue;
        }
        if (room && typed && room_message(*c, v)) continue;
        // The addressed kinds skip this branch, where stamping would replace the addressee in
        // "peer" with the sender.
        if (room && typed && !kAddressed.contains(v["t"].get<std::string>())) {
          // Receivers learn who spoke from the relay, never from the sender's own claim.
          Json stamped = v;
          stamped["peer"] = c->peer;
          stamped["uid"] = c->uid;
          stamped["name"] = c->name;
          bytes = stamped.dump();
        } else if (stamp_texts && typed) {
          Json stamped = v;
          stamped["peer"] = c->peer;
          bytes = stamped.dump();
        }
        for (const auto& o : live)
          if (o != c) o->enqueue({RConn::Cmd::Kind::kText, bytes});
      } else {
        {
          std::lock_guard lock(mutex);
          if (c->recv_only && !c->daw_sender) {
            ++recv_only_media;
            continue;  // a receive-only link carries no media of its own
          }
          keep(binaries, binary_bytes, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
        // A DAW sender's bytes go out as they came, with no peer stamp and no hook.
        if (c->daw_sender) {
          for (const auto& o : live)
            if (o->recv_only && !o->daw_sender) o->enqueue({RConn::Cmd::Kind::kBinary, bytes});
          continue;
        }
        // The relay stamps the sender's peer id into every frame header it forwards.
        if (bytes.size() >= 20 && uint8_t(bytes[0]) == 0x4D) {
          // Writes the peer number into bytes 4 to 7, lowest byte first: peer 258 (0x102) becomes
          // 02 01 00 00. The size check above guarantees that those bytes exist.
          for (int i = 0; i < 4; ++i) bytes[4 + i] = char((c->peer >> (8 * i)) & 0xFF);
        }
        // Byte 2 selects the hook. A hook takes the place of forwarding: it gets the stamped
        // message and returns what to send and to whom, where 0 means every link, the sender
        // included. Returning nothing drops the message.
        if (bytes.size() >= 20 && hooks.contains(uint8_t(bytes[2]))) {
          for (auto& [to, m] : hooks[uint8_t(bytes[2])](c->peer, std::vector<uint8_t>(bytes.begin(), bytes.end())))
            for (const auto& o : live)
              if (to == 0 || o->peer == to)
                o->enqueue({RConn::Cmd::Kind::kBinary, std::string(m.begin(), m.end())});
          continue;
        }
        for (const auto& o : live)
          if (o != c) o->enqueue({RConn::Cmd::Kind::kBinary, bytes});
      }
    }
    end(c);
  }

  // Each connection gets its own coroutine, so a slow handshake does not hold up the next client.
  // A failed accept ends the loop for good.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::make_shared<RConn>(std::move(sock), ctx)), asio::detached);
    }
  }

  // Returns once the command is queued on every live connection, not once it has been written; a
  // test that needs the effect has to wait for it.
  void broadcast(RConn::Cmd cmd) {
    run_on(io, [&] {
      for (const auto& c : live) c->enqueue(cmd);
      return 0;
    });
  }
};

Relay::Relay() : impl_(std::make_unique<Impl>()) {
  const TlsCa& ca = TlsCa::shared();
  impl_->ctx.use_certificate_chain_file(ca.server_cert_path());
  impl_->ctx.use_private_key_file(ca.server_key_path(), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, which port() reports. The acceptor listens before
  // the constructor returns, so clients may connect at once.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before the thread starts, because run() returns immediately when the io_context has no
  // work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

// stop() abandons pending operations, so clients get no close frame and the room-empty callback is
// not run. The thread must be joined before the containers are touched, as until then it owns
// them.
Relay::~Relay() {
  impl_->io.stop();
  impl_->thread.join();
  // Streams go before the io_context they belong to.
  impl_->live.clear();
  impl_->held.clear();
}

uint16_t Relay::port() const { return impl_->acceptor.local_endpoint().port(); }

// The URL names the service's domain, not this machine; route_here is what supplies the loopback
// address for it. The path is one that the token check accepts.
std::string Relay::ws_url(const std::string& id) {
  return "wss://" + id + "." + std::string(qv_engine::policy::SERVICE_DOMAIN) + "/session/media";
}

// Passes on this relay's address together with the CA certificate from the same TlsCa that
// supplies the server's certificate. Without QV_TEST_SEAMS it does nothing.
void Relay::route_here() const {
#ifdef QV_TEST_SEAMS
  namespace seams = qv_base::seams;
  seams::set_route("*", 443, {"127.0.0.1", port()});
  seams::set_extra_trust_anchor(TlsCa::shared().ca_cert_path());
#endif
}

void Relay::require_tokens(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->require_tokens = on;
}

std::vector<std::string> Relay::token_sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->token_sessions;
}

void Relay::push_plan(RelayPlan plan) {
  std::lock_guard lock(impl_->mutex);
  impl_->plans.push_back(std::move(plan));
}

void Relay::set_default_plan(RelayPlan plan) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_plan = std::move(plan);
}

size_t Relay::live() const { return impl_->live_count.load(); }
size_t Relay::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void Relay::send_text_all(const std::string& text) { impl_->broadcast({RConn::Cmd::Kind::kText, text}); }
// Only stores the list; nothing is sent until the next welcome or roster, and from then on it
// hides the real members, even in a kept room.
void Relay::set_roster(const std::string& peers_json) {
  run_on(impl_->io, [&] { impl_->roster_override = Json::parse(peers_json, nullptr, false); });
}

// Call it before clients connect: the lookup is consulted only while a connection is being set up,
// so links already open keep their default identity.
void Relay::keep_room(MemberLookup members) {
  run_on(impl_->io, [&] {
    impl_->room = true;
    impl_->lookup = std::move(members);
    return 0;
  });
}

void Relay::on_room_empty(std::function<void()> fn) {
  run_on(impl_->io, [&] {
    impl_->on_empty = std::move(fn);
    return 0;
  });
}

// Setting the same value again sends nothing. Turning the lock on does not remove a host who is
// already hosting.
void Relay::set_host_lock(bool on) {
  run_on(impl_->io, [&] {
    if (impl_->host_lock == on) return 0;
    impl_->host_lock = on;
    if (impl_->room) impl_->send_all({{"t", "host_policy"}, {"lock", on}});
    return 0;
  });
}

void Relay::stamp_text_sender(bool on) {
  run_on(impl_->io, [&] { impl_->stamp_texts = on; });
}

// Replaces an earlier hook for the same kind. It will be called on the server thread, so it must
// not use Relay methods that go through run_on.
void Relay::set_binary_hook(uint8_t kind, BinaryHook hook) {
  run_on(impl_->io, [&] {
    impl_->hooks[kind] = std::move(hook);
    return 0;
  });
}

void Relay::send_binary_all(const std::vector<uint8_t>& bytes) {
  impl_->broadcast({RConn::Cmd::Kind::kBinary, std::string(bytes.begin(), bytes.end())});
}
void Relay::send_raw_all(const std::vector<uint8_t>& bytes) {
  impl_->broadcast({RConn::Cmd::Kind::kRaw, std::string(bytes.begin(), bytes.end())});
}
// Queued like any other command, so messages sent before it still go out first.
void Relay::close_all(uint16_t code) { impl_->broadcast({RConn::Cmd::Kind::kClose, {}, code}); }
void Relay::close_all_without_code() { impl_->broadcast({RConn::Cmd::Kind::kCloseNoCode, {}}); }
void Relay::drop_all() { impl_->broadcast({RConn::Cmd::Kind::kDrop, {}}); }

std::vector<std::string> Relay::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}
std::vector<std::string> Relay::texts() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->texts.begin(), impl_->texts.end()};
}
std::vector<std::vector<uint8_t>> Relay::binaries() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->binaries.begin(), impl_->binaries.end()};
}
// A lower limit takes effect at once by dropping the oldest entries, separately for texts and
// binaries.
void Relay::keep_record(size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->record_bytes = bytes;
  impl_->trim(impl_->texts, impl_->text_bytes);
  impl_->trim(impl_->binaries, impl_->binary_bytes);
}
size_t Relay::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

size_t Relay::recv_only_media() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recv_only_media;
}

// Polls every 2 ms on the calling thread. The condition is tested before the clock, so even a cap
// of zero tests it once, and it is tested again after each sleep.
bool Relay::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds cap) {
  const auto give_up = std::chrono::steady_clock::now() + cap;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---------------------------------------------------------------- ConnectProxy

struct ConnectProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::deque<ProxyPlan> plans;
  std::vector<std::string> requests;

  // An empty queue gives a default-constructed plan; the last one pushed is not repeated.
  ProxyPlan next_plan() {
    std::lock_guard lock(mutex);
    if (plans.empty()) return {};
    ProxyPlan p = plans.front();
    plans.pop_front();
    return p;
  }

  // Carries one direction of the tunnel. When either side ends or fails, both sockets are closed,
  // which makes the opposite pump's pending read fail and finish as well.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    asio::streambuf head;
    auto [ec, n] = co_await asio::async_read_until(*client, head, "\r\n\r\n", kTuple);
    if (ec) co_return;
    // `n` counts up to and including the blank line, so the recorded request is the header alone
    // even if more had already arrived.
    const std::string request(static_cast<const char*>(head.data().data()), n);
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    const ProxyPlan plan = next_plan();
    if (plan.close_without_reply) co_return;
    // Sends the reply one byte at a time with a wait before each: 40 bytes with a gap of 10 ms
    // take at least 400 ms.
    if (plan.byte_gap.count() > 0) {
      asio::steady_timer gap(io);
      for (char ch : plan.reply) {
        gap.expires_after(plan.byte_gap);
        co_await gap.async_wait(kTuple);
        auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(&ch, 1), kTuple);
        if (wec) co_return;
      }
    } else {
      auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(plan.reply), kTuple);
      if (wec) co_return;
    }
    // A tunnel needs both the plan's consent and a " 200" in the reply. In other cases the
    // connection is held open for up to 30 seconds, so a client is not helped along by an early
    // close.
    if (!plan.tunnel || plan.reply.find(" 200") == std::string::npos) {
      asio::steady_timer linger(io, std::chrono::seconds(30));  // hold until the client gives up
      co_await linger.async_wait(kTuple);
      co_return;
    }
    // "CONNECT host:port HTTP/1.1"
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.find(' ', sp1 + 1);
    const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    // For "CONNECT h:443 HTTP/1.1" the spaces are at 7 and 13, so the target is "h:443". Splitting
    // at its last colon keeps a host that contains colons whole.
    const size_t colon = target.rfind(':');
    const std::string host = target.substr(0, colon);
    const auto port = uint16_t(std::stoi(target.substr(colon + 1)));
    tcp::endpoint to;
    // A test route wins over DNS; the name is resolved only when no route exists for that host and
    // port.
    if (auto r = qv_base::seams::route_for(host, port)) {
      to = tcp::endpoint(asio::ip::make_address(r->ip), r->port);
    } else {
      tcp::resolver resolver(io);
      auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
      if (rec || results.empty()) co_return;
      to = results.begin()->endpoint();
    }
    auto upstream = std::make_shared<tcp::socket>(io);
    // The success reply has already gone out, so if this fails the client sees its tunnel close
    // rather than an error status.
    auto [cec] = co_await upstream->async_connect(to, kTuple);
    if (cec) co_return;
    // Each pump holds both sockets, so they outlive this coroutine and close when the pumps end.
    asio::co_spawn(io, pump(client, upstream), asio::detached);
    asio::co_spawn(io, pump(upstream, client), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // As in Relay, the accept loop is queued first so that run() has work when the thread enters it.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

// The thread is joined before impl_ is destroyed, because it runs on the io_context inside it.
ConnectProxy::~ConnectProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string ConnectProxy::setting() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

void ConnectProxy::push_plan(ProxyPlan plan) {
  std::lock_guard lock(impl_->mutex);
  impl_->plans.push_back(std::move(plan));
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace testkit
