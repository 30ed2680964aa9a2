#include "qv_update/manifest.hpp"

#include <openssl/evp.h>

#include <array>

#include "base/b64.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_update/keys.hpp"
#include "support/json/strict.hpp"

namespace qv_update::manifest {
namespace {

using qv_json::Fields;
using qv_json::JsonError;
using qv_json::Value;

constexpr size_t kMaxFileName = 120;
constexpr uint64_t kMaxFileBytes = uint64_t(1) << 31;
constexpr size_t kMaxRevoked = 256;
constexpr int64_t kExpiryGraceS = 86'400;

// Built field by field: g++ 12 misreports designated initialisers of this record inside
// std::unexpected as possibly uninitialised.
UpdateError refusal(UpdateError::Kind kind) {
  UpdateError e;
  e.kind = kind;
  return e;
}
UpdateError signature_refusal(sshsig::SigError why) {
  UpdateError e = refusal(UpdateError::Kind::kSignature);
  e.signature = std::move(why);
  return e;
}
UpdateError expired(std::string expires) {
  UpdateError e = refusal(UpdateError::Kind::kExpired);
  e.reason = std::move(expires);
  return e;
}
UpdateError invalid(std::string reason) {
  UpdateError e = refusal(UpdateError::Kind::kInvalid);
  e.reason = std::move(reason);
  return e;
}
UpdateError mismatch(std::string reason) {
  UpdateError e = refusal(UpdateError::Kind::kMismatch);
  e.reason = std::move(reason);
  return e;
}

std::expected<std::optional<FileRef>, JsonError> read_file_ref(const Fields& parent, std::string_view key) {
  const Value* v = QV_TRY(parent.object_or_null(key));
  if (!v) return std::nullopt;
  const Fields f = QV_TRY(Fields::of(*v));
  FileRef ref;
  ref.file = QV_TRY(f.text("file"));
  ref.sha256 = QV_TRY(f.text("sha256"));
  ref.size = QV_TRY(f.u64("size"));
  return ref;
}

std::expected<Manifest, JsonError> read_manifest(std::span<const uint8_t> bytes) {
  const Value doc = QV_TRY(qv_json::parse(bytes));
  const Fields f = QV_TRY(Fields::of(doc));
  Manifest m;
  m.product = QV_TRY(f.text("product"));
  m.version = QV_TRY(f.text("version"));
  m.published = QV_TRY(f.text_or("published", {}));
  m.notes = QV_TRY(f.text_or("notes", {}));
  const Value* app = QV_TRY(f.object("app"));
  const Fields af = QV_TRY(Fields::of(*app));
  m.app.mac = QV_TRY(read_file_ref(af, "mac"));
  m.app.win = QV_TRY(read_file_ref(af, "win"));
  m.app.linux_pkg = QV_TRY(read_file_ref(af, "linux"));
  if (const Value* plugin = QV_TRY(f.object_or_null("plugin"))) {
    const Fields pf = QV_TRY(Fields::of(*plugin));
    PluginRel rel;
    rel.version = QV_TRY(pf.text("version"));
    rel.mac = QV_TRY(read_file_ref(pf, "mac"));
    rel.win = QV_TRY(read_file_ref(pf, "win"));
    m.plugin = std::move(rel);
  }
  m.expires = QV_TRY(f.text_or("expires", {}));
  m.revoked = QV_TRY(f.texts_or_empty("revoked"));
  return m;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool file_ref_ok(const FileRef& ref) {
  if (ref.file.empty() || ref.file.size() > kMaxFileName || ref.file[0] == '.') return false;
  for (char c : ref.file)
    if (!qv_base::is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  if (ref.sha256.size() != 64) return false;
  for (char c : ref.sha256)
    if (!is_hex_digit(c)) return false;
  return ref.size >= 1 && ref.size <= kMaxFileBytes;
}

// Days from 1970-01-01 to the first of the month in the proleptic Gregorian calendar
// (H. Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, int64_t m) {
  y -= m <= 2;
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

}  // namespace

std::string UpdateError::text() const {
  switch (kind) {
    case Kind::kNotConfigured: return "updates are not configured in this build";
    case Kind::kSignature: return "update signature invalid: " + signature.text();
    case Kind::kInvalid: return "update manifest invalid: " + reason;
    case Kind::kNotNewer: return "refused: " + offered + " is not newer than " + floor;
    case Kind::kMismatch: return "downloaded file does not match: " + reason;
    case Kind::kExpired:
      if (reason.empty())
        return "the update list has no expiry date (outdated format) - could not verify that "
               "you have the latest version";
      return "the update list expired on " + reason + " - could not verify that you have the latest version";
  }
  return "update manifest invalid: " + reason;
}

bool Manifest::is_revoked(std::string_view version_text) const {
  const auto v = version::Version::parse(version_text);
  if (!v) return false;
  for (const std::string& r : revoked)
    if (version::Version::parse(r) == v) return true;
  return false;
}

std::optional<sshsig::PublicKey> security_key_from_text(std::string_view text) {
  if (qv_base::trim_white_space(text).empty()) return std::nullopt;
  auto key = sshsig::PublicKey::from_openssh(text);
  if (!key || key->key_type != sshsig::kKeyTypeSkEd25519) return std::nullopt;
  return std::move(*key);
}

std::optional<sshsig::PublicKey> trusted_key() { return security_key_from_text(keys::kUpdateKeyText); }

std::expected<Checked, UpdateError> check_at(std::span<const uint8_t> list, std::string_view signature,
                                             const std::optional<sshsig::PublicKey>& key,
                                             const version::Version& floor, int64_t now_s) {
  if (!key) return std::unexpected(refusal(UpdateError::Kind::kNotConfigured));
  if (auto ok = sshsig::verify(signature, list, kNamespace, *key); !ok)
    return std::unexpected(signature_refusal(std::move(ok.error())));
  auto parsed = read_manifest(list);
  if (!parsed) return std::unexpected(invalid(parsed.error().text()));
  Manifest& m = *parsed;

  if (m.product != kProduct) return std::unexpected(invalid("wrong product"));
  const auto offered = version::Version::parse(m.version);
  if (!offered) return std::unexpected(invalid("version"));

  const std::optional<FileRef>* entries[] = {&m.app.mac, &m.app.win, &m.app.linux_pkg, nullptr, nullptr};
  if (m.plugin) {
    entries[3] = &m.plugin->mac;
    entries[4] = &m.plugin->win;
  }
  for (const std::optional<FileRef>* e : entries) {
    if (e && *e && !file_ref_ok(**e)) return std::unexpected(invalid("file entry " + (*e)->file));
  }
  if (m.plugin && !version::Version::parse(m.plugin->version)) return std::unexpected(invalid("plugin version"));
  if (m.revoked.size() > kMaxRevoked) return std::unexpected(invalid("revoked"));
  for (const std::string& r : m.revoked)
    if (!version::Version::parse(r)) return std::unexpected(invalid("revoked"));

  if (const auto expires_s = parse_utc(m.expires)) {
    if (now_s > *expires_s + kExpiryGraceS) {
      return std::unexpected(expired(m.expires));
    }
  } else if (m.expires.empty()) {
    // A list without an expiry could be replayed forever to hide newer releases.
    return std::unexpected(expired({}));
  } else {
    return std::unexpected(invalid("expires"));
  }

  if (m.is_revoked(m.version)) return std::unexpected(invalid("the offered version is revoked"));
  if (*offered < floor) {
    UpdateError e = refusal(UpdateError::Kind::kNotNewer);
    e.offered = offered->to_string();
    e.floor = floor.to_string();
    return std::unexpected(std::move(e));
  }
  Checked out{.manifest = std::move(m)};
  if (*offered > floor) out.newer = *offered;
  return out;
}

std::optional<int64_t> parse_utc(std::string_view t) {
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[19] != 'Z') {
    return std::nullopt;
  }
  bool digits_ok = true;
  const auto num = [&](size_t at, size_t len) {
    int64_t v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') digits_ok = false;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int64_t year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int64_t hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (!digits_ok) return std::nullopt;
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  const int64_t days = days_from_civil(year, month) + day - 1;
  return days * 86'400 + hour * 3'600 + minute * 60 + second;
}

std::expected<void, UpdateError> verify_file(std::span<const uint8_t> bytes, const FileRef& ref,
                                             std::string_view signature, const sshsig::PublicKey& key) {
  if (bytes.size() != ref.size) {
    return std::unexpected(mismatch("size " + std::to_string(bytes.size()) + " != " + std::to_string(ref.size)));
  }
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  if (qv_base::ascii_lower(ref.sha256) != qv_base::hex(digest)) return std::unexpected(mismatch("sha256"));
  if (auto ok = sshsig::verify(signature, bytes, kNamespace, key); !ok)
    return std::unexpected(signature_refusal(std::move(ok.error())));
  return {};
}

bool is_installer_name(std::string_view name) {
  for (char c : name)
    if (!qv_base::is_ascii_alnum(c) && c != '-' && c != '.') return false;
  const auto between = [&](std::string_view prefix, std::string_view suffix,
                           size_t min_len) -> std::optional<std::string_view> {
    if (name.size() < min_len || !name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  };
  if (const auto v = between("QuorvelSession-Setup-", ".exe", 25)) return version::Version::parse(*v).has_value();
  if (const auto v = between("QuorvelSession-", ".pkg", 19)) return version::Version::parse(*v).has_value();
  if (const auto v = between("QuorvelSession-", ".deb", 19)) return version::Version::parse(*v).has_value();
  return false;
}

std::expected<void, std::string> verify_installer(std::span<const uint8_t> bytes, std::string_view signature) {
  return verify_installer(bytes, signature, trusted_key());
}

std::expected<void, std::string> verify_installer(std::span<const uint8_t> bytes, std::string_view signature,
                                                  const std::optional<sshsig::PublicKey>& key) {
  if (!key) return std::unexpected(std::string("updates are not set up in this build"));
  if (auto ok = sshsig::verify(signature, bytes, kNamespace, *key); !ok)
    return std::unexpected("installer signature: " + ok.error().text());
  return {};
}

}  // namespace qv_update::manifest
