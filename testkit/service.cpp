/*
 * Runs an HTTPS server on the loopback address that plays the session service for tests, answering
 * from state held in memory. A request goes through one handler into dispatch, which records it,
 * looks for a scripted reply and only then walks the route table to a method that reads or changes
 * that state. Tests steer it from their own threads through the Service methods, which take the
 * same mutex as the handlers. That mutex is not recursive: sign-in is checked before a handler
 * locks it, and test callbacks run with it released.
 */
#include "testkit/service.hpp"

// A test machine runs many of these at once under heavy load: a deep accept queue and
// enough workers that kept-alive connections never hold up a new one.
#define CPPHTTPLIB_LISTEN_BACKLOG 128
// Both macros have to stand before the include of httplib.h, because that header sets its own
// defaults for them only when they are not yet defined.
#define CPPHTTPLIB_THREAD_POOL_COUNT 32
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <set>
#include <thread>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "qv_e2e/b64.hpp"
#include "qv_e2e/ed25519.hpp"
#include "qv_e2e/signed.hpp"
#include "qv_engine/net/policy.hpp"
#include "testkit/relay.hpp"
#include "testkit/tls_ca.hpp"

namespace testkit {

using Json = nlohmann::json;

std::optional<std::string> SeenRequest::header(const std::string& name) const {
  // HTTP header names compare without regard to case, so both sides are lowered: a lookup of
  // "content-type" finds a header sent as "Content-Type". The first match in the container's order
  // is returned, and nullopt means that no such header was sent, which differs from one sent
  // empty.
  const std::string want = qv_base::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (qv_base::ascii_lower(k) == want) return v;
  return std::nullopt;
}

namespace {

// Parses JSON that a test wrote. The third argument turns exceptions off, so bad input comes back
// as a discarded value; the process then stops with the text printed, rather than serving a broken
// record that would fail somewhere far from its cause. The Service setters call this before they
// lock the mutex.
Json must_parse(const std::string& text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) {
    std::fprintf(stderr, "testkit service: invalid JSON given by a test: %s\n", text.c_str());
    std::abort();
  }
  return v;
}

Reply json_reply(int status, const Json& body) { return Reply{status, body.dump(), "application/json"}; }

// The current time as the service writes it: "2026-05-01T10:00:00Z".
std::string utc_stamp_now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&t, &utc);
  // The format gives 20 characters, as in "2026-05-01T10:00:00Z", plus the terminating zero, so 32
  // bytes are enough.
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

int64_t unix_now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The string at o[key], or "" for anything else: tests hand in hostile records too.
std::string str_of(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return {};
  return o[key].get<std::string>();
}
// True only for a JSON boolean true: a missing key, the number 1 or the text "true" all count as
// false.
bool is_true(const Json& o, const char* key) { return o.is_object() && o.contains(key) && o[key] == true; }

