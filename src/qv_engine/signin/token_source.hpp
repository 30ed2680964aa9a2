#pragma once
// signin token source: ApiTokens, the per-session source of what a relay link needs from
// the service (the relay URL and token, the QUIC endpoint, the media this user may send,
// the relay generation) over Api::session_token. It keeps the last token answer while
// the token has more than 600 s to live, notices relay moves by the relay epoch and
// counts them in `generation`, and hands the rest of the cached answer to the door
// watch (door_ready, door_rules), the end-to-end link (e2e_grant) and quality reports
// (relay_info).
//
// Ownership: created with ApiTokens::create and shared by reference count between the
// session's relay link, the door watch and the application; the runtime and the clock
// must outlive it. A fetch in flight holds its own reference.
//
// Threads: every method from any thread. The cache mutex is held only to copy or
// replace the cached answer, never while the token call runs; `generation` and the
// highest relay epoch are atomic. The token call runs on the runtime's blocking pool.
// Two fetches may run at once: the answer with the higher relay epoch stays cached, so
// a slow answer from before a move never replaces a newer one.
//
// The relay URL carries the token in its query: nothing here logs it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/token.hpp"

namespace qv_engine::runtime {
class Runtime;
}

namespace qv_engine::signin {

// The open-door part of a token answer.
struct DoorRules {
  bool open_door = false;
  bool stranger = false;
  std::optional<Allowed> allowed;
  std::string files;
  bool operator==(const DoorRules&) const = default;
};

class ApiTokens final : public net::TokenSource, public std::enable_shared_from_this<ApiTokens> {
 public:
  // A token answer is reused while its exp lies more than this far ahead.
  static constexpr int64_t kReuseMarginS = 600;

  // `token` is the device token; `clock` gives the wall time that exp is judged by.
  [[nodiscard]] static std::shared_ptr<ApiTokens> create(
      runtime::Runtime& rt, std::shared_ptr<const Api> api, std::string sid, std::string token,
      const qv_base::Clock& clock = qv_base::SystemClock::instance());
  ~ApiTokens() override;
  ApiTokens(const ApiTokens&) = delete;
  ApiTokens& operator=(const ApiTokens&) = delete;

  // net::TokenSource. get answers from the cache at once when it may, else fetches on
  // the blocking pool and calls `done` there. The URL is the answer's ws with a final
  // "/session/ws" made "/session/media".
  void get(GetDone done) override;
  // (screen locked, control locked); (false, false) when nothing is cached.
  std::pair<bool, bool> locked_media() const override;
  std::optional<std::string> quic_endpoint() const override;
  uint64_t generation() const override;
  // The cached relay id and epoch; the empty id and the highest epoch seen when nothing
  // is cached.
  std::pair<std::string, uint64_t> relay_info() const override;
  // Remembers the relay and notes the epoch; true when the session moved to a newer one.
  bool moved(uint64_t epoch, const std::string& relay, const std::string& ws_url) override;
  // Forgets the cached answer and counts a new generation.
  void refresh() override;

  // Records a relay epoch seen; true (and the cache emptied, a new generation) when it
  // is newer than the current one.
  bool note_epoch(uint64_t epoch);
  // The door watch's relay-quality answer: true when the link should reconnect.
  bool follow_move(uint64_t epoch, bool moved);
  bool door_ready() const;
  std::optional<DoorRules> door_rules() const;
  std::optional<E2eGrant> e2e_grant() const;

  const std::string& sid() const { return sid_; }

 private:
  ApiTokens(runtime::Runtime& rt, std::shared_ptr<const Api> api, std::string sid, std::string token,
            const qv_base::Clock& clock);
  // Caches a fetched answer (unless the cached one has a higher relay epoch and a token
  // still fit for reuse) and gives the relay URL and token of the answer that stays cached.
  net::RelayToken keep(TokenAnswer answer);
  // Whether get hands out the token of this answer at `now_s` without fetching.
  static bool reusable(const TokenAnswer& answer, int64_t now_s);
  void raise_epoch_max(uint64_t epoch);

  runtime::Runtime& rt_;
  const std::shared_ptr<const Api> api_;
  const std::string sid_;
  const std::string token_;
  const qv_base::Clock& clock_;

  mutable std::mutex mutex_;
  std::optional<TokenAnswer> cache_;  // guarded by mutex_
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> relay_epoch_max_{0};
};

// The relay URL a link dials for a token answer's ws: "/session/ws" at the end of a ws
// longer than 10 bytes becomes "/session/media".
std::string media_url(std::string_view ws);

}  // namespace qv_engine::signin
