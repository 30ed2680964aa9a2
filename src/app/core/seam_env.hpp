#pragma once
// seam environment: how `scripts/run` points a test-seam build of the program at the local
// stand-ins of testkit/. In builds with test seams, QV_SEAM_CA names a PEM file with one
// more trust anchor and QV_SEAM_ROUTES lists dials to redirect, "host=ip:port" entries
// separated by ";" (host "*" for any host; all on port 443). Builds without test seams
// ignore both.
//
// Threads: call once at start, before anything dials.

#include <string>
#include <string_view>

namespace qv_app {

// Applies the variables; false (with the reason) when one is set but malformed, in which
// case nothing is applied.
bool apply_seam_environment(std::string* why);
// The same for given texts (tests). An empty text is "not set".
bool apply_seam_settings(std::string_view routes, std::string_view ca_path, std::string* why);

}  // namespace qv_app
