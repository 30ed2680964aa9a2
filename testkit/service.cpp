#include "testkit/service.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.hpp"
#include "qv_engine/net/policy.hpp"
#include "testkit/relay.hpp"
#include "testkit/tls_ca.hpp"

namespace testkit {

using Json = nlohmann::json;

std::optional<std::string> SeenRequest::header(const std::string& name) const {
  const std::string want = qv_base::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (qv_base::ascii_lower(k) == want) return v;
  return std::nullopt;
}

namespace {

Json must_parse(const std::string& text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) {
    std::fprintf(stderr, "testkit service: invalid JSON given by a test: %s\n", text.c_str());
    std::abort();
  }
  return v;
}

Reply json_reply(int status, const Json& body) { return Reply{status, body.dump(), "application/json"}; }

int64_t unix_now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The string at o[key], or "" for anything else: tests hand in hostile records too.
std::string str_of(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return {};
  return o[key].get<std::string>();
}
bool is_true(const Json& o, const char* key) { return o.is_object() && o.contains(key) && o[key] == true; }

Json body_of(const httplib::Request& req) {
  Json v = Json::parse(req.body, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

}  // namespace

struct Service::Impl {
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

  static std::optional<Captures> match(std::string_view pattern, std::string_view path) {
    Captures out;
    while (!pattern.empty()) {
      if (pattern == "*") {
        if (path.empty()) return std::nullopt;
        out.emplace_back(path);
        return out;
      }
      if (pattern.starts_with("{}")) {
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

  httplib::SSLServer server{TlsCa::shared().server_cert_path().c_str(),
                            TlsCa::shared().server_key_path().c_str()};
  int port = 0;
  std::thread thread;
  std::vector<Route> routes;

  mutable std::mutex mutex;  // guards everything below
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> once;
  std::map<std::pair<std::string, std::string>, Reply> sticky;
  std::vector<SeenRequest> seen;
  std::vector<Pairing> pairings;
  int64_t pair_interval_s = 1;
  int64_t pair_expires_in_s = 600;
  std::vector<std::string> tokens;
  Json me = Json::object();
  Json sessions = Json::array();
  Json invites = Json::array();
  std::map<std::string, Json> members;
  std::string compat = R"({"app_min":"0.1.0","plugin_min":"0.1.0","notes":""})";
  std::map<std::string, std::string> files;
  struct RelayChoice {
    std::string id = "r1";
    uint64_t epoch = 0;
  };
  std::map<std::string, RelayChoice> relays;
  std::map<std::string, Json> token_extra;
  int64_t token_ttl_s = 3600;
  std::vector<std::string> issued;
  std::map<std::string, bool> host_rule;
  std::vector<Json> users;
  // Invitations this user sent and that are still open: (sid, uid).
  std::vector<std::pair<std::string, int64_t>> sent_invites;
  std::map<std::string, std::pair<std::string, std::string>> e2e;
  bool evidence_verified = true;
  size_t created = 0;

  Impl() {
    routes = {
        {"POST", "/session/api/pair/start", [this](auto& r, auto&) { return pair_start(r); }},
        {"POST", "/session/api/pair/poll", [this](auto& r, auto&) { return pair_poll(r); }},
        {"GET", "/session/api/sessions", [this](auto& r, auto&) { return list(r); }},
        {"POST", "/session/api/sessions", [this](auto& r, auto&) { return create(r); }},
        {"POST", "/session/api/sessions/{}/end", [this](auto& r, auto& m) { return end(r, m[0]); }},
        {"GET", "/session/api/sessions/{}/members",
         [this](auto& r, auto& m) { return member_list(r, m[0]); }},
        {"POST", "/session/api/sessions/{}/members/{}/role",
         [this](auto& r, auto& m) { return member_role(r, m[0], m[1]); }},
        {"POST", "/session/api/sessions/{}/settings",
         [this](auto& r, auto& m) { return settings(r, m[0]); }},
        {"POST", "/session/api/sessions/{}/token",
         [this](auto& r, auto& m) { return relay_token(r, m[0]); }},
        {"POST", "/session/api/sessions/{}/invite",
         [this](auto& r, auto& m) { return invite(r, m[0]); }},
        {"GET", "/session/api/invites", [this](auto& r, auto&) { return invite_list(r); }},
        {"POST", "/session/api/invites/{}/{}",
         [this](auto& r, auto& m) { return answer_invite(r, m[0], m[1]); }},
        {"POST", "/session/api/sessions/{}/invites/{}/withdraw",
         [this](auto& r, auto& m) { return withdraw(r, m[0], m[1]); }},
        {"POST", "/session/api/sessions/{}/e2e/ticket",
         [this](auto& r, auto& m) { return e2e_part(r, m[0], "ticket"); }},
        {"GET", "/session/api/sessions/{}/e2e/state",
         [this](auto& r, auto& m) { return e2e_part(r, m[0], "statement"); }},
        {"POST", "/session/api/sessions/{}/e2e/removed",
         [this](auto& r, auto& m) { return e2e_removed(r, m[0]); }},
        {"POST", "/session/api/e2e/device-key", [this](auto& r, auto&) { return device_key(r); }},
        {"POST", "/session/api/door/reports/{}/evidence",
         [this](auto& r, auto&) { return evidence(r); }},
        {"GET", "/session/api/compat",
         [this](auto&, auto&) {
           std::lock_guard lock(mutex);
           return Reply{200, compat, "application/json"};
         }},
        {"GET", "/media/*", [this](auto& r, auto&) { return file(r); }},
    };
    if (!server.is_valid()) {
      std::fprintf(stderr, "testkit service: TLS set-up failed\n");
      std::abort();
    }
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      const Reply reply = dispatch(req);
      if (reply.before) reply.before();
      res.status = reply.status;
      // These statuses carry no body: one written anyway would be read as the start of
      // the next answer on the kept-alive connection.
      if (reply.status != 204 && reply.status != 304 && reply.status >= 200)
        res.set_content(reply.body, reply.content_type.c_str());
    };
    server.set_tcp_nodelay(true);
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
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
    server.stop();
    thread.join();
  }

  Reply dispatch(const httplib::Request& req) {
    SeenRequest s{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
    const std::pair<std::string, std::string> key{req.method, req.path};
    {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(s));
      if (auto it = once.find(key); it != once.end() && !it->second.empty()) {
        Reply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
      }
      if (auto it = sticky.find(key); it != sticky.end()) return it->second;
    }
    for (const Route& route : routes) {
      if (route.method != req.method) continue;
      if (auto m = match(route.pattern, req.path)) return route.handler(req, *m);
    }
    return json_reply(404, {{"error", "no_route"}});
  }

  bool authorised(const httplib::Request& req) const {
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ")) return false;
    std::lock_guard lock(mutex);
    return std::find(tokens.begin(), tokens.end(), auth.substr(7)) != tokens.end();
  }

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
        case Pairing::State::Approved:
          return json_reply(200, {{"device_token", p.user.device_token},
                                  {"user", {{"name", p.user.name}, {"handle", p.user.handle}}}});
      }
    }
    return json_reply(410, {{"status", "expired"}});
  }

  Reply list(const httplib::Request& req) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    return json_reply(200, {{"user", me}, {"sessions", sessions}, {"invites", invites}});
  }

