// A language pack's signed manifest: each input is signed afresh with a test key (so the
// checks behind the signature are reached), then checked as the pack installer does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv_update/pack.hpp"
#include "qv_update/signer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv_update;
  static const testing::TestKey key = testing::TestKey::make(true);
  static const auto trusted = sshsig::PublicKey::from_openssh(key.openssh());
  static const auto running = version::Version::parse("1.2.3");
  const std::string_view manifest(reinterpret_cast<const char*>(data), size);
  testing::SignOptions opts;
  opts.namespace_name = std::string(pack::kNamespace);
  const std::string signature = testing::sign(key, manifest, opts);
  (void)pack::check({data, size}, signature, *trusted, 1, *running);
  (void)pack::safe_path(manifest);
  return 0;
}
