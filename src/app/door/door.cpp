/*
 * Keeps a lobby presence flag, watches the joined room from a background thread and withdraws the
 * user's lobby entry at quit. note_answer derives the flag from service answers, and close_on_quit
 * swaps it to false before asking the service to close. start_watch hands a Watch to a thread that
 * calls round() until it returns false or a stop is asked. A round first checks that the session
 * is still the live one, then sets the clip buffer by the door rules, and sends a quality report
 * when one is due. The report runs its relay probes as coroutines on the runtime and blocks the
 * watch thread until they end.
 */
#include "app/door/door.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/core/app.hpp"
#include "app/record/clipbuf.hpp"
#include "app/core/service_records.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "qv_engine/e2e/e2e_link.hpp"
#include "qv_engine/net/dial_io.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/net/tls.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/token.hpp"
#include "qv_engine/signin/token_source.hpp"

namespace qv_app::door {

namespace asio = boost::asio;
namespace signin = qv_engine::signin;
namespace relayq = qv_engine::relayq;
using Json = nlohmann::json;

std::atomic<bool> DOOR_OPEN{false};

// ---- lobby answers ----

namespace {
// True only for a body such as {"ready":{"state":"waiting"}}; a null entry, a missing state or a
// state that is not text all count as not waiting.
bool ready_waiting(const Json& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("ready");
  if (it == body.end() || !it->is_object()) return false;
  const auto state = it->find("state");
  return state != it->end() && state->is_string() && state->get<std::string>() == "waiting";
}
bool has_door(const Json& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("door");
  return it != body.end() && it->is_object();
}
}  // namespace

void note_answer(std::string_view op, uint16_t status, const Json& body) {
  // Stays empty when the answer proves nothing, so a failed request keeps the earlier flag: a
  // "heartbeat" answered 500 changes nothing, while one answered 200 without a door object clears
  // it.
  std::optional<bool> open;
  if (op == "door" || op == "heartbeat") {
    if (status == 200) open = has_door(body);
  } else if (op == "door_open") {
    if (status == 200 || status == 201) open = true;
  } else if (op == "ready" || op == "ready_on" || op == "ready_next" || op == "ready_skip") {
    if (status == 200) open = ready_waiting(body);
  } else if (op == "ready_off" || op == "door_close") {
    // Cleared whatever the status, unlike the other operations.
    open = false;
  } else if (op == "knock_accept") {
    if (status == 200) open = false;
  }
  if (open) DOOR_OPEN.store(*open, std::memory_order_release);
}

namespace {
// Depth-first walk with one budget shared by reference across the whole tree. With a budget of 1
// and two non-empty avatars, the first is passed to picture and the second becomes the empty text.
// A member named "avatar" is never descended into, even when it holds an object.
void walk(Json& value, size_t& budget, const std::function<std::string(const std::string&)>& picture) {
  if (value.is_array()) {
    for (Json& item : value) walk(item, budget, picture);
  } else if (value.is_object()) {
    // The members are kept in ascending order of their names.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() != "avatar") {
        walk(*it, budget, picture);
        continue;
      }
      if (!it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      if (budget == 0) {
        *it = "";
        continue;
      }
      // Spent before the lookup, so a picture that cannot be had still uses up one unit.
      --budget;
      *it = picture(it->get<std::string>());
    }
  }
}
}  // namespace

void inline_avatars(Json& body, size_t budget, const std::function<std::string(const std::string&)>& picture) {
  walk(body, budget, picture);
}

void inline_avatars(core::App& app, Json& body, size_t budget) {
  inline_avatars(body, budget, [&app](const std::string& url) { return core::avatar_url(app, url, -1); });
}

// ---- relay probes ----

uint32_t elapsed_ms(int64_t start_us, int64_t end_us) {
  if (start_us > end_us) return 0;
  // end >= start, so the unsigned difference is exact even where the signed one overflows.
  const uint64_t ms = (static_cast<uint64_t>(end_us) - static_cast<uint64_t>(start_us)) / 1000;
  // Compared in 64 bits before narrowing, so a long span cannot wrap. For example, 1000000 to
  // 1045900 us gives 45 ms, and a span of 70 s gives 60000.
  return ms >= kMaxHandshakeMs ? kMaxHandshakeMs : static_cast<uint32_t>(ms);
}

