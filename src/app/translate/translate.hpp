#pragma once
// translate: the application's side of live translation. It keeps the user's translation
// settings ("translate.json" in the application-support folder, cached for the run), the
// per-run mute list and the running translator record; starts a translator for a joined
// session with the translation engine when a verified pack and the engine program are
// present; restarts a stopped engine a few times (the "qv-tr-events" watcher); and builds
// the translation state record the panel shows.
//
// Threads: every function may be called from any thread. TrState's records each have their
// own lock, taken one at a time and only to copy or swap; messages to the translator go
// over its multi-producer queue, never under a lock other than the running translator's.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/dispatch_args.hpp"
#include "app/translate/translate_read.hpp"
#include "base/app_version.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"
#include "qv_engine/translate/engine.hpp"
#include "qv_engine/translate/pipeline.hpp"
#include "qv_engine/translate/server.hpp"

namespace qv_app::core {
struct App;
}

namespace qv_app::translate {

namespace engine = qv_engine::translate::engine;
namespace pipeline = qv_engine::translate::pipeline;

inline constexpr std::string_view kLogTarget = "QuorvelSession::translate";
inline const std::string_view kVersion = qv_base::app_version();
inline constexpr std::string_view kNoServerNote =
    "No connection to the translation server - translating on this device.";
inline constexpr int kMaxRestarts = 3;
inline constexpr int64_t kRestartSpacingUs = 30'000'000;

// An installed language pack that passed its check.
struct InstalledPack {
  std::filesystem::path folder;
  uint64_t version = 0;
  std::vector<engine::PackFile> files;
  uint64_t bytes = 0;  // the sum of its files' sizes
};

// What a joined session offers its translator: the dubbing bus its audio plays, its
// application-data channel to the other members, and its translator slot (attach with a
// sender, detach with none).
struct SessionLink {
  std::shared_ptr<pipeline::DubSink> dub;
  std::function<void(std::vector<uint8_t>)> send;
  std::function<void(std::optional<pipeline::InputSender>)> attach;
};

// The running translator record.
struct Running {
  std::unique_ptr<pipeline::Translator> translator;
  pipeline::InputSender control;
  std::weak_ptr<void> session;  // the session the translator serves
  std::string session_id;
  std::optional<bool> session_server;  // the per-session server choice
  std::function<void()> detach;        // empties the session's translator slot
};

// What the translation side needs of the rest of the application; filled while the program
// is wired up (tests fill their own). Empty functions mean the part is not there.
struct TrHooks {
  // The application-support folder.
  std::function<std::string()> support_dir;
  // The pack module's check of the installed pack (manifest, signature, files, version).
  std::function<std::optional<InstalledPack>()> verify_pack;
  // Whether the installed pack's manifest and signature can be read. A pack that is not
  // there is looked for again at the next check; one that failed its check is not. Empty:
  // every check counts.
  std::function<bool()> pack_present;
  bool pack_configured = false;  // a pack signing key is built in
  std::function<bool()> downloading;
  std::function<uint64_t()> progress_bytes;
  // The engine program (engine::engine_path in the program).
  std::function<std::optional<std::filesystem::path>()> engine_exe;
  // The system's speech synthesiser.
  std::shared_ptr<pipeline::Voices> voices;
  // The pages' events: emits one event with its JSON payload.
  std::function<void(std::string_view event, std::string_view json)> emit;
  // The device token's bearer text, or nothing when signed out.
  std::function<std::optional<std::string>()> token;
  // The service's translation consent: (token, session id, wish) -> (reason, allowed) or a
  // failure text.
  std::function<std::expected<std::pair<std::string, bool>, std::string>(const std::string&, const std::string&,
                                                                         bool)>
      consent;
  // The service's translation access of a session: (token, sid) -> reply JSON or failure.
  std::function<std::expected<std::string, std::string>(const std::string&, const std::string&)> room_state;
  // Processors online; 0 when unknown.
  std::function<unsigned()> cpus;
  const qv_base::Clock* clock = &qv_base::SystemClock::instance();
  // Waits for the given microseconds (the restart spacing, the CPU guard's second); tests
  // advance a fake clock.
  std::function<void(int64_t)> sleep_us;
  // The session's side for a session handle; nothing when there is none to join.
  std::function<std::optional<SessionLink>(const std::shared_ptr<void>&)> link;
  // The service's translation for a session id.
  std::function<std::shared_ptr<qv_engine::translate::server::Brain>(const std::string&)> brain;
  // Late output callbacks since the process started: the CPU guard's symptom.
  std::function<uint64_t()> late_callbacks;
  // Starts one of translation's threads (the engine watch, the CPU guard, a start, a
  // consent) as a thread of the application's, which asks it to stop and joins it when the
  // application ends; false when nothing started. Empty: the state's own group runs it.
  std::function<bool(std::string name, std::function<void(std::stop_token)> body)> launch;
};

// The application's translation state.
struct TrState {
  TrHooks hooks;

