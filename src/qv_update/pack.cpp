/*
 * Judges a signed description of model files, then the files themselves. check authenticates the
 * raw bytes before parsing them, tests the decoded fields and hands back an owned PackManifest;
 * the first failed test ends the call with one PackError. verify_dir takes such a manifest and
 * compares the listed files with the digest and byte count from sha256_file. It repeats neither
 * the path rules nor the digest-form test of check, so check has to come first.
 */
#include "qv_update/pack.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "base/b64.hpp"
#include "base/bytes.hpp"
#include "base/cfree.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_update/keys.hpp"
#include "qv_update/manifest.hpp"
#include "support/json/strict.hpp"

namespace qv_update::pack {
namespace {

namespace fs = std::filesystem;
using qv_json::Fields;
using qv_json::JsonError;
using qv_json::Value;

constexpr size_t kMaxPackName = 40;

PackError error(PackError::Kind kind, std::string text = {}) {
  PackError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// Turns JSON into a PackManifest by shape alone: QV_TRY leaves with the first error, so no
// half-filled manifest gets out. Rules on values, such as names, sizes and digests, are left to
// check.
std::expected<PackManifest, JsonError> read_manifest(std::span<const uint8_t> bytes) {
  const Value doc = QV_TRY(qv_json::parse(bytes));
  const Fields f = QV_TRY(Fields::of(doc));
  PackManifest m;
  m.pack = QV_TRY(f.text("pack"));
  m.version = QV_TRY(f.u32("version"));
  m.min_app = QV_TRY(f.text("min_app"));
  const Value* files = QV_TRY(f.array("files"));
  m.files.reserve(files->items.size());
  for (const Value& entry : files->items) {
    const Fields ef = QV_TRY(Fields::of(entry));
    PackFile file;
    file.path = QV_TRY(ef.text("path"));
    file.sha256 = QV_TRY(ef.text("sha256"));
    file.size = QV_TRY(ef.u64("size"));
    file.licence = QV_TRY(ef.text("licence"));
    m.files.push_back(std::move(file));
  }
  // The one field read with a fallback, an empty text.
  m.licences_text = QV_TRY(f.text_or("licences_text", {}));
  return m;
}

bool pack_name_ok(std::string_view name) {
  if (name.empty() || name.size() > kMaxPackName) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// verify_dir compares digests as plain text with lower-case output, so upper-case digits could not
// match there and are refused here.
bool lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Whether `inner` is `outer` or lies below it; both are canonical paths.
bool is_within(const fs::path& outer, const fs::path& inner) {
  // Compares whole path components, not characters: /packs/en holds /packs/en/a.onnx but not
  // /packs/en-de/a.onnx, since "en" and "en-de" differ as components. Equal paths count as within.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *o != *i) return false;
  return true;
}

using qv_base::CFree;
using MdCtx = std::unique_ptr<EVP_MD_CTX, CFree<EVP_MD_CTX_free>>;

}  // namespace

std::optional<sshsig::PublicKey> pack_key() { return manifest::security_key_from_text(keys::kPackKeyText); }

std::expected<PackManifest, PackError> check(std::span<const uint8_t> manifest_bytes, std::string_view signature,
                                             const std::optional<sshsig::PublicKey>& key, uint32_t have,
                                             const version::Version& running) {
  if (!key) return std::unexpected(error(PackError::Kind::kNotConfigured));
  if (auto ok = sshsig::verify(signature, manifest_bytes, kNamespace, *key); !ok)
    return std::unexpected(error(PackError::Kind::kSignature, ok.error().text()));
  auto parsed = read_manifest(manifest_bytes);
  if (!parsed) return std::unexpected(error(PackError::Kind::kFormat, parsed.error().text()));
  PackManifest& m = *parsed;

  if (!pack_name_ok(m.pack)) return std::unexpected(error(PackError::Kind::kFormat, "pack name"));
  // An equal version counts as a rollback too: with have 3, version 3 is refused and 4 goes on.
  // With have 0 the lowest version accepted is 1.
  if (m.version <= have) {
    PackError e = error(PackError::Kind::kRollback);
    e.have = have;
    e.offered = m.version;
    return std::unexpected(std::move(e));
  }
  const auto min_app = version::Version::parse(m.min_app);
  if (!min_app) return std::unexpected(error(PackError::Kind::kFormat, "min_app"));
  if (running < *min_app) return std::unexpected(error(PackError::Kind::kNeedsNewerApp, m.min_app));

  // The set holds views into m.files, which must not change while the loop runs. A second entry
  // with the same path fails on insert.
  std::set<std::string_view> paths;
  uint64_t total = 0;
  for (const PackFile& f : m.files) {
    if (!safe_path(f.path) || !paths.insert(f.path).second || !lower_hex_digest(f.sha256) || f.size < 1) {
      return std::unexpected(error(PackError::Kind::kBadFile, f.path));
    }
    // Saturates instead of wrapping: once total is UINT64_MAX, a later size of at least 1 exceeds
    // the remaining 0 and keeps it there, so huge sizes cannot wrap round to a small sum.
    total = f.size > UINT64_MAX - total ? UINT64_MAX : total + f.size;
  }
  if (total > kMaxTotalBytes) return std::unexpected(error(PackError::Kind::kFormat, "size"));
  return std::move(m);
}

bool safe_path(std::string_view path) {
  if (!qv_base::safe_relative_path(path)) return false;
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The last dot decides, and case matters: "a.onnx.txt" counts as txt, while "v1.2/model" fails
  // because its extension reads "2/model".
  const std::string_view ext = path.substr(dot + 1);
  return ext == "onnx" || ext == "json" || ext == "spm" || ext == "txt";
}

std::expected<void, PackError> verify_dir(const fs::path& dir, const PackManifest& manifest) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  for (const PackFile& f : manifest.files) {
    const auto bad = [&] { return std::unexpected(error(PackError::Kind::kBadFile, f.path)); };
    // A folder that could not be resolved is reported against the first listed file, since ec was
    // set before the loop.
    if (ec) return bad();
    // A link inside the folder may not lead the engine to a file outside it.
    std::error_code file_ec;
    const fs::path real = fs::canonical(root / f.path, file_ec);
    if (file_ec || !is_within(root, real)) return bad();
    const auto got = sha256_file(real);
    if (!got || got->first != f.sha256 || got->second != f.size) return bad();
  }
  return {};
}

std::expected<std::pair<std::string, uint64_t>, std::error_code> sha256_file(const fs::path& path) {
  const auto last_error = [] { return std::error_code(errno, std::generic_category()); };
  // Non-blocking open so that a FIFO planted under a listed name cannot hang the check.
  const qv_base::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!owned) return std::unexpected(last_error());
  const int fd = owned.get();
  struct stat st {};
  // Asks the open descriptor, not the path, so the type tested is that of the very file read
  // below.
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr))
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  const auto buf = std::make_unique<uint8_t[]>(kHashChunkBytes);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kHashChunkBytes);
    // A signal may interrupt a read before any byte arrives; the read is then repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), size_t(n));
    total += uint64_t(n);
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return std::pair{qv_base::hex(std::span<const uint8_t>(digest.data(), len)), total};
}

}  // namespace qv_update::pack