namespace {

// The strings are taken by value because the coroutine outlives the call that spawned it and must
// own what it reads across suspensions.
asio::awaitable<ProbeResult> probe_task(std::string relay, std::string url, std::string proxy,
                                        std::chrono::milliseconds limit) {
  // Starts as a failure, so every early exit below reports the relay with ok false and 0 ms.
  ProbeResult result{std::move(relay), 0, false};
  // The probe may carry the user's proxy credentials: only the secure scheme is dialled.
  auto allowed = qv_engine::policy::check_url(url, "wss", "");
  if (!allowed || !allowed->secure) co_return result;
  auto config = qv_engine::tls::client_config();
  if (!config) co_return result;
  const auto& clock = qv_base::SystemClock::instance();
  // Taken before the dial, so the reported time covers the connection and any proxy step as well
  // as the TLS handshake.
  const int64_t start_us = clock.now_us();
  const int64_t deadline_us = start_us + std::chrono::microseconds(limit).count();
  qv_engine::net::DialLimits limits{limit, limit, limit};
  auto stream = co_await qv_engine::net::dial(allowed->host, allowed->port, proxy, limits);
  if (!stream) co_return result;
  asio::ssl::stream<boost::beast::tcp_stream> tls(std::move(*stream), **config);
  if (!qv_engine::tls::expect_host(tls.native_handle(), allowed->host)) co_return result;
  // What is left of the limit after the dial.
  boost::beast::get_lowest_layer(tls).expires_after(
      std::chrono::microseconds(std::max<int64_t>(deadline_us - clock.now_us(), 0)));
  boost::system::error_code ec;
  // Failure arrives in ec instead of as an exception, which keeps an unreachable relay an ordinary
  // result.
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  const int64_t end_us = clock.now_us();
  // The overall deadline is checked again because a handshake may complete just after it; such a
  // relay counts as failed.
  if (ec || end_us > deadline_us) co_return result;
  result.handshake_ms = elapsed_ms(start_us, end_us);
  result.ok = true;
  // The connection is dropped here; nothing was sent over it.
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(tls).socket().close(ignored);
  co_return result;
}

}  // namespace

std::vector<ProbeResult> probe_relays(qv_engine::runtime::Runtime& rt,
                                      const std::vector<relayq::KnownRelay>& relays, const std::string& proxy,
                                      std::chrono::milliseconds limit) {
  std::vector<std::future<ProbeResult>> tasks;
  tasks.reserve(relays.size());
  // All probes are spawned before the first wait, so the list takes about as long as its slowest
  // relay, not the sum of them.
  for (const auto& r : relays)
    tasks.push_back(asio::co_spawn(rt.io(), probe_task(r.id, r.url, proxy, limit), asio::use_future));
  std::vector<ProbeResult> out;
  // Every probe ends within its limit; the margin covers a runtime that is shutting down.
  const auto& clock = qv_base::SystemClock::instance();
  // One deadline serves the whole list: with a 4 s limit, all waits together end after about 6 s.
  // Later futures get only what is left, down to a plain check with no wait.
  const int64_t until_us = clock.now_us() + std::chrono::microseconds(limit + std::chrono::seconds(2)).count();
  for (auto& t : tasks) {
    const auto left = std::chrono::microseconds(std::max<int64_t>(until_us - clock.now_us(), 0));
    // A probe that is not ready is left out, so the result may be shorter than the list. Dropping
    // its future does not block.
    if (t.wait_for(left) != std::future_status::ready) continue;
    try {
      out.push_back(t.get());
    } catch (const std::exception& e) {
      qv_base::log::warn(kLog, "relay probe ended abnormally: {}", e.what());
    }
  }
  return out;
}

ProbeResult probe_relay(qv_engine::runtime::Runtime& rt, const std::string& relay, const std::string& url,
                        const std::string& proxy, std::chrono::milliseconds limit) {
  auto results = probe_relays(rt, {relayq::KnownRelay{relay, url}}, proxy, limit);
  // Turns a missing result into a failed one, so the caller gets an answer for its relay in either
  // case.
  if (results.empty()) return ProbeResult{relay, 0, false};
  return std::move(results.front());
}

// ---- the room watch ----

namespace {

// Locks the weak reference anew in each call, so the watch never keeps the session alive between
// calls. The session may vanish between two calls, so each method has its own answer for that:
// stopped is true, quality is empty and the host is -1.
class SessionRoom final : public WatchedRoom {
 public:
  explicit SessionRoom(std::weak_ptr<qv_engine::session::Session> s) : s_(std::move(s)) {}
  bool alive() override { return !s_.expired(); }
  bool stopped() override {
    auto s = s_.lock();
    return !s || s->state().status == "stopped";
  }
  std::optional<relayq::Sample> quality() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto q = s->quality_sample();
    if (!q) return std::nullopt;
    return relayq::Sample{q->jitter_ms, q->loss_pct, q->rtt_ms};
  }
  int64_t host_uid() override {
    auto s = s_.lock();
    const int64_t uid = s ? s->host_uid() : 0;
    // Zero and negative ids both become -1, the value for no host.
    return uid > 0 ? uid : -1;
  }

