#pragma once
// App: the application's managed state. One record, created by start-up, shared by
// reference count, handed to every command and background service. It has no lock of its
// own: each mutable field has its own mutex (or is atomic), and "under the App lock" means
// the lock of the one field concerned. Everything one joined session owns sits in one
// `LiveSlot`, swapped whole; no lock is taken while another is held.
//
// The process-wide runtime, service client and keychain are given when the App is made
// (`AppServices`) and stay the same for its life. Neighbouring services that start-up,
// leave and quit call sit in `Services`, filled once by start-up; an empty entry is
// skipped, and start-up names the ones left empty in the log.
//
// Threads: any. Locks are held to copy or swap, never across a call out.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/dispatch_error.hpp"
#include "app/core/keychain.hpp"
#include "app/core/settings.hpp"
#include "base/app_version.hpp"
#include "base/thread.hpp"

namespace qv_engine::runtime {
class Runtime;
}
namespace qv_engine::signin {
class Api;
struct ApiError;
struct PairCode;
}  // namespace qv_engine::signin
namespace qv_engine::session {
class Session;
struct UiState;
}  // namespace qv_engine::session
namespace qv_engine::net {
class TokenSource;
}
namespace qv_engine::diag {
struct NetInfo;
}
namespace qv_app::voice::devtest {
struct MicTest;
}
namespace qv_app::record::recorder {
class Recording;
}
namespace qv_app::voice::audio {
struct VoiceAudio;
}

namespace qv_app::core {

inline const std::string_view kVersion = qv_base::app_version();
inline constexpr std::string_view kTarget = "QuorvelSession";

// A request of a window's own controls, and what a reading request answers.
struct WindowOp {
  enum Kind {
    kClose,
    kMinimize,
    kMaximize,
    kUnmaximize,
    kIsMaximized,
    kReadBounds,  // answers the outer position and inner size, physical pixels
    kSetBounds,   // `rect`: outer position and inner size, physical pixels
    kSetMinSize,  // `rect[2]`, `rect[3]`: logical pixels
    kSetSize,     // `rect[2]`, `rect[3]`: logical pixels
    kKeepAbove,
    kStopKeepAbove,
    kRequestAttention,  // the window asks for the user's attention (its urgency hint)
  };
  Kind kind = kClose;
  std::array<int, 4> rect{};
};
struct WindowAnswer {
  bool maximized = false;
  std::array<int, 4> bounds{};
};

// The running shell as the core sees it: the application handle. Cloned by sharing.
// Every call may come from any thread; the shell hands the work to its own loop.
class ShellHandle {
 public:
  virtual ~ShellHandle() = default;
  // Sends an event with a JSON payload to every window; false when it could not.
  virtual bool emit(std::string_view event, std::string_view json) = 0;
  // Sets the zoom of a window's web view; false when there is no such window.
  virtual bool set_zoom(std::string_view window_label, double factor) = 0;
  // Applies the main window's material; true when native glass is in force.
  virtual bool apply_window_glass(bool glass) = 0;
  // Asks the event loop to end and the process to exit with the status.
  virtual void exit(int status) = 0;
  // Brings a window to the front: unminimised, shown and focused. False when the shell has
  // no such window (or cannot raise windows).
  virtual bool present_window(std::string_view window_label) {
    (void)window_label;
    return false;
  }
  // Carries out a window request and waits for its answer; the error is the shell's text.
  virtual std::expected<WindowAnswer, std::string> window(std::string_view window_label, const WindowOp& op) {
    (void)window_label;
    (void)op;
    return std::unexpected(std::string("Windows cannot be changed here"));
  }
};

// The session's knobs that a settings change reaches at once. The join command installs
// them beside the session and leave_session removes them; tests install a recorder.
class LiveKnobs {
 public:
  virtual ~LiveKnobs() = default;
  virtual void set_quality(qv_engine::video::Quality quality) = 0;
  virtual void set_quic_enabled(bool on) = 0;
  virtual void set_low_delay(bool on) = 0;
  virtual void set_ptt_mode(bool on) = 0;
  // The DAW link's play switch and playback gain; false when the session has no DAW link.
  virtual bool set_daw_play(bool on) = 0;
  virtual bool set_daw_gain(float gain) = 0;
  virtual void notify_ui() = 0;
};

// A signed-in account's device token.
struct DeviceToken {
  std::string token;
  std::string name;
  std::string handle;
  bool operator==(const DeviceToken&) const = default;
};

// A session's diagnostics as the uploader sees them: the session id (absent when none is
// kept), the user's role ("host" or "viewer") and the session, whose buffer it drains.
struct DiagReport {
  std::optional<std::string> sid;
  std::string role;
  std::shared_ptr<qv_engine::session::Session> session;
};

struct App;

// Entry points of the neighbouring services, filled by whoever wires the program.
struct Services {
  // Diagnostics uploads.
  std::function<void(const std::shared_ptr<App>&)> diag_start;
  std::function<std::optional<DiagReport>(App&)> diag_session_role;
  std::function<void(App&, const DiagReport&)> diag_upload;
  // The network as the uploader's last reading found it.
  std::function<qv_engine::diag::NetInfo()> diag_network;
  // The last upload of a session that was left: after a pause and the uploads' spacing;
  // a stop during those waits (the application ends) drops it.
  std::function<void(App&, const DiagReport&, std::stop_token)> diag_final_upload;
  // Lobby door, sound share, translation, clip buffer.
  std::function<void(App&)> door_close_on_quit;
  std::function<void(App&)> stop_sound_share;
  std::function<void(App&)> stop_translator;
  // Starts live translation for a session that has just been joined (off the join's path).
  std::function<void(App&, std::shared_ptr<qv_engine::session::Session> session, std::string session_id)>
      start_translator;
  std::function<void()> clipbuf_wipe;
  // Voice audio restart with new devices (runs on a thread of its own).
  std::function<void(App&, std::string mic, std::string output)> restart_voice_audio;
  // Application link for the DAW plug-in.
  std::function<void(App&)> applink_start;
  std::function<void()> applink_remove_link_file;
  // Background work the setup hook starts.
  std::function<void()> repair_recordings;
  std::function<void()> remove_user_plugin_copies;
  // Ends early when its stop token is set: a quit must not wait for it.
  std::function<void(std::stop_token, bool post_update)> pending_update_check;
  // Deep links and second starts.
  std::function<std::optional<std::string>(std::string_view arg)> parse_join_link;
  std::function<void(App&, std::shared_ptr<ShellHandle>, std::string_view url)> handle_deep_link;
  std::function<void(App&, std::shared_ptr<ShellHandle>, std::vector<std::string> args)> on_second_instance;