// Parses a request body without throwing. Malformed or empty input gives a JSON null, so a
// handler's is_object() check turns it into a 400, and str_of and is_true read it as having no
// fields.
Json body_of(const httplib::Request& req) {
  Json v = Json::parse(req.body, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

}  // namespace

struct Service::Impl {
  // One run of device pairing, from pair_start to the test's verdict. Entries are kept for the
  // life of the service, since the number of entries is what the next device code is made from; a
  // test's approve, deny or expire acts on the newest entry alone.
  struct Pairing {
    enum class State { Pending, Approved, Denied, Expired };
    std::string device_code;
    State state = State::Pending;
    PairUser user;
  };

  // One entry of the route table: method, path pattern, handler. In a pattern "{}"
  // stands for one non-empty path segment and a final "*" for any non-empty rest; the
  // handler gets what they matched.
  using Captures = std::vector<std::string>;
  using Handler = std::function<Reply(const httplib::Request&, const Captures&)>;
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };

  // Walks pattern and path together from the left, consuming literal characters, segments and the
  // rest as it meets them. For the pattern "/session/api/invites/{}/{}" and the path
  // "/session/api/invites/s1/accept" it returns {"s1", "accept"}; a path with one more segment
  // fails, because something is left over when the pattern runs out.
  static std::optional<Captures> match(std::string_view pattern, std::string_view path) {
    Captures out;
    while (!pattern.empty()) {
      // Compares the whole of what is left of the pattern, so a star is a wildcard only at the
      // very end; elsewhere it would be matched as a literal character.
      if (pattern == "*") {
        if (path.empty()) return std::nullopt;
        out.emplace_back(path);
        return out;
      }
      if (pattern.starts_with("{}")) {
        // With no further slash, find returns npos and the minimum becomes the path's length, so
        // the last segment runs to the end. An end of 0 means an empty segment, as in
        // "sessions//end", or a path already used up, and neither matches.
        const size_t end = std::min(path.find('/'), path.size());
        if (end == 0) return std::nullopt;
        out.emplace_back(path.substr(0, end));
        pattern.remove_prefix(2);
        path.remove_prefix(end);
        continue;
      }
      if (path.empty() || path.front() != pattern.front()) return std::nullopt;
      pattern.remove_prefix(1);
      path.remove_prefix(1);
    }
    if (!path.empty()) return std::nullopt;
    return out;
  }

  // Presents the certificate and key of the shared test CA, so a client that trusts that CA
  // completes a normal TLS handshake with this server.
  httplib::SSLServer server{TlsCa::shared().server_cert_path().c_str(), TlsCa::shared().server_key_path().c_str()};
  int port = 0;
  std::thread thread;
  // Filled in the constructor before the listening thread starts and only read afterwards, which
  // is why dispatch walks it without the mutex. The port above follows the same rule.
  std::vector<Route> routes;

  mutable std::mutex mutex;  // guards everything below
  // Scripted replies by method and path. Each entry in the queue answers one request and is then
  // gone; the sticky map below answers as often as it is asked, but only while the queue for the
  // same key is empty.
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> once;
  std::map<std::pair<std::string, std::string>, Reply> sticky;
  std::vector<SeenRequest> seen;
  std::vector<Pairing> pairings;
  int64_t pair_interval_s = 1;
  int64_t pair_expires_in_s = 600;
  // Device tokens accepted after "Bearer ". They come from approved pairings and from add_token; a
  // token without an entry in accounts is signed in but speaks for the user in me.
  std::vector<std::string> tokens;
  Json me = Json::object();
  std::map<std::string, Json> accounts;        // device token -> user, for pairings with a uid
  std::map<std::string, TokenHolder> holders;  // relay token -> whom it was issued to
  std::function<void(const std::string&, bool)> host_rule_hook;
  Json sessions = Json::array();
  Json invites = Json::array();
  std::map<std::string, Json> members;
  // Held as text and sent exactly as it is, without parsing, so a test can also serve a compat
  // body that is not valid JSON.
  std::string compat = R"({"app_min":"0.1.0","plugin_min":"0.1.0","notes":""})";
  std::map<std::string, std::string> files;
  struct RelayChoice {
    std::string id = "r1";
    uint64_t epoch = 0;
  };
  std::map<std::string, RelayChoice> relays;
  // Fields by session id that are laid over the relay token answer last, so they can add to it or
  // replace what the service worked out itself.
  std::map<std::string, Json> token_extra;
  int64_t token_ttl_s = 3600;
  // The session id of each relay token handed out, in order and with repeats, so a test can count
  // how often a client asked for a new one.
  std::vector<std::string> issued;
  std::map<std::string, bool> host_rule;
  std::vector<Json> users;
  // Invitations this user sent and that are still open: (sid, uid).
  std::vector<std::pair<std::string, int64_t>> sent_invites;
  // Ticket and statement given by a test, by session id. An entry here takes the place of a ticket
  // signed by this service in the ticket and state routes.
  std::map<std::string, std::pair<std::string, std::string>> e2e;
  // End-to-end encryption signed here (run_e2e): the site, the sessions that require it
  // and each account's registered device.
  struct E2eDevice {
    std::array<uint8_t, 32> key{};
    std::string did;  // base64url of 16 bytes, as registered
    std::string inst;
  };
  std::optional<E2eSite> e2e_site;
  std::set<std::string> e2e_sessions;
  std::map<int64_t, E2eDevice> e2e_devices;  // uid -> device
  bool evidence_verified = true;
  size_t created = 0;
  // The chat and its files.
  std::map<std::string, Json> chats;  // sid -> array of messages
  int64_t chat_ids = 0;
  size_t chat_page_size = 50;
  uint64_t chunk_size = 65'536;
  int cut_chunk_answers = 0;  // upload chunk answers still to cut off
  struct SharedFile {
    Json record;  // id, name, size, received, complete, uploader, deleted, sid
    std::string bytes;
    DownloadScript script;
  };
  std::map<std::string, SharedFile> shared_files;
  size_t file_ids = 0;
  // Contacts.
  Json contacts = Json::array();
  // Entries here and in outgoing hold the person under "user", while contacts and blocked hold the
  // user record itself. Code that searches these lists by uid has to look at the right level.
  Json incoming = Json::array();
  Json outgoing = Json::array();
  Json blocked = Json::array();
  Json privacy = Json{{"session_invites", "contacts"}, {"email_contacts", true}, {"email_sessions", true}};
  Json reminders = Json::array();
  // Translation, clips.
  std::map<std::string, Json> tr_access;
  bool tr_fallback = false;
  std::vector<std::string> tr_tickets;
  // The door's match profiles, by device token: made on first read, changed by PUT.
  std::map<std::string, Json> match_profiles;
  std::map<std::string, std::string> clips;
  size_t reports = 0;

  Impl() {
    // Order matters: dispatch takes the first route whose method and pattern fit. Specific routes
    // therefore stand before the wide door patterns added after this table, and a new route that
    // one of those patterns also covers has to go in here to be reached.
    routes = {
        {"POST", "/session/api/pair/start", [this](auto& r, auto&) { return pair_start(r); }},
        {"POST", "/session/api/pair/poll", [this](auto& r, auto&) { return pair_poll(r); }},
        {"GET", "/session/api/sessions", [this](auto& r, auto&) { return list(r); }},
        {"POST", "/session/api/sessions", [this](auto& r, auto&) { return create(r); }},
        {"POST", "/session/api/sessions/{}/end", [this](auto& r, auto& m) { return end(r, m[0]); }},
        {"GET", "/session/api/sessions/{}/members", [this](auto& r, auto& m) { return member_list(r, m[0]); }},
        {"POST", "/session/api/sessions/{}/members/{}/role",
         [this](auto& r, auto& m) { return member_role(r, m[0], m[1]); }},
        {"POST", "/session/api/sessions/{}/settings", [this](auto& r, auto& m) { return settings(r, m[0]); }},
        {"POST", "/session/api/sessions/{}/token", [this](auto& r, auto& m) { return relay_token(r, m[0]); }},
        {"POST", "/session/api/sessions/{}/invite", [this](auto& r, auto& m) { return invite(r, m[0]); }},
        {"GET", "/session/api/invites", [this](auto& r, auto&) { return invite_list(r); }},
        {"POST", "/session/api/invites/{}/{}", [this](auto& r, auto& m) { return answer_invite(r, m[0], m[1]); }},
        {"POST", "/session/api/sessions/{}/invites/{}/withdraw",
         [this](auto& r, auto& m) { return withdraw(r, m[0], m[1]); }},
        {"POST", "/session/api/sessions/{}/e2e/ticket",
         [this](auto& r, auto& m) { return e2e_part(r, m[0], "ticket"); }},
        {"GET", "/session/api/sessions/{}/e2e/state",
         [this](auto& r, auto& m) { return e2e_part(r, m[0], "statement"); }},
        {"POST", "/session/api/sessions/{}/e2e/removed",
         [this](auto& r, auto& m) { return e2e_removed(r, m[0]); }},
        {"POST", "/session/api/e2e/device-key", [this](auto& r, auto&) { return device_key(r); }},
        {"POST", "/session/api/door/reports/{}/evidence", [this](auto& r, auto&) { return evidence(r); }},
        {"GET", "/session/api/compat",
         [this](auto&, auto&) {
           std::lock_guard lock(mutex);
           return Reply{200, compat, "application/json"};
         }},
        {"GET", "/media/*", [this](auto& r, auto&) { return file(r); }},
        // The chat and its files.
        {"GET", "/session/api/sessions/{}/chat", [this](auto& r, auto& m) { return chat_list(r, m[0]); }},
        {"POST", "/session/api/sessions/{}/chat", [this](auto& r, auto& m) { return chat_post(r, m[0]); }},
        {"POST", "/session/api/sessions/{}/files", [this](auto& r, auto& m) { return file_start(r, m[0]); }},
        {"PUT", "/session/api/files/{}/chunk", [this](auto& r, auto& m) { return file_chunk(r, m[0]); }},
        {"GET", "/session/api/files/{}", [this](auto& r, auto& m) { return file_get(r, m[0]); }},
        {"DELETE", "/session/api/files/{}", [this](auto& r, auto& m) { return file_delete(r, m[0]); }},
        // Contacts, blocks, privacy, the inbox and people search.
        {"GET", "/session/api/contacts", [this](auto& r, auto&) { return contact_list(r); }},
        {"GET", "/session/api/contacts/requests", [this](auto& r, auto&) { return request_list(r); }},
        {"POST", "/session/api/contacts/requests", [this](auto& r, auto&) { return contact_request(r); }},
        {"POST", "/session/api/contacts/requests/{}/{}",
         [this](auto& r, auto& m) { return contact_answer(r, m[0], m[1]); }},
        {"POST", "/session/api/contacts/{}/remove", [this](auto& r, auto& m) { return contact_remove(r, m[0]); }},
        {"GET", "/session/api/blocks", [this](auto& r, auto&) { return block_list(r); }},
        {"POST", "/session/api/blocks", [this](auto& r, auto&) { return block(r); }},
        {"POST", "/session/api/blocks/{}/unblock", [this](auto& r, auto& m) { return unblock(r, m[0]); }},
        {"GET", "/session/api/privacy", [this](auto& r, auto&) { return privacy_get(r); }},
        {"POST", "/session/api/privacy", [this](auto& r, auto&) { return privacy_set(r); }},
        {"GET", "/session/api/handles", [this](auto& r, auto&) { return handle_search(r); }},
        {"GET", "/session/api/inbox", [this](auto& r, auto&) { return inbox(r); }},
        // Report clips, translation, diagnostics and quality.
        {"POST", "/session/api/door/sessions/{}/report",
         [this](auto& r, auto& m) { return room_report(r, m[0]); }},
        {"PUT", "/session/api/door/reports/{}/clip", [this](auto& r, auto& m) { return clip(r, m[0]); }},
        {"GET", "/session/api/sessions/{}/translate",
         [this](auto& r, auto& m) { return tr_state(r, m[0], false); }},
        {"POST", "/session/api/sessions/{}/translate",
         [this](auto& r, auto& m) { return tr_state(r, m[0], true); }},
        {"POST", "/session/api/sessions/{}/translate/ticket",
         [this](auto& r, auto& m) { return tr_ticket(r, m[0]); }},
        {"POST", "/session/api/translate", [this](auto& r, auto&) { return translate(r); }},
        {"POST", "/session/api/diag", [this](auto& r, auto&) { return diag(r); }},
        {"POST", "/session/api/sessions/{}/quality", [this](auto& r, auto& m) { return quality(r, m[0]); }},
        {"GET", "/session/api/match/profile", [this](auto& r, auto&) { return match_profile(r); }},
        {"PUT", "/session/api/match/profile", [this](auto& r, auto&) { return match_profile_set(r); }},
    };
    // The door operations: recorded and answered plainly.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      // These are appended last and so catch only what the table above leaves. A POST to
      // "/session/api/door/sessions/s1/report" still reaches room_report, while a GET of the same
      // path ends here; for "/session/api/match/profile", GET and PUT have their own handlers and
      // POST and DELETE are echoed.
      for (const char* pattern :
           {"/session/api/door", "/session/api/door/*", "/session/api/doors", "/session/api/doors/*",
            "/session/api/knock", "/session/api/ready", "/session/api/ready/*", "/session/api/match/profile",
            "/session/api/broadcast/destinations", "/session/api/sessions/{}/receipt",
            "/session/api/sessions/{}/receipt/*", "/session/api/sessions/{}/broadcast",
            "/session/api/sessions/{}/stream/*"})
        routes.push_back({method, pattern, [this](auto& r, auto&) { return door_echo(r); }});
    }
    // The server object is not valid when its certificate or key could not be loaded. Stopping
    // here names the cause, where going on would surface as failed connections in the tests.
    if (!server.is_valid()) {
      std::fprintf(stderr, "testkit service: TLS set-up failed\n");
      std::abort();
    }
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // The routes answer Range themselves (or, scripted, get it wrong on purpose); the
      // server library would otherwise cut every 200 body to the range it parsed. The
      // request object is the server's own mutable one, handed to handlers as const.
      const_cast<httplib::Request&>(req).ranges.clear();
      const Reply reply = dispatch(req);
      // Runs after the request was recorded and its reply chosen, but with the mutex free, so the
      // callback may call Service methods or wait for another request without a deadlock.
      if (reply.before) reply.before();
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
      // These statuses carry no body: one written anyway would be read as the start of
      // the next answer on the kept-alive connection.
      if (reply.status == 204 || reply.status == 304 || reply.status < 200) return;
      if (!reply.cut_after) {
        res.set_content(reply.body, reply.content_type.c_str());
        return;
      }
      auto body = std::make_shared<std::string>(reply.body);
      const size_t cut = std::min(*reply.cut_after, body->size());
      // Announces the full body length and then sends only the first cut bytes, so the client sees
      // an answer that ends early instead of a short but complete one. With a body of 1000 bytes
      // and a cut of 300, the headers promise 1000, the first call writes 300, and the second
      // call, at offset 300, fails and ends the connection. A cut of 0 sends headers and no body
      // at all.
      res.set_content_provider(body->size(), reply.content_type.c_str(),
                               [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;  // drops the connection
                                 sink.write(body->data() + offset, cut - offset);
                                 return true;
                               });
    };
    // Small answers go out at once instead of being held back by Nagle's algorithm.
    server.set_tcp_nodelay(true);
    // The clients' own limits decide; the service never cuts a slow client off first.
    server.set_read_timeout(60, 0);
    server.set_write_timeout(60, 0);
    // The library's own routing is bypassed: each method registered here sends any path to the one
    // handler, so that dispatch also records and answers requests that fit no route.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    // Binding is separate from listening so that the free port the system picked is known before
    // the thread starts and before any client can be told of it.
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::fprintf(stderr, "testkit service: bind failed\n");
      std::abort();
    }
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() is ignored until the listen loop runs, so wait for it.
    while (!server.is_running()) std::this_thread::yield();
  }

  ~Impl() {
    // The order is needed: stop() makes the listen loop return, and only then can join() finish.
    // The thread works on this object's members, so it has to be gone before they are destroyed.
    server.stop();
    thread.join();
  }

  // Chooses the answer to a request: first a queued one-time reply, then a sticky reply, then the
  // route table, and 404 "no_route" when nothing fits. Scripted replies skip the handlers
  // entirely, so neither the sign-in check nor any change of state happens for them.
  Reply dispatch(const httplib::Request& req) {
    SeenRequest s{req.method, req.path, req.target, req.body, {}};
    for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
    // The key is the path without its query string, so a reply scripted for a path also answers
    // requests that carry parameters. The full target is kept in the recorded request.
    const std::pair<std::string, std::string> key{req.method, req.path};
    {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(s));
      // Once a queue has been emptied its entry stays in the map, hence the second test. With two
      // pushed replies and one set for the same key, requests one and two get the pushed ones and
      // the third gets the set one.
      if (auto it = once.find(key); it != once.end() && !it->second.empty()) {
        Reply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
      }
      if (auto it = sticky.find(key); it != sticky.end()) return it->second;
    }
    // The lock is released before this point because the handlers take it themselves; calling one
    // with the mutex held would block for good.
    for (const Route& route : routes) {
      if (route.method != req.method) continue;
      if (auto m = match(route.pattern, req.path)) return route.handler(req, *m);
    }
    return json_reply(404, {{"error", "no_route"}});
  }

  // Checks the bearer token against the accepted device tokens. It locks the mutex itself, so
  // handlers call it before they take their own lock, never after. The prefix "Bearer " is seven
  // characters long, which is what substr(7) removes.
  bool authorised(const httplib::Request& req) const {
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ")) return false;
    std::lock_guard lock(mutex);
    return std::find(tokens.begin(), tokens.end(), auth.substr(7)) != tokens.end();
  }

  // The user a request speaks for: its token's account, else the one user of set_me.
  // Guarded by mutex.
  const Json& me_of(const httplib::Request& req) const {
    // The result refers into accounts or to me and is good only while the mutex is held. It does
    // not check sign-in: an unknown token simply falls through to me, so handlers call authorised
    // first.
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer "))
      if (const auto it = accounts.find(auth.substr(7)); it != accounts.end()) return it->second;
    return me;
  }
  // Compares addresses, not contents, so an account whose record happens to equal the set_me user
  // still counts as an account. The answer decides whether a session lists per-account roles,
  // members and token holders or keeps to the single user of set_me.
  bool is_account(const httplib::Request& req) const { return uid_of(me_of(req)) != 0 && &me_of(req) != &me; }

  // An account's role in a session: its creator owns it; others have the role given to
  // them as members, "musician" until then. Guarded by mutex.
  std::string role_in(const Json& session, int64_t uid) const {
    // The uid has to be a real, nonzero one. A session without an owner record yields 0 here,
    // which a uid of 0 would match, so the callers ask only after is_account has held.
    if (uid_of(session.contains("owner") ? session["owner"] : Json()) == uid) return "owner";
    if (const auto it = members.find(str_of(session, "sid")); it != members.end())
      for (const Json& m : it->second)
        if (uid_of(m) == uid && !str_of(m, "role").empty()) return str_of(m, "role");
    return "musician";
  }

  // Opens a new pending pairing. Codes count up from 1: the first run gets "device-code-1" and the
  // user code "QVPR-0001". The user code keeps four digits by taking the count modulo 10000, while
  // the device code, by which polling finds the entry, goes on growing and stays unique.
  Reply pair_start(const httplib::Request& req) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("device_name")) return json_reply(400, {{"error", "bad_request"}});
    std::lock_guard lock(mutex);
    const size_t n = pairings.size() + 1;
    Pairing p;
    p.device_code = "device-code-" + std::to_string(n);
    pairings.push_back(p);
    char user_code[16];
    std::snprintf(user_code, sizeof user_code, "QVPR-%04zu", n % 10000);
    return json_reply(200, {{"verify_url", base_url() + "/session/pair?code=" + user_code},
                            {"user_code", user_code},
                            {"device_code", p.device_code},
                            {"interval", pair_interval_s},
                            {"expires_in", pair_expires_in_s}});
  }

  // Reports the state the test has put the pairing in: 428 while pending, 410 once denied or
  // expired, and 200 with the device token once approved. Polling changes nothing, so an approved
  // pairing gives the same token on each further poll. A code that was never issued is answered
  // like an expired one.
  Reply pair_poll(const httplib::Request& req) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("device_code") || !body["device_code"].is_string())
      return json_reply(400, {{"error", "bad_request"}});
    const std::string code = body["device_code"];
    std::lock_guard lock(mutex);
    for (const Pairing& p : pairings) {
      if (p.device_code != code) continue;
      switch (p.state) {
        case Pairing::State::Pending: return json_reply(428, {{"status", "pending"}});
        case Pairing::State::Denied: return json_reply(410, {{"status", "denied"}});
        case Pairing::State::Expired: return json_reply(410, {{"status", "expired"}});
        case Pairing::State::Approved: {
          Json user{{"name", p.user.name}, {"handle", p.user.handle}};
          // The uid is sent only when the test gave one, matching approve_pairing, which makes an
          // account only for a nonzero uid.
          if (p.user.uid != 0) user["uid"] = p.user.uid;
          return json_reply(200, {{"device_token", p.user.device_token}, {"user", user}});
        }
      }
    }
    return json_reply(410, {{"status", "expired"}});
  }

  Reply list(const httplib::Request& req) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    if (!is_account(req)) return json_reply(200, {{"user", me}, {"sessions", sessions}, {"invites", invites}});
    // Every session of this service is open to each of its accounts, with that account's role.
    const Json& user = me_of(req);
    // Works on a copy, because the role depends on who asks; writing it into the stored sessions
    // would show one account's role to the next. Entries that are not objects are passed on as a
    // test gave them.
    Json mine = sessions;
    for (Json& s : mine)
      if (s.is_object()) s["role"] = role_in(s, uid_of(user));
    return json_reply(200, {{"user", user}, {"sessions", mine}, {"invites", invites}});
  }

  Reply member_list(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    const auto it = members.find(sid);
    // A session with no member list at all is answered as ended, whereas one whose list is an
    // empty array gets 200 with no members.
    if (it == members.end()) return json_reply(410, {{"error", "ended"}});
    return json_reply(200, {{"members", it->second}});
  }

  // The live (not ended) session with this sid; guarded by mutex.
  Json* find_session(const std::string& sid) {
    // Ended sessions are found as well, since ending one only marks it; callers test ended()
    // themselves and so can tell 410 from 404. The pointer leads into the sessions array and must
    // not be used after the lock is released or the array has changed.
    for (Json& s : sessions)
      if (str_of(s, "sid") == sid) return &s;
    return nullptr;
  }
  // Accepts either sign of an ended session, the "ended" flag or the "status" text, because
  // records added by tests may carry only one of them.
  static bool ended(const Json& s) { return is_true(s, "ended") || str_of(s, "status") == "ended"; }

  Reply create(const httplib::Request& req) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    const Json body = body_of(req);
    if (!body.is_object() || !body.contains("title") || !body["title"].is_string())
      return json_reply(400, {{"error", "invalid_title"}});
    std::lock_guard lock(mutex);
    char sid[32];
    // The counter is raised and used under the lock, so ids do not repeat: the first session is
    // "tksession-000000000001", 22 characters in a buffer of 32. The same count ends the invite
    // link as "key-1".
    std::snprintf(sid, sizeof sid, "tksession-%012zu", ++created);
    Json s{{"sid", sid}, {"title", body["title"]}, {"role", "owner"}, {"live", true}, {"members", 1}};
    // A start time makes the session upcoming and not live, with 60 minutes when no duration came
    // along; without one it begins now. The time is stored as received.
    if (body.contains("starts_at")) {
      s["status"] = "upcoming";
      s["live"] = false;
      s["starts_at"] = body["starts_at"];
      s["duration_min"] = body.contains("duration_min") ? body["duration_min"] : Json(60);
    } else {
      s["status"] = "now";
    }
    const Json& owner = me_of(req);
    if (owner.is_object() && !owner.empty()) s["owner"] = owner;
    // Only an account gets a member list here. For the user of set_me the list stays unset, so
    // member_list answers 410 for the new session until a test calls set_members or an account
    // joins.
    if (is_account(req)) {
      Json m = owner;
      m["role"] = "owner";
      members[sid] = Json::array({m});
    }
    // A title that begins with the site's mark, compared without regard to ASCII case, makes the
    // session require encryption. The test for an empty mark is needed because each title starts
    // with an empty string and would be caught.
    if (e2e_site && !e2e_site->title_mark.empty() &&
        qv_base::ascii_lower(body["title"].get<std::string>())
            .starts_with(qv_base::ascii_lower(e2e_site->title_mark)))
      e2e_sessions.insert(sid);
    sessions.push_back(s);
    // The invite link goes only into the answer to the creator. The stored record was pushed
    // before it was added, so later session lists do not carry it.
    Json answer = s;
    answer["invite_url"] = base_url() + "/session/join/" + sid + "/key-" + std::to_string(created);
    return json_reply(201, {{"session", answer}});
  }

  Reply end(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    Json* s = find_session(sid);
    if (!s) return json_reply(404, {{"error", "not_found"}});
    // A second end is refused with 410. The record stays in the list, which lets later requests
    // for this session be told that it ended rather than that it never existed.
    if (ended(*s)) return json_reply(410, {{"error", "ended"}});
    (*s)["ended"] = true;
    (*s)["status"] = "ended";
    (*s)["live"] = false;
    return Reply{204, "", "application/json"};
  }

  Reply member_role(const httplib::Request& req, const std::string& sid, const std::string& uid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    const Json body = body_of(req);
    std::lock_guard lock(mutex);
    const auto it = members.find(sid);
    if (it == members.end()) return json_reply(410, {{"error", "ended"}});
    for (Json& m : it->second) {
      // The uid from the path is text, so it is compared with the printed JSON value: the number 7
      // prints as 7 and matches, while a uid stored as the string "7" prints with its quotes and
      // does not.
      if (m.is_object() && m.contains("uid") && m["uid"].dump() == uid) {
        m["role"] = str_of(body, "role");
        return json_reply(200, {{"ok", true}});
      }
    }
    return json_reply(404, {{"error", "no_such_member"}});
  }

  Reply settings(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    const Json body = body_of(req);
    std::unique_lock lock(mutex);
    if (!find_session(sid)) return json_reply(404, {{"error", "not_found"}});
    const bool on = is_true(body, "host_owner_decides");
    host_rule[sid] = on;
    if (host_rule_hook) {
      // The hook is copied and called after the lock is released. It may therefore call back into
      // the service, and a test replacing it meanwhile does not destroy the function being run.
      auto hook = host_rule_hook;
      lock.unlock();
      hook(sid, on);
    }
    return json_reply(200, {{"host_owner_decides", on}});
  }

  // Issues a relay token for a live session. For an account it also enters the caller as a member
  // and records the token's holder, so that a relay asking token_holder can name the person; for
  // the user of set_me it only issues the token.
  Reply relay_token(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    const Json* s = find_session(sid);
    if (!s) return json_reply(404, {{"error", "not_found"}});
    if (ended(*s)) return json_reply(410, {{"error", "ended"}});
    // Looks before it indexes, so that a session without a chosen relay gets the default, relay
    // "r1" at epoch 0, without leaving an entry in the map.
    const RelayChoice relay = relays.count(sid) ? relays[sid] : RelayChoice{};
    int64_t exp = unix_now_s() + token_ttl_s;
    if (is_account(req)) {
      // The relay tells members apart by their tokens, which differ only in their expiry:
      // a second account joining within the same second gets a token that lives a second longer.
      const int64_t uid = uid_of(me_of(req));
      // A token depends only on the session id and the expiry, so equal inputs give equal tokens.
      // If account 1 holds the token expiring at 1000 and account 2 asks in the same second, the
      // loop finds it taken, tries 1001 and stops there. An account asking again in the same
      // second gets its own token back.
      for (auto it = holders.find(issue_relay_token(sid, exp)); it != holders.end() && it->second.uid != uid;
           it = holders.find(issue_relay_token(sid, exp)))
        ++exp;
    }
    Json answer{{"ws", "wss://" + relay.id + "." + std::string(qv_engine::policy::SERVICE_DOMAIN) + "/session/ws"},
                {"relay", relay.id},
                {"relay_epoch", relay.epoch},
                {"token", issue_relay_token(sid, exp)},
                {"exp", exp}};
    if (is_account(req)) {
      // Joining makes the account a member; the relay names it from its token.
      const Json& user = me_of(req);
      Json& list = members[sid];
      // Indexing makes a null entry for a session that had no list yet, which has to become an
      // array before members are searched and added.
      if (!list.is_array()) list = Json::array();
      // Asking for another token must not list the account twice, nor reset a role it was given
      // since it joined; only a first join adds the record, as "musician".
      if (std::none_of(list.begin(), list.end(), [&](const Json& m) { return uid_of(m) == uid_of(user); })) {
        Json m = user;
        m["role"] = "musician";
        list.push_back(m);
      }
      // The role is read after the member was added, and it is a snapshot: a later change through
      // member_role reaches the holder record only when the account asks for its next token.
      holders[answer["token"].get<std::string>()] = TokenHolder{
          sid, uid_of(user), str_of(user, "name"), role_in(*s, uid_of(user)), e2e_sessions.count(sid) > 0};
    }
    if (e2e_sessions.count(sid)) {
      // Without a registered device the answer still says the session is encrypted: the
      // program then offers to set this computer up.
      answer["e2e"] = "required";
      if (is_account(req))
        if (auto t = e2e_ticket(sid, uid_of(me_of(req)), role_in(*s, uid_of(me_of(req)))))
          answer["e2e_ticket"] = *t;
    }
    if (const auto it = token_extra.find(sid); it != token_extra.end())
      for (const auto& [k, v] : it->second.items()) answer[k] = v;
    // Reached only on success, so refused requests do not show up in tokens_issued.
    issued.push_back(sid);
    return json_reply(200, answer);
  }

  // Looks the handle up among the users added by tests and lets flags in that user's record decide
  // the outcome: "blocked" refuses with 403, with the record's own message if it has one, and
  // "admit" lets the person in at once. Otherwise the invitation is noted as open, and a second
  // one for the same session and uid gets 409 until it is withdrawn.
  Reply invite(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    const Json body = body_of(req);
    if (!body.is_object() || !body.contains("handle") || !body["handle"].is_string())
      return json_reply(400, {{"error", "bad_request"}});
    std::lock_guard lock(mutex);
    if (!find_session(sid)) return json_reply(404, {{"error", "not_found"}});
    for (const Json& u : users) {
      if (str_of(u, "handle") != str_of(body, "handle")) continue;
      if (is_true(u, "blocked")) {
        Json refusal{{"error", "invite_blocked"}};
        if (u.contains("message")) refusal["message"] = u["message"];
        return json_reply(403, refusal);
      }
      const int64_t uid = u.contains("uid") && u["uid"].is_number_integer() ? u["uid"].get<int64_t>() : 0;
      for (const auto& [s, id] : sent_invites)
        if (s == sid && id == uid) return json_reply(409, {{"error", "already_invited"}});
      // An admitted user leaves no open invitation behind, so inviting the same user again gives
      // "admitted" again rather than 409.
      if (is_true(u, "admit")) return json_reply(200, {{"status", "admitted"}});
      sent_invites.emplace_back(sid, uid);
      return json_reply(200, {{"status", "invited"}});
    }
    return json_reply(404, {{"error", "no_such_member"}});
  }

  Reply invite_list(const httplib::Request& req) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    return json_reply(200, {{"invites", invites}});
  }

  Reply answer_invite(const httplib::Request& req, const std::string& sid, const std::string& how) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    // The route takes any last segment, so the two known answers are picked out here and other
    // words get the reply of an unknown route. Accepting and declining both just remove the first
    // invitation for the session.
    if (how != "accept" && how != "decline") return json_reply(404, {{"error", "no_route"}});
    std::lock_guard lock(mutex);
    for (auto it = invites.begin(); it != invites.end(); ++it) {
      if (str_of(*it, "sid") != sid) continue;
      invites.erase(it);
      return json_reply(200, {{"ok", true}});
    }
    return json_reply(404, {{"error", "no_invite"}});
  }

  Reply withdraw(const httplib::Request& req, const std::string& sid, const std::string& uid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    for (auto it = sent_invites.begin(); it != sent_invites.end(); ++it) {
      if (it->first != sid || std::to_string(it->second) != uid) continue;
      sent_invites.erase(it);
      return json_reply(200, {{"ok", true}});
    }
    return json_reply(404, {{"error", "no_invite"}});
  }

  // Serves both the ticket and the statement route, told apart by key, which is also the field
  // name in the answer. A pair set by set_e2e wins; without one, only a ticket can still be made
  // here, for an account with a registered device in a session that requires encryption. Unknown
  // and ended sessions are both answered 410.
  Reply e2e_part(const httplib::Request& req, const std::string& sid, const char* key) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    const Json* s = find_session(sid);
    if (!s || ended(*s)) return json_reply(410, {{"error", "ended"}});
    const auto it = e2e.find(sid);
    if (it == e2e.end()) {
      if (std::string(key) == "ticket" && e2e_sessions.count(sid) && is_account(req))
        if (auto t = e2e_ticket(sid, uid_of(me_of(req)), role_in(*s, uid_of(me_of(req)))))
          return json_reply(200, {{"ticket", *t}});
      return json_reply(404, {{"error", "not_found"}});
    }
    return json_reply(200, {{key, std::string(key) == "ticket" ? it->second.first : it->second.second}});
  }

  // The account's device ticket for the session, signed with the site key, for an hour;
  // none before the account registered a device. Guarded by mutex.
  std::optional<std::string> e2e_ticket(const std::string& sid, int64_t uid, const std::string& role) const {
    // Needs both the site's seed and a device for the uid; without either there is nothing to sign
    // or nobody to sign for, and the callers leave the ticket out or answer 404.
    const auto d = e2e_devices.find(uid);
    if (!e2e_site || d == e2e_devices.end()) return std::nullopt;
    std::array<uint8_t, 32> fingerprint;
    SHA256(d->second.key.data(), d->second.key.size(), fingerprint.data());
    const int64_t now = unix_now_s();
    // The ordered JSON type writes the fields in the order given here, where the plain type would
    // sort them by name. "dev" is the base64url SHA-256 of the device's public key, not the key
    // itself.
    const nlohmann::ordered_json t{{"v", 2},
                                   {"sid", sid},
                                   {"uid", uid},
                                   {"role", role},
                                   {"dev", qv_e2e::b64::enc(fingerprint)},
                                   {"did", d->second.did},
                                   {"kl", 1},
                                   {"head", 1},
                                   {"inst", d->second.inst},
                                   {"e2e", "required"},
                                   {"door", false},
                                   {"lock", nlohmann::ordered_json::array()},
                                   {"iat", now},
                                   {"exp", now + 3600}};
    // P "." S, the signature over the label and P as sent.
    const std::string payload = t.dump();
    const std::string p = qv_e2e::b64::enc(qv_base::as_bytes(payload));
    qv_base::Bytes data;
    qv_base::put_bytes(data, qv_e2e::signed_::kTicketLabel);
    qv_base::put_bytes(data, p);
    const auto& seed = e2e_site->seed;
    const auto sig = qv_e2e::ed25519::sign(seed, qv_e2e::ed25519::public_from_seed(seed), data);
    return p + "." + qv_e2e::b64::enc(sig);
  }

  Reply e2e_removed(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    const Json body = body_of(req);
    // Only the shape of the report is checked: the two fields have to be there, whatever their
    // values. It changes no member list; a test reads what was sent from the recorded requests.
    if (!body.is_object() || !body.contains("uid") || !body.contains("epoch"))
      return json_reply(400, {{"error", "bad_request"}});
    std::lock_guard lock(mutex);
    if (!find_session(sid)) return json_reply(404, {{"error", "not_found"}});
    return json_reply(200, {{"ok", true}});
  }

  // Registers an account's device key when run_e2e has set a site, and the device is then active
  // at once. Without a site, or for the user of set_me, it gives a fixed "pending" answer and
  // stores nothing, so no ticket can be signed for that caller.
  Reply device_key(const httplib::Request& req) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    const Json body = body_of(req);
    if (!body.is_object() || !body.contains("key") || !body.contains("did") || !body.contains("inst"))
      return json_reply(400, {{"error", "bad_request"}});
    std::lock_guard lock(mutex);
    if (e2e_site && is_account(req)) {
      // The stand-in confirms a device at once: there is no site to confirm it on.
      const auto key = qv_e2e::b64::dec_array<32>(str_of(body, "key"));
      const std::string did = str_of(body, "did");
      const std::string inst = str_of(body, "inst");
      // The key has to decode to 32 bytes and the device id to 16, and the instance text has to be
      // 1 to 64 bytes long. The device id is kept in its encoded form because the ticket repeats
      // it as registered.
      if (!key || !qv_e2e::b64::dec_array<16>(did) || inst.empty() || inst.size() > 64)
        return json_reply(400, {{"error", "bad_request"}});
      // Replaces the account's earlier device, so there is one per uid and tickets signed from now
      // on name the new key.
      e2e_devices[uid_of(me_of(req))] = E2eDevice{*key, did, inst};
      std::array<uint8_t, 32> digest;
      SHA256(key->data(), key->size(), digest.data());
      char fp[24];
      // Shows the first 8 bytes of the digest as four groups of four hex digits, such as "ab12
      // cd34 ef56 7890": 16 digits and 3 spaces, 19 characters and the terminating zero in a
      // buffer of 24.
      std::snprintf(fp, sizeof fp, "%02x%02x %02x%02x %02x%02x %02x%02x", digest[0], digest[1], digest[2],
                    digest[3], digest[4], digest[5], digest[6], digest[7]);
      return json_reply(201, {{"status", "active"}, {"fingerprint", fp}});
    }
    return json_reply(201, {{"status", "pending"}, {"code", "QV-1234"}, {"fingerprint", "ab12 cd34 ef56 7890"}});
  }

  Reply evidence(const httplib::Request& req) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    // A body that is not JSON parses to null and is refused; what the evidence says is not looked
    // at, since the verdict is the one set by set_evidence_verified.
    if (body_of(req).is_null()) return json_reply(400, {{"error", "bad_request"}});
    std::lock_guard lock(mutex);
    return json_reply(201, {{"verified", evidence_verified}});
  }

  Reply file(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    // Looks up the whole request path, so put_file has to be given the path as the client will ask
    // for it, including the leading "/media/".
    const auto it = files.find(req.path);
    if (it == files.end()) return Reply{404, "not found", "text/plain"};
    return Reply{200, it->second, "application/octet-stream"};
  }

  // The pairing that the test's verdict applies to, or null when none was started. The pointer is
  // good only under the lock, because a new pair_start may move the vector's elements.
  Pairing* latest() { return pairings.empty() ? nullptr : &pairings.back(); }

  // ---- the chat and its files ----

  static Reply unauthorised() { return json_reply(401, {{"error", "signed_out"}}); }

  // The live session, or the reply that refuses it; guarded by mutex.
  std::optional<Reply> session_refusal(const std::string& sid) {
    const Json* s = find_session(sid);
    if (!s) return json_reply(404, {{"error", "not_found"}});
    if (ended(*s)) return json_reply(410, {{"error", "ended"}});
    return std::nullopt;
  }

  Reply chat_list(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return unauthorised();
    // Without the parameter the page starts at the beginning, since message ids start at 1. A
    // client gets the next page by passing the last id it received.
    const int64_t after = req.has_param("after") ? std::atoll(req.get_param_value("after").c_str()) : 0;
    std::lock_guard lock(mutex);
    if (auto refusal = session_refusal(sid)) return *refusal;
    Json page = Json::array();
    bool more = false;
    for (const Json& m : chats[sid]) {
      if (m["id"].get<int64_t>() <= after) continue;
      // The check comes before the push, so "more" is set only when a further message really
      // exists. With a page size of 50, exactly 50 new messages give 50 and false, and 51 give 50
      // and true.
      if (page.size() == chat_page_size) {
        more = true;
        break;
      }
      page.push_back(m);
    }
    return json_reply(200, {{"messages", page}, {"more", more}});
  }

  // Guarded by mutex.
  Json add_message(const std::string& sid, const std::string& text, const Json& file,
                   const Json* author = nullptr) {
    // Ids come from one counter shared by all sessions, so within one session they rise but may
    // have gaps. Without a given author the message is signed by the set_me user, and with neither
    // it has no author field.
    Json m{{"id", ++chat_ids}, {"text", text}, {"created", utc_stamp_now()}};
    if (author) m["author"] = *author;
    else if (me.is_object() && !me.empty()) m["author"] = me;
    // A null file means a plain text message. Otherwise the record is copied into the message as
    // it is now, and later changes to the shared file do not reach that copy.
    if (!file.is_null()) m["file"] = file;
    chats[sid].push_back(m);
    return m;
  }

  Reply chat_post(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return unauthorised();
    const Json body = body_of(req);
    if (str_of(body, "text").empty()) return json_reply(400, {{"error", "bad_request"}});
    std::lock_guard lock(mutex);
    if (auto refusal = session_refusal(sid)) return *refusal;
    return json_reply(
        201,
        {{"message", add_message(sid, str_of(body, "text"), nullptr, is_account(req) ? &me_of(req) : nullptr)}});
  }

  static int64_t uid_of(const Json& user) {
    // 0 stands for "no uid" throughout: a record that is no object, has no uid or holds one that
    // is not an integer.
    return user.is_object() && user.contains("uid") && user["uid"].is_number_integer() ? user["uid"].get<int64_t>()
                                                                                       : 0;
  }

  // Guarded by mutex.
  SharedFile& new_file(const std::string& sid, const std::string& name, uint64_t size) {
    // Adds an empty, incomplete file and returns a reference to it. The reference survives later
    // additions, because a std::map does not move its elements. Ids read "tkfile-0001",
    // "tkfile-0002" and so on.
    char id[32];
    std::snprintf(id, sizeof id, "tkfile-%04zu", ++file_ids);
    SharedFile& f = shared_files[id];
    f.record = Json{{"id", id},          {"name", name},           {"size", size},     {"received", 0},
                    {"complete", false}, {"uploader", uid_of(me)}, {"deleted", false}, {"sid", sid}};
    return f;
  }

  Reply file_start(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return unauthorised();
    const Json body = body_of(req);
    // Only a non-negative integer counts as a size here; negative numbers, fractions and text are
    // refused before a record is made.
    if (str_of(body, "name").empty() || !body.contains("size") || !body["size"].is_number_unsigned())
      return json_reply(400, {{"error", "bad_request"}});
    std::lock_guard lock(mutex);
    if (auto refusal = session_refusal(sid)) return *refusal;
    SharedFile& f = new_file(sid, str_of(body, "name"), body["size"].get<uint64_t>());
    if (body.contains("sha256")) f.record["sha256"] = body["sha256"];
    return json_reply(201, {{"file", f.record}, {"chunk_size", chunk_size}});
  }

  // Appends one piece of an upload. Pieces have to arrive in order without gaps, so the offset
  // must equal the number of bytes held. For a file of 100000 bytes in chunks of 65536, the first
  // goes to offset 0 and the second, 34464 bytes, to offset 65536, which completes the file and
  // posts it to the chat.
  Reply file_chunk(const httplib::Request& req, const std::string& id) {
    if (!authorised(req)) return unauthorised();
    if (!req.has_param("offset")) return json_reply(400, {{"error", "bad_request"}});
    const uint64_t offset = std::strtoull(req.get_param_value("offset").c_str(), nullptr, 10);
    std::lock_guard lock(mutex);
    const auto it = shared_files.find(id);
    if (it == shared_files.end() || it->second.record["deleted"] == true)
      return json_reply(404, {{"error", "gone"}});
    SharedFile& f = it->second;
    const std::string sid = f.record["sid"];
    if (auto refusal = session_refusal(sid)) return *refusal;
    const uint64_t size = f.record["size"];
    // The refusal carries the file's record, whose "received" count tells the client where to go
    // on. This is how an upload recovers when a chunk was stored but its answer was lost.
    if (offset != f.bytes.size())
      return json_reply(409, {{"error", "wrong_offset"},
                              {"file", f.record},
                              {"message", "expected offset " + std::to_string(f.bytes.size())}});
    // The size announced at the start is a hard limit; a chunk that would pass it is refused whole
    // and the bytes held stay as they were.
    if (f.bytes.size() + req.body.size() > size) return json_reply(400, {{"error", "too_big"}});
    f.bytes += req.body;
    f.record["received"] = f.bytes.size();
    Json answer{{"file", f.record}};
    if (f.bytes.size() == size) {
      f.record["complete"] = true;
      // The answer was filled with a copy of the record before it was marked complete, so the copy
      // is refreshed here. The chat message likewise has to be made after the mark.
      answer["file"] = f.record;
      answer["message"] = add_message(sid, "", f.record);
    }
    Reply reply = json_reply(200, answer);
    // By now the chunk has been stored, and only the answer is lost: a cut at 0 drops the
    // connection before any of the body. A client that sends the same chunk again gets 409 with
    // the real count.
    if (cut_chunk_answers > 0) {
      --cut_chunk_answers;
      reply.cut_after = 0;
    }
    return reply;
  }

  // Sends a completed file, whole or from a byte offset on, for clients that resume a broken
  // download. The file's DownloadScript can cut the body short, ignore the range or misstate it,
  // to see how the client copes.
  Reply file_get(const httplib::Request& req, const std::string& id) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    const auto it = shared_files.find(id);
    if (it == shared_files.end() || it->second.record["deleted"] == true)
      return json_reply(404, {{"error", "gone"}});
    const SharedFile& f = it->second;
    if (f.record["complete"] != true) return json_reply(409, {{"error", "not_ready"}});
    Reply reply{200, f.bytes, "application/octet-stream"};
    // The cut counts from the start of the body actually sent, so for a ranged answer it is
    // measured from the range's first byte, not the file's.
    reply.cut_after = f.script.cut_after;
    const std::string range = req.get_header_value("Range");
    if (range.empty() || f.script.ignore_range) return reply;
    uint64_t from = 0;
    // Only the start of the range is read. For "bytes=400-499" the answer still runs from byte 400
    // to the end of the file.
    if (std::sscanf(range.c_str(), "bytes=%" SCNu64 "-", &from) != 1)
      return json_reply(400, {{"error", "bad_range"}});
    const uint64_t size = f.bytes.size();
    if (from >= size) {
      Reply refused{416, "", "text/plain"};
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return refused;
    }
    reply.status = 206;
    reply.body = f.bytes.substr(from);
    // For a file of 1000 bytes asked from 400, the header reads "bytes 400-999/1000". With
    // wrong_range it names 200 as the start while the body still begins at byte 400, so a client
    // that does not compare the two would put the bytes in the wrong place.
    const uint64_t named = f.script.wrong_range ? from / 2 : from;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(named) + "-" + std::to_string(size - 1) +
                                                    "/" + std::to_string(size));
    return reply;
  }

  Reply file_delete(const httplib::Request& req, const std::string& id) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    const auto it = shared_files.find(id);
    if (it == shared_files.end() || it->second.record["deleted"] == true)
      return json_reply(404, {{"error", "gone"}});
    // The record stays as a marker, and later reads, chunks and deletes of this id are answered
    // 404 "gone"; only the bytes are given up.
    it->second.record["deleted"] = true;
    it->second.bytes.clear();
    return json_reply(200, {{"ok", true}});
  }

  // ---- contacts ----

  // The known user with this uid or handle; guarded by mutex.
  const Json* find_user(const Json& ref) {
    // Both keys are tried on each user in turn, so the first user that fits either the uid or the
    // handle is taken. The pointer leads into users and is good only under the lock.
    for (const Json& u : users) {
      if (ref.contains("uid") && ref["uid"].is_number_integer() && uid_of(u) == ref["uid"].get<int64_t>())
        return &u;
      if (ref.contains("handle") && ref["handle"].is_string() && str_of(u, "handle") == ref["handle"]) return &u;
    }
    return nullptr;
  }

  // Removes the first entry with this uid, if there is one. Set nested for lists that keep the
  // person under "user", as the request lists do. It returns right after the erase because the
  // loop's iterator is no longer valid then.
  static void erase_uid(Json& list, int64_t uid, bool nested) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (uid_of(nested ? (*it)["user"] : *it) == uid) {
        list.erase(it);
        return;
      }
    }
  }

  Reply contact_list(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    const std::string q = qv_base::ascii_lower(req.get_param_value("q"));
    std::lock_guard lock(mutex);
    Json out = Json::array();
    for (const Json& c : contacts) {
      // Searches handle and name as one lowered text, so part of either finds the contact. No
      // query gives the whole list.
      const std::string text = qv_base::ascii_lower(str_of(c, "handle") + " " + str_of(c, "name"));
      if (q.empty() || text.find(q) != std::string::npos) out.push_back(c);
    }
    return json_reply(200, {{"contacts", out}});
  }

  Reply request_list(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    return json_reply(200, {{"incoming", incoming}, {"outgoing", outgoing}});
  }

  // Sends a contact request to a known user. A user whose record has "accepts" set becomes a
  // contact at once; otherwise the request is added to outgoing, where contact_answer with
  // "cancel" can take it back. Someone who is already a contact gets 409.
  Reply contact_request(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    const Json body = body_of(req);
    std::lock_guard lock(mutex);
    const Json* u = body.is_object() ? find_user(body) : nullptr;
    if (!u) return json_reply(404, {{"error", "no_such_member"}});
    for (const Json& c : contacts)
      if (uid_of(c) == uid_of(*u)) return json_reply(409, {{"error", "already_contacts"}});
    if (is_true(*u, "accepts")) {
      contacts.push_back(*u);
      return json_reply(200, {{"status", "accepted"}, {"user", *u}});
    }
    outgoing.push_back({{"user", *u}, {"sent_at", "2026-01-02T03:04:05Z"}});
    return json_reply(200, {{"status", "requested"}, {"user", *u}});
  }

  Reply contact_answer(const httplib::Request& req, const std::string& uid, const std::string& action) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    const int64_t id = std::atoll(uid.c_str());
    // Only "cancel" concerns a request this user sent; other actions answer one that was received.
    // "accept" also adds the person to contacts, and the remaining words just remove the request.
    Json& list = action == "cancel" ? outgoing : incoming;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (uid_of((*it)["user"]) != id) continue;
      // The user has to be copied into contacts before the erase on the next line, which destroys
      // the entry it is read from.
      if (action == "accept") contacts.push_back((*it)["user"]);
      list.erase(it);
      return json_reply(200, {{"ok", true}});
    }
    return json_reply(404, {{"error", "no_request"}});
  }

  Reply contact_remove(const httplib::Request& req, const std::string& uid) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    erase_uid(contacts, std::atoll(uid.c_str()), false);
    return json_reply(200, {{"ok", true}});
  }

  Reply block_list(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    return json_reply(200, {{"blocked", blocked}});
  }

  Reply block(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    const Json body = body_of(req);
    std::lock_guard lock(mutex);
    const Json* u = body.is_object() ? find_user(body) : nullptr;
    if (!u) return json_reply(404, {{"error", "no_such_member"}});
    Json entry = *u;
    entry["blocked_at"] = "2026-01-02T03:04:05Z";
    // Removing an earlier entry first keeps each user in the list once, with the newest entry
    // last. Blocking also ends a contact, as the last removal shows; unblocking does not bring it
    // back.
    erase_uid(blocked, uid_of(*u), false);
    blocked.push_back(entry);
    erase_uid(contacts, uid_of(*u), false);
    return json_reply(200, {{"user", *u}});
  }

  Reply unblock(const httplib::Request& req, const std::string& uid) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    const size_t before = blocked.size();
    erase_uid(blocked, std::atoll(uid.c_str()), false);
    // The removal itself reports nothing, so an unchanged length is the sign that this uid was not
    // blocked.
    if (blocked.size() == before) return json_reply(404, {{"error", "not_blocked"}});
    return json_reply(200, {{"ok", true}});
  }

  Reply privacy_get(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    return json_reply(200, privacy);
  }

  Reply privacy_set(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    const Json body = body_of(req);
    if (!body.is_object()) return json_reply(400, {{"error", "bad_request"}});
    std::lock_guard lock(mutex);
    // Merges field by field: settings that the body does not name keep their value, and the answer
    // holds the whole set as it now stands.
    for (const auto& [k, v] : body.items()) privacy[k] = v;
    return json_reply(200, privacy);
  }

  Reply handle_search(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    const std::string q = qv_base::ascii_lower(req.get_param_value("q"));
    std::lock_guard lock(mutex);
    // Matches the start of the handle only, unlike the contact list, which searches anywhere in
    // handle and name. An empty query finds nobody instead of listing the users.
    Json out = Json::array();
    for (const Json& u : users)
      if (!q.empty() && qv_base::ascii_lower(str_of(u, "handle")).starts_with(q)) out.push_back(u);
    return json_reply(200, {{"members", out}});
  }

  Reply inbox(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    return json_reply(200, {{"invites", invites}, {"contact_requests", incoming}, {"reminders", reminders}});
  }

  // ---- door operations, report clips ----

  Reply door_echo(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    // Returns the method and path as "op", for example "POST /session/api/knock", so a caller can
    // see that its request arrived as meant.
    return json_reply(200, {{"ok", true}, {"op", req.method + " " + req.path}});
  }

  // What the door's forms offer: roles, genres, languages, DAWs, modes and keys, each
  // an id the service accepts and the name shown for it.
  static const Json& door_choices() {
    // Built once, on the first call, and constant from then on. The language guarantees that
    // concurrent first calls wait for one construction, so handlers may read it without the mutex.
    static const Json choices = [] {
      const auto items = [](std::initializer_list<std::pair<const char*, const char*>> list) {
        Json out = Json::array();
        for (const auto& [id, name] : list) out.push_back({{"id", id}, {"name", name}});
        return out;
      };
      Json languages = Json::array();
      for (const auto& [code, name, english] :
           std::initializer_list<std::array<const char*, 3>>{{"en", "English", "English"},
                                                             {"ru", "Русский", "Russian"},
                                                             {"de", "Deutsch", "German"},
                                                             {"fr", "Français", "French"},
                                                             {"es", "Español", "Spanish"},
                                                             {"it", "Italiano", "Italian"},
                                                             {"pt", "Português", "Portuguese"},
                                                             {"uk", "Українська", "Ukrainian"},
                                                             {"pl", "Polski", "Polish"},
                                                             {"ja", "日本語", "Japanese"}})
        languages.push_back({{"id", code}, {"name", name}, {"english", english}});
      return Json{
          {"roles", items({{"producer", "Producer"},
                           {"vocalist", "Vocalist"},
                           {"songwriter", "Songwriter"},
                           {"beatmaker", "Beatmaker"},
                           {"guitarist", "Guitarist"},
                           {"bassist", "Bassist"},
                           {"drummer", "Drummer"},
                           {"keyboardist", "Keyboardist"},
                           {"mix-engineer", "Mix engineer"},
                           {"rapper", "Rapper"},
                           {"dj", "DJ"}})},
          {"genres", items({{"pop", "Pop"},
                            {"hip-hop", "Hip-hop"},
                            {"rnb", "R&B"},
                            {"rock", "Rock"},
                            {"electronic", "Electronic"},
                            {"house", "House"},
                            {"techno", "Techno"},
                            {"drum-and-bass", "Drum and bass"},
                            {"ambient", "Ambient"},
                            {"jazz", "Jazz"},
                            {"soul", "Soul"},
                            {"folk", "Folk"},
                            {"metal", "Metal"},
                            {"lo-fi", "Lo-fi"}})},
          {"languages", languages},
          {"daws", items({{"ableton", "Ableton Live"},
                          {"fl-studio", "FL Studio"},
                          {"logic", "Logic Pro"},
                          {"cubase", "Cubase"},
                          {"pro-tools", "Pro Tools"},
                          {"reaper", "Reaper"},
                          {"bitwig", "Bitwig Studio"},
                          {"studio-one", "Studio One"}})},
          {"modes", items({{"write", "Write"}, {"jam", "Jam"}, {"mix", "Mix"}, {"b2b", "B2B"}})},
          {"keys", items({{"C", "C major"},
                          {"C#", "C# major"},
                          {"D", "D major"},
                          {"E", "E major"},
                          {"F", "F major"},
                          {"G", "G major"},
                          {"A", "A major"},
                          {"B", "B major"},
                          {"Cm", "C minor"},
                          {"Dm", "D minor"},
                          {"Em", "E minor"},
                          {"F#m", "F# minor"},
                          {"Gm", "G minor"},
                          {"Am", "A minor"},
                          {"Bm", "B minor"}})},
      };
    }();
    return choices;
  }
  static constexpr const char* kDoorRulesVersion = "1";

  // The kind has to be one of the lists in door_choices, because indexing a constant JSON object
  // with a missing key is not allowed. Ids are compared exactly, including case.
  static bool known_choice(const char* kind, const Json& id) {
    if (!id.is_string()) return false;
    const Json& list = door_choices()[kind];
    return std::any_of(list.begin(), list.end(), [&](const Json& c) { return c["id"] == id; });
  }

  // What the page reads of whether the member may take part; the rest of the profile as
  // kept. Guarded by mutex.
  static Json with_eligibility(Json p) {
    // Works on its own copy, so the computed "eligibility" never enters the stored profile. A
    // fresh profile has a role but no language and no agreement, which gives needs of "languages",
    // "adult" and "rules" and eligible false; the list has to be empty for eligible to be true.
    Json needs = Json::array();
    if (p["languages"].empty()) needs.push_back("languages");
    if (p["roles"].empty()) needs.push_back("roles");
    if (p["adult_required"] == true && p["adult"] != true) needs.push_back("adult");
    if (p["rules"]["accepted"] != true) needs.push_back("rules");
    p["eligibility"] = {{"eligible", needs.empty()}, {"needs", needs}};
    return p;
  }

  // A device's profile, made on first use: the account's name, one role from its site
  // profile, nothing picked and nothing agreed yet. Guarded by mutex.
  Json& profile_of(const httplib::Request& req) {
    // Takes the token without checking the header, so callers must have passed authorised first; a
    // header shorter than the prefix would make substr throw.
    const std::string token = req.get_header_value("Authorization").substr(7);
    auto it = match_profiles.find(token);
    if (it != match_profiles.end()) return it->second;
    const Json& user = me_of(req);
    Json p{{"name", str_of(user, "name")},
           {"handle", str_of(user, "handle")},
           {"roles", {"producer"}},
           {"languages", Json::array()},
           {"daws", Json::array()},
           {"genres", Json::array()},
           {"show_on_page", false},
           {"adult_required", true},
           {"adult", false},
           {"rules",
            {{"accepted", false},
             {"version", kDoorRulesVersion},
             {"url", base_url() + "/session/open-door/rules/"}}}};
    return match_profiles.emplace(token, std::move(p)).first->second;
  }

  Reply match_profile(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    Json answer{{"profile", with_eligibility(profile_of(req))}};
    if (req.get_param_value("choices") == "1") answer["choices"] = door_choices();
    return json_reply(200, answer);
  }

  // Takes the languages and DAWs the member picked and what they agreed to; anything the
  // choices do not hold is refused whole, and nothing of it is kept.
  Reply match_profile_set(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    const Json body = body_of(req);
    if (!body.is_object()) return json_reply(400, {{"error", "bad_request"}});
    // Has three results: nullopt when the value is refused, a JSON null when the body does not
    // name the key, and the list itself otherwise. At most 5 entries are allowed, each known to
    // door_choices. An empty list passes and clears the earlier choice.
    const auto picked = [&](const char* key, const char* kind) -> std::optional<Json> {
      if (!body.contains(key)) return Json();
      const Json& v = body[key];
      if (!v.is_array() || v.size() > 5 ||
          !std::all_of(v.begin(), v.end(), [&](const Json& x) { return known_choice(kind, x); }))
        return std::nullopt;
      return v;
    };
    const auto languages = picked("languages", "languages");
    if (!languages)
      return json_reply(400, {{"error", "bad_request"}, {"message", "Pick languages from the list."}});
    const auto daws = picked("daws", "daws");
    if (!daws) return json_reply(400, {{"error", "bad_request"}, {"message", "Pick DAWs from the list."}});
    std::lock_guard lock(mutex);
    Json& p = profile_of(req);
    // The member has to agree to the version now in force; agreement to another one is answered
    // 409 with the current version and its address. This stands before the first change to the
    // profile, so a refusal leaves the earlier choices untouched.
    if (is_true(body, "rules") && str_of(body, "rules_version") != kDoorRulesVersion)
      return json_reply(409, {{"error", "rules_changed"},
                              {"rules_version", kDoorRulesVersion},
                              {"rules_url", base_url() + "/session/open-door/rules/"}});
    if (!languages->is_null()) p["languages"] = *languages;
    if (!daws->is_null()) p["daws"] = *daws;
    if (body.contains("show_on_page") && body["show_on_page"].is_boolean())
      p["show_on_page"] = body["show_on_page"];
    // Agreement only moves one way: true is recorded, while false or a missing field leaves the
    // earlier state as it is.
    if (is_true(body, "adult")) p["adult"] = true;
    if (is_true(body, "rules")) p["rules"]["accepted"] = true;
    return json_reply(200, {{"profile", with_eligibility(p)}});
  }

  // Numbers the report and tells the client where and how to upload a clip for it. The upload
  // address leads back to the clip route with the same id, under which the bytes are then kept.
  Reply room_report(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    char id[32];
    std::snprintf(id, sizeof id, "tkreport-%04zu", ++reports);
    return json_reply(200, {{"report_id", id},
                            {"sid", sid},
                            {"clip",
                             {{"upload_url", base_url() + "/session/api/door/reports/" + id + "/clip"},
                              {"method", "PUT"},
                              {"types", {"video/mp4", "video/webm"}},
                              {"max_bytes", 1'000'000},
                              {"seconds", 20}}}});
  }

  Reply clip(const httplib::Request& req, const std::string& id) {
    if (!authorised(req)) return unauthorised();
    const std::string type = req.get_header_value("Content-Type");
    // Takes the same two types that room_report offers. The comparison is exact, so a type with
    // parameters after it is refused with 415.
    if (type != "video/mp4" && type != "video/webm") return json_reply(415, {{"error", "bad_type"}});
    std::lock_guard lock(mutex);
    // One clip per report: a second upload gets 409 and the first bytes stay.
    if (clips.count(id)) return json_reply(409, {{"error", "already_sent"}});
    clips[id] = req.body;
    return json_reply(201, {{"stored", true}});
  }

  // ---- translation, diagnostics, quality ----

  Reply tr_state(const httplib::Request& req, const std::string& sid, bool consent) {
    if (!authorised(req)) return unauthorised();
    const Json body = body_of(req);
    std::lock_guard lock(mutex);
    if (auto refusal = session_refusal(sid)) return *refusal;
    Json& access = tr_access[sid];
    if (!access.is_object()) access = Json{{"server_uids", Json::array()}, {"stranger", false}, {"allowed", true}};
    if (consent) {
      if (!body.is_object() || !body.contains("server") || !body["server"].is_boolean())
        return json_reply(400, {{"error", "bad_request"}});
      Json& uids = access["server_uids"];
      if (uids.is_array()) {
        // Removing the uid before adding it again keeps it in the list at most once, however often
        // consent is repeated; with "server" false only the removal takes effect.
        erase_uid_value(uids, uid_of(me));
        if (body["server"] == true) uids.push_back(uid_of(me));
      }
    }
    return json_reply(200, access);
  }

  // The counterpart of erase_uid for lists that hold bare numbers instead of user records.
  static void erase_uid_value(Json& list, int64_t uid) {
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->is_number_integer() && it->get<int64_t>() == uid) {
        list.erase(it);
        return;
      }
  }

  Reply tr_ticket(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    if (auto refusal = session_refusal(sid)) return *refusal;
    // The running number makes each ticket different, even for the same session: "trt-1-" followed
    // by the session id, then "trt-2-" and so on.
    const std::string ticket = "trt-" + std::to_string(tr_tickets.size() + 1) + "-" + sid;
    tr_tickets.push_back(ticket);
    return json_reply(200, {{"ticket", ticket}, {"exp", unix_now_s() + 300}});
  }

  // Authorised by a ticket from tr_ticket instead of a device token, which is why it reads the
  // header itself. The result is made up from the input: the text "hi" with targets "de" and "fr"
  // gives "[de] hi" and "[fr] hi", so a test can tell which language an output was meant for.
  Reply translate(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    const Json body = body_of(req);
    std::lock_guard lock(mutex);
    if (!auth.starts_with("Bearer ") ||
        std::find(tr_tickets.begin(), tr_tickets.end(), auth.substr(7)) == tr_tickets.end())
      return json_reply(403, {{"error", "bad_ticket"}});
    // In fallback mode a valid ticket still gets 200, but with a flag in place of any output.
    if (tr_fallback) return json_reply(200, {{"fallback", true}});
    Json out = Json::object();
    if (body.is_object() && body.contains("tgt") && body["tgt"].is_array())
      for (const Json& t : body["tgt"])
        if (t.is_string()) out[t.get<std::string>()] = "[" + t.get<std::string>() + "] " + str_of(body, "text");
    return json_reply(200, {{"out", out}});
  }

  Reply diag(const httplib::Request& req) {
    if (!authorised(req)) return unauthorised();
    if (body_of(req).is_null()) return json_reply(400, {{"error", "bad_request"}});
    return Reply{204, "", "application/json"};
  }

  Reply quality(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return unauthorised();
    std::lock_guard lock(mutex);
    if (auto refusal = session_refusal(sid)) return *refusal;
    // The relay the token answers name: a report never sees a move the tokens don't know.
    const RelayChoice relay = relays.count(sid) ? relays[sid] : RelayChoice{};
    return json_reply(200, {{"epoch", relay.epoch}, {"relay", relay.id}, {"moved", false}});
  }
};

