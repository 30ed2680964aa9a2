// qv-pack-assets: the build step that turns the web UI's files into the program's asset
// table. Each file is compressed as a Brotli stream; every script also gets its SHA-256
// hash source for the content security policy.
//
//   qv-pack-assets OUT.cpp FUNCTION ROOT FILE...
//
// writes OUT.cpp defining `shell::AssetTable FUNCTION()` (FUNCTION may be qualified) with
// each FILE (a path below ROOT) served as "/" + that path.
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/b64.hpp"

namespace {

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qv-pack-assets: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             raw.data(), &n, out.data())) {
    std::fprintf(stderr, "qv-pack-assets: compression failed\n");
    std::exit(1);
  }
  out.resize(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: qv-pack-assets OUT.cpp FUNCTION ROOT FILE...\n");
    return 2;
  }
  const std::string out_path = argv[1], function = argv[2], root = argv[3];
  std::ostringstream src;
  src << "// Made by qv-pack-assets at build time; do not edit.\n"
      << "#include \"support/shell/assets.hpp\"\n\nnamespace {\n";
  std::ostringstream table, hashes;
  for (int i = 4; i < argc; ++i) {
    const std::string rel = argv[i];
    const auto raw = read_all(root + "/" + rel);
    const auto packed = compress(raw);
    src << "const uint8_t kA" << i << "[] = {";
    for (size_t k = 0; k < packed.size(); ++k) src << (k % 24 ? "" : "\n") << unsigned(packed[k]) << ',';
    src << "};\n";
    table << "      {\"/" << rel << "\", kA" << i << ", " << raw.size() << "},\n";
    if (rel.size() > 3 && rel.substr(rel.size() - 3) == ".js") {
      uint8_t digest[SHA256_DIGEST_LENGTH];
      SHA256(raw.data(), raw.size(), digest);
      hashes << "      \"'sha256-" << qv_base::b64_encode(digest) << "'\",\n";
    }
  }
  const size_t cut = function.rfind("::");
  const std::string ns = cut == std::string::npos ? "" : function.substr(0, cut);
  const std::string fn = cut == std::string::npos ? function : function.substr(cut + 2);
  src << "}  // namespace\n\n";
  if (!ns.empty()) src << "namespace " << ns << " {\n\n";
  src << "shell::AssetTable " << fn << "() {\n"
      << "  return shell::AssetTable{\n    .assets = {\n"
      << table.str() << "    },\n"
      << "    .script_hashes = {\n"
      << hashes.str() << "    },\n  };\n}\n";
  if (!ns.empty()) src << "\n}  // namespace " << ns << "\n";
  const std::string tmp = out_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << src.str();
    if (!out) return 1;
  }
  return std::rename(tmp.c_str(), out_path.c_str()) == 0 ? 0 : 1;
}
