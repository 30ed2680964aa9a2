#pragma once
// testkit Service: a local HTTPS stand-in of the service's REST API for tests. It
// listens on 127.0.0.1 on a free port with the test CA's server certificate; a test
// points the client at it with route_here() (test seams) and the base URL base_url().
//
// It serves, from one route table:
//   POST /session/api/pair/start, /session/api/pair/poll  device pairing; the test
//        decides with approve_pairing / deny_pairing / expire_pairing
//   GET  /session/api/sessions                           the signed-in user, sessions
//        and invitations (bearer token required)
//   POST /session/api/sessions                           create a session (token)
//   POST /session/api/sessions/{sid}/end                 end it (410 once ended)
//   GET  /session/api/sessions/{sid}/members              a session's members (token)
//   POST /session/api/sessions/{sid}/members/{uid}/role   change a member's role
//   POST /session/api/sessions/{sid}/settings             the host rule
//   POST /session/api/sessions/{sid}/token                a relay token that a Relay with
//        require_tokens() accepts (issue_relay_token), the session's relay and epoch
//   POST /session/api/sessions/{sid}/invite               invite a known user by handle
//   GET  /session/api/invites                            the user's invitations
//   POST /session/api/invites/{sid}/accept|decline        answer one
//   POST /session/api/sessions/{sid}/invites/{uid}/withdraw
//   POST /session/api/sessions/{sid}/e2e/ticket, GET .../e2e/state, POST .../e2e/removed
//   POST /session/api/e2e/device-key                      register a device key
//   With run_e2e, the service signs end-to-end tickets itself: sessions created with the
//   title mark require encryption, an account's registered device key is confirmed at
//   once, and token answers and fresh tickets carry that device's signed ticket.
//   POST /session/api/door/reports/{rid}/evidence         an abuse report's evidence
//   GET  /session/api/compat                              the compatibility notice
//   GET  /media/...                                       files put with put_file
//   GET|POST /session/api/sessions/{sid}/chat             the chat: pages after ?after=
//        of chat_page_size messages with "more"; a post gets the next id
//   POST /session/api/sessions/{sid}/files                start an upload
//   PUT  /session/api/files/{id}/chunk?offset=N           a chunk; 409 "wrong_offset" with
//        the file record when N is not what the service holds
//   GET  /session/api/files/{id}                          a download, honouring "Range:
//        bytes=N-" with 206 unless script_download says otherwise; 409 "not_ready"
//        before the upload completes, 404 "gone" once deleted
//   DELETE /session/api/files/{id}
//   GET  /session/api/contacts[?q=], /contacts/requests, /blocks, /privacy, /inbox,
//        /handles?q=  and the POSTs that change them (requests, answers, remove, block,
//        unblock, privacy) over the users of add_user and the contacts of add_contact
//   GET|PUT /session/api/match/profile                    the door's profile of each device
//        token ({"profile"}, with the door forms' "choices" for ?choices=1): one role,
//        nothing picked or agreed at first; a PUT keeps languages and DAWs from the
//        choices, the age statement and the rules (409 "rules_changed" for another
//        version), and answers the new profile
//   the other door operations (/door..., /doors..., /knock, /ready...,
//        /broadcast/destinations, /sessions/{sid}/receipt..., /broadcast, /stream/...):
//        answered {"ok": true, "op": "<method> <path>"} unless scripted; a room report
//        answers with a clip offer, and PUT /session/api/door/reports/{id}/clip keeps
//        the clip (201; 409 for a second one)
//   GET|POST /session/api/sessions/{sid}/translate, POST .../translate/ticket, POST
//        /session/api/translate (a ticket handed out as the bearer)
//   POST /session/api/diag, POST /session/api/sessions/{sid}/quality
// Scripted replies (push, set) take precedence over the table, so a test can answer any
// request with any status and body: error codes, malformed or oversized answers.
// Every request is recorded. All methods are thread-safe; the server's own threads run
// the handlers until the object is destroyed.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Extra answer headers.
  std::vector<std::pair<std::string, std::string>> headers{};
  // The answer announces the whole body but the connection drops after this many bytes.
  std::optional<size_t> cut_after{};
  // Runs on the server's thread before the reply goes out, with no lock of the service
  // held: a test's gate, to decide which of two requests in flight is answered first.
  std::function<void()> before{};
};

struct SeenRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // the path with the query as sent
  std::string body;
  std::multimap<std::string, std::string> headers;  // names as sent
  // The first value of a header, name compared without regard to ASCII case.
  std::optional<std::string> header(const std::string& name) const;
};

// Who the user is once a pairing is approved. With a uid the pairing is an account of
// its own: requests bearing its device token are answered as that user (the sessions
// list with this user's role in each, the chat's author, the relay's roster entry);
// without one every token shares the one user of set_me.
struct PairUser {
  std::string device_token = "dev-token-1";
  std::string name = "Ada Test";
  std::string handle = "ada";
  int64_t uid = 0;
};

// The member a relay token was issued to, in the session it was issued for: "owner" for
// the account that created the session, else the role given to it (default "musician").
struct TokenHolder {
  std::string sid;
  int64_t uid = 0;
  std::string name;
  std::string role;
  bool e2e = false;  // the session requires end-to-end encryption (run_e2e)
};

// End-to-end encryption as the service runs it (run_e2e).
struct E2eSite {
  std::array<uint8_t, 32> seed{};  // the site signing key's Ed25519 seed
  // A session created with a title that starts with this (ASCII case ignored) requires
  // encryption; an empty mark marks none.
  std::string title_mark;
};

class Service {
 public:
  Service();  // listening when it returns
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  uint16_t port() const;
  // "https://<service domain>".
  static std::string base_url();
  // Routes the service's domain (and extra_host) on port 443 here and trusts the test CA.
  void route_here(const std::string& extra_host = {}) const;

