/*
 * Keeps the last token answer of one session and decides when it may be reused, fetched again or
 * thrown away. get serves from the cache or posts a blocking fetch whose result passes through
 * keep, and the remaining readers copy parts of the same cached answer. Relay moves arrive through
 * moved and follow_move, which meet in note_epoch: a newer epoch empties the cache and raises the
 * generation. The mutex is not recursive, so no method calls another locking method while holding
 * it.
 */
#include "qv_engine/signin/token_source.hpp"

#include <algorithm>
#include <exception>

#include "base/log.hpp"
#include "qv_engine/rt/runtime.hpp"

namespace qv_engine::signin {
namespace {

constexpr std::string_view kLogTarget = "qv_engine::signin";

// Three kinds keep a code of their own so the link can tell them apart; the rest share kOther and
// differ only in their text.
net::TokenError token_error(const ApiError& e) {
  switch (e.kind) {
    case ApiError::Kind::kSignedOut: return {net::TokenError::Code::kSignedOut, e.display()};
    case ApiError::Kind::kRemoved: return {net::TokenError::Code::kRemoved, e.display()};
    case ApiError::Kind::kEnded: return {net::TokenError::Code::kEnded, e.display()};
    default: return {net::TokenError::Code::kOther, e.display()};
  }
}

net::RelayToken relay_token(const TokenAnswer& a) { return {media_url(a.ws), a.token, a.grant.has_value()}; }

}  // namespace

std::string media_url(std::string_view ws) {
  constexpr std::string_view kWs = "/session/ws";
  std::string url(ws);
  // Only a ws that ends in the path is changed; one with a query after it comes back as given.
  if (url.size() > 10 && url.ends_with(kWs)) url.replace(url.size() - kWs.size(), kWs.size(), "/session/media");
  return url;
}

ApiTokens::ApiTokens(runtime::Runtime& rt, std::shared_ptr<const Api> api, std::string sid, std::string token,
                     const qv_base::Clock& clock)
    : rt_(rt), api_(std::move(api)), sid_(std::move(sid)), token_(std::move(token)), clock_(clock) {}

ApiTokens::~ApiTokens() = default;

std::shared_ptr<ApiTokens> ApiTokens::create(runtime::Runtime& rt, std::shared_ptr<const Api> api, std::string sid,
                                             std::string token, const qv_base::Clock& clock) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr because get calls shared_from_this.
  return std::shared_ptr<ApiTokens>(new ApiTokens(rt, std::move(api), std::move(sid), std::move(token), clock));
}

void ApiTokens::get(GetDone done) {
  // Clamped to 0 so that a clock before 1970 cannot make the subtraction in reusable overflow.
  const int64_t now_s = std::max<int64_t>(clock_.wall_ms() / 1000, 0);
  std::optional<net::RelayToken> cached;
  {
    std::lock_guard lock(mutex_);
    if (cache_ && reusable(*cache_, now_s)) cached = relay_token(*cache_);
  }
  // `done` runs after the lock is released, so it may call back into this object without deadlock.
  if (cached) {
    done(std::move(*cached));
    return;
  }
  rt_.post_blocking(std::function<void()>([self = shared_from_this(), done = std::move(done)] {
    std::expected<net::RelayToken, net::TokenError> result;
    try {
      auto answer = self->api_->session_token(self->token_, self->sid_);
      if (answer) {
        result = self->keep(std::move(*answer));
      } else {
        result = std::unexpected(token_error(answer.error()));
      }
    } catch (const std::exception& e) {
      result = std::unexpected(net::TokenError{net::TokenError::Code::kOther, e.what()});
    }
    // Called outside the try block, so an exception thrown by `done` itself is not caught there
    // and answered with a second call.
    done(std::move(result));
  }));
}

void ApiTokens::raise_epoch_max(uint64_t epoch) {
  uint64_t seen = relay_epoch_max_.load();
  // A failed exchange reloads `seen`, so the loop stops once another thread has stored an equal or
  // higher epoch. The maximum never goes down.
  while (seen < epoch && !relay_epoch_max_.compare_exchange_weak(seen, epoch)) {
  }
}

