#include "qv_engine/translate/wire.hpp"

#include "base/b64.hpp"
#include "base/text.hpp"
#include "support/json/lenient.hpp"
#include "support/json/write.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qv_engine::translate::wire {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::string_view kContext = "enfhrae-gceiuae-l3";

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be signed
  });
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t get_u32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::vector<uint8_t> signed_bytes(uint32_t recipient, uint32_t sender, std::span<const uint8_t> json_bytes) {
  std::vector<uint8_t> out(kContext.begin(), kContext.end());
  put_u32(out, recipient);
  put_u32(out, sender);
  out.insert(out.end(), json_bytes.begin(), json_bytes.end());
  return out;
}

using qv_json::dump;

bool get_u32_field(const json& o, const char* k, uint32_t& out) {
  const auto it = o.find(k);
  if (it == o.end() || !it->is_number_unsigned()) return false;
  const uint64_t v = it->get<uint64_t>();
  if (v > UINT32_MAX) return false;
  out = uint32_t(v);
  return true;
}
bool get_u64_field(const json& o, const char* k, uint64_t& out) {
  const auto it = o.find(k);
  if (it == o.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}
bool get_str(const json& o, const char* k, std::string& out) {
  const auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool get_bool(const json& o, const char* k, bool& out) {
  const auto it = o.find(k);
  if (it == o.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

std::string hex(std::span<const uint8_t> bytes) { return qv_base::hex(bytes); }
std::optional<std::vector<uint8_t>> unhex(std::string_view text) { return qv_base::unhex(text); }

std::string to_json(const Msg& m) {
  ojson o;
  if (const auto* h = std::get_if<Hello>(&m)) {
    o["t"] = "hello";
    o["pk"] = h->pk;
    o["conn"] = h->conn;
    o["ver"] = h->ver;
    o["tr"] = h->tr;
  } else if (const auto* w = std::get_if<Want>(&m)) {
    o["t"] = "want";
    o["langs"] = w->langs;
  } else if (const auto* c = std::get_if<Caption>(&m)) {
    o["t"] = "cap";
    o["seq"] = c->seq;
    o["lang"] = c->lang;
    o["text"] = c->text;
    o["fin"] = c->fin;
    o["ms"] = c->ms;
  } else if (const auto* t = std::get_if<CaptionTr>(&m)) {
    o["t"] = "cap_tr";
    o["seq"] = t->seq;
    o["lang"] = t->lang;
    o["text"] = t->text;
    o["via"] = t->via;
  } else if (const auto* s = std::get_if<TrServer>(&m)) {
    o["t"] = "tr_srv";
    o["on"] = s->on;
  }
  return dump(o);
}

std::optional<Msg> from_json(std::string_view text) {
  json o;
  if (!qv_json::parse_lenient(text, o, qv_json::kMaxRelayDepth) || !o.is_object()) return std::nullopt;
  std::string t;
  if (!get_str(o, "t", t)) return std::nullopt;
  if (t == "hello") {
    Hello h;
    if (get_str(o, "pk", h.pk) && get_u32_field(o, "conn", h.conn) && get_str(o, "ver", h.ver) &&
        get_u32_field(o, "tr", h.tr))
      return h;
  } else if (t == "want") {
    const auto it = o.find("langs");
    if (it == o.end() || !it->is_array()) return std::nullopt;
    Want w;
    for (const json& l : *it) {
      if (!l.is_string()) return std::nullopt;
      w.langs.push_back(l.get<std::string>());
    }
    return w;
  } else if (t == "cap") {
    Caption c;
    if (get_u32_field(o, "seq", c.seq) && get_str(o, "lang", c.lang) && get_str(o, "text", c.text) &&
        get_bool(o, "fin", c.fin) && get_u64_field(o, "ms", c.ms))
      return c;
  } else if (t == "cap_tr") {
    CaptionTr c;
    if (get_u32_field(o, "seq", c.seq) && get_str(o, "lang", c.lang) && get_str(o, "text", c.text) &&
        get_str(o, "via", c.via))
      return c;
  } else if (t == "tr_srv") {
    TrServer s;
    if (get_bool(o, "on", s.on)) return s;
  }
  return std::nullopt;
}

ConnKey ConnKey::create(uint32_t me, uint32_t conn) {
  init_sodium();
  std::array<uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  ConnKey k = from_seed(me, conn, seed);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

ConnKey ConnKey::from_seed(uint32_t me, uint32_t conn, std::span<const uint8_t, 32> seed) {
  init_sodium();
  ConnKey k;
  k.me = me;
  k.conn = conn;
  crypto_sign_ed25519_seed_keypair(k.pk.data(), k.sk_.data(), seed.data());
  return k;
}

ConnKey::~ConnKey() { wipe(); }
ConnKey::ConnKey(ConnKey&& o) noexcept : me(o.me), conn(o.conn), pk(o.pk), sk_(o.sk_) { o.wipe(); }
ConnKey& ConnKey::operator=(ConnKey&& o) noexcept {
  if (this != &o) {
    wipe();
    me = o.me;
    conn = o.conn;
    pk = o.pk;
    sk_ = o.sk_;
    o.wipe();
  }
  return *this;
}

void ConnKey::wipe() { sodium_memzero(sk_.data(), sk_.size()); }

Hello ConnKey::hello(std::string version) const { return Hello{hex(pk), conn, std::move(version), 1}; }

std::optional<std::vector<uint8_t>> ConnKey::seal(const Msg& msg, uint32_t recipient) const {
  const std::string body = to_json(msg);
  if (body.size() > kMaxJsonBytes) return std::nullopt;
  const std::span<const uint8_t> body_bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  const std::vector<uint8_t> signed_part = signed_bytes(recipient, me, body_bytes);
  std::array<uint8_t, 64> sig{};
  if (crypto_sign_ed25519_detached(sig.data(), nullptr, signed_part.data(), signed_part.size(), sk_.data()) != 0)
    std::abort();  // cannot happen with a valid key
  std::vector<uint8_t> out;
  out.reserve(kHeaderBytes + body.size());
  put_u32(out, recipient);
  out.insert(out.end(), {'Q', 'T', 1, 0});
  out.insert(out.end(), sig.begin(), sig.end());
  out.insert(out.end(), body_bytes.begin(), body_bytes.end());
  return out;
}

Opening Keyring::open(uint32_t from, uint32_t me, std::span<const uint8_t> bytes) {
  if (bytes.size() < kMinRecordBytes) return Refused{"short"};
  const uint32_t recipient = get_u32(bytes);
  if (recipient != 0 && recipient != me) return Refused{"not for me"};
  if (bytes[4] != 'Q' || bytes[5] != 'T' || bytes[6] != 1 || bytes[7] != 0) return Refused{"format"};
  if (bytes.size() > kMaxRecordBytes) return Refused{"size"};
  const std::span<const uint8_t> sig = bytes.subspan(8, 64);
  const std::span<const uint8_t> body = bytes.subspan(kHeaderBytes);
  std::optional<Msg> msg = from_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!msg) return Refused{"body"};
  init_sodium();
  const std::vector<uint8_t> signed_part = signed_bytes(recipient, from, body);
  auto verifies = [&](const std::array<uint8_t, 32>& pk) {
    return crypto_sign_ed25519_verify_detached(sig.data(), signed_part.data(), signed_part.size(), pk.data()) == 0;
  };
  if (const auto* h = std::get_if<Hello>(&*msg)) {
    const std::optional<std::vector<uint8_t>> raw = unhex(h->pk);
    if (!raw || raw->size() != 32 || crypto_core_ed25519_is_valid_point(raw->data()) != 1) return Refused{"key"};
    std::array<uint8_t, 32> pk{};
    std::copy(raw->begin(), raw->end(), pk.begin());
    if (!verifies(pk)) return Refused{"signature"};
    const auto it = entries_.find(from);
    if (it != entries_.end() && it->second.pk == pk) return Known{std::move(*msg)};
    if (it != entries_.end() && it->second.conn == h->conn) return Refused{"key change"};
    entries_.insert_or_assign(from, Entry{pk, h->conn, {}});
    return Learned{std::move(*msg)};
  }
  const auto it = entries_.find(from);
  if (it == entries_.end()) return Refused{"unknown sender"};
  if (!verifies(it->second.pk)) return Refused{"signature"};
  // Ed25519 signatures are deterministic and every caption carries its own time and
  // text, so a signature seen again on this key is the same record sent again.
  if (std::holds_alternative<Caption>(*msg) || std::holds_alternative<CaptionTr>(*msg)) {
    std::array<uint8_t, 16> tag{};
    std::copy_n(sig.begin(), tag.size(), tag.begin());
    auto& seen = it->second.seen;
    if (std::find(seen.begin(), seen.end(), tag) != seen.end()) return Refused{"replay"};
    seen.push_back(tag);
    if (seen.size() > kReplayMemory) seen.pop_front();
  }
  return Known{std::move(*msg)};
}

}  // namespace qv_engine::translate::wire
