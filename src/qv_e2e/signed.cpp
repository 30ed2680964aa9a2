/*
 * Turns signed text from the service into checked records: tickets, statements and revocations. A
 * verify call passes the text to SiteKeys::open with the label and size limit of its kind, gives
 * the returned payload to the matching read, then tests the field values. The read functions judge
 * only the shape and types of the JSON, so a record taken straight from read has had neither its
 * signature nor its values checked. Ticket::binds_key and Statement::removes then answer questions
 * about records already read, and they assume verify has run.
 */
#include "qv_e2e/signed.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>

#include "base/bytes.hpp"
#include "base/ct.hpp"
#include "qv_e2e/b64.hpp"
#include "qv_e2e/ed25519.hpp"
#include "qv_e2e/json.hpp"

namespace qv_e2e::signed_ {
namespace {

using json::Field;
using json::Presence;

// The session id rule shared by tickets and statements.
bool valid_sid(std::string_view sid) {
  if (sid.empty() || sid.size() > 32) return false;
  return std::all_of(sid.begin(), sid.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Row order matters here, because Ticket::read picks values by position: "lock" is row 11 and is
// read as x[11]. Swapping two rows of the same type, such as "iat" and "exp", would still parse
// but exchange their values.
constexpr Field kTicketFields[] = {
    {"v", Presence::kRequired},    {"sid", Presence::kRequired},  {"uid", Presence::kRequired},
    {"role", Presence::kRequired}, {"dev", Presence::kRequired},  {"did", Presence::kRequired},
    {"kl", Presence::kRequired},   {"head", Presence::kRequired}, {"inst", Presence::kRequired},
    {"e2e", Presence::kRequired},  {"door", Presence::kRequired}, {"lock", Presence::kDefaultEmpty},
    {"iat", Presence::kRequired},  {"exp", Presence::kRequired},
};

// Statement::read indexes these rows by number, so a row moves only together with its index there.
// Rows 4 and 7 are tested for a null pointer before use.
constexpr Field kStatementFields[] = {
    {"v", Presence::kRequired},       {"sid", Presence::kRequired},         {"ts", Presence::kRequired},
    {"members", Presence::kRequired}, {"removed", Presence::kDefaultEmpty}, {"revoked", Presence::kDefaultEmpty},
    {"ended", Presence::kRequired},   {"broadcast", Presence::kOptional},   {"e2e", Presence::kRequired},
};

constexpr Field kRemovedFields[] = {{"uid", Presence::kRequired}, {"ts", Presence::kRequired}};

constexpr Field kBroadcastFields[] = {
    {"bid", Presence::kRequired},
    {"owner_uid", Presence::kRequired},
    {"started_at", Presence::kRequired},
};

constexpr Field kRevokeFields[] = {
    {"v", Presence::kRequired},   {"type", Presence::kRequired}, {"uid", Presence::kRequired},
    {"dev", Presence::kRequired}, {"seq", Presence::kRequired},  {"at", Presence::kRequired},
};

// Assigns an optional to a field; false when it is empty.
template <class T, class U>
bool put(T& field, std::optional<U>&& value) {
  // A false result ends the caller's && or || chain, so later fields stay unset; callers then drop
  // the half-filled record.
  if (!value) return false;
  field = std::move(*value);
  return true;
}

std::optional<Removed> read_removed(const json::Value& v) {
  const auto f = json::match(v, kRemovedFields);
  if (!f) return std::nullopt;
  Removed r;
  if (!put(r.uid, json::as_u64((*f)[0])) || !put(r.ts, json::as_u64((*f)[1]))) return std::nullopt;
  return r;
}

std::optional<Broadcast> read_broadcast(const json::Value& v) {
  const auto f = json::match(v, kBroadcastFields);
  if (!f) return std::nullopt;
  Broadcast b;
  if (!put(b.bid, json::as_string((*f)[0])) || !put(b.owner_uid, json::as_u64((*f)[1])) ||
      !put(b.started_at, json::as_u64((*f)[2]))) {
    return std::nullopt;
  }
  return b;
}

}  // namespace

SiteKeys SiteKeys::from_keys(std::span<const std::array<uint8_t, 32>> keys) {
  SiteKeys out;
  for (const auto& k : keys) {
    // Duplicates are kept, and the result may be empty, in which case open refuses every
    // signature.
    if (ed25519::decompresses(k)) out.keys_.push_back(k);
  }
  return out;
}

std::expected<std::vector<uint8_t>, E2eError> SiteKeys::open(std::string_view label, std::string_view text,
                                                             uint64_t limit) const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Base64 turns 3 bytes into 4 characters, so twice the limit leaves room for payload, dot and
  // signature. With the 512-byte key-log limit, at most 684 + 1 + 88 = 773 characters are needed
  // and 1024 are allowed. A limit above half the 64-bit range saturates instead of wrapping to a
  // small number.
  const uint64_t max_text = limit > kMax / 2 ? kMax : limit * 2;
  if (text.size() > max_text) return std::unexpected(E2eError::malformed("signed object too long"));
  // Splitting at the first dot means p never contains one, while the three labels end in one, so
  // label and payload text cannot run into each other in the signed bytes.
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::unexpected(E2eError::malformed("signed object"));
  const std::string_view p = text.substr(0, dot);
  const auto sig = b64::dec_array<64>(text.substr(dot + 1));
  if (!sig) return std::unexpected(sig.error());

  qv_base::Bytes signed_data;
  // The signature covers the encoded text, not the decoded JSON, so p must go in unchanged. The
  // label keeps a signature made for one kind of object from passing as another kind.
  signed_data.reserve(label.size() + p.size());
  qv_base::put_bytes(signed_data, label);
  qv_base::put_bytes(signed_data, p);
  const bool accepted = std::any_of(keys_.begin(), keys_.end(),
                                    [&](const auto& key) { return ed25519::verify(key, signed_data, *sig); });
  if (!accepted) return std::unexpected(E2eError::bad_signature("site signature"));
  // The earlier length test is loose, so the exact payload limit is applied here.
  return b64::dec(p, limit);
}

std::optional<Ticket> Ticket::read(std::span<const uint8_t> in) {
  const auto v = json::parse(in);
  if (!v) return std::nullopt;
  const auto f = json::match(*v, kTicketFields);
  if (!f) return std::nullopt;
  const auto& x = *f;
  Ticket t;
  const bool ok = put(t.v, json::as_u32(x[0])) && put(t.sid, json::as_string(x[1])) &&
                  put(t.uid, json::as_u64(x[2])) && put(t.role, json::as_string(x[3])) &&
                  put(t.dev, json::as_string(x[4])) && put(t.did, json::as_string(x[5])) &&
                  put(t.kl, json::as_u64(x[6])) && put(t.head, json::as_u64(x[7])) &&
                  put(t.inst, json::as_string(x[8])) && put(t.e2e, json::as_string(x[9])) &&
                  put(t.door, json::as_bool(x[10])) && put(t.lock, json::as_string_list(x[11])) &&
                  put(t.iat, json::as_u64(x[12])) && put(t.exp, json::as_u64(x[13]));
  if (!ok) return std::nullopt;
  return t;
}

std::expected<Ticket, E2eError> Ticket::verify(const SiteKeys& keys, std::string_view text) {
  const auto payload = keys.open(kTicketLabel, text, kTicketMaxBytes);
  if (!payload) return std::unexpected(payload.error());
  auto t = read(*payload);
  if (!t) return std::unexpected(E2eError::malformed("ticket json"));
  // exp > iat first, so that the difference cannot wrap.
  if (t->v != 2 || !valid_sid(t->sid) || t->e2e != "required" || t->exp <= t->iat || t->exp - t->iat > 3600) {
    return std::unexpected(E2eError::malformed("ticket fields"));
  }
  constexpr std::string_view kRoles[] = {"owner", "cohost", "musician", "listener"};
  // Roles match exactly, including case. More than four lock entries is reported under the same
  // "ticket role" error.
  if (std::find(std::begin(kRoles), std::end(kRoles), t->role) == std::end(kRoles) || t->lock.size() > 4) {
    return std::unexpected(E2eError::malformed("ticket role"));
  }
  // Only the form is tested: both must decode to their exact sizes, and the decoded bytes are
  // dropped. The record keeps the text, which removes compares later.
  if (const auto dev = b64::dec_array<32>(t->dev); !dev) return std::unexpected(dev.error());
  if (const auto did = b64::dec_array<16>(t->did); !did) return std::unexpected(did.error());
  return std::move(*t);
}

// Hashes the key and compares it with the decoded bytes of dev. The sizes are tested again because
// a ticket that came from read alone can hold any text in dev; such text gives false, not an
// error.
bool Ticket::binds_key(std::span<const uint8_t, 32> public_key) const {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest;
  SHA256(public_key.data(), public_key.size(), digest.data());
  if (dev.size() > b64::max_text_len(32)) return false;
  const auto decoded = b64::dec(dev, 32);
  if (!decoded || decoded->size() != 32) return false;
  return qv_base::same_bytes_ct(*decoded, digest);
}

std::optional<Statement> Statement::read(std::span<const uint8_t> in) {
  const auto v = json::parse(in);
  if (!v) return std::nullopt;
  const auto f = json::match(*v, kStatementFields);
  if (!f) return std::nullopt;
  const auto& x = *f;
  Statement s;
  if (!put(s.v, json::as_u32(x[0])) || !put(s.sid, json::as_string(x[1])) || !put(s.ts, json::as_u64(x[2])) ||
      !put(s.members, json::as_u64_list(x[3]))) {
    return std::nullopt;
  }
  if (const json::Value* removed = x[4]) {
    if (removed->type != json::Value::Type::kArray) return std::nullopt;
    for (const json::Value& item : removed->items) {
      // One unreadable entry rejects the whole statement, so a caller never sees a shortened list.
      auto r = read_removed(item);
      if (!r) return std::nullopt;
      s.removed.push_back(*r);
    }
  }
  if (!put(s.revoked, json::as_string_list(x[5])) || !put(s.ended, json::as_bool(x[6]))) {
    return std::nullopt;
  }
  if (x[7]) {
    s.broadcast = read_broadcast(*x[7]);
    // A broadcast that is present but unreadable fails the statement, so it cannot be mistaken for
    // an absent one.
    if (!s.broadcast) return std::nullopt;
  }
  if (!put(s.e2e, json::as_string(x[8]))) return std::nullopt;
  return s;
}

std::expected<Statement, E2eError> Statement::verify(const SiteKeys& keys, std::string_view text) {
  const auto payload = keys.open(kStatementLabel, text, kStatementMaxBytes);
  if (!payload) return std::unexpected(payload.error());
  auto s = read(*payload);
  if (!s) return std::unexpected(E2eError::malformed("statement json"));
  // Lists of exactly 64 entries still pass.
  if (s->v != 1 || !valid_sid(s->sid) || s->e2e != "required" || s->members.size() > 64 ||
      s->revoked.size() > 64) {
    return std::unexpected(E2eError::malformed("statement fields"));
  }
  return std::move(*s);
}

bool Statement::removes(const Ticket& ticket) const {
  if (sid != ticket.sid) return false;
  // Equal times do not count: for a ticket with iat 100, a statement with ts 100 removes nobody
  // and one with ts 101 can.
  if (ts <= ticket.iat) return false;  // counts only against tickets issued before it
  if (ended) return true;
  if (std::find(members.begin(), members.end(), ticket.uid) == members.end()) return true;
  bool revoked_dev = false;
  // The loop has no early exit, so its running time does not show which entry matched. Entries are
  // compared as text, without decoding.
  for (const std::string& r : revoked) revoked_dev |= qv_base::same_text_ct(r, ticket.dev);
  return revoked_dev;
}

std::optional<Revoke> Revoke::read(std::span<const uint8_t> in) {
  const auto v = json::parse(in);
  if (!v) return std::nullopt;
  const auto f = json::match(*v, kRevokeFields);
  if (!f) return std::nullopt;
  const auto& x = *f;
  Revoke r;
  const bool ok = put(r.v, json::as_u32(x[0])) && put(r.type, json::as_string(x[1])) &&
                  put(r.uid, json::as_u64(x[2])) && put(r.dev, json::as_string(x[3])) &&
                  put(r.seq, json::as_u64(x[4])) && put(r.at, json::as_u64(x[5]));
  if (!ok) return std::nullopt;
  return r;
}

std::expected<Revoke, E2eError> Revoke::verify(const SiteKeys& keys, std::string_view text) {
  const auto payload = keys.open(kKeylogLabel, text, kKeylogMaxBytes);
  if (!payload) return std::unexpected(payload.error());
  auto r = read(*payload);
  if (!r) return std::unexpected(E2eError::malformed("keylog json"));
  // Only the version and type are judged here; uid, dev, seq and at are returned as read.
  if (r->v != 1 || r->type != "revoke") return std::unexpected(E2eError::malformed("keylog fields"));
  return std::move(*r);
}

}  // namespace qv_e2e::signed_