bool ApiTokens::reusable(const TokenAnswer& answer, int64_t now_s) {
  // exp > now_s >= 0, so the difference cannot overflow.
  return answer.exp > now_s && answer.exp - now_s > kReuseMarginS;
}

net::RelayToken ApiTokens::keep(TokenAnswer answer) {
  const int64_t now_s = std::max<int64_t>(clock_.wall_ms() / 1000, 0);
  raise_epoch_max(answer.relay_epoch);
  std::lock_guard lock(mutex_);
  if (cache_) {
    // A fetch that started before a newer one may answer after it: the relay it names
    // is older, so the newer answer stays, but only while get would still hand out its
    // token; a dead token would have the link reconnect with it for ever.
    if (answer.relay_epoch < cache_->relay_epoch && reusable(*cache_, now_s)) return relay_token(*cache_);
    // Filling an empty cache counts nothing here, since note_epoch and refresh already counted
    // when they emptied it. An equal epoch just replaces the answer, as in a plain token renewal.
    if (answer.relay_epoch > cache_->relay_epoch) ++generation_;
  }
  cache_ = std::move(answer);
  return relay_token(*cache_);
}

std::pair<bool, bool> ApiTokens::locked_media() const {
  std::lock_guard lock(mutex_);
  // Before the first answer nothing is reported as locked.
  if (!cache_) return {false, false};
  return {!cache_->screen_allowed, !cache_->control_allowed};
}

std::optional<std::string> ApiTokens::quic_endpoint() const {
  std::lock_guard lock(mutex_);
  return cache_ ? cache_->quic : std::nullopt;
}

uint64_t ApiTokens::generation() const { return generation_.load(); }

std::pair<std::string, uint64_t> ApiTokens::relay_info() const {
  {
    std::lock_guard lock(mutex_);
    if (cache_) return {cache_->relay, cache_->relay_epoch};
  }
  return {std::string(), relay_epoch_max_.load()};
}

bool ApiTokens::note_epoch(uint64_t epoch) {
  uint64_t current = 0;
  {
    std::lock_guard lock(mutex_);
    // Read before raise_epoch_max: with an empty cache the maximum is the current epoch, and
    // raising it first would make every new epoch look already known. Once 5 is noted, noting 5
    // again with the cache still empty returns false.
    current = cache_ ? cache_->relay_epoch : relay_epoch_max_.load();
  }
  raise_epoch_max(epoch);
  if (current >= epoch) return false;
  {
    std::lock_guard lock(mutex_);
    cache_.reset();
  }
  // Counted after the cache is emptied, so whoever sees the new generation and calls get is not
  // handed the answer just dropped.
  ++generation_;
  return true;
}

bool ApiTokens::moved(uint64_t epoch, const std::string& relay, const std::string& ws_url) {
  // The relay is remembered even when the epoch turns out not to be newer.
  remember_relay(relay, ws_url);
  const bool newer = note_epoch(epoch);
  if (newer) {
    // The id only: the URL may carry a token.
    qv_base::log::info(kLogTarget, "relay move to {} (epoch {}): reconnecting", clean_relay_id(relay).value_or(""),
                       epoch);
  }
  return newer;
}

bool ApiTokens::follow_move(uint64_t epoch, bool moved) {
  // note_epoch has already emptied the cache and counted, so returning here avoids a second
  // generation for one move. refresh covers a move reported without a newer epoch.
  if (note_epoch(epoch)) return true;
  if (!moved) return false;
  refresh();
  return true;
}

void ApiTokens::refresh() {
  {
    std::lock_guard lock(mutex_);
    cache_.reset();
  }
  ++generation_;
}

bool ApiTokens::door_ready() const {
  std::lock_guard lock(mutex_);
  return cache_ && cache_->ready;
}

std::optional<DoorRules> ApiTokens::door_rules() const {
  std::lock_guard lock(mutex_);
  // No value means no answer is cached, which differs from rules whose flags are all false.
  if (!cache_) return std::nullopt;
  return DoorRules{cache_->open_door, cache_->stranger, cache_->allowed, cache_->files};
}

std::optional<E2eGrant> ApiTokens::e2e_grant() const {
  std::lock_guard lock(mutex_);
  return cache_ ? cache_->grant : std::nullopt;
}

}  // namespace qv_engine::signin
