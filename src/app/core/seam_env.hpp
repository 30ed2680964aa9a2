#pragma once
// seam environment: how `scripts/run` points a test-seam build of the program at the local
// stand-ins of testkit/. In builds with test seams, QV_SEAM_CA names a PEM file with one
// more trust anchor, QV_SEAM_ROUTES lists dials to redirect, "host=ip:port" entries
// separated by ";" (host "*" for any host; all on port 443), and QV_SEAM_SITE_KEYS lists
// the local service's end-to-end signing keys (unpadded URL-safe Base64 Ed25519 public
// keys, separated by ","), which then stand in for the build's. Builds without test seams
// ignore all three: a release checks tickets against the keys it was built with only.
//
// Threads: apply once at start, before anything dials or joins; seam_site_keys may be
// read from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_app::core {

// Applies the variables; false (with the reason) when one is set but malformed, in which
// case nothing is applied.
bool apply_seam_environment(std::string* why);
// The same for given texts (tests). An empty text is "not set"; empty site keys clear
// the keys an earlier call set.
bool apply_seam_settings(std::string_view routes, std::string_view ca_path, std::string_view site_keys,
                         std::string* why);

// The site keys that the seam set; none in builds without test seams, and until set.
std::optional<std::vector<std::array<uint8_t, 32>>> seam_site_keys();

}  // namespace qv_app::core