  // The names of the entries left empty. Start-up logs them once the shell has wired its
  // commands, so that a service that is skipped is known from the start.
  std::vector<std::string_view> unwired() const;
  // Takes the entries that `more` fills (each module's wiring hands back its own). An entry
  // filled on both sides keeps this one's and is named in the answer: a wiring fault.
  std::vector<std::string_view> add(Services more);
};

// The process-wide services an App is made with. Tests leave out what they do not use.
struct AppServices {
  std::shared_ptr<qv_engine::runtime::Runtime> runtime;
  std::shared_ptr<const qv_engine::signin::Api> api;
  std::shared_ptr<keychain::Keychain> keychain;
};

struct JoinedSession {
  std::string id;
  std::string title;
};

// The remote-control request the control-request window shows.
struct ShownControlRequest {
  uint32_t peer = 0;
  std::string name;
  int64_t shown_us = 0;  // monotonic
};

// What one joined session owns. The join fills the fixed part and installs the slot whole;
// a leave takes it out whole, so a reader holding a copy of the pointer sees either the
// whole slot or none, never half a session. The fixed part does not change once the slot
// is installed; what changes within the session has a small lock of its own below, held
// only to copy or swap. `left` is set by the leave before it empties those parts, and
// whoever would store into one checks it under that part's lock: a session that is gone
// gets no new voice audio, capture or recording.
struct LiveSlot {
  std::shared_ptr<qv_engine::session::Session> session;  // absent only in tests' slots
  // Off once this session is left: its last states are not the next session's.
  std::shared_ptr<std::atomic<bool>> to_pages;
  std::shared_ptr<LiveKnobs> knobs;
  JoinedSession joined;
  std::shared_ptr<qv_engine::net::TokenSource> tokens;

  std::atomic<bool> left{false};

  // The voice audio, which a device change restarts; dropping it stops the streams.
  std::mutex voice_mutex;
  std::shared_ptr<voice::audio::VoiceAudio> voice;  // guarded by voice_mutex
  // What stops the screen capture that a share of this session started.
  std::mutex capture_mutex;
  std::function<void()> capture_stop;  // guarded by capture_mutex
  // The running recording (at most one); a start in progress holds the place so that two
  // overlapping starts cannot both record. With it, when the room was last asked again
  // to record (monotonic microseconds).
  std::mutex recording_mutex;
  std::shared_ptr<record::recorder::Recording> recording;  // guarded by recording_mutex
  bool recording_starting = false;                         // guarded by recording_mutex
  std::optional<int64_t> rec_announced_us;                 // guarded by recording_mutex
};

struct App {
  App() = default;
  explicit App(AppServices made)
      : runtime(std::move(made.runtime)), api(std::move(made.api)), keychain(std::move(made.keychain)) {}