Service::Service() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as unique_ptr needs that to destroy it. It stops
// the server and waits for its thread.
Service::~Service() = default;

uint16_t Service::port() const { return uint16_t(impl_->port); }

// Names the service's domain without a port. Clients reach this server under that name only after
// route_here has sent the domain to the loopback port.
std::string Service::base_url() { return "https://" + std::string(qv_engine::policy::SERVICE_DOMAIN); }

void Service::route_here(const std::string& extra_host) const { route_to_loopback(port(), extra_host); }

void Service::push(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->once[{method, path}].push_back(std::move(reply));
}

void Service::set(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->sticky[{method, path}] = std::move(reply);
}

// Removes the scripted replies only; recorded requests and the service's state stay, and the
// routes answer again.
void Service::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->once.clear();
  impl_->sticky.clear();
}

void Service::set_pair_timing(int64_t interval_s, int64_t expires_in_s) {
  std::lock_guard lock(impl_->mutex);
  impl_->pair_interval_s = interval_s;
  impl_->pair_expires_in_s = expires_in_s;
}

void Service::approve_pairing(const PairUser& user) {
  std::lock_guard lock(impl_->mutex);
  // Without a started pairing nothing happens, and the token is not accepted either. The token
  // counts from this moment, before the client has polled for it. A nonzero uid also makes it an
  // account of its own; with 0, its requests speak for the set_me user.
  if (auto* p = impl_->latest()) {
    p->state = Impl::Pairing::State::Approved;
    p->user = user;
    impl_->tokens.push_back(user.device_token);
    if (user.uid != 0)
      impl_->accounts[user.device_token] = Json{{"uid", user.uid}, {"name", user.name}, {"handle", user.handle}};
  }
}

