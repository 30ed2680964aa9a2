#pragma once
// diagup: sends the session's connection diagnostics to the service. One periodic thread
// ("qv-diag") watches the network every 10 s and, while the user is in a session, uploads
// the buffered samples and events at most every 10 s or at the back-off interval; a
// session that was left gets one last upload on a thread of its own ("qv-diag-end"); the
// quit sequence uploads once more itself. Uploads honour the "diag_upload" setting, stop
// for the run on an answer 401, drop a batch the service finds too large (413), slow down
// on 429 (20 s doubling to at most 160 s) and keep the batch for the next try otherwise.
// Nothing that leaves carries an address: the buffer scrubs what it records and the
// payload builder empties free text that still looks like one.
//
// Threads: any. The last-upload instant, the interval, the network reading and the stop
// flag each have their own lock, taken only to read or write that item (the final upload
// holds the last-upload lock while it waits out the 10 s spacing, as intended: a periodic
// check that comes meanwhile waits for it).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/core/app.hpp"
#include "base/clock.hpp"
#include "qv_engine/session/diag.hpp"

namespace qv_app::diag {

using Snapshot = core::DiagReport;

inline constexpr std::chrono::seconds kRound{2};
inline constexpr std::chrono::seconds kSpacing{10};
inline constexpr std::chrono::seconds kInterval{20};
inline constexpr std::chrono::seconds kMaxInterval{160};
inline constexpr std::chrono::milliseconds kFinalPause{1500};

// What the uploader reaches outside itself; tests give a fake clock and sleeper and a
// scripted network.
struct Deps {
  const qv_base::Clock* clock = &qv_base::SystemClock::instance();
  std::function<void(std::chrono::microseconds)> sleep;  // empty: the thread sleeps
  std::function<qv_engine::diag::NetInfo()> read_network = qv_engine::diag::net_info_unix;
  std::string platform = "linux";
};

class Uploader {
 public:
  explicit Uploader(Deps deps = {});

  // One upload of the snapshot's buffer, as the service's answer decides.
  void upload(core::App& app, const Snapshot& snapshot);
  // Reads the network; a change is logged and, when an earlier reading had a link or a
  // tunnel, noted in the session as "net_change".
  void check_network(core::App& app);
  // The network as the last reading found it (empty before the first).
  qv_engine::diag::NetInfo network() const;
  // One round of the periodic thread (call it every 2 s).
  void round(core::App& app);
  // The end-of-session upload: a pause, the 10 s spacing after the last upload, one upload.
  // A stop during the waits (the application ends) drops it.
  void final_upload(core::App& app, const Snapshot& snapshot, std::stop_token stop = {});
  // Runs the periodic thread's rounds for as long as the App lives and no stop is asked.
  void run(const std::weak_ptr<core::App>& app, std::stop_token stop = {});

  std::chrono::seconds interval() const;
  bool stopped() const;

 private:
  // False when a stop came first (the test sleeper's waits are never cut short).
  bool sleep(std::chrono::microseconds d, std::stop_token stop = {}) const;
  int64_t now_us() const { return deps_.clock->now_us(); }

  Deps deps_;
  mutable std::mutex last_mutex_;
  std::optional<int64_t> last_us_;  // guarded by last_mutex_
  mutable std::mutex interval_mutex_;
  std::chrono::seconds interval_ = kInterval;  // guarded by interval_mutex_
  mutable std::mutex net_mutex_;
  qv_engine::diag::NetInfo net_;  // guarded by net_mutex_
  mutable std::mutex stop_mutex_;
  bool stopped_ = false;  // guarded by stop_mutex_
  // The periodic thread's own state.
  uint64_t rounds_ = 0;
  std::optional<int64_t> stretch_us_;
};

// The snapshot of the session the application holds, or none.
std::optional<Snapshot> session_role(core::App& app);

// The diagnostics services, for start-up to put in the App: the periodic thread's start,
// the snapshot and the uploads (used by leaving, joining and quitting). Only the diag_*
// entries are filled.
core::Services services(std::shared_ptr<Uploader> uploader = std::make_shared<Uploader>());

}  // namespace qv_app::diag
