/*
 * Reads test settings that reroute hosts to this machine, add a trust anchor and substitute site
 * and pack keys. All of it works only when QV_TEST_SEAMS is defined; otherwise applying does
 * nothing and succeeds, and the getters return nothing. apply_seam_settings parses every routes
 * and key text before it changes any state, so a bad one leaves earlier settings as they were. The
 * keys wait behind a mutex for the getters, while routes and the anchor go straight to the seams
 * layer.
 */
#include "app/core/seam_env.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/seams.hpp"
#include "base/text.hpp"
#include "qv_e2e/b64.hpp"
#include "qv_e2e/ed25519.hpp"
#include "qv_update/manifest.hpp"

namespace qv_app::core {
namespace {

#ifdef QV_TEST_SEAMS
struct Entry {
  std::string host;
  qv_base::seams::Route route;
};

std::optional<Entry> parse_entry(std::string_view e) {
  const size_t eq = e.find('=');
  const size_t colon = e.rfind(':');
  if (eq == std::string_view::npos || eq == 0 || colon == std::string_view::npos || colon < eq)
    return std::nullopt;
  Entry out{std::string(e.substr(0, eq)), {std::string(e.substr(eq + 1, colon - eq - 1)), 0}};
  const std::string_view port = e.substr(colon + 1);
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The end check refuses trailing text such as "80x"; an empty port already fails in from_chars.
  if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) return std::nullopt;
  // Only loopback: the seam exists to reach stand-ins on this machine.
  if (out.route.ip != "127.0.0.1") return std::nullopt;
  out.route.port = uint16_t(v);
  return out;
}

using SiteKeyList = std::vector<std::array<uint8_t, 32>>;

std::mutex g_site_mutex;
std::optional<SiteKeyList> g_site_keys;                  // guarded by g_site_mutex
std::optional<qv_update::sshsig::PublicKey> g_pack_key;  // guarded by g_site_mutex

// Every entry must be a key: a mistyped list refuses to start rather than leaving the
// program with fewer keys than meant.
std::optional<SiteKeyList> parse_site_keys(std::string_view text, std::string* why) {
  SiteKeyList keys;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = qv_base::trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty items are skipped, so a trailing comma does no harm and an empty text gives an empty
    // list, not an error.
    if (item.empty()) continue;
    const auto key = qv_e2e::b64::dec_array<32>(item);
    // Decoding to 32 bytes is not enough: the bytes must also decompress to a curve point.
    if (!key || !qv_e2e::ed25519::decompresses(*key)) {
      if (why) *why = "QV_SEAM_SITE_KEYS: bad key " + std::string(item);
      return std::nullopt;
    }
    keys.push_back(*key);
  }
  return keys;
}
#endif

}  // namespace

bool apply_seam_settings(std::string_view routes, std::string_view ca_path, std::string_view site_keys,
                         std::string* why, std::string_view pack_key) {
#ifdef QV_TEST_SEAMS
  auto keys = parse_site_keys(site_keys, why);
  if (!keys) return false;
  std::optional<qv_update::sshsig::PublicKey> pack;
  // A blank text means no pack key, which is not an error; other text must parse.
  if (!qv_base::trim_ascii(pack_key).empty()) {
    pack = qv_update::manifest::security_key_from_text(pack_key);
    if (!pack) {
      if (why) *why = "QV_SEAM_PACK_KEY: not a security-key Ed25519 key";
      return false;
    }
  }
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
  // Runs only once everything has parsed. Routes from an earlier call are not removed here and an
  // empty ca_path leaves the anchor alone, whereas both key settings below are replaced or cleared
  // on each call.
  for (Entry& e : entries) qv_base::seams::set_route(std::move(e.host), 443, std::move(e.route));
  if (!ca_path.empty()) qv_base::seams::set_extra_trust_anchor(std::string(ca_path));
  std::lock_guard lock(g_site_mutex);
  // An empty list is stored as no value, so seam_site_keys never returns an empty vector.
  if (keys->empty()) g_site_keys.reset();
  else g_site_keys = std::move(*keys);
  g_pack_key = std::move(pack);
#else
  (void)routes, (void)ca_path, (void)site_keys, (void)why, (void)pack_key;
#endif
  return true;
}

std::optional<std::vector<std::array<uint8_t, 32>>> seam_site_keys() {
#ifdef QV_TEST_SEAMS
  std::lock_guard lock(g_site_mutex);
  return g_site_keys;
#else
  return std::nullopt;
#endif
}

std::optional<qv_update::sshsig::PublicKey> seam_pack_key() {
#ifdef QV_TEST_SEAMS
  std::lock_guard lock(g_site_mutex);
  return g_pack_key;
#else
  return std::nullopt;
#endif
}

bool apply_seam_environment(std::string* why) {
  // An unset variable counts as an empty one, which leaves that setting out.
  const auto var = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string_view(v ? v : "");
  };
  return apply_seam_settings(var("QV_SEAM_ROUTES"), var("QV_SEAM_CA"), var("QV_SEAM_SITE_KEYS"), why,
                             var("QV_SEAM_PACK_KEY"));
}

}  // namespace qv_app::core