std::optional<TokenHolder> Service::token_holder(const std::string& relay_token) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->holders.find(relay_token);
  if (it == impl_->holders.end()) return std::nullopt;
  return it->second;
}

void Service::on_host_rule(std::function<void(const std::string& sid, bool owner_decides)> fn) {
  std::lock_guard lock(impl_->mutex);
  impl_->host_rule_hook = std::move(fn);
}

void Service::deny_pairing() {
  std::lock_guard lock(impl_->mutex);
  // Changes only what later polls are told; a device token that an earlier approval added stays
  // accepted.
  if (auto* p = impl_->latest()) p->state = Impl::Pairing::State::Denied;
}

void Service::expire_pairing() {
  std::lock_guard lock(impl_->mutex);
  if (auto* p = impl_->latest()) p->state = Impl::Pairing::State::Expired;
}

std::string Service::last_device_code() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pairings.empty() ? std::string() : impl_->pairings.back().device_code;
}

void Service::add_token(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  // Signs a device in without pairing. No account goes with the token, so its requests speak for
  // the user given to set_me.
  impl_->tokens.push_back(token);
}

void Service::set_me(const std::string& user_json) {
  Json v = must_parse(user_json);
  std::lock_guard lock(impl_->mutex);
  impl_->me = std::move(v);
}

