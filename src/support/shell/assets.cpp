/*
 * Turns a requested path into a complete response from the compressed asset table. A path is
 * matched exactly against the table and its Brotli stream is unpacked; anything but a page then
 * leaves with only its media type and bytes. For a page, the nonce marks in the text are filled
 * first, and the nonces that came out are then written into the policy header, so body and header
 * agree. That order is required, because the policy can list only nonces already drawn. Nothing is
 * cached between calls.
 */
#include "support/shell/assets.hpp"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <algorithm>

namespace shell {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The length test must come first: with a shorter `s` the subtraction would wrap around and substr
// would throw.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Replaces every occurrence of `mark` by a fresh decimal nonce; returns the nonces used.
std::vector<uint64_t> fill_nonces(std::string& text, std::string_view mark, const NonceSource& nonces) {
  std::vector<uint64_t> used;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    const uint64_t n = nonces();
    const std::string digits = std::to_string(n);
    text.replace(at, mark.size(), digits);
    // Resumes after the inserted digits, so the search never rescans its own output. Each mark
    // draws its own nonce, and `used` keeps them in text order.
    at += digits.size();
    used.push_back(n);
  }
  return used;
}

// Skips element 0, the directive's name, so `parts` must not be empty; page_policy stores no empty
// directive.
bool has_source(const std::vector<std::string>& parts, std::string_view source) {
  return std::find(parts.begin() + 1, parts.end(), source) != parts.end();
}

// Splits "name src src" into its words.
std::vector<std::string> words(std::string_view directive) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < directive.size()) {
    while (i < directive.size() && directive[i] == ' ') ++i;
    size_t j = i;
    while (j < directive.size() && directive[j] != ' ') ++j;
    // Runs of spaces and trailing spaces yield an empty range here and add no word.
    if (j > i) out.emplace_back(directive.substr(i, j - i));
    i = j;
  }
  return out;
}

// Parses the policy into word lists, extends the script, style and connect lists, and joins them
// again. For example, "default-src 'self'" with script nonce 7 and no style nonces, hashes or
// connect sources becomes "default-src 'self'; script-src 'self' 'nonce-7'; style-src 'self'".
std::string page_policy(std::string_view policy, const std::vector<uint64_t>& script_nonces,
                        const std::vector<uint64_t>& style_nonces, const std::vector<std::string>& hashes,
                        std::span<const std::string> connect) {
  std::vector<std::vector<std::string>> directives;
  size_t start = 0;
  // `<=` lets the last piece, which has no semicolon after it, go through the same steps; `start`
  // then becomes size + 1 and ends the loop. Empty pieces are dropped.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto w = words(trim(policy.substr(start, end - start)));
    if (!w.empty()) directives.push_back(std::move(w));
    start = end + 1;
  }
  // Returns the first directive of that name, or appends one. The reference points into
  // `directives`, and a later call may grow that vector, so finish with one result before asking
  // for the next.
  auto find = [&](std::string_view name) -> std::vector<std::string>& {
    for (auto& d : directives)
      if (d[0] == name) return d;
    directives.push_back({std::string(name)});
    return directives.back();
  };
  auto nonce = [](uint64_t n) { return "'nonce-" + std::to_string(n) + "'"; };

  auto& script = find("script-src");
  // An explicit script-src replaces the browser's fallback to default-src, so the page's own
  // origin has to be named here.
  if (!has_source(script, "'self'")) script.push_back("'self'");
  for (uint64_t n : script_nonces) script.push_back(nonce(n));
  for (const std::string& h : hashes) script.push_back(h);

  auto& style = find("style-src");
  if (!has_source(style, "'self'")) style.push_back("'self'");
  for (uint64_t n : style_nonces) style.push_back(nonce(n));

  if (!connect.empty()) {
    auto& c = find("connect-src");
    for (const std::string& s : connect)
      if (!has_source(c, s)) c.push_back(s);
  }

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    for (size_t i = 0; i < d.size(); ++i) {
      if (i) out += ' ';
      out += d[i];
    }
  }
  return out;
}

}  // namespace

NonceSource random_nonces() {
  return [] {
    uint64_t n = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1)
      std::abort();  // no entropy: cannot serve safely
    return n;
  };
}

std::string mime_of(std::string_view path) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
  };
  // The comparison is case-sensitive: "/a.HTML" matches no entry and gets the generic binary type.
  for (const Kind& k : kKinds)
    if (ends_with(path, k.ext)) return std::string(k.mime);
  return "application/octet-stream";
}

bool brotli_decode(std::span<const uint8_t> in, size_t raw_bytes, std::vector<uint8_t>& out) {
  out.resize(raw_bytes);
  // In: the room in `out`. Out: the bytes written. A stream that unpacks to fewer bytes than the
  // table states is therefore refused as well as a corrupt one.
  size_t got = raw_bytes;
  if (BrotliDecoderDecompress(in.size(), in.data(), &got, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      got != raw_bytes) {
    out.clear();
    return false;
  }
  return true;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view policy, std::string_view path,
                          const NonceSource& nonces, std::span<const std::string> connect) {
  // Appended, not "/" + std::string(path): g++ 12 at -O2 reports that concatenation as an
  // overlapping copy (a false -Wrestrict in the standard library).
  std::string key = path.starts_with('/') ? "" : "/";
  key += path;
  AssetResponse r;
  const auto it =
      std::find_if(table.assets.begin(), table.assets.end(), [&](const Asset& a) { return a.path == key; });
  // Both early returns hand back the default response: status 404 with an empty body, type and
  // policy.
  if (it == table.assets.end()) return r;
  std::vector<uint8_t> raw;
  if (!brotli_decode(it->brotli, it->raw_bytes, raw)) return r;
  r.status = 200;
  r.mime = mime_of(key);
  if (!ends_with(key, ".html")) {
    r.body = std::move(raw);
    return r;
  }
  std::string text(raw.begin(), raw.end());
  const auto script_nonces = fill_nonces(text, kScriptNonceMark, nonces);
  const auto style_nonces = fill_nonces(text, kStyleNonceMark, nonces);
  r.csp = page_policy(policy, script_nonces, style_nonces, table.script_hashes, connect);
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace shell
