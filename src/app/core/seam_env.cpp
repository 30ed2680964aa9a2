#include "app/core/seam_env.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/seams.hpp"

namespace qv_app {
namespace {

struct Entry {
  std::string host;
  qv_base::seams::Route route;
};

std::optional<Entry> parse_entry(std::string_view e) {
  const size_t eq = e.find('=');
  const size_t colon = e.rfind(':');
  if (eq == std::string_view::npos || eq == 0 || colon == std::string_view::npos || colon < eq) return std::nullopt;
  Entry out{std::string(e.substr(0, eq)), {std::string(e.substr(eq + 1, colon - eq - 1)), 0}};
  const std::string_view port = e.substr(colon + 1);
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) return std::nullopt;
  // Only loopback: the seam exists to reach stand-ins on this machine.
  if (out.route.ip != "127.0.0.1") return std::nullopt;
  out.route.port = uint16_t(v);
  return out;
}

}  // namespace

bool apply_seam_settings(std::string_view routes, std::string_view ca_path, std::string* why) {
#ifdef QV_TEST_SEAMS
  std::vector<Entry> entries;
  while (!routes.empty()) {
    const size_t semi = routes.find(';');
    const std::string_view e = routes.substr(0, semi);
    routes = semi == std::string_view::npos ? std::string_view() : routes.substr(semi + 1);
    if (e.empty()) continue;
    auto entry = parse_entry(e);
    if (!entry) {
      if (why) *why = "QV_SEAM_ROUTES: bad entry " + std::string(e);
      return false;
    }
    entries.push_back(std::move(*entry));
  }
  for (Entry& e : entries) qv_base::seams::set_route(std::move(e.host), 443, std::move(e.route));
  if (!ca_path.empty()) qv_base::seams::set_extra_trust_anchor(std::string(ca_path));
#else
  (void)routes, (void)ca_path, (void)why;
#endif
  return true;
}

bool apply_seam_environment(std::string* why) {
  const char* routes = std::getenv("QV_SEAM_ROUTES");
  const char* ca = std::getenv("QV_SEAM_CA");
  return apply_seam_settings(routes ? routes : "", ca ? ca : "", why);
}

}  // namespace qv_app