void Service::add_session(const std::string& session_json) {
  Json v = must_parse(session_json);
  std::lock_guard lock(impl_->mutex);
  // A session listed again replaces its earlier record (its rules changed).
  auto& list = impl_->sessions;
  // A record whose sid is not text (a malformed one, on purpose) is never the same as another.
  auto same = std::find_if(list.begin(), list.end(), [&](const Json& s) {
    return v.is_object() && v.contains("sid") && v["sid"].is_string() && str_of(s, "sid") == str_of(v, "sid");
  });
  if (same != list.end()) *same = std::move(v);
  else list.push_back(std::move(v));
}

void Service::add_invite(const std::string& invite_json) {
  Json v = must_parse(invite_json);
  std::lock_guard lock(impl_->mutex);
  impl_->invites.push_back(std::move(v));
}

void Service::set_members(const std::string& sid, const std::string& members_array_json) {
  Json v = must_parse(members_array_json);
  std::lock_guard lock(impl_->mutex);
  impl_->members[sid] = std::move(v);
}

void Service::set_compat(const std::string& body) {
  std::lock_guard lock(impl_->mutex);
  impl_->compat = body;
}

void Service::set_relay(const std::string& sid, const std::string& relay_id, uint64_t epoch) {
  std::lock_guard lock(impl_->mutex);
  // Applies to tokens and quality answers from now on; tokens already handed out still name the
  // earlier relay, so a test can stage a move.
  impl_->relays[sid] = Impl::RelayChoice{relay_id, epoch};
}