 private:
  std::weak_ptr<qv_engine::session::Session> s_;
};

}  // namespace

std::unique_ptr<WatchedRoom> watched(std::weak_ptr<qv_engine::session::Session> session) {
  return std::make_unique<SessionRoom>(std::move(session));
}

ClipSwitch clip_switch() {
  return ClipSwitch{[] { return record::clipbuf::start(); }, [] { record::clipbuf::wipe(); }};
}

// The first quality report falls due one full interval after construction, not on the first round.
Watch::Watch(std::shared_ptr<core::App> app, std::string sid, std::shared_ptr<signin::ApiTokens> tokens,
             std::unique_ptr<WatchedRoom> room, ClipSwitch clip, const qv_base::Clock& clock,
             core::door::WatchTiming timing)
    : app_(std::move(app)),
      sid_(std::move(sid)),
      tokens_(std::move(tokens)),
      room_(std::move(room)),
      clip_(std::move(clip)),
      clock_(clock),
      timing_(timing),
      next_quality_us_(clock.now_us() + timing.quality_every_us) {}

// Compares the live slot's session id with this watch's own, so leaving the room or joining
// another one ends the watch.
bool Watch::current() const {
  const std::shared_ptr<core::LiveSlot> slot = app_->live_slot();
  return slot && slot->joined.id == sid_;
}

bool Watch::round() {
  if (!room_->alive() || room_->stopped() || !current()) return false;
  // Without known rules the buffer stays as it is, neither started nor wiped. This step comes
  // before the quality timing, so the buffer follows the rules even while reports are paused.
  if (auto rules = tokens_->door_rules()) {
    if (!rules->open_door) clip_.wipe();
    else (void)clip_.start();
  }
  const int64_t now = clock_.now_us();
  if (now < next_quality_us_ || (paused_until_us_ && now < *paused_until_us_)) return true;
  return quality_report();
}

bool Watch::quality_report() {
  const int64_t now = clock_.now_us();
  // Moved forward before anything can fail, so a missing sample or a failed request waits a full
  // interval instead of retrying on the next round.
  next_quality_us_ = now + timing_.quality_every_us;
  const std::optional<relayq::Sample> sample = room_->quality();
  if (!sample) return true;
  const int64_t host = room_->host_uid();
  const auto [relay, epoch] = tokens_->relay_info();
  const std::vector<relayq::KnownRelay> known = signin::known_relays(relay);
  // Either limit alone is enough: 300 ms of round trip with no loss is poor, and so is 5 % loss at
  // 20 ms.
  const bool poor = sample->rtt_ms >= kPoorRttMs || sample->loss_pct >= kPoorLossPct;
  const std::vector<relayq::KnownRelay> due = prober_.due(now, poor, known, relay);
  std::vector<ProbeResult> probes;
  if (!due.empty()) {
    // Failed probes are dropped here, so the report carries handshake times only of relays that
    // answered.
    for (auto& r : probe_relays(*app_->runtime, due, app_->settings_copy().proxy))
      if (r.ok) probes.push_back(std::move(r));
  }
  // Read after the probes, which may have taken seconds; without a token the watch ends.
  auto token = app_->current_token();
  if (!token) return false;
  const Json body = Json::parse(relayq::payload(*sample, epoch, probes, host), nullptr, false);
  auto answer = app_->api->quality(*token, sid_, body);
  // Only a signed-out error ends the watch; after other errors it tries again at the next
  // interval.
  if (!answer) return answer.error().kind != signin::ApiError::Kind::kSignedOut;
  const auto& [status, reply] = *answer;
  switch (status) {
    // These two answers end the watch, after which finish() decides about the buffer.
    case 403:
    case 410: return false;
    // Counted from the start of this report. Only quality reports stop for the 600 s; rounds go
    // on.
    case 404: paused_until_us_ = now + kNotFoundPauseUs; return true;
    case 429: next_quality_us_ = now + kBusyEveryUs; return true;
    case 200: break;
    default: return true;
  }
  const auto moved = relayq::parse_answer(
      reply, [](std::string_view id, std::string_view url) { signin::remember_relay(id, url); });
  // Logged only when the tokens accept the move.
  if (moved && tokens_->follow_move(moved->epoch, moved->moved))
    qv_base::log::info(kLog, "relay quality answer: session moved to {} (epoch {}), reconnecting", moved->relay,
                       moved->epoch);
  return true;
}

void Watch::finish() {
  // A new join of the same session has its own watch and keeps the buffer.
  if (!current()) clip_.wipe();
}

// Sleeps before the first round. Both ways out of the loop lead to finish(), so a requested stop
// also gets the wipe decision.
void watch_thread(Watch watch, std::stop_token stop) {
  for (;;) {
    if (!qv_base::sleep_unless_stopped(stop, watch.round_wait())) break;
    if (!watch.round()) break;
  }
  watch.finish();
}

