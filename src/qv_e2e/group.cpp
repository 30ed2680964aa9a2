#include "qv_e2e/group.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <ostream>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "qv_e2e/b64.hpp"
#include "qv_e2e/ed25519.hpp"
#include "qv_e2e/json.hpp"
#include "support/json/write.hpp"

namespace qv_e2e::group {
namespace {

using json::Field;
using json::Presence;

template <class T, class U>
bool put(T& field, std::optional<U>&& value) {
  if (!value) return false;
  field = std::move(*value);
  return true;
}

// Digits with an optional leading '+'; leading zeros allowed; no overflow.
std::optional<uint64_t> parse_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Compact JSON of an ordered value; nothing when a text is not valid UTF-8.
std::optional<std::vector<uint8_t>> dump(const nlohmann::ordered_json& j) {
  const std::optional<std::string> s = qv_json::dump_exact(j);
  if (!s) return std::nullopt;
  return std::vector<uint8_t>(s->begin(), s->end());
}

constexpr Field kLeafFields[] = {
    {"t", Presence::kRequired}, {"app", Presence::kRequired}, {"pr", Presence::kRequired}};

constexpr Field kPolicyFields[] = {
    {"v", Presence::kRequired},   {"sid", Presence::kRequired},  {"room_cap", Presence::kRequired},
    {"e2e", Presence::kRequired}, {"door", Presence::kRequired},
};

constexpr Field kCommitAdFields[] = {
    {"stmt", Presence::kOptional}, {"rev", Presence::kDefaultEmpty}, {"pres", Presence::kDefaultEmpty}};

}  // namespace

DeviceKey DeviceKey::generate() {
  std::array<uint8_t, 32> seed;
  ed25519::random_bytes(seed);
  DeviceKey key = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

DeviceKey DeviceKey::from_seed(std::span<const uint8_t, 32> seed) {
  DeviceKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  key.public_key_ = ed25519::public_from_seed(seed);
  return key;
}

DeviceKey::DeviceKey(DeviceKey&& other) noexcept : seed_(other.seed_), public_key_(other.public_key_) {
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

DeviceKey& DeviceKey::operator=(DeviceKey&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    public_key_ = other.public_key_;
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

DeviceKey::~DeviceKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

std::array<uint8_t, 64> DeviceKey::sign(std::span<const uint8_t> msg) const {
  return ed25519::sign(seed_, public_key_, msg);
}

std::expected<Identity, E2eError> Identity::parse(std::span<const uint8_t> credential) {
  if (credential.size() > 256) return std::unexpected(E2eError::malformed("credential size"));
  const std::string_view text = qv_base::as_text(credential);
  if (!qv_base::valid_utf8(text)) return std::unexpected(E2eError::malformed("credential utf8"));

  const size_t c1 = text.find(':');
  if (text.substr(0, c1) != "qv1") return std::unexpected(E2eError::malformed("credential prefix"));
  if (c1 == std::string_view::npos) return std::unexpected(E2eError::malformed("credential uid"));
  const std::string_view rest = text.substr(c1 + 1);
  const size_t c2 = rest.find(':');  // the did is everything after it, colons included
  const auto uid = parse_decimal_u64(rest.substr(0, c2));
  if (!uid) return std::unexpected(E2eError::malformed("credential uid"));
  if (c2 == std::string_view::npos) return std::unexpected(E2eError::malformed("credential did"));
  const auto did = b64::dec_array<16>(rest.substr(c2 + 1));
  if (!did) return std::unexpected(did.error());
  return Identity{.uid = *uid, .did = *did};
}

std::string Identity::credential() const { return "qv1:" + std::to_string(uid) + ":" + b64::enc(did); }

std::ostream& operator<<(std::ostream& os, const IdError&) { return os << "IdError"; }

std::expected<void, IdError> QvIdentity::validate(CredentialView cred) const {
  if (cred.credential_type != kBasicCredential || !Identity::parse(cred.identity)) {
    return std::unexpected(IdError{});
  }
  return {};
}

std::expected<std::vector<uint8_t>, IdError> QvIdentity::identity(CredentialView cred) const {
  if (cred.credential_type != kBasicCredential) return std::unexpected(IdError{});
  const auto id = Identity::parse(cred.identity);
  if (!id) return std::unexpected(IdError{});
  const std::string text = id->credential();
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::expected<bool, IdError> QvIdentity::valid_successor(CredentialView predecessor,
                                                         CredentialView successor) const {
  if (predecessor.credential_type != kBasicCredential || successor.credential_type != kBasicCredential) {
    return std::unexpected(IdError{});
  }
  const auto a = Identity::parse(predecessor.identity);
  const auto b = Identity::parse(successor.identity);
  if (!a || !b) return std::unexpected(IdError{});
  return *a == *b;
}

std::optional<QvLeaf> QvLeaf::read(std::span<const uint8_t> in) {
  const auto v = json::parse(in);
  if (!v) return std::nullopt;
  const auto f = json::match(*v, kLeafFields);
  if (!f) return std::nullopt;
  QvLeaf leaf;
  if (!put(leaf.t, json::as_string((*f)[0])) || !put(leaf.app, json::as_string((*f)[1])) ||
      !put(leaf.pr, json::as_u32((*f)[2]))) {
    return std::nullopt;
  }
  return leaf;
}

std::optional<std::vector<uint8_t>> QvLeaf::write() const {
  nlohmann::ordered_json j;
  j["t"] = t;
  j["app"] = app;
  j["pr"] = pr;
  return dump(j);
}

std::optional<QvPolicy> QvPolicy::read(std::span<const uint8_t> in) {
  const auto v = json::parse(in);
  if (!v) return std::nullopt;
  const auto f = json::match(*v, kPolicyFields);
  if (!f) return std::nullopt;
  const auto& x = *f;
  QvPolicy p;
  if (!put(p.v, json::as_u32(x[0])) || !put(p.sid, json::as_string(x[1])) ||
      !put(p.room_cap, json::as_u32(x[2])) || !put(p.e2e, json::as_string(x[3])) ||
      !put(p.door, json::as_bool(x[4]))) {
    return std::nullopt;
  }
  return p;
}

std::optional<std::vector<uint8_t>> QvPolicy::write() const {
  nlohmann::ordered_json j;
  j["v"] = v;
  j["sid"] = sid;
  j["room_cap"] = room_cap;
  j["e2e"] = e2e;
  j["door"] = door;
  return dump(j);
}

std::optional<CommitAd> CommitAd::read(std::span<const uint8_t> in) {
  const auto v = json::parse(in);
  if (!v) return std::nullopt;
  const auto f = json::match(*v, kCommitAdFields, /*may_stop_early=*/true);
  if (!f) return std::nullopt;
  const auto& x = *f;
  CommitAd ad;
  if (x[0]) {
    ad.stmt = json::as_string(x[0]);
    if (!ad.stmt) return std::nullopt;
  }
  if (!put(ad.rev, json::as_string_list(x[1])) || !put(ad.pres, json::as_u32_list(x[2]))) {
    return std::nullopt;
  }
  return ad;
}

std::vector<uint8_t> CommitAd::encode() const {
  if (!stmt && rev.empty() && pres.empty()) return {};
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (stmt) j["stmt"] = *stmt;
  if (!rev.empty()) j["rev"] = rev;
  if (!pres.empty()) j["pres"] = pres;
  auto out = dump(j);
  return out ? std::move(*out) : std::vector<uint8_t>{};
}

}  // namespace qv_e2e::group
