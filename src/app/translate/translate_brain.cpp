/*
 * Turns one translation request into one call to the service, using a ticket obtained with the
 * device token. A request first passes the back-off check, then takes the cached ticket or fetches
 * a new one, and calls the service with no lock held, so a slow answer does not hold up the other
 * request threads. A refused ticket feeds back into both shared states: it empties the cache and
 * starts the back-off.
 */
#include "app/translate/translate_brain.hpp"

#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/tr_access.hpp"

namespace qv_app::translate {

namespace signin = qv_engine::signin;
namespace server = qv_engine::translate::server;

SiteBrain::SiteBrain(std::string sid, std::shared_ptr<const signin::Api> api,
                     std::function<std::optional<std::string>()> token, const qv_base::Clock& clock)
    : sid_(std::move(sid)), api_(std::move(api)), token_(std::move(token)), clock_(clock) {}

std::optional<server::Pairs> SiteBrain::translate(const server::Request& request) {
  {
    std::lock_guard lock(backoff_mutex_);
    if (backoff_until_us_ && clock_.now_us() < *backoff_until_us_) return std::nullopt;
  }
  std::string ticket;
  {
    std::lock_guard lock(ticket_mutex_);
    const int64_t now = clock_.now_us();
    // The expiry must lie after now: a ticket whose expiry equals the current time is fetched
    // again.
    if (ticket_ && ticket_->second > now) {
      ticket = ticket_->first;
    } else {
      const std::optional<std::string> token = token_ ? token_() : std::nullopt;
      if (!token || !api_) return std::nullopt;
      auto got = api_->translate_ticket(*token, sid_);
      // A failed fetch caches nothing and starts no back-off, so the next request tries again.
      if (!got) return std::nullopt;
      // The expiry the service sends is not used: the ticket is kept for a fixed time.
      ticket_.emplace(got->ticket, clock_.now_us() + kTicketLifeUs);
      ticket = got->ticket;
    }
  }
  auto answer = api_->translate_text(ticket, request.from, request.targets, request.text, request.context);
  if (answer) return std::move(*answer);  // nothing: the service fell back
  // Other errors keep the ticket and set no back-off.
  if (answer.error().kind == signin::ApiError::Kind::kRemoved) {
    {
      std::lock_guard lock(ticket_mutex_);
      ticket_.reset();
    }
    std::lock_guard lock(backoff_mutex_);
    backoff_until_us_ = clock_.now_us() + kBackoffUs;
  }
  return std::nullopt;
}

}  // namespace qv_app::translate
