#pragma once
// e2e_join: what the join command needs for an end-to-end encrypted session. AppE2eApi is
// the end-to-end link's way to the service for one joined session (the grant of the
// cached token answer, fresh tickets and statements, removals); make_link builds the
// link every joined session carries, from the installation's device key; read_grant and
// pinned say whether a session may go without one when there is no key (only when the
// service's answer came and shows it in the clear, and this installation has never seen
// it encrypted).
//
// The service's signing keys (which tickets and statements are checked against) are a
// setting: the build's QV_E2E_SITE_KEYS (unpadded URL-safe Base64 keys, comma-separated),
// in a test-seam build the seam's keys when set (seam_env), unless set_site_keys replaced
// them. With no key the link refuses the room ("no site keys") rather than trusting
// anything.
//
// Threads: AppE2eApi's calls block on the service (the link's poll thread); make_link,
// read_grant and pinned run on the join command's worker and block it; the site keys may
// be read and set from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/keychain.hpp"
#include "qv_e2e/signed.hpp"
#include "qv_engine/e2e/e2e_link.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/token_source.hpp"

namespace qv_app::session::e2e_join {

class AppE2eApi final : public qv_engine::e2e_link::E2eApi {
 public:
  AppE2eApi(std::shared_ptr<const qv_engine::signin::Api> api, std::string device_token,
            std::shared_ptr<qv_engine::signin::ApiTokens> tokens);
  std::optional<qv_engine::e2e_link::E2eGrant> grant() override;
  std::optional<std::string> ticket() override;
  std::optional<std::string> state() override;
  void removed(uint64_t uid, uint64_t epoch) override;

 private:
  std::shared_ptr<const qv_engine::signin::Api> api_;
  std::string token_;
  std::shared_ptr<qv_engine::signin::ApiTokens> tokens_;
};

// The keys of a comma-separated list; entries that are not 32-byte keys are left out.
std::vector<std::array<uint8_t, 32>> parse_site_keys(std::string_view text);
// The service's signing keys in force.
qv_e2e::signed_::SiteKeys site_keys();
void set_site_keys(std::vector<std::array<uint8_t, 32>> keys);
// Back to the setting, as at start (tests: undoes set_site_keys).
void reset_site_keys_for_test();

// The session's link: none when the installation has no device key (none can be loaded
// or stored). The link's poll thread starts with it, on `launch`'s owner when given.
std::shared_ptr<qv_engine::e2e_link::E2eLink> make_link(
    core::keychain::Keychain* keychain, std::shared_ptr<const qv_engine::signin::Api> api,
    std::string device_token, std::shared_ptr<qv_engine::signin::ApiTokens> tokens,
    std::function<bool(std::string name, std::function<void(std::stop_token)> body)> launch = {});

// Whether the session is to be joined end to end: fetches the token answer (the relay
// link reuses it) and reads its grant. kUnknown when no answer came within `wait`.
enum class Grant : uint8_t { kPlain, kEncrypted, kUnknown };
Grant read_grant(qv_engine::signin::ApiTokens& tokens, std::chrono::milliseconds wait);

// Whether this installation has seen the session encrypted ("e2e-pins.json").
bool pinned(std::string_view sid);

}  // namespace qv_app::session::e2e_join
