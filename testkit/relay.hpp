#pragma once
// testkit Relay: a local stand-in of the service's WebSocket relay, over TLS with the
// test CA's server certificate, on 127.0.0.1 and a free port. It speaks what the relay
// link expects of the real relay:
//   - the upgrade request's target (path, "token", "cid", "v", suffix) is recorded;
//   - a plan per connection decides the upgrade: accept, refuse with an HTTP status, or
//     never answer; then a welcome {"t":"welcome","peer","conn","role","peers"} and a
//     {"t":"peers"} update to the others;
//   - a member's receive-only DAW link ("mode=recv" in the query, on "/session/media" or
//     "/session/ws") gets the welcome and every forwarded message but has no roster entry
//     and a peer id of its own range (members are numbered as if it were not there), and
//     any binary message it sends is dropped;
//   - a DAW plug-in's sending link ("mode=daw") is placed as a receive-only link, and the
//     binary messages it sends (the DAW's audio frames) go to the receive-only links alone;
//   - "ping" texts get {"t":"pong","ts":<the ping's ts>}; "leave" is closed with 1000;
//   - binary messages with a frame header get the sender's peer id stamped at offset 4
//     and go to every other connection; other texts go to the others unchanged;
//   - tests act on live connections: send any text, binary or raw bytes (even a masked
//     frame), close with a code or without one, drop the TCP connection, announce a move.
// Thread-safe; the relay's own thread serves everything until the object is destroyed,
// which closes every connection. Nothing is left running.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// Relay tokens as the local Service hands them out: "rt1.<sid>.<exp>.<mac>", with exp in
// Unix seconds and mac the hex HMAC-SHA256 of "rt1.<sid>.<exp>" under a key drawn once
// per process, so a Relay that requires tokens accepts exactly those a Service of the
// same process issued. Every character is in the bearer-token and URL-unreserved sets.
std::string issue_relay_token(const std::string& sid, int64_t exp_s);
// The session id of a token issued here whose exp lies after now_s.
std::optional<std::string> check_relay_token(std::string_view token, int64_t now_s);

struct RelayPlan {
  unsigned refuse_status = 0;  // answer the upgrade with this HTTP status instead
  bool never_answer = false;   // leave the upgrade request unanswered
  bool welcome = true;         // welcome the connection right after the upgrade
  std::chrono::milliseconds welcome_delay{0};
  bool answer_pings = true;
  bool answer_leave = true;                     // close a "leave" with 1000
  bool read = true;                             // false: never read from the connection (its sender stalls)
  std::optional<uint16_t> close_after_welcome;  // then close with this code at once
  // On receiving ping number `close_on_ping_number`, write a close frame with this code and
  // end the TCP stream at once, without waiting for the link's answer, so that whatever the
  // link is writing then fails under it.
  std::optional<uint16_t> close_on_ping;
  uint32_t close_on_ping_number = 1;
  std::string role = "musician";
  bool e2e = false;   // the welcome offers end-to-end encryption ("e2e": {})
  uint32_t host = 0;  // the welcome names this peer id as the room's host ("host")
};

// A member as the service's accounts know it: what the room's roster says of it.
struct RelayMember {
  int64_t uid = 0;
  std::string name;
  std::string role;  // "owner", "cohost", "musician" or "listener"
  bool e2e = false;  // the member's session is end-to-end encrypted: its welcome offers it
};

class Relay {
 public:
  Relay();  // listening when it returns
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t port() const;
  // "wss://<id>.<service domain>/session/media".
  static std::string ws_url(const std::string& id = "r1");
  // Routes the service's domain and its relay host names on port 443 here and trusts the
  // test CA (test seams).
  void route_here() const;

  // From now on, an upgrade whose path is neither "/session/media" nor the DAW links'
  // "/session/ws" is answered 404, and one
  // whose "token" query is not a live token of issue_relay_token is answered 401, before
  // any plan is taken. Off by default: then any target and token are accepted.
  void require_tokens(bool on = true);
  // The session ids of the tokens accepted while tokens are required, in order.
  std::vector<std::string> token_sessions() const;

  // Plans for the next connections, in order; after them the default plan serves.
  void push_plan(RelayPlan plan);
  void set_default_plan(RelayPlan plan);

  // Live connections (upgraded, not yet closed).
  size_t live() const;
  // Upgrade requests seen (accepted or not).
  size_t requests() const;
  void send_text_all(const std::string& text);
  // The peer records (a JSON array) that every later welcome and roster carries in place of
  // the relay's own "user N" entries, as a service's relay names members by their accounts.
  void set_roster(const std::string& peers_json);
  void send_binary_all(const std::vector<uint8_t>& bytes);
  // Bytes written straight onto the TLS stream, past the WebSocket framing.
  void send_raw_all(const std::vector<uint8_t>& bytes);
  void close_all(uint16_t code);
  void close_all_without_code();
  void drop_all();  // TCP closed, no close frame