  // The next request for method and path (no query) gets this reply, once; several
  // pushes are answered in order.
  void push(const std::string& method, const std::string& path, Reply reply);
  // Every request for method and path gets this reply until clear_scripts.
  void set(const std::string& method, const std::string& path, Reply reply);
  void clear_scripts();

  // Pairing: the answer fields of the next starts, and the decision on the latest one.
  void set_pair_timing(int64_t interval_s, int64_t expires_in_s);
  void approve_pairing(const PairUser& user = {});
  void deny_pairing();
  void expire_pairing();
  std::string last_device_code() const;

  // Records, as JSON texts (must be valid JSON; aborts otherwise).
  void add_token(const std::string& token);  // accepted as "Authorization: Bearer <token>"
  void set_me(const std::string& user_json);
  void add_session(const std::string& session_json);  // replaces a listed record of the same sid
  void add_invite(const std::string& invite_json);
  void set_members(const std::string& sid, const std::string& members_array_json);
  void set_compat(const std::string& body);

  // The relay that token answers of a session name: "wss://<relay_id>.<service
  // domain>/session/ws" and the relay epoch. Sessions not set get "r1" and epoch 0.
  // Quality reports are answered with the same relay and epoch (the session stays).
  void set_relay(const std::string& sid, const std::string& relay_id, uint64_t epoch);
  // How long relay tokens live, in seconds from the answer (default 3600).
  void set_token_ttl(int64_t seconds);
  // Members written into every token answer of the session over the usual ones
  // ("quic", "allowed", "e2e", "relays", "open_door", ...).
  void set_token_extra(const std::string& sid, const std::string& object_json);
  // A user that can be invited by handle: {"uid", "handle", "name"}; with "admit": true
  // the invitation lets them in at once, with "blocked": true it is refused as
  // "invite_blocked" (with "message" when given).
  void add_user(const std::string& user_json);
  // From now on the service signs tickets with the site's key: a device key that an
  // account registers is confirmed at once ("active"); a session created with the site's
  // title mark requires encryption, so its token answers carry "e2e": "required" and, once
  // the account has a device key, that device's ticket for an hour ("e2e_ticket"), which
  // POST .../e2e/ticket also hands out fresh. set_e2e and set_token_extra still win.
  void run_e2e(E2eSite site);
  // The verifying key of a site seed as the program takes it: base64url, no padding.
  static std::string site_key_text(const std::array<uint8_t, 32>& seed);
  // The ticket and statement of a session's end-to-end calls.
  void set_e2e(const std::string& sid, const std::string& ticket, const std::string& statement);
  // Whether evidence uploads are answered as verified (default true).
  void set_evidence_verified(bool verified);
  // The session ids of the relay tokens handed out, in order.
  std::vector<std::string> tokens_issued() const;
  // Whom a relay token was issued to, for tokens issued to accounts (PairUser::uid).
  std::optional<TokenHolder> token_holder(const std::string& relay_token) const;
  // Called, outside the service's lock, each time a session's host rule is set.
  void on_host_rule(std::function<void(const std::string& sid, bool owner_decides)> fn);
  void put_file(const std::string& path, std::string bytes);

  // The chat and its files.
  void set_chat_page_size(size_t n);    // default 50
  void set_chunk_size(uint64_t bytes);  // the chunk_size of upload answers; default 65536
  // A complete file shared in a session's chat; gives its record as JSON.
  std::string add_chat_file(const std::string& sid, const std::string& name, std::string bytes);
  // Text messages in a session's chat written at once by another member (author: a user
  // object): a reader sees all of them or none.
  void add_chat_messages(const std::string& sid, const std::vector<std::string>& texts,
                         const std::string& author_json);
  // The next n upload chunks are stored but their answers are cut off (the connection
  // drops), as when a link breaks after the service got a slice.
  void cut_chunk_answers(int n);
  // What the service holds of a file, and a different amount than a client sent (the
  // next chunk is then refused as "wrong_offset").
  std::string file_bytes(const std::string& id) const;
  void set_file_received(const std::string& id, uint64_t received);
  // How downloads of a file are answered until changed: Range ignored (200 with the
  // whole file), a Content-Range that names another start, or the connection dropped
  // after cut_after bytes of the body.
  struct DownloadScript {
    bool ignore_range = false;
    bool wrong_range = false;
    std::optional<size_t> cut_after;
  };
  void script_download(const std::string& id, DownloadScript script);

  // Contacts: a contact of the user (a user object with "handle").
  void add_contact(const std::string& user_json);
  void add_contact_request(bool incoming, const std::string& request_json);
  void add_reminder(const std::string& reminder_json);

  // Translation: the access record of a session and whether translations fall back.
  void set_translate(const std::string& sid, const std::string& access_json);
  void set_translate_fallback(bool fallback);
  std::vector<std::string> tr_tickets() const;

  // The clips uploaded to report clip places, by report id.
  std::map<std::string, std::string> clips() const;

  std::vector<SeenRequest> requests() const;
  std::optional<SeenRequest> last_request() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Holds the service's answers until released (a reply's hook); the service's thread waits
// a minute at most.
struct Stall {
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;        // guarded by mutex
  bool released = false;  // guarded by mutex

  static std::function<void()> hook(const std::shared_ptr<Stall>& s) {
    return [s] {
      std::unique_lock lock(s->mutex);
      ++s->arrived;
      s->cv.notify_all();
      s->cv.wait_for(lock, std::chrono::seconds(60), [&] { return s->released; });
    };
  }
  // True once `n` requests are held (waits 10 s at most).
  bool wait_arrived(int n = 1) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

}  // namespace testkit