void Service::set_token_ttl(int64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_ttl_s = seconds;
}

void Service::set_token_extra(const std::string& sid, const std::string& object_json) {
  Json v = must_parse(object_json);
  std::lock_guard lock(impl_->mutex);
  impl_->token_extra[sid] = std::move(v);
}

void Service::add_user(const std::string& user_json) {
  Json v = must_parse(user_json);
  std::lock_guard lock(impl_->mutex);
  impl_->users.push_back(std::move(v));
}

void Service::run_e2e(E2eSite site) {
  std::lock_guard lock(impl_->mutex);
  // Gives the service a signing seed and a title mark. Sessions are marked as encrypted when they
  // are created through the API, so those made before this call, or added with add_session, do not
  // become encrypted by it.
  impl_->e2e_site = std::move(site);
}

std::string Service::site_key_text(const std::array<uint8_t, 32>& seed) {
  return qv_e2e::b64::enc(qv_e2e::ed25519::public_from_seed(seed));
}

void Service::set_e2e(const std::string& sid, const std::string& ticket, const std::string& statement) {
  std::lock_guard lock(impl_->mutex);
  impl_->e2e[sid] = {ticket, statement};
}

void Service::set_evidence_verified(bool verified) {
  std::lock_guard lock(impl_->mutex);
  impl_->evidence_verified = verified;
}

