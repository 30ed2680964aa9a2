#include "qv_e2e/local.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/b64.hpp"
#include "base/ct.hpp"
#include "base/text.hpp"

namespace qv_e2e::local {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// HMAC-SHA256 over the concatenation of parts; false when OpenSSL fails.
bool hmac(ByteView secret, std::initializer_list<ByteView> parts, Mac& out) {
  std::vector<uint8_t> msg;
  for (const ByteView p : parts) msg.insert(msg.end(), p.begin(), p.end());
  static const uint8_t kEmpty = 0;
  unsigned len = 0;
  const bool ok = HMAC(EVP_sha256(), secret.empty() ? &kEmpty : secret.data(), int(secret.size()), msg.data(),
                       msg.size(), out.data(), &len) != nullptr &&
                  len == out.size();
  schedule::wipe(msg.data(), msg.size());
  return ok;
}

std::array<uint8_t, 12> line_nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = uint8_t(counter >> (56 - 8 * i));
  return n;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without white space at either end.
std::string_view trim(std::string_view s) {
  size_t begin = 0;
  for (size_t pos = 0; pos < s.size() && unicode_space(qv_base::next_char(s, pos));) begin = pos;
  size_t end = begin;
  for (size_t pos = begin; pos < s.size();) {
    if (!unicode_space(qv_base::next_char(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string hex(ByteView bytes) { return qv_base::hex(bytes); }

Mac app_mac(ByteView secret, const Nonce& np, const Nonce& na) {
  Mac m{};
  (void)hmac(secret, {qv_base::as_bytes("app"), np, na}, m);
  return m;
}

Mac plugin_mac(ByteView secret, const Nonce& np, const Nonce& na) {
  Mac m{};
  (void)hmac(secret, {qv_base::as_bytes("plugin"), na, np}, m);
  return m;
}

bool check_mac(const Mac& expected, std::string_view text) {
  if (text.size() % 2 != 0 || text.size() > kMaxLineChars) return false;
  auto got = qv_base::unhex(text);
  if (!got || got->size() != expected.size()) return false;
  const bool same = qv_base::same_bytes_ct(*got, expected);
  schedule::wipe(got->data(), got->size());
  return same;
}

std::expected<schedule::Key16, E2eError> derive_key(ByteView secret, std::string_view label, const Nonce& np,
                                                    const Nonce& na) {
  Mac m{};
  const bool ok = hmac(secret, {qv_base::as_bytes(label), np, na}, m);
  schedule::Key16 key(std::span<const uint8_t, 16>(m.data(), 16));
  schedule::wipe(m.data(), m.size());
  if (!ok) return std::unexpected(E2eError::malformed("key"));
  return key;
}

std::expected<std::string, E2eError> seal_line(const schedule::Key16& key, uint64_t counter, ByteView payload) {
  if (payload.size() > kMaxPayloadBytes) return std::unexpected(E2eError::malformed("line too long"));
  Ctx ctx(EVP_CIPHER_CTX_new());
  const auto nonce = line_nonce(counter);
  std::vector<uint8_t> buf(payload.size() + 16);
  int len = 0;
  int tail = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.bytes().data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(kLineAd.data()),
                        int(kLineAd.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), buf.data(), &len, payload.data(), int(payload.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), buf.data() + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, buf.data() + payload.size()) == 1;
  std::string out;
  if (ok) out = qv_base::hex(buf);
  schedule::wipe(buf.data(), buf.size());
  if (!ok) return std::unexpected(E2eError::malformed("seal"));
  return out;
}

std::expected<Bytes, E2eError> open_line(const schedule::Key16& key, uint64_t counter, std::string_view text) {
  const std::string_view t = trim(text);
  if (t.size() % 2 != 0 || t.size() > kMaxLineChars) return std::unexpected(E2eError::malformed("line hex"));
  auto raw = qv_base::unhex(t);
  if (!raw) return std::unexpected(E2eError::malformed("line hex"));
  if (raw->size() < 16) return std::unexpected(E2eError::malformed("line short"));
  const size_t n = raw->size() - 16;
  Ctx ctx(EVP_CIPHER_CTX_new());
  const auto nonce = line_nonce(counter);
  Bytes plain(std::max<size_t>(n, 1));  // never a null buffer, even for an empty payload
  int len = 0;
  int tail = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.bytes().data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(kLineAd.data()),
                        int(kLineAd.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, raw->data(), int(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, raw->data() + n) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1;
  if (!ok) {
    schedule::wipe(plain.data(), plain.size());
    return std::unexpected(E2eError::bad_signature("line tag"));
  }
  plain.resize(n);
  return plain;
}

std::expected<std::string, E2eError> Sealer::seal(ByteView payload) {
  auto line = seal_line(key, counter, payload);
  if (line) ++counter;
  return line;
}

std::expected<Bytes, E2eError> Opener::open(std::string_view text) {
  auto plain = open_line(key, counter, text);
  if (plain) ++counter;
  return plain;
}

std::expected<Channel, E2eError> Channel::app(ByteView secret, const Nonce& np, const Nonce& na) {
  auto a2p = derive_key(secret, kAppToPlugin, np, na);
  if (!a2p) return std::unexpected(a2p.error());
  auto p2a = derive_key(secret, kPluginToApp, np, na);
  if (!p2a) return std::unexpected(p2a.error());
  return Channel{Sealer{*a2p, 0}, Opener{*p2a, 0}};
}

}  // namespace qv_e2e::local
