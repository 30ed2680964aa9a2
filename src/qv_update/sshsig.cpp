/*
 * Checks OpenSSH signatures over a message against one expected key. verify drives the rest:
 * parse_armored strips the armor and splits the blob with SshReader, the embedded key is compared
 * with the expected one, signed_data rebuilds the bytes that were signed, and ed25519_verify tests
 * them. For security keys, sk_message first wraps those bytes with the application, flags and
 * counter. Failures travel back as SigError values through QV_TRY, so the first one ends the
 * check.
 */
#include "qv_update/sshsig.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <optional>

#include "base/b64.hpp"
#include "base/bytes.hpp"
#include "base/cfree.hpp"
#include "base/text.hpp"
#include "base/try.hpp"

namespace qv_update::sshsig {
namespace {

constexpr std::string_view kMagic = "SSHSIG";
constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----";
constexpr uint32_t kMaxString = 65536;
// Counts base64 characters after white space is dropped, so a decoded signature has at most 49152
// bytes (65536 / 4 * 3).
constexpr size_t kMaxArmorBody = 65536;
constexpr uint8_t kFlagUserPresence = 0x01;

SigError format(std::string reason) { return {SigError::Kind::kFormat, std::move(reason)}; }
SigError kind(SigError::Kind k) { return {k, {}}; }

// Big-endian SSH wire cursor whose failures carry the reason texts of the format.
class SshReader {
 public:
  explicit SshReader(ByteView in) : in_(in) {}

  std::expected<uint32_t, SigError> u32() {
    if (remaining() < 4) return std::unexpected(format("short u32"));
    // The casts come first because a byte would otherwise promote to int, where a shift by 24 can
    // reach the sign bit. Bytes 00 00 00 0b give 11.
    const uint32_t v = uint32_t(in_[pos_]) << 24 | uint32_t(in_[pos_ + 1]) << 16 | uint32_t(in_[pos_ + 2]) << 8 |
                       uint32_t(in_[pos_ + 3]);
    pos_ += 4;
    return v;
  }
  std::expected<uint8_t, SigError> u8() {
    if (remaining() < 1) return std::unexpected(format("short u8"));
    return in_[pos_++];
  }
  // A u32 length and that many bytes, viewed in place.
  std::expected<ByteView, SigError> string() {
    // Both limits are tested before subspan, which does not check its range. The view points into
    // the reader's input, so callers copy what must outlive it.
    const uint32_t len = QV_TRY(u32());
    if (len > kMaxString) return std::unexpected(format("string too long"));
    if (len > remaining()) return std::unexpected(format("short bytes"));
    const ByteView out = in_.subspan(pos_, len);
    pos_ += len;
    return out;
  }
  // A string that must be UTF-8; `reason` names the field when it is not.
  std::expected<std::string, SigError> text(const char* reason) {
    const ByteView b = QV_TRY(string());
    const std::string_view s = qv_base::as_text(b);
    if (!qv_base::valid_utf8(s)) return std::unexpected(format(reason));
    return std::string(s);
  }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

using qv_base::CFree;
using BnCtx = std::unique_ptr<BN_CTX, CFree<BN_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, CFree<BN_free>>;

// Whether 32 bytes decode to a point of edwards25519 by RFC 8032, 5.1.3: y below p, and
// (y^2 - 1) / (d y^2 + 1) a square, with x = 0 only when the sign bit is clear.
bool decodes_to_point(const std::array<uint8_t, 32>& key) {
  static constexpr char kP[] = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
  static constexpr char kD[] = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";
  // A failed allocation or BIGNUM call also returns false, so the key is then refused rather than
  // let through.
  BnCtx ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()), e(BN_new()), one(BN_new());
  if (!ctx || !p || !d || !y || !u || !v || !w || !e || !one) return false;
  BIGNUM* pp = p.get();
  BIGNUM* dp = d.get();
  if (!BN_hex2bn(&pp, kP) || !BN_hex2bn(&dp, kD) || !BN_one(one.get())) return false;

  std::array<uint8_t, 32> be;
  // The key is little-endian and BN_bin2bn reads big-endian, hence the reversal. The top bit of
  // the last key byte is the sign of x, not part of y: a last byte of 0x83 gives x_odd true and
  // leaves be[0] at 0x03.
  for (size_t i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool x_odd = (be[0] & 0x80) != 0;
  be[0] &= 0x7F;
  if (!BN_bin2bn(be.data(), int(be.size()), y.get())) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // u = y^2 - 1, v = d y^2 + 1, w = u / v.
  if (!BN_mod_sqr(w.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), w.get(), one.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), w.get(), d.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get())) return false;
  // The inverse exists for every y: v is 0 only if y^2 = -1/d, and that is not a square modulo p.
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get())) return false;
  // w is 0 when y is 1 or p - 1, so x is 0 and has no odd form. Key bytes 01 00 ... 00 pass; with
  // a last byte of 80 they fail.
  if (BN_is_zero(w.get())) return !x_odd;
  // Euler's criterion: w is a square iff w^((p-1)/2) = 1.
  if (!BN_sub(e.get(), p.get(), one.get()) || !BN_rshift1(e.get(), e.get())) return false;
  // The halving in e is exact because p - 1 is even. For a non-square the result is p - 1, not 1.
  if (!BN_mod_exp(w.get(), w.get(), e.get(), p.get(), ctx.get())) return false;
  return BN_is_one(w.get());
}

