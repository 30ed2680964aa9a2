#pragma once
// seam environment: how `scripts/run` points a test-seam build of the program at the local
// stand-ins of testkit/. In builds with test seams, QV_SEAM_CA names a PEM file with one
// more trust anchor, QV_SEAM_ROUTES lists dials to redirect, "host=ip:port" entries
// separated by ";" (host "*" for any host; all on port 443), and QV_SEAM_SITE_KEYS lists
// the local service's end-to-end signing keys (unpadded URL-safe Base64 Ed25519 public
// keys, separated by ","), which then stand in for the build's, and QV_SEAM_PACK_KEY is the
// OpenSSH text of the security key that signs the local service's language packs, which
// then stands in for the build's pack key. Builds without test seams ignore all four: a
// release checks tickets and packs against the keys it was built with only.
//
// Threads: apply once at start, before anything dials or joins; seam_site_keys and
// seam_pack_key may be read from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_update/sshsig.hpp"

namespace qv_app::core {

// Applies the variables; false (with the reason) when one is set but malformed, in which
// case nothing is applied.
bool apply_seam_environment(std::string* why);
// The same for given texts (tests). An empty text is "not set"; empty site keys or an
// empty pack key clear what an earlier call set.
bool apply_seam_settings(std::string_view routes, std::string_view ca_path, std::string_view site_keys,
                         std::string* why, std::string_view pack_key = {});

// The site keys that the seam set; none in builds without test seams, and until set.
std::optional<std::vector<std::array<uint8_t, 32>>> seam_site_keys();
// The pack key that the seam set; none in builds without test seams, and until set.
std::optional<qv_update::sshsig::PublicKey> seam_pack_key();

}  // namespace qv_app::core
