// The signed update list: each input is signed afresh with a test key, so that the JSON
// and manifest checks behind the signature are reached, then checked as the updater does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv_update/manifest.hpp"
#include "qv_update/signer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv_update;
  static const testing::TestKey key = testing::TestKey::make(true);
  static const auto trusted = sshsig::PublicKey::from_openssh(key.openssh());
  static const auto floor = version::Version::parse("1.2.3");
  const std::string_view list(reinterpret_cast<const char*>(data), size);
  const std::string signature = testing::sign(key, list);
  (void)manifest::check_at({data, size}, signature, *trusted, *floor, 1'900'000'000);
  (void)manifest::parse_utc(list);
  return 0;
}