  // What arrived. Targets are the upgrade requests' targets; texts exclude pings. Texts
  // and binary messages are the latest ones, each list holding at most the record's
  // bytes (kDefaultRecordBytes unless keep_record says otherwise): a relay that serves
  // a share for long keeps a bounded amount.
  std::vector<std::string> targets() const;
  std::vector<std::string> texts() const;
  std::vector<std::vector<uint8_t>> binaries() const;
  static constexpr size_t kDefaultRecordBytes = size_t(64) << 20;
  // Bytes kept of each list from now on; 0 keeps none. Older messages go first.
  void keep_record(size_t bytes);
  size_t pings() const;
  // Binary messages that receive-only links sent and the relay dropped.
  size_t recv_only_media() const;

  // Binary messages of one kind go to the hook instead of the other connections. It gets
  // the sender's peer id and the message (peer id stamped) and returns what to send: to
  // one peer id, or to every connection for peer id 0. Called on the relay's thread.
  using BinaryHook = std::function<std::vector<std::pair<uint32_t, std::vector<uint8_t>>>(
      uint32_t peer, const std::vector<uint8_t>& message)>;
  void set_binary_hook(uint8_t kind, BinaryHook hook);
  // Forwarded JSON objects carry the sender's peer id as "peer", as the service's relay
  // adds it (off by default: texts go on unchanged).
  void stamp_text_sender(bool on);

  // From now on the relay keeps the room as the service's relay does, for one room:
  //   - each member is named by `members` from its upgrade's "token" (uid, name, role;
  //     an unknown token gives the "user N" entry and the plan's role) in the welcome,
  //     the rosters and what it forwards ("peer", "uid" and "name" stamped); a member of
  //     an encrypted session is welcomed with "e2e" offered;
  //   - the host: "host_request" makes the asker host unless the owner decides who hosts
  //     and the asker is neither owner nor co-host (then "error" "host_locked");
  //     "host_release" by the host and the host's leaving leave the room without one;
  //     "host_give" by the host, an owner or a co-host hands the role on; "host_ask" goes
  //     to the owners and co-hosts present and is answered "host_ask_sent" with their
  //     number; every change goes to everyone as {"t":"host","peer","name"};
  //   - recording: "rec" from the owner, a co-host or the host is announced to everyone,
  //     the sender included, and marked in the roster; from anyone else it is answered
  //     "rec_denied";
  //   - "voice_state" updates the member's "muted" in the roster;
  //   - remote control: "control_request" goes to the host alone with the asker's "peer"
  //     and "name" and is answered {"t":"control_request_sent","ttl":60}; "control_cancel"
  //     reaches the host as {"t":"control_request_cancel","peer"}; "control_grant" from
  //     the host, and "control_revoke" from the host or the holder (or a change of host,
  //     or the holder's leaving), go to everyone as {"t":"control","peer","name"} (peer 0
  //     with the "reason" when nobody holds control); "control_deny" from the host is
  //     answered to the asker it names alone as {"t":"control_denied"}.
  // A plan's non-zero host still names the host of its welcome.
  using MemberLookup = std::function<std::optional<RelayMember>(const std::string& token)>;
  void keep_room(MemberLookup members);
  // The owner's host rule: whether the owner decides who hosts (sent as "host_policy").
  void set_host_lock(bool on);
  // Called on the relay's thread, as binary hooks are, each time the kept room's last
  // member leaves (receive-only links do not count).
  void on_room_empty(std::function<void()> fn);

  // Polls `pred` until it holds or `cap` passes (a safety cap, not a timing).
  static bool wait_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds cap = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An HTTP CONNECT proxy double on 127.0.0.1. With the default plan it answers 200 and
// tunnels to the requested host and port (through the test seams' route override when
// one is set). Plans script other answers: any reply bytes, sent at once or a byte at a
// time with a gap, or closing before answering.
struct ProxyPlan {
  std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::chrono::milliseconds byte_gap{0};  // > 0: the reply trickles one byte per gap
  bool close_without_reply = false;
  bool tunnel = true;  // after a reply, tunnel (only meaningful for 200 replies)
};

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>/", the form a user's proxy setting takes.
  std::string setting() const;
  void push_plan(ProxyPlan plan);
  // The request headers received, in order.
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
