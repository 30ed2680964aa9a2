#pragma once
// pack: language packs for the on-device translation engine. A pack is a folder of model
// files described by a signed manifest ("pack.json", signature "pack.json.sig", namespace
// "quorvel-pack"). pack::check decides whether an offered manifest may be used (signature,
// name, version order, minimum application, per-file rules); pack::verify_dir checks an
// unpacked folder file by file. No network I/O, no logging, no state; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "qv_update/sshsig.hpp"
#include "qv_update/version.hpp"

namespace qv_update::pack {

inline constexpr std::string_view kNamespace = "quorvel-pack";
inline constexpr uint64_t kMaxTotalBytes = uint64_t(1) << 31;  // 2 GiB per pack
inline constexpr size_t kHashChunkBytes = 1 << 20;

struct PackFile {
  std::string path;    // inside the pack folder; see safe_path
  std::string sha256;  // 64 lower-case hex digits
  uint64_t size = 0;   // bytes, at least 1
  std::string licence;
};

struct PackManifest {
  std::string pack;  // name: 1 to 40 of a-z, 0-9, "-"
  uint32_t version = 0;
  std::string min_app;  // lowest application version that may use the pack
  std::vector<PackFile> files;
  std::string licences_text;
};

struct PackError {
  enum class Kind { kNotConfigured, kSignature, kFormat, kRollback, kNeedsNewerApp, kBadFile };
  Kind kind = Kind::kFormat;
  // Signature: the signature error's text; Format: the reason; NeedsNewerApp: "min_app";
  // BadFile: the entry's path.
  std::string text;
  uint32_t have = 0, offered = 0;  // Rollback only

  friend bool operator==(const PackError&, const PackError&) = default;
};

// The built-in pack key; absent when the build has none, it does not parse, or it is not
// a security-key Ed25519 key.
std::optional<sshsig::PublicKey> pack_key();

// Checks an offered manifest: key present, signature, JSON, name, version above `have`,
// minimum application, then each file entry and the total size.
[[nodiscard]] std::expected<PackManifest, PackError> check(std::span<const uint8_t> manifest,
                                                           std::string_view signature,
                                                           const std::optional<sshsig::PublicKey>& key,
                                                           uint32_t have, const version::Version& running);

// A path that passes qv_base::safe_relative_path (1 to 200 bytes of "/"-separated parts,
// each non-empty, not "." or "..", of ASCII letters, digits, "-", "." and "_") and ends in
// ".onnx", ".json", ".spm" or ".txt".
bool safe_path(std::string_view path);

// Every listed file of the folder against its digest and size. A listed file must be a
// regular file inside the folder: a link that leads out of the folder is refused.
[[nodiscard]] std::expected<void, PackError> verify_dir(const std::filesystem::path& dir,
                                                        const PackManifest& manifest);

// SHA-256 (lower-case hex) and byte count of a regular file, read in 1 MiB chunks.
[[nodiscard]] std::expected<std::pair<std::string, uint64_t>, std::error_code> sha256_file(
    const std::filesystem::path& path);

}  // namespace qv_update::pack