std::vector<std::string> Service::tokens_issued() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->issued;
}

void Service::put_file(const std::string& path, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[path] = std::move(bytes);
}

void Service::set_chat_page_size(size_t n) {
  std::lock_guard lock(impl_->mutex);
  impl_->chat_page_size = n;
}

void Service::set_chunk_size(uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->chunk_size = bytes;
}

void Service::add_chat_messages(const std::string& sid, const std::vector<std::string>& texts,
                                const std::string& author_json) {
  // Parsed leniently, unlike other records given by tests: text that is no JSON object means that
  // no author was given, and the messages are then signed by the set_me user.
  const Json author = Json::parse(author_json, nullptr, false);
  std::lock_guard lock(impl_->mutex);
  for (const auto& text : texts) impl_->add_message(sid, text, nullptr, author.is_object() ? &author : nullptr);
}

void Service::cut_chunk_answers(int n) {
  std::lock_guard lock(impl_->mutex);
  impl_->cut_chunk_answers = n;
}

std::string Service::add_chat_file(const std::string& sid, const std::string& name, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  // Places a finished file in the chat without an upload. The size has to be read before the bytes
  // are moved into the file, and the record must be marked complete before the message copies it.
  // Returns the record as JSON text, from which the caller gets the id.
  auto& f = impl_->new_file(sid, name, bytes.size());
  f.record["received"] = bytes.size();
  f.record["complete"] = true;
  f.bytes = std::move(bytes);
  impl_->add_message(sid, "", f.record);
  return f.record.dump();
}