  Reply member_list(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    const auto it = members.find(sid);
    if (it == members.end()) return json_reply(410, {{"error", "ended"}});
    return json_reply(200, {{"members", it->second}});
  }

  // The live (not ended) session with this sid; guarded by mutex.
  Json* find_session(const std::string& sid) {
    for (Json& s : sessions)
      if (str_of(s, "sid") == sid) return &s;
    return nullptr;
  }
  static bool ended(const Json& s) {
    return is_true(s, "ended") || str_of(s, "status") == "ended";
  }

  Reply create(const httplib::Request& req) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    const Json body = body_of(req);
    if (!body.is_object() || !body.contains("title") || !body["title"].is_string())
      return json_reply(400, {{"error", "invalid_title"}});
    std::lock_guard lock(mutex);
    char sid[32];
    std::snprintf(sid, sizeof sid, "tksession-%012zu", ++created);
    Json s{{"sid", sid}, {"title", body["title"]}, {"role", "owner"}, {"live", true}, {"members", 1}};
    if (body.contains("starts_at")) {
      s["status"] = "upcoming";
      s["live"] = false;
      s["starts_at"] = body["starts_at"];
      s["duration_min"] = body.contains("duration_min") ? body["duration_min"] : Json(60);
    } else {
      s["status"] = "now";
    }
    if (me.is_object() && !me.empty()) s["owner"] = me;
    sessions.push_back(s);
    Json answer = s;
    answer["invite_url"] = base_url() + "/session/join/" + sid + "/key-" + std::to_string(created);
    return json_reply(201, {{"session", answer}});
  }

  Reply end(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    Json* s = find_session(sid);
    if (!s) return json_reply(404, {{"error", "not_found"}});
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
    std::lock_guard lock(mutex);
    if (!find_session(sid)) return json_reply(404, {{"error", "not_found"}});
    const bool on = is_true(body, "host_owner_decides");
    host_rule[sid] = on;
    return json_reply(200, {{"host_owner_decides", on}});
  }

  Reply relay_token(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    const Json* s = find_session(sid);
    if (!s) return json_reply(404, {{"error", "not_found"}});
    if (ended(*s)) return json_reply(410, {{"error", "ended"}});
    const RelayChoice relay = relays.count(sid) ? relays[sid] : RelayChoice{};
    const int64_t exp = unix_now_s() + token_ttl_s;
    Json answer{{"ws", "wss://" + relay.id + "." + std::string(qv_engine::policy::SERVICE_DOMAIN) + "/session/ws"},
                {"relay", relay.id},
                {"relay_epoch", relay.epoch},
                {"token", issue_relay_token(sid, exp)},
                {"exp", exp}};
    if (const auto it = token_extra.find(sid); it != token_extra.end())
      for (const auto& [k, v] : it->second.items()) answer[k] = v;
    issued.push_back(sid);
    return json_reply(200, answer);
  }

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

  Reply e2e_part(const httplib::Request& req, const std::string& sid, const char* key) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    std::lock_guard lock(mutex);
    const Json* s = find_session(sid);
    if (!s || ended(*s)) return json_reply(410, {{"error", "ended"}});
    const auto it = e2e.find(sid);
    if (it == e2e.end()) return json_reply(404, {{"error", "not_found"}});
    return json_reply(200, {{key, std::string(key) == "ticket" ? it->second.first : it->second.second}});
  }

  Reply e2e_removed(const httplib::Request& req, const std::string& sid) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    const Json body = body_of(req);
    if (!body.is_object() || !body.contains("uid") || !body.contains("epoch"))
      return json_reply(400, {{"error", "bad_request"}});
    std::lock_guard lock(mutex);
    if (!find_session(sid)) return json_reply(404, {{"error", "not_found"}});
    return json_reply(200, {{"ok", true}});
  }

  Reply device_key(const httplib::Request& req) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    const Json body = body_of(req);
    if (!body.is_object() || !body.contains("key") || !body.contains("did") || !body.contains("inst"))
      return json_reply(400, {{"error", "bad_request"}});
    return json_reply(201, {{"status", "pending"}, {"code", "QV-1234"}, {"fingerprint", "ab12 cd34 ef56 7890"}});
  }

  Reply evidence(const httplib::Request& req) {
    if (!authorised(req)) return json_reply(401, {{"error", "signed_out"}});
    if (body_of(req).is_null()) return json_reply(400, {{"error", "bad_request"}});
    std::lock_guard lock(mutex);
    return json_reply(201, {{"verified", evidence_verified}});
  }

  Reply file(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    const auto it = files.find(req.path);
    if (it == files.end()) return Reply{404, "not found", "text/plain"};
    return Reply{200, it->second, "application/octet-stream"};
  }

  Pairing* latest() { return pairings.empty() ? nullptr : &pairings.back(); }
};

Service::Service() : impl_(std::make_unique<Impl>()) {}
Service::~Service() = default;

uint16_t Service::port() const { return uint16_t(impl_->port); }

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
  if (auto* p = impl_->latest()) {
    p->state = Impl::Pairing::State::Approved;
    p->user = user;
    impl_->tokens.push_back(user.device_token);
  }
}

void Service::deny_pairing() {
  std::lock_guard lock(impl_->mutex);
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
  impl_->sessions.push_back(std::move(v));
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

std::vector<SeenRequest> Service::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::optional<SeenRequest> Service::last_request() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->seen.empty()) return std::nullopt;
  return impl_->seen.back();
}

}  // namespace testkit