std::array<uint8_t, 32> sha256(ByteView data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Passes sig on without its length, so the caller must have made sure of 64 bytes; verify does so
// before calling.
bool ed25519_verify(ByteView sig, ByteView message, const std::array<uint8_t, 32>& key) {
  // sodium_init is idempotent and thread-safe; the static runs it once.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  // libsodium's verification is strict: non-canonical S, small-order R and small-order
  // or non-canonical keys are refused.
  return crypto_sign_ed25519_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

void put_string(Bytes& out, ByteView b) {
  qv_base::put_be<uint32_t>(out, uint32_t(b.size()));
  qv_base::put_bytes(out, b);
}

}  // namespace

std::string SigError::text() const {
  switch (kind) {
    case Kind::kArmor: return "Armor";
    case Kind::kFormat: return "Format(\"" + reason + "\")";
    case Kind::kNamespace: return "Namespace";
    case Kind::kUnknownKeyType: return "UnknownKeyType";
    case Kind::kWrongKey: return "WrongKey";
    case Kind::kNoTouch: return "NoTouch";
    case Kind::kBadSignature: return "BadSignature";
  }
  return "Format";
}

// Reads the type, the 32-byte key and, for the security-key type, the application. The length test
// comes before the type test, so an RSA key is reported as a bad key length: its second field is
// the short exponent.
std::expected<PublicKey, SigError> PublicKey::from_blob(ByteView blob) {
  SshReader r(blob);
  PublicKey out;
  out.key_type = QV_TRY(r.text("key type"));
  const ByteView key = QV_TRY(r.string());
  if (key.size() != out.key.size()) return std::unexpected(format("ed25519 key length"));
  std::copy(key.begin(), key.end(), out.key.begin());
  if (out.key_type == kKeyTypeSkEd25519) {
    const ByteView app = QV_TRY(r.string());
    out.application.assign(app.begin(), app.end());
  } else if (out.key_type != kKeyTypeEd25519) {
    return std::unexpected(kind(SigError::Kind::kUnknownKeyType));
  }
  if (r.remaining() != 0) return std::unexpected(format("trailing key bytes"));
  // The exact input bytes are kept because verify compares keys by blob, which covers type and
  // application too.
  out.blob.assign(blob.begin(), blob.end());
  return out;
}

std::expected<PublicKey, SigError> PublicKey::from_openssh(std::string_view text) {
  const auto words = qv_base::split_white_space(text);
  if (words.empty()) return std::unexpected(format("empty key"));
  if (words.size() < 2) return std::unexpected(format("no key data"));
  const auto blob = qv_base::b64_decode(qv_base::trim_white_space(words[1]));
  if (!blob) return std::unexpected(format("key base64"));
  PublicKey key = QV_TRY(from_blob(*blob));
  // The type stands both before the base64 and inside it, and the two must agree. Words after the
  // second, such as a comment, are ignored.
  if (key.key_type != words[0]) return std::unexpected(format("key type mismatch"));
  return key;
}

std::expected<Armored, SigError> parse_armored(std::string_view text) {
  const std::string_view all = qv_base::trim_white_space(text);
  if (all.size() <= kBegin.size() || !all.starts_with(kBegin))
    return std::unexpected(kind(SigError::Kind::kArmor));
  const std::string_view rest = qv_base::trim_white_space(all.substr(kBegin.size()));
  if (rest.size() < kEnd.size() || !rest.ends_with(kEnd)) return std::unexpected(kind(SigError::Kind::kArmor));
  const std::string_view body = rest.substr(0, rest.size() - kEnd.size());

  std::string b64;
  for (size_t pos = 0; pos < body.size();) {
    const size_t at = pos;
    // next_char moves pos past one character, so at to pos spans it even when it takes several
    // bytes.
    if (qv_base::is_white_space(qv_base::next_char(body, pos))) continue;
    b64.append(body.substr(at, pos - at));
    if (b64.size() > kMaxArmorBody) return std::unexpected(kind(SigError::Kind::kArmor));
  }
  const auto blob = qv_base::b64_decode(b64);
  if (!blob) return std::unexpected(kind(SigError::Kind::kArmor));

  if (blob->size() < kMagic.size()) return std::unexpected(format("short bytes"));
  if (qv_base::as_text(ByteView(*blob).first(kMagic.size())) != kMagic) return std::unexpected(format("magic"));
  SshReader r(ByteView(*blob).subspan(kMagic.size()));
  if (QV_TRY(r.u32()) != 1) return std::unexpected(format("version"));
  Armored out;
  const ByteView key_blob = QV_TRY(r.string());
  out.key = QV_TRY(PublicKey::from_blob(key_blob));
  out.namespace_name = QV_TRY(r.text("namespace"));
  const ByteView reserved = QV_TRY(r.string());
  // Not interpreted, but kept: signed_data has to put it back for the signature to match.
  out.reserved.assign(reserved.begin(), reserved.end());
  out.hash_algorithm = QV_TRY(r.text("hash"));
  const ByteView sig = QV_TRY(r.string());
  out.signature.assign(sig.begin(), sig.end());
  if (r.remaining() != 0) return std::unexpected(format("trailing bytes"));
  return out;
}

// The message enters only as its digest, so the result does not grow with the message. The magic
// goes in without a length and, unlike in the armored blob, no version number follows it.
std::expected<Bytes, SigError> signed_data(std::string_view namespace_name, ByteView reserved,
                                           std::string_view hash_algorithm, ByteView message) {
  const EVP_MD* md = nullptr;
  if (hash_algorithm == "sha256") {
    md = EVP_sha256();
  } else if (hash_algorithm == "sha512") {
    md = EVP_sha512();
  } else {
    return std::unexpected(format("hash algorithm"));
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  if (!EVP_Digest(message.data(), message.size(), digest.data(), &digest_len, md, nullptr))
    return std::unexpected(format("hash algorithm"));

  Bytes out;
  qv_base::put_bytes(out, kMagic);
  put_string(out, qv_base::as_bytes(namespace_name));
  put_string(out, reserved);
  put_string(out, qv_base::as_bytes(hash_algorithm));
  put_string(out, ByteView(digest.data(), digest_len));
  return out;
}

Bytes sk_message(ByteView application, uint8_t flags, uint32_t counter, ByteView signed_data) {
  Bytes out;
  // 32 + 1 + 4 + 32 bytes: application digest, flags, counter, data digest.
  out.reserve(69);
  qv_base::put_bytes(out, sha256(application));
  out.push_back(flags);
  qv_base::put_be<uint32_t>(out, counter);
  qv_base::put_bytes(out, sha256(signed_data));
  return out;
}

std::expected<void, SigError> verify(std::string_view armored, ByteView message,
                                     std::string_view expected_namespace, const PublicKey& trusted) {
  const Armored sig = QV_TRY(parse_armored(armored));
  // The key first: a signature by anyone else is refused whatever else it says.
  if (sig.key.blob != trusted.blob) return std::unexpected(kind(SigError::Kind::kWrongKey));
  // Keeps a signature made for one purpose from counting for another, even under the same key.
  if (sig.namespace_name != expected_namespace) return std::unexpected(kind(SigError::Kind::kNamespace));
  const Bytes data = QV_TRY(signed_data(expected_namespace, sig.reserved, sig.hash_algorithm, message));

  SshReader r(sig.signature);
  const std::string sig_type = QV_TRY(r.text("sig type"));
  if (sig_type != sig.key.key_type) return std::unexpected(format("sig/key type mismatch"));
  const ByteView raw = QV_TRY(r.string());
  if (raw.size() != crypto_sign_ed25519_BYTES) return std::unexpected(format("sig length"));
  // Tested apart from the signature so that a key that is no curve point reports Format, not
  // BadSignature.
  if (!decodes_to_point(sig.key.key)) return std::unexpected(format("ed25519 key"));

  if (sig.key.key_type == kKeyTypeEd25519) {
    if (r.remaining() != 0) return std::unexpected(format("trailing sig bytes"));
    if (!ed25519_verify(raw, data, sig.key.key)) return std::unexpected(kind(SigError::Kind::kBadSignature));
    return {};
  }
  if (sig.key.key_type == kKeyTypeSkEd25519) {
    const uint8_t flags = QV_TRY(r.u8());
    const uint32_t counter = QV_TRY(r.u32());
    if (r.remaining() != 0) return std::unexpected(format("trailing sig bytes"));
    const Bytes signed_msg = sk_message(sig.key.application, flags, counter, data);
    if (!ed25519_verify(raw, signed_msg, sig.key.key)) return std::unexpected(kind(SigError::Kind::kBadSignature));
    // Tested only after the signature holds, because the signature covers flags; a touch bit set
    // afterwards thus ends as BadSignature. Flags of 0x05 pass, 0x04 do not.
    if ((flags & kFlagUserPresence) == 0) return std::unexpected(kind(SigError::Kind::kNoTouch));
    return {};
  }
  // Not reached with keys from from_blob, which lets through just the two types above; it keeps
  // refusal the outcome if a third is added there.
  return std::unexpected(kind(SigError::Kind::kUnknownKeyType));
}

}  // namespace qv_update::sshsig