std::string Service::file_bytes(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->shared_files.find(id);
  // An unknown id and a deleted file both give an empty string.
  return it == impl_->shared_files.end() ? std::string() : it->second.bytes;
}

void Service::set_file_received(const std::string& id, uint64_t received) {
  std::lock_guard lock(impl_->mutex);
  auto& f = impl_->shared_files.at(id);
  // Can only shorten: with 100 bytes held, 40 keeps the first 40 and 200 keeps all 100. The
  // client's next chunk at its old offset then gets 409 with the new count. An unknown id makes
  // at() throw std::out_of_range.
  f.bytes.resize(std::min<uint64_t>(received, f.bytes.size()));
  f.record["received"] = f.bytes.size();
}

void Service::script_download(const std::string& id, DownloadScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->shared_files.at(id).script = script;
}

void Service::add_contact(const std::string& user_json) {
  Json v = must_parse(user_json);
  std::lock_guard lock(impl_->mutex);
  impl_->contacts.push_back(std::move(v));
}

void Service::add_contact_request(bool incoming, const std::string& request_json) {
  Json v = must_parse(request_json);
  std::lock_guard lock(impl_->mutex);
  (incoming ? impl_->incoming : impl_->outgoing).push_back(std::move(v));
}

void Service::add_reminder(const std::string& reminder_json) {
  Json v = must_parse(reminder_json);
  std::lock_guard lock(impl_->mutex);
  impl_->reminders.push_back(std::move(v));
}

void Service::set_translate(const std::string& sid, const std::string& access_json) {
  Json v = must_parse(access_json);
  std::lock_guard lock(impl_->mutex);
  // Replaces the session's whole access record, which tr_state then serves and changes in place.
  impl_->tr_access[sid] = std::move(v);
}

void Service::set_translate_fallback(bool fallback) {
  std::lock_guard lock(impl_->mutex);
  impl_->tr_fallback = fallback;
}

std::vector<std::string> Service::tr_tickets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tr_tickets;
}

std::map<std::string, std::string> Service::clips() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clips;
}

std::vector<SeenRequest> Service::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy taken under the lock, so the caller can go through it while the server keeps
  // recording. It includes requests that were refused or answered by a script.
  return impl_->seen;
}

std::optional<SeenRequest> Service::last_request() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->seen.empty()) return std::nullopt;
  return impl_->seen.back();
}

}  // namespace testkit