void start_watch(std::shared_ptr<core::App> app, std::string sid, std::shared_ptr<signin::ApiTokens> tokens,
                 std::weak_ptr<qv_engine::session::Session> session, core::door::WatchTiming timing) {
  if (!app || !tokens) return;
  // Taken before app is moved into the watch, which then keeps the App alive behind this
  // reference.
  core::App& owner = *app;
  // Watch is move-only because it owns its room, so a shared pointer lets the lambda be copied;
  // the thread then moves the watch out.
  auto watch =
      std::make_shared<Watch>(std::move(app), std::move(sid), std::move(tokens), watched(std::move(session)),
                              clip_switch(), qv_base::SystemClock::instance(), timing);
  if (!owner.background.launch_stoppable("qv-room-watch",
                                         [watch](std::stop_token stop) { watch_thread(std::move(*watch), stop); }))
    qv_base::log::warn(kLog, "room watch not started");
}

// ---- quitting ----

namespace {
// Shared between the quitting thread and the closing thread, so a late answer still has somewhere
// to be written after the wait was given up.
struct CloseOutcome {
  std::mutex mutex;
  bool done = false;   // guarded by mutex
  std::string failed;  // guarded by mutex; empty when the service answered
};
}  // namespace

void close_on_quit(core::App& app, std::chrono::milliseconds wait) {
  // The exchange lets a single caller through for each time the flag was set; a second call
  // returns at once.
  if (!DOOR_OPEN.exchange(false, std::memory_order_acq_rel)) return;
  auto token = app.current_token();
  if (!token || !app.api) return;
  auto outcome = std::make_shared<CloseOutcome>();
  // The lambda holds its own copies of the API pointer and the token and does not refer to app,
  // since it may outlast the wait.
  const bool started = app.background.launch("qv-door-close", [api = app.api, token = *token, outcome] {
    auto answer = api->door(token, "door_close", Json(nullptr));
    std::lock_guard lock(outcome->mutex);
    // Both fields change under one lock, so the waiting side cannot see done without the matching
    // failure text.
    outcome->done = true;
    if (!answer) outcome->failed = answer.error().display();
    else if (answer->first >= 300) outcome->failed = "answered " + std::to_string(answer->first);
  });
  if (!started) {
    qv_base::log::warn(kLog, "quitting: the zozi vovi was not closed: no thread");
    return;
  }
  const auto& clock = qv_base::SystemClock::instance();
  const int64_t until_us = clock.now_us() + std::chrono::microseconds(wait).count();
  // The outcome is looked at before the deadline, so even a wait of zero checks once. The lock is
  // released before each sleep, leaving the closing thread free to write.
  for (;;) {
    {
      std::lock_guard lock(outcome->mutex);
      if (outcome->done) {
        if (outcome->failed.empty()) qv_base::log::info(kLog, "quitting: closed the zozi vovi");
        else qv_base::log::info(kLog, "quitting: closing the zozi vovi failed: {}", outcome->failed);
        return;
      }
    }
    if (clock.now_us() >= until_us) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  qv_base::log::info(kLog, "quitting: the zozi vovi did not answer in time; it may still be open");
}

// ---- the joined room's end-to-end link ----

namespace {
struct RoomLink {
  std::mutex mutex;
  std::string sid;                                   // guarded by mutex
  std::weak_ptr<qv_engine::e2e_link::E2eLink> link;  // guarded by mutex
};
RoomLink& room_link() {
  static RoomLink* const slot = new RoomLink;  // never destroyed: detached threads read it
  return *slot;
}
}  // namespace

// The id and the link change under one lock, so a reader cannot pair one room's id with another
// room's link.
void set_room_link(std::string sid, std::weak_ptr<qv_engine::e2e_link::E2eLink> link) {
  RoomLink& r = room_link();
  std::lock_guard lock(r.mutex);
  r.sid = std::move(sid);
  r.link = std::move(link);
}

std::optional<std::string> room_evidence(const std::string& sid, uint64_t uid) {
  std::shared_ptr<qv_engine::e2e_link::E2eLink> link;
  {
    RoomLink& r = room_link();
    std::lock_guard lock(r.mutex);
    // Evidence is refused for a room other than the stored one, so a report cannot carry another
    // room's bundle.
    if (r.sid != sid) return std::nullopt;
    link = r.link.lock();
  }
  if (!link) return std::nullopt;
  // Built after the mutex is released, so a slow bundle does not hold up set_room_link; the shared
  // pointer keeps the link alive meanwhile.
  return link->report_bundle(uid);
}

}  // namespace qv_app::door
