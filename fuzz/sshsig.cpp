// Armored SSH signatures and OpenSSH public-key texts, as the updater reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv_update/signer.hpp"
#include "qv_update/sshsig.hpp"

// Runs each input as an armored signature, parsed and then verified against a fixed message and
// key, and as a public-key text; the results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv_update;
  // Static, so one key serves every input of the process.
  static const testing::TestKey key = testing::TestKey::make(true);
  static const auto trusted = sshsig::PublicKey::from_openssh(key.openssh());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sshsig::parse_armored(text);
  const uint8_t message[] = {'l', 'i', 's', 't'};
  (void)sshsig::verify(text, message, "quorvel-update", *trusted);
  (void)sshsig::PublicKey::from_openssh(text);
  return 0;
}
