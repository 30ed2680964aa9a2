#pragma once
// e2e_link: the engine's end of the end-to-end encryption of one session.
//
// The application makes one E2eLink per joined session (with_keys) and shares it with
// the live session. At every relay welcome the link decides whether the session is
// encrypted and whether this device takes part (the welcome decision: off, on, or
// refused for a reason), and creates or resumes the session's room (qv_e2e/room.hpp).
// While the session is encrypted all relay traffic passes through the link: voice is
// sealed and opened frame by frame, application data travels inside the members' MLS
// messages, delivery-service messages go to the room; everything else is dropped. In a
// plain session everything passes unchanged.
//
// A background thread "qv-e2e-poll" fetches fresh tickets (every 600 s) and statements
// (every 30 s) from the service while the session is or may be encrypted, and reports
// members this device removed. It holds only a weak reference to the link and ends at
// its next wake-up once the link is gone, or when its owner asks it to stop. Its owner is
// the one LinkConfig::launch names (the application's threads, so that the link's end
// never waits for a service call under way), else the link itself, which joins it.
//
// Threads: every public operation may be called from any thread. One mutex guards the
// room and the link's state; it is never held while the service is called or frames
// are handed back. The service (E2eApi) is called without the lock.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"
#include "qv_e2e/room.hpp"
#include "qv_e2e/evidence.hpp"
#include "qv_e2e/signed.hpp"
#include "qv_engine/e2e/watch_hub.hpp"
#include "qv_engine/session/ports/views.hpp"

namespace qv_engine::e2e_link {

using qv_base::Bytes;
using qv_base::ByteView;

// The end-to-end part of the service's relay-token answer.
struct E2eGrant {
  std::optional<std::string> ticket;
  std::optional<std::string> statement;
  bool e2e = false;
};

// How the link reaches the service; the application implements it over its client.
class E2eApi {
 public:
  virtual ~E2eApi() = default;
  // The grant of the session's current token answer, from what is at hand (no request).
  virtual std::optional<E2eGrant> grant() = 0;
  // A fresh membership ticket; nothing on any failure. Blocks; poll thread only.
  virtual std::optional<std::string> ticket() = 0;
  // The session's current signed statement; nothing on any failure. Blocks; poll thread.
  virtual std::optional<std::string> state() = 0;
  // This device's commit removed uid at epoch; the outcome is ignored. Poll thread.
  virtual void removed(uint64_t uid, uint64_t epoch) = 0;
};

// The sessions this installation has seen encrypted ("e2e-pins.json" in the
// application-support folder). A session once pinned never falls back to the clear.
class Pins {
 public:
  virtual ~Pins() = default;
  virtual bool pinned(std::string_view sid) = 0;
  virtual void pin(std::string_view sid, uint64_t unix_s) = 0;
};

struct LinkConfig {
  std::string sid;
  std::string app_version;
  std::filesystem::path support_dir;
  std::shared_ptr<E2eApi> api;
  std::shared_ptr<Pins> pins;  // none: nothing is pinned
  uint64_t uid = 0;            // 0: the first acceptable ticket sets it
  std::array<uint8_t, 16> device_id{};
  std::array<uint8_t, 32> device_seed{};
  uint32_t room_cap = 16;
  bool door = false;
  // Monotonic time of the room and the time stamps of the frames the link builds.
  const qv_base::Clock* clock = &qv_base::SystemClock::instance();
  bool poll_thread = true;  // false: the caller drives poll_once (tests)
  // Starts the poll thread on an owner that outlives the link and joins it at its own end;
  // false when nothing started. Empty: the link owns the thread.
  std::function<bool(std::string name, std::function<void(std::stop_token)> body)> launch;
};

enum class Refusal : uint8_t { NoSiteKeys, Ticket, Relay };

struct Mode {
  enum class Kind : uint8_t { Unset, Off, On, Refused };
  Kind kind = Kind::Unset;
  Refusal reason = Refusal::Relay;  // with Refused
  friend bool operator==(const Mode&, const Mode&) = default;
};
std::string_view refusal_text(Refusal r);

// The encryption status of the session as the page shows it.
using E2eView = session::E2eView;

// A relay roster entry: the relay's peer id and the member's user id.
using Peer = std::pair<uint32_t, int64_t>;

// What a received message gives: messages to hand to the session's own receive path
// (as if received), and messages to send to the relay.
struct FrameLists {
  std::vector<Bytes> deliver;
  std::vector<Bytes> send;
};

// The 20 header bytes a sealed frame authenticates: its header with the peer id 0 (the
// relay rewrites the peer id in transit).
std::array<uint8_t, 20> aad(ByteView header);

// (major, minor, patch) of a plug-in version text: "0.4.7" -> (0, 4, 7), "1.2" and "1.2.x"
// -> (1, 2, 0), "dev" -> nothing.
std::optional<std::array<uint32_t, 3>> version_tuple(std::string_view v);
// The "v" list of a verdict update: [[KID, "ok"|"unverified"|"forged"], ...] by KID.
std::string stream_verdicts(const std::set<uint32_t>& kids, const qv_e2e::room::Room& room, int64_t now_us);
// The "leaves" object of a keys update: {"UID": [leaf, ...], ...}.
std::string sorted_entries(const std::map<uint64_t, std::vector<uint32_t>>& leaves);
// The evidence bundle as compact JSON text (keys in byte order, "v": 1).
std::string bundle_to_json(const qv_e2e::evidence::Bundle& b);

// The oldest plug-in version that can seal and open encrypted DAW audio.
inline constexpr std::array<uint32_t, 3> kPluginMinVersion = {0, 4, 7};
inline constexpr size_t kMaxWatchers = 16;
inline constexpr size_t kMaxWatchedKids = 64;
inline constexpr size_t kMaxFrameReports = 256;
inline constexpr int64_t kVerdictEveryUs = 250'000;

class E2eLink : public std::enable_shared_from_this<E2eLink>, public e2e_watch::WatchHub {
 public:
  static std::shared_ptr<E2eLink> with_keys(LinkConfig config, qv_e2e::signed_::SiteKeys site_keys);
  ~E2eLink();
  E2eLink(const E2eLink&) = delete;
  E2eLink& operator=(const E2eLink&) = delete;