  // Process-wide services, fixed for the App's life.
  const std::shared_ptr<qv_engine::runtime::Runtime> runtime;
  const std::shared_ptr<const qv_engine::signin::Api> api;
  const std::shared_ptr<keychain::Keychain> keychain;
  Services services;

  // Settings change while the program runs (the pages edit them), so unlike the services
  // above they keep a lock of their own.
  mutable std::mutex settings_mutex;
  Settings settings;  // guarded by settings_mutex
  // Serialises the writers' copy-edit-store sequences (held across the save, never
  // across a call into the session or the shell).
  std::mutex settings_writer;

  mutable std::mutex token_mutex;
  std::optional<DeviceToken> token;  // guarded by token_mutex

  std::mutex pairing_mutex;
  std::shared_ptr<const qv_engine::signin::PairCode> pairing;  // guarded by pairing_mutex

  // The joined session's slot (see LiveSlot); none outside a session.
  std::shared_ptr<LiveSlot> live_slot() const;
  // Installs a joined session's slot whole and hands back the one it replaced (released
  // by the caller, outside the lock).
  std::shared_ptr<LiveSlot> set_live_slot(std::shared_ptr<LiveSlot> slot);
  // Takes the slot out whole: from then on every reader finds no session.
  std::shared_ptr<LiveSlot> take_live_slot() { return set_live_slot(nullptr); }
  // The audio settings' running microphone check (the device_test_* commands).
  std::mutex mic_test_mutex;
  std::shared_ptr<voice::devtest::MicTest> mic_test;  // guarded by mic_test_mutex
  // The main window's bounds (outer position and inner size, physical pixels) saved when
  // it entered the small always-on-top mode; held across that mode's window requests.
  std::mutex mini_mutex;
  std::optional<std::array<int, 4>> mini;  // guarded by mini_mutex
  std::mutex control_request_mutex;
  std::optional<ShownControlRequest> control_request;  // guarded by control_request_mutex
  std::mutex auto_allow_mutex;
  std::map<uint64_t, bool> auto_allow;  // uid -> mouse only; guarded by auto_allow_mutex

  // User-interface helpers.
  std::mutex deep_link_mutex;
  std::optional<std::string> deep_link;  // guarded by deep_link_mutex
  std::mutex avatars_mutex;
  std::map<std::string, std::string> avatars;     // guarded by avatars_mutex
  std::map<int64_t, std::string> avatars_by_uid;  // guarded by avatars_mutex
  std::atomic<bool> control_windows{false};
  std::atomic<bool> controlled{false};
  std::atomic<bool> share_frame_window{false};

  // Set by the first quit_cleanup; the clean-up runs once.
  std::atomic<bool> quit_started{false};

  // The shell's application handle, set once by the setup hook.
  void set_handle(std::shared_ptr<ShellHandle> handle);
  std::shared_ptr<ShellHandle> handle() const;

  // The current session, or the failure that there is none (kind not_in_session).
  std::expected<std::shared_ptr<qv_engine::session::Session>, CommandError> current_session() const;
  // The device token's bearer text, or the signed-out failure.
  std::expected<std::string, CommandError> current_token() const;
  Settings settings_copy() const;

 private:
  mutable std::mutex handle_mutex_;
  std::shared_ptr<ShellHandle> handle_;  // guarded by handle_mutex_; set once
  mutable std::mutex live_mutex_;
  std::shared_ptr<LiveSlot> live_;  // guarded by live_mutex_; swapped whole, never edited

 public:
  // Threads of the application's own work that its callers do not wait for (uploads, a
  // sign-out request, teardowns). Joined when the application ends; declared last so
  // that the destructor joins them before any member they use is gone.
  qv_base::ThreadGroup background;
};

// The application-support folder (qv_base::support_folder), relative to the working
// folder when neither XDG_DATA_HOME nor HOME gives one. Not created here.
std::string support_dir();
// Creates the support folder with its parents; the folder itself is kept at 0700.
bool ensure_support_dir();
// Wall-clock Unix milliseconds; 0 before 1970.
int64_t now_ms();
std::string api_error_text(const qv_engine::signin::ApiError& error);

// Writes `bytes` to `path` through a temporary file in the same folder and a rename, with
// the given mode. False on any failure (the old file then stays as it was).
bool write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path, size_t limit_bytes);

}  // namespace qv_app::core
