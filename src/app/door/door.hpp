#pragma once
// door: the application's side of the open-door lobby and of door rooms.
//  - DOOR_OPEN, the lobby presence flag that lobby answers keep (note_answer) and that
//    quitting reads (close_on_quit, which withdraws the door);
//  - inline_avatars, which makes the pictures of a lobby answer self-contained;
//  - the room watch ("qv-room-watch"): once a second it keeps the evidence clip buffer
//    running exactly while the room is a door room, and every 5 s reports the link's
//    quality with handshake times of other relays (probe_relay) and follows a relay move;
//  - the end-to-end link of the joined room, kept for report evidence.
// Log target "QuorvelSession::door".
//
// Threads: note_answer and inline_avatars on command workers; the watch on its own
// thread; close_on_quit on the quitting thread. DOOR_OPEN is atomic; the room link slot
// has its own mutex.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/watch_timing.hpp"
#include "base/clock.hpp"
#include "qv_engine/net/relayq.hpp"

namespace qv_engine::runtime {
class Runtime;
}
namespace qv_engine::signin {
class ApiTokens;
}
namespace qv_engine::session {
class Session;
struct QualitySample;
}  // namespace qv_engine::session
namespace qv_engine::e2e_link {
class E2eLink;
}

namespace qv_app::core {
struct App;
}

namespace qv_app::door {

inline constexpr std::string_view kLog = "QuorvelSession::door";

// True while, by the last lobby answers, the user has a door or a waiting "ready" entry.
extern std::atomic<bool> DOOR_OPEN;

// Updates DOOR_OPEN from one lobby answer.
void note_answer(std::string_view op, uint16_t status, const nlohmann::json& body);

inline constexpr size_t kAvatarBudget = 40;
// Replaces every "avatar" text of the value (depth first, object members by name) by a
// data URL while the budget lasts, then by the empty text. `picture` gives the data URL
// of an address (the empty text when it cannot be had).
void inline_avatars(nlohmann::json& body, size_t budget,
                    const std::function<std::string(const std::string&)>& picture);
void inline_avatars(core::App& app, nlohmann::json& body, size_t budget);

// ---- relay probes ----

using ProbeResult = qv_engine::relayq::ProbeResult;
inline constexpr auto kProbeLimit = std::chrono::seconds(4);
inline constexpr uint32_t kMaxHandshakeMs = 60'000;

// Whole milliseconds between two monotonic instants, at most 60000; 0 when `start_us`
// lies after `end_us`.
uint32_t elapsed_ms(int64_t start_us, int64_t end_us);
// One probe per relay, all at once on the runtime; the results in list order, ok or not.
// A relay is dialled only at a "wss" address of the service: TCP (through the proxy when
// one is set) and the TLS handshake, within `limit` (4 s in the product; tests shorten
// it); nothing is sent.
std::vector<ProbeResult> probe_relays(qv_engine::runtime::Runtime& rt,
                                      const std::vector<qv_engine::relayq::KnownRelay>& relays,
                                      const std::string& proxy, std::chrono::milliseconds limit = kProbeLimit);
ProbeResult probe_relay(qv_engine::runtime::Runtime& rt, const std::string& relay, const std::string& url,
                        const std::string& proxy, std::chrono::milliseconds limit = kProbeLimit);

// ---- the room watch ----

// The session as the watch sees it; the program's adapter holds a weak reference.
class WatchedRoom {
 public:
  virtual ~WatchedRoom() = default;
  // False once the session is gone.
  virtual bool alive() = 0;
  virtual bool stopped() = 0;
  virtual std::optional<qv_engine::relayq::Sample> quality() = 0;
  // The host's uid; -1 when nobody is host.
  virtual int64_t host_uid() = 0;
};
std::unique_ptr<WatchedRoom> watched(std::weak_ptr<qv_engine::session::Session> session);

// The clip buffer as the watch drives it; tests count instead.
struct ClipSwitch {
  std::function<bool()> start;  // true when it started the buffer now
  std::function<void()> wipe;
};
ClipSwitch clip_switch();

inline constexpr int64_t kBusyEveryUs = 10'000'000;
inline constexpr int64_t kNotFoundPauseUs = 600'000'000;
inline constexpr uint32_t kPoorRttMs = 300;
inline constexpr double kPoorLossPct = 5.0;

// One watch: its state between rounds. round() runs one round after the sleep between
// rounds (1 s) and says whether the watch goes on; finish() is the end of the loop.
class Watch {
 public:
  Watch(std::shared_ptr<core::App> app, std::string sid, std::shared_ptr<qv_engine::signin::ApiTokens> tokens,
        std::unique_ptr<WatchedRoom> room, ClipSwitch clip, const qv_base::Clock& clock,
        core::door::WatchTiming timing = {});
  bool round();
  void finish();
  std::chrono::milliseconds round_wait() const { return timing_.round; }

 private:
  bool current() const;
  bool quality_report();

  std::shared_ptr<core::App> app_;
  std::string sid_;
  std::shared_ptr<qv_engine::signin::ApiTokens> tokens_;
  std::unique_ptr<WatchedRoom> room_;
  ClipSwitch clip_;
  const qv_base::Clock& clock_;
  const core::door::WatchTiming timing_;
  qv_engine::relayq::Prober prober_;
  int64_t next_quality_us_;
  std::optional<int64_t> paused_until_us_;
};

// The thread's body: sleeps between rounds until the watch ends or a stop is asked.
void watch_thread(Watch watch, std::stop_token stop = {});
// Starts the "qv-room-watch" thread for a joined session on the application's threads.
void start_watch(std::shared_ptr<core::App> app, std::string sid,
                 std::shared_ptr<qv_engine::signin::ApiTokens> tokens,
                 std::weak_ptr<qv_engine::session::Session> session, core::door::WatchTiming timing = {});

// ---- quitting ----

// Withdraws the door at quit when DOOR_OPEN was set: "door_close" on a thread of its own,
// waited for at most `wait` (polled every 50 ms).
void close_on_quit(core::App& app, std::chrono::milliseconds wait = std::chrono::seconds(2));

// ---- the joined room's end-to-end link ----

// Kept by the join command beside the session; report evidence reads it.
void set_room_link(std::string sid, std::weak_ptr<qv_engine::e2e_link::E2eLink> link);
// The evidence bundle of a report about `uid` in room `sid`; nothing without a link of
// that room.
std::optional<std::string> room_evidence(const std::string& sid, uint64_t uid);

}  // namespace qv_app::door
