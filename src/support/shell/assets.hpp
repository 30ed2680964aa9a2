#pragma once
// shell assets: the built-in pages, scripts, styles and fonts, stored in the program as
// Brotli streams (RFC 7932), and the one way to serve them: look the path up, decompress,
// and give each page its content security policy with fresh nonces.
//
// An AssetTable points at static data made at build time; it is read-only and may be
// shared by any threads. serve_asset() is a pure function apart from the nonce source.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Asset {
  std::string_view path;            // absolute within the origin: "/index.html"
  std::span<const uint8_t> brotli;  // the compressed bytes
  size_t raw_bytes = 0;             // length once decompressed
};

struct AssetTable {
  std::vector<Asset> assets;
  // "'sha256-<base64>'" of every script asset, made when the table was built.
  std::vector<std::string> script_hashes;
};

// Marks in a page's text that serving replaces by a fresh nonce, one per occurrence.
inline constexpr std::string_view kScriptNonceMark = "__QV_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNonceMark = "__QV_STYLE_NONCE__";

struct AssetResponse {
  int status = 404;
  std::string mime;
  std::string csp;  // empty for everything but pages
  std::vector<uint8_t> body;
};

// 64 random bits for each nonce.
using NonceSource = std::function<uint64_t()>;
NonceSource random_nonces();

// serve_asset: the response for `path` (leading "/" optional, no query). Pages get the
// configured `policy` with the script hashes and this response's nonces added; `connect`
// lists further connect-src sources through which the serving shell carries calls.
// A path not in the table, or an entry that does not decompress, is 404.
AssetResponse serve_asset(const AssetTable& table, std::string_view policy, std::string_view path,
                          const NonceSource& nonces, std::span<const std::string> connect = {});

// The media type that a path's extension calls for.
std::string mime_of(std::string_view path);

// Decompresses one Brotli stream whose decompressed length is known; empty on failure.
bool brotli_decode(std::span<const uint8_t> in, size_t raw_bytes, std::vector<uint8_t>& out);

}  // namespace shell
