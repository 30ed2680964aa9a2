// The end-to-end layer's records from other members and the service: a signed frame
// manifest (the input is signed here with a fixed key, so the reader behind the
// signature check is reached) fed to a verifier, and the payloads of tickets,
// statements and key-log entries.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qv_e2e/group.hpp"
#include "qv_e2e/manifest.hpp"
#include "qv_e2e/signed.hpp"

namespace {

constexpr std::string_view kManifestContext = "quorvel-e2e-manifest-v1";

const qv_e2e::group::DeviceKey& key() {
  static const qv_e2e::group::DeviceKey k = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    return qv_e2e::group::DeviceKey::from_seed(seed);
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)qv_e2e::signed_::Ticket::read(in);
  (void)qv_e2e::signed_::Statement::read(in);
  (void)qv_e2e::signed_::Revoke::read(in);

  std::vector<uint8_t> signing(kManifestContext.begin(), kManifestContext.end());
  signing.insert(signing.end(), data, data + size);
  const auto sig = key().sign(signing);
  std::vector<uint8_t> signed_bytes(data, data + size);
  signed_bytes.insert(signed_bytes.end(), sig.begin(), sig.end());
  const auto manifest = qv_e2e::manifest::Manifest::verify(signed_bytes, key().public_key());
  if (manifest) {
    static qv_e2e::manifest::Verifier verifier;
    (void)verifier.on_manifest(*manifest, 1'000'000);
    for (const auto& e : manifest->entries) {
      if (!e.hashes.empty()) (void)verifier.on_frame(e.kid, e.first_ctr, e.hashes.front(), 1'000'001);
    }
  }
  return 0;
}
