/*
 * Packs small pages with Brotli, puts them in an asset table and checks what serving them returns:
 * the unpacked body, the policy fitted to the page, or a 404. The requests share one nonce
 * counter, so adding or moving one that draws nonces changes the numbers expected after it.
 */
#include "support/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace {

struct Packed {
  std::string path;
  std::vector<uint8_t> bytes;
  size_t raw;
};

Packed pack(std::string path, std::string_view text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // n goes in as the buffer's size and comes back as the compressed length, so the resize below
  // drops the unused tail.
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &n, out.data()));
  out.resize(n);
  return {std::move(path), std::move(out), text.size()};
}

TEST(ServeAsset, PolicyAndNonces) {
  const Packed plain = pack("/plain.html", "<p>no marks</p>");
  const Packed marked = pack("/marked.html",
                             "<script nonce=\"__QV_SCRIPT_NONCE__\"></script><style nonce=\"__QV_STYLE_NONCE__\">"
                             "</style><script nonce=\"__QV_SCRIPT_NONCE__\"></script>");
  Packed broken = pack("/broken.js", "x = 1;");
  // Half a Brotli stream cannot be unpacked to its end: the path is in the table, yet the answer
  // is the same 404 as for an unknown one.
  broken.bytes.resize(broken.bytes.size() / 2);
  shell::AssetTable t{.assets = {{plain.path, plain.bytes, plain.raw},
                                 {marked.path, marked.bytes, marked.raw},
                                 {broken.path, broken.bytes, broken.raw}},
                      .script_hashes = {"'sha256-A'", "'sha256-B'"}};
  uint64_t next = 10;
  const shell::NonceSource counting = [&next] { return next++; };
  const std::string policy =
      "default-src 'self'; style-src 'unsafe-inline'; script-src 'none'; connect-src 'self'";

  const auto p = shell::serve_asset(t, policy, "plain.html", counting);
  EXPECT_EQ(
      p.csp,
      "default-src 'self'; style-src 'unsafe-inline' 'self'; script-src 'none' 'self' 'sha256-A' 'sha256-B'; "
      "connect-src 'self'");
  // Nonces are drawn for the script marks first, 10 and 11, then 12 for the style mark, although
  // it stands between them. The plain page before took none.
  const auto m = shell::serve_asset(t, "default-src 'self'; script-src 'self'", "/marked.html", counting);
  EXPECT_EQ(std::string(m.body.begin(), m.body.end()),
            "<script nonce=\"10\"></script><style nonce=\"12\"></style><script nonce=\"11\"></script>");
  EXPECT_EQ(m.csp,
            "default-src 'self'; script-src 'self' 'nonce-10' 'nonce-11' 'sha256-A' 'sha256-B'; "
            "style-src 'self' 'nonce-12'");
  const std::string extra[] = {"ws://127.0.0.1:5"};
  EXPECT_EQ(shell::serve_asset(t, "connect-src 'self'", "plain.html", counting, extra).csp,
            "connect-src 'self' ws://127.0.0.1:5; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self'");
  EXPECT_EQ(shell::serve_asset(t, policy, "broken.js", counting).status, 404);
  EXPECT_EQ(shell::serve_asset(t, policy, "nothing", counting).status, 404);
}

}  // namespace