  // Every relay welcome (the value the relay link read) with the relay's roster; the
  // frames to send.
  std::vector<Bytes> on_welcome(const nlohmann::json& welcome, const std::vector<Peer>& peers);
  void on_peers(const std::vector<Peer>& peers);
  // Every binary message from the relay.
  FrameLists on_frame(ByteView message);
  // Every 50 ms; the frames to send.
  std::vector<Bytes> tick();
  E2eView view();

  // One outgoing voice message; the message to send, or nothing (then nothing is sent).
  std::optional<Bytes> protect_voice(ByteView message);
  // One outgoing application-data payload; the message to send, or nothing.
  std::optional<Bytes> protect_appdata(ByteView data);
  // Our recording flag changed; the frames to send.
  std::vector<Bytes> send_rec(bool recording);

  // ---- the DAW plug-in ----
  // A watcher of this session (exact sid); nothing for another sid or when kMaxWatchers
  // are registered. The watcher gets its keys at the next tick that finds a room.
  std::optional<std::pair<uint64_t, e2e_watch::LineReceiver>> watch_register(bool send,
                                                                             std::string_view sid) override;
  // A message of the plug-in: {"t":"tx"|"rx","f":[[KID,CTR,"hash hex"],...]}.
  void watch_line(uint64_t id, std::string_view message) override;
  void watch_unregister(uint64_t id) override;
  // Lets every watcher go (the session is over): each plug-in gets its last "wipe".
  void release_watchers();
  // Every binary message of the DAW link, with the uid of the member whose DAW audio it
  // carries (0 or less: unknown); the plain DAW frames to play.
  std::vector<Bytes> daw_filter(ByteView message, int64_t sender_uid);
  // The version and mode of the plug-in that talks to the application.
  void note_plugin(std::string_view version, bool send);
  // The evidence of a report about member uid (door rooms), as JSON text; nothing without
  // a room, an evidence ring, or such a member.
  std::optional<std::string> report_bundle(uint64_t subject_uid);
  size_t watcher_count();

  bool is_plain();
  Mode mode();
  uint64_t uid() const;

  // A relay message {kind, flags, peer 0, seq 0, send time now} followed by payload.
  Bytes frame(uint8_t kind, uint8_t flags, ByteView payload) const;

  // One wake-up of the poll thread at now_us (the thread calls it every 500 ms); false
  // once the link is gone. For tests that drive polling with poll_thread = false.
  struct Poller;
  static bool poll_once(const std::weak_ptr<E2eLink>& link, Poller& poller, int64_t now_us);
  static std::unique_ptr<Poller> make_poller(const std::shared_ptr<E2eLink>& link);
  bool poll_wanted();

  struct Channels;
  struct State;

 private:
  E2eLink(LinkConfig config, qv_e2e::signed_::SiteKeys site_keys);

  std::vector<Bytes> apply_outs(qv_e2e::room::Outs outs, std::vector<Bytes>* deliver, uint32_t peer);
  std::optional<Bytes> open_frame(ByteView header, ByteView payload, std::optional<uint64_t> sender);
  struct Watcher;
  bool watch_tick(qv_e2e::room::Room& room, int64_t now_us, Watcher& w);
  bool accept_ticket(const std::optional<E2eGrant>& grant, std::optional<qv_e2e::signed_::Ticket>& ticket);
  int64_t now_us() const { return config_.clock->now_us(); }

  const LinkConfig config_;
  const qv_e2e::signed_::SiteKeys site_keys_;
  std::atomic<uint64_t> uid_;  // set once, from 0, by the first acceptable ticket
  std::shared_ptr<Channels> channels_;
  std::unique_ptr<State> state_;      // guarded by its own mutex
  qv_base::ThreadGroup own_threads_;  // the poll thread when the config names no owner
};

struct E2eLink::Poller {
  std::shared_ptr<E2eApi> api;
  std::shared_ptr<Channels> channels;
  int64_t statement_timer_us = 0;
  int64_t ticket_timer_us = 0;
};

}  // namespace qv_engine::e2e_link
