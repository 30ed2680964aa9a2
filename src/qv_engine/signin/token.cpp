/*
 * Turns the service's JSON reply to a token request into a checked TokenAnswer, and keeps one
 * process-wide list of relays. Api::session_token sends the request and hands a 200 reply to
 * parse_token_answer, which feeds the relays it finds to remember_relay. A refused URL or token
 * fails the whole answer, while a refused optional field is dropped and leaves its default. The
 * list is shared by all sessions, so its functions take its mutex and hand out copies.
 */
#include "qv_engine/signin/token.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "qv_engine/net/policy.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {
namespace {

using qv_json::lenient::field;

constexpr size_t kMaxRelaysPerAnswer = 10;
constexpr size_t kMaxRefusalCodeChars = 40;
constexpr size_t kMaxTicketBytes = 2048;
constexpr size_t kMaxStatementBytes = 4096;
constexpr std::string_view kWsPath = "/session/ws";
constexpr std::string_view kMediaPath = "/session/media";

// The pointer reaches into `o`, so it is good only while that JSON value lives unchanged. Null
// covers both a missing member and one of another type.
const std::string* string_at(const Json& o, std::string_view key) {
  const Json* v = field(o, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Only a JSON true counts: 1 or "true" reads as false.
bool is_true(const Json& o, std::string_view key) {
  const Json* v = field(o, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The known relays, oldest first. Never saved.
struct KnownRelays {
  std::mutex mutex;
  std::vector<relayq::KnownRelay> list;  // guarded by mutex
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
KnownRelays& known() {
  static KnownRelays k;
  return k;
}

}  // namespace

std::string default_relay_url() { return "wss://" + std::string(policy::SERVICE_DOMAIN) + std::string(kWsPath); }

std::optional<std::string> clean_relay_id(std::string_view text) {
  // Text outside the rule is refused, not repaired: "EU-1" gives nothing rather than "eu-1".
  if (text.empty() || text.size() > 16) return std::nullopt;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  return std::string(text);
}

void remember_relay(std::string_view id, std::string_view url) {
  if (!clean_relay_id(id) || !policy::check_url(url, "wss", "ws")) return;
  std::string stored(url);
  if (stored.size() > kMediaPath.size() && stored.ends_with(kMediaPath))
    stored.replace(stored.size() - kMediaPath.size(), kMediaPath.size(), kWsPath);
  KnownRelays& k = known();
  std::lock_guard lock(k.mutex);
  // Erasing before appending keeps ids unique, lets the latest URL win and moves the relay to the
  // newest end.
  std::erase_if(k.list, [&](const relayq::KnownRelay& r) { return r.id == id; });
  k.list.push_back({std::string(id), std::move(stored)});
  // With 17 entries, end minus 16 is the second one, so just the oldest goes.
  if (k.list.size() > kMaxKnownRelays) k.list.erase(k.list.begin(), k.list.end() - kMaxKnownRelays);
}

std::vector<relayq::KnownRelay> known_relays(std::string_view except) {
  KnownRelays& k = known();
  std::lock_guard lock(k.mutex);
  std::vector<relayq::KnownRelay> out;
  for (const auto& r : k.list)
    if (r.id != except) out.push_back(r);
  return out;
}

std::expected<TokenAnswer, ApiError> parse_token_answer(const Json& answer) {
  TokenAnswer t;
  const std::string* ws = string_at(answer, "ws");
  t.ws = ws ? *ws : default_relay_url();
  // This comes before any remember_relay call, so an answer with a refused URL leaves the list
  // untouched. The default URL passes through the same check.
  if (auto ok = policy::check_url(t.ws, "wss", "ws"); !ok)
    return std::unexpected(ApiError::unexpected(ok.error()));

  // A refused QUIC endpoint is left out without failing the answer; the link still has `ws`.
  if (const std::string* quic = string_at(answer, "quic"); quic && policy::check_quic(*quic)) t.quic = *quic;
  if (const std::string* relay = string_at(answer, "relay")) {
    if (auto id = clean_relay_id(*relay)) {
      t.relay = std::move(*id);
      remember_relay(t.relay, t.ws);
    }
  }
  if (const Json* relays = field(answer, "relays"); relays && relays->is_array()) {
    size_t seen = 0;
    for (const Json& r : *relays) {
      // Counts every element looked at, malformed ones too, so a long array cannot push more than
      // 10 relays into the list.
      if (seen++ >= kMaxRelaysPerAnswer) break;
      const std::string* id = string_at(r, "relay");
      const std::string* url = string_at(r, "ws");
      if (id && url) remember_relay(*id, *url);
    }
  }
  t.open_door = is_true(answer, "open_door");
  if (const Json* a = field(answer, "allowed")) t.allowed = Allowed::from_value(*a);
  t.stranger = is_true(answer, "stranger");
  if (const std::string* files = string_at(answer, "files"); files && (*files == "all" || *files == "audio_midi"))
    t.files = *files;

  // The token goes into the relay URL's query and into a bearer header: only the
  // bearer-token alphabet, with the same length cap as the device token.
  const std::string* token = string_at(answer, "token");
  if (!token || !valid_token(*token)) return std::unexpected(ApiError::unexpected("token"));
  t.token = *token;

  t.exp = qv_json::lenient::i64(answer, "exp");
  // An explicit `allowed` decides screen and control, even for a stranger. Without it both follow
  // the stranger flag: a stranger gets neither, anyone else gets both.
  if (t.allowed) {
    t.screen_allowed = t.allowed->screen;
    t.control_allowed = t.allowed->control;
  } else {
    t.screen_allowed = t.control_allowed = !t.stranger;
  }
  t.relay_epoch = qv_json::lenient::capped(answer, "relay_epoch", kMaxRelayEpoch);
  t.ready = t.open_door && is_true(answer, "ready");
  // The grant is set even if the ticket or statement is absent, so the session still counts as
  // encrypted.
  if (const std::string* e2e = string_at(answer, "e2e"); e2e && *e2e == "required") {
    E2eGrant g;
    g.ticket = id_field(answer, "e2e_ticket", kMaxTicketBytes);
    g.statement = id_field(answer, "e2e_statement", kMaxStatementBytes);
    t.grant = std::move(g);
  }
  return t;
}

std::expected<TokenAnswer, ApiError> Api::session_token(std::string_view token, std::string_view sid) const {
  // The sid is pasted into the request path as it is, so it must pass before the path is built.
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  const std::optional<Json> body = client_info();
  const std::string path = "/session/api/sessions/" + std::string(sid) + "/token";
  auto [status, answer] = QV_TRY(request("POST", path, body ? &*body : nullptr, token));
  // Only 200 is read as an answer; any status not listed, other 2xx included, becomes a plain
  // status error.
  switch (status) {
    case 200: return parse_token_answer(answer);
    case 401: return std::unexpected(ApiError::signed_out());
    case 403: return std::unexpected(ApiError::removed());
    case 410: return std::unexpected(ApiError::ended());
    case 409:
    case 426:
    case 428: {
      // The service's refusal code reaches the user's error text: no control characters.
      const std::string* code = string_at(answer, "error");
      return std::unexpected(ApiError::unexpected(code ? clean_text(*code, kMaxRefusalCodeChars) : "e2e"));
    }
    default: return std::unexpected(ApiError::http_status(status));
  }
}

}  // namespace qv_engine::signin
