#pragma once
// e2e_watch_read: how the plug-in watch endpoint reads what the plug-in says before the
// watch starts (the nonce of its request, its proof line and its opened hello) and its
// frame reports afterwards. Pure; the endpoint, the hub and the fuzz targets use them.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_e2e/local.hpp"
#include "qv_e2e/sframe.hpp"

namespace qv_engine::e2e_watch {

// The plug-in's hello, opened: whether it sends, and the session it names (at most 32
// characters kept; empty when absent or not a text).
struct Hello {
  bool send = false;
  std::string sid;
};

// The request's "np": exactly 32 hex digits, else nothing.
std::optional<qv_e2e::local::Nonce> nonce_from(const nlohmann::json& request);
// The proof line's "mac" text; empty when the line is not an object with a text "mac".
std::string proof_mac(std::string_view line);
// An opened hello: an object whose "t" is "hello", else nothing.
std::optional<Hello> read_hello(std::string_view plain);

// One frame report [KID, CTR, "32 hex digits"].
struct FrameReport {
  uint32_t kid = 0;
  uint64_t ctr = 0;
  qv_e2e::sframe::FrameHash hash{};
};
// A watching plug-in's message for the hub: {"t":"tx"|"rx","f":[report, ...]}.
struct WatchReport {
  bool tx = false;  // the plug-in sent these frames; else it received them
  std::vector<FrameReport> frames;
};
// The message's reports, the first max_frames entries read and those of another form
// skipped; nothing unless it is an object whose "t" is "tx" or "rx".
std::optional<WatchReport> read_watch_report(std::string_view message, size_t max_frames);

}  // namespace qv_engine::e2e_watch
