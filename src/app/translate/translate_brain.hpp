#pragma once
// translate_brain: the service's translation of the user's speech, behind the translator's
// Brain interface. A translation ticket is fetched for the session with the device token
// and cached for 5 h 55 min; each request is one call to the translation endpoint. A ticket
// the service refuses (401/403) is dropped and no request is made for the next 30 s.
//
// Shared by the translator and its request threads; translate may be called from several
// threads at once. Two locks, never held together: the ticket's (held across a ticket
// fetch, so concurrent requests share one) and the back-off's.

#include "base/clock.hpp"
#include "qv_engine/translate/server.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qv_engine::signin {
class Api;
}

namespace qv_app::translate {

inline constexpr int64_t kTicketLifeUs = 21'300'000'000;  // 5 h 55 min
inline constexpr int64_t kBackoffUs = 30'000'000;

class SiteBrain final : public qv_engine::translate::server::Brain {
 public:
  SiteBrain(std::string sid, std::shared_ptr<const qv_engine::signin::Api> api,
            std::function<std::optional<std::string>()> token,
            const qv_base::Clock& clock = qv_base::SystemClock::instance());
  std::optional<qv_engine::translate::server::Pairs> translate(
      const qv_engine::translate::server::Request& request) override;

 private:
  const std::string sid_;
  const std::shared_ptr<const qv_engine::signin::Api> api_;
  const std::function<std::optional<std::string>()> token_;
  const qv_base::Clock& clock_;
  std::mutex ticket_mutex_;
  std::optional<std::pair<std::string, int64_t>> ticket_;  // guarded by ticket_mutex_: (ticket, expiry)
  std::mutex backoff_mutex_;
  std::optional<int64_t> backoff_until_us_;  // guarded by backoff_mutex_
};

}  // namespace qv_app::translate