  std::mutex settings_mutex;
  std::optional<TrSettings> settings;  // guarded by settings_mutex; the cache of the run

  std::mutex mute_mutex;
  std::set<uint32_t> muted;  // guarded by mute_mutex

  std::mutex pack_mutex;
  std::optional<InstalledPack> pack;  // guarded by pack_mutex
  bool pack_checked = false;          // guarded by pack_mutex

  std::mutex running_mutex;
  std::optional<Running> running;  // guarded by running_mutex
  // Stops asked for so far (leaving, packs); guarded by running_mutex. A start asked for
  // before a later stop is dropped, so that a session left while its translator was still
  // starting does not keep one running.
  uint64_t stops = 0;

  // Translation's threads when hooks.launch is empty; joined when the state goes.
  qv_base::ThreadGroup threads;
};

// The settings, reading the file on first use.
TrSettings load_settings(TrState& st);
// Applies a patch, stores it, tells a running translator; gives the state record.
std::string apply_patch(const std::shared_ptr<TrState>& st, const core::dispatch::TrPatch& patch);
// The translator's options from the settings and the per-session server choice.
pipeline::Options engine_config(const TrSettings& s, std::optional<bool> session_server);
void mute_peer(TrState& st, uint32_t peer, bool muted);
// The translation state record (JSON, keys in ascending order).
std::string state_view(TrState& st);
// The kept pack check, made once per run when nothing was kept yet.
std::optional<InstalledPack> check_pack(TrState& st);

// The engine's thread count for a number of processors online (0: unknown).
uint32_t engine_threads(unsigned cpus);
// Starts the engine for a pack; a failure is (kind, message).
std::expected<std::unique_ptr<engine::Engine>, std::pair<std::string, std::string>> spawn_engine(
    const std::filesystem::path& exe, const std::filesystem::path& pack_folder, unsigned cpus,
    engine::EventSender events);

// Replaces any running translator by a new one for the session.
// The state outlives the threads started here (they hold it). With `asked_at` (the stop
// count when the start was asked for), a stop since then drops the new translator.
void start_translator(const std::shared_ptr<TrState>& st, std::shared_ptr<void> session,
                      const std::string& session_id, std::optional<uint64_t> asked_at = std::nullopt);
// The stop count, for a start asked for now.
uint64_t stop_count(TrState& st);
// Starts the translator for a session that has just been joined, on the thread
// "qv-tr-start", off the join's path.
void start_on_join(const std::shared_ptr<TrState>& st, std::shared_ptr<void> session, std::string session_id);
// Stops the running translator, if any, and empties the mute list.
void stop_translator(TrState& st);
// The consent step: asks the service on a thread of its own when a translator runs.
void send_consent(const std::shared_ptr<TrState>& st);

// The body of "qv-tr-guard": once a second, the CPU guard's verdict on the late output
// callbacks goes to the translator as Strained when it changes; ends when `current` says
// the translator is no longer the running one of a live session.
// A stop (the application ends) ends it too.
void cpu_guard_thread(const std::shared_ptr<TrState>& st, pipeline::InputSender tx, std::function<bool()> current,
                      std::stop_token stop = {});

// The restart rule of a stopped engine: at most kMaxRestarts restarts, each at least
// kRestartSpacingUs after the previous start.
class RestartRule {
 public:
  explicit RestartRule(int64_t start_us) : start_us_(start_us) {}
  // RestartRule::on_stop: how long to wait before the next restart, or nothing when no
  // restart is left. Counts the restart.
  std::optional<int64_t> on_stop(int64_t now_us);
  void started(int64_t now_us) { start_us_ = now_us; }
  int restarts() const { return restarts_; }

 private:
  int64_t start_us_;
  int restarts_ = 0;
};

// The body of "qv-tr-events": forwards every engine event to the translator and restarts a
// stopped engine. `current` says whether the translator it serves is still the running one
// of a live session. A stop cuts the wait before a restart short and restarts nothing.
void engine_watch_thread(const std::shared_ptr<TrState>& st, engine::EventReceiver events,
                         pipeline::InputSender tx, std::function<bool()> current, std::stop_token stop = {});

}  // namespace qv_app::translate
