/*
 * Creates a session, guards access to its state and takes it down. Changes run in the owning
 * sequence through run_owned and lock the state with owned(); other threads copy what they need
 * through read_locked(). notify_ui leads to publish_ui, which folds the neighbours' figures into
 * the UI record and hands a numbered copy to the notifier. leave() closes the link, or has
 * on_closed run when there is none, and wait_down then waits for the tasks and joins the threads.
 */
#include "qv_engine/session/session.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "qv_engine/audio/voice.hpp"
#include "qv_engine/rt/blocking.hpp"
#include "qv_engine/rt/runtime.hpp"

namespace qv_engine::session {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kTarget = "qv_engine::session";
constexpr std::chrono::seconds kLeaveWait{5};

}  // namespace

void Session::Tasks::begin() {
  std::lock_guard lock(mutex);
  ++running;
}

// The count drops under the mutex so that wait_down can't miss it between its test and its sleep;
// notifying after the unlock lets a woken waiter take the mutex.
void Session::Tasks::end() {
  {
    std::lock_guard lock(mutex);
    --running;
  }
  cv.notify_all();
}

Session::Session(StartParams params, Neighbours neighbours, Notifier on_state, net::Sender sender,
                 const qv_base::Clock& clock)
    : params_(std::move(params)),
      n_(std::move(neighbours)),
      on_state_(std::move(on_state)),
      sender_(std::move(sender)),
      clock_(&clock),
      diag_buf_(clock),
      voice_rx_(std::make_shared<VoiceRxSlot>(params_.low_delay)),
      rate_ctl_(params_.quality, clock.now_us()) {
  shared_.set_phase(Phase::kConnecting);
  shared_.ui.muted = true;
  shared_.ui.low_delay = params_.low_delay;
  shared_.sync_ms = params_.sync_ms;
  shared_.gate = n_.gate;
  // Without a voice input from outside, the session's own receiver takes that role, so roster
  // changes and levels use the same path.
  if (!n_.voice_in) n_.voice_in = own_voice_in(voice_rx_);
}

// Closing the slot ends the encoder thread and the flag ends the sound-mix thread; both must come
// before the joins, which would otherwise wait for threads nobody told to stop.
Session::~Session() {
  close_frame_slot();
  stopped_flag_->store(true, std::memory_order_release);
  sound_mix_thread_.stop_and_join();
  encoder_thread_.stop_and_join();
}

std::shared_ptr<Session> Session::assemble(StartParams params, Neighbours neighbours, Notifier on_state,
                                           net::Sender sender, const qv_base::Clock& clock) {
  return std::shared_ptr<Session>(
      new Session(std::move(params), std::move(neighbours), std::move(on_state), std::move(sender), clock));
}

bool Session::stopped() const { return read_locked().sh.phase == Phase::kStopped; }

// The job may run before this returns, and jobs here lock the state, so the caller must not hold
// that lock: the mutex isn't recursive.
void Session::run_owned(std::function<void()> job) {
  if (!post_to_strand_ || sequence_.is_current()) {
    // An assembled session belongs to the thread that first touched it.
    QV_DCHECK_SEQUENCE(sequence_);
    job();
    return;
  }
  // The job keeps the session alive until it has run.
  post_to_strand_([self = shared_from_this(), job = std::move(job)] { job(); });
}

// The lock lasts as long as the returned object. End its scope before calling state() or
// notify_ui(), which lock again.
Session::OwnedShared Session::owned() {
  QV_DCHECK_SEQUENCE(sequence_);
  return {std::unique_lock(shared_mutex_), shared_};
}

Session::LockedShared Session::read_locked() const { return {std::unique_lock(shared_mutex_), shared_}; }

void Session::fold_outside(UiState& ui) const { ui.mic_level = mic_level_.load(std::memory_order_relaxed); }

void Session::close_frame_slot() { frame_slot_->close(); }

UiState Session::state() const {
  UiState copy = read_locked().sh.ui;
  fold_outside(copy);
  return copy;
}

std::pair<bool, bool> Session::locks() const {
  const auto media = n_.locked_media ? n_.locked_media() : std::pair<bool, bool>{false, false};
  const auto read = read_locked();
  return {media.first || read.sh.relay_screen_lock, media.second || read.sh.relay_control_lock};
}

namespace {
// In push-to-talk mode the key alone decides and muted is ignored: with the key held, a member who
// may talk in a live session is heard even if muted is set.
bool live_of(const Shared& sh) {
  const UiState& ui = sh.ui;
  return ui.can_talk && sh.phase == Phase::kLive && (ui.ptt ? ui.ptt_held : !ui.muted);
}
}  // namespace

bool Session::mic_live() const { return live_of(read_locked().sh); }

void Session::dismiss_note() {
  run_owned([this] {
    owned().sh.ui.control_note.clear();
    notify_ui();
  });
}

// Gives 0 when there is no host or the roster doesn't list it.
int64_t Session::host_uid() const {
  const auto read = read_locked();
  const UiState& ui = read.sh.ui;
  if (ui.host == 0) return 0;
  for (const PeerView& p : ui.peers) {
    if (p.peer == ui.host) return p.uid;
  }
  return 0;
}

bool Session::daw_plugin_playing() const {
  if (!n_.daw_link) return false;
  const auto ui = n_.daw_link->ui();
  return ui && ui->plugin_playing;
}

// Must not take the shared lock: on_closed calls this while holding it.
void Session::diag_event(std::string_view kind, std::string_view detail) {
  std::lock_guard lock(diag_mutex_);
  diag_buf_.event(kind, detail);
}

std::pair<std::vector<diag::Sample>, std::vector<diag::DiagEvent>> Session::diag_recent() const {
  std::lock_guard lock(diag_mutex_);
  return diag_buf_.recent();
}

std::pair<std::vector<diag::Sample>, std::vector<diag::DiagEvent>> Session::diag_take_pending() {
  std::lock_guard lock(diag_mutex_);
  return diag_buf_.take_pending();
}

void Session::diag_put_back(std::vector<diag::Sample> samples, std::vector<diag::DiagEvent> events) {
  std::lock_guard lock(diag_mutex_);
  diag_buf_.put_back(std::move(samples), std::move(events));
}

void Session::notify_ui() {
  run_owned([this] { publish_ui(); });
}

// Works in steps: read the neighbours, update the record, drive the program view with values
// copied out, then lock again to store that view and take the copy. Only the owning sequence
// writes the record, so no other thread changes it between the two locks.
void Session::publish_ui() {
  // Neighbours are read and driven outside the shared lock: each has its own locking, and a
  // neighbour that calls back into the session must not find this lock held.
  const auto media = n_.locked_media ? n_.locked_media() : std::pair<bool, bool>{false, false};
  const auto b2b = n_.gains ? std::optional(n_.gains->view(clock_->now_us())) : std::nullopt;
  const auto levels = n_.voice_in ? n_.voice_in->levels() : std::vector<std::pair<uint32_t, float>>{};
  const auto daw = n_.daw_link ? n_.daw_link->ui() : std::nullopt;
  bool live = false, i_am_host = false, locked = false;
  uint32_t watchers = 0;
  int64_t my_uid = 0;
  {
    auto own = owned();
    Shared& sh = own.sh;
    UiState& ui = sh.ui;
    ui.screen_locked = media.first || sh.relay_screen_lock;
    ui.control_locked = media.second || sh.relay_control_lock;
    if (b2b) ui.b2b = *b2b;
    for (PeerView& p : ui.peers) {
      // Cleared first, so a member missing from levels shows as silent instead of keeping an old
      // level.
      p.level = 0;
      for (const auto& [peer, level] : levels) {
        if (peer == p.peer) {
          p.level = level;
          break;
        }
      }
      const auto v = sh.volumes.find(p.peer);
      p.volume = v != sh.volumes.end() ? v->second : 1.0f;
      p.me = p.peer == ui.me;
      if (p.me) my_uid = p.uid;
    }
    if (daw) ui.daw = daw->view;
    live = sh.phase == Phase::kLive;
    i_am_host = ui.i_am_host;
    watchers = ui.watchers;
    locked = ui.screen_locked || ui.control_locked;
  }
  std::optional<ProgramView> program;
  if (n_.program) {
    // 3 stays when the DAW isn't connected or this member's uid is unknown; otherwise 0 stands for
    // a host_uid of 0, 1 for this member and 2 for another. With my_uid 42, a host_uid of 42 gives
    // 1 and 7 gives 2.
    uint8_t daw_code = 3;
    if (daw && my_uid != 0 && daw->connected) {
      daw_code = daw->host_uid == 0 ? 0 : daw->host_uid == my_uid ? 1 : 2;
    }
    n_.program->update(live, i_am_host, watchers, locked, daw_code);
    if (n_.daw_link) {
      const bool send_own = daw_code == 1 && n_.program->want_relay();
      // The second test makes the call with false while the link still asks for this member's
      // audio, so the request is withdrawn once it is no longer wanted.
      if (send_own || n_.daw_link->asks_self_audio()) n_.daw_link->set_self_audio(send_own, my_uid);
    }
    program = n_.program->view();
  }
  UiState copy;
  {
    auto own = owned();
    Shared& sh = own.sh;
    UiState& ui = sh.ui;
    if (program) ui.program = std::move(*program);
    // The voice step reads the live flag from here and never waits on this lock.
    mic_live_.store(live_of(sh), std::memory_order_release);
    copy = ui;
    // Numbered, so a consumer that hands copies on through several threads can drop older ones.
    copy.copy_seq = ++sh.copy_seq;
  }
  fold_outside(copy);
  if (on_state_) on_state_(copy);
}

void Session::leave() {
  // Waiting here for the session's own tasks from one of the threads that run them could
  // hang them; tasks use leave_async.
  assert(!(runtime_ && runtime_->on_io_thread()) && "Session::leave on a runtime io thread");
  // A second caller waits until the first has finished, then returns without repeating anything.
  std::call_once(leave_once_, [this] {
    if (n_.program) n_.program->stop();
    if (n_.daw_link) n_.daw_link->leave();
    close_frame_slot();
    bool has_link = false;
    {
      std::lock_guard lock(link_mutex_);
      if (link_slot_) {
        link_slot_->leave();
        has_link = true;
      }
    }
    // With a link, its final close marks the session stopped; without one, that has to be done
    // here.
    if (!has_link && !stopped()) run_owned([this] { on_closed("You left the session"); });
    wait_down();
  });
}

boost::asio::awaitable<void> Session::leave_async() {
  assert(runtime_ && "leave_async needs a session made by start()");
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [self = shared_from_this()] { self->leave(); };
  auto left = runtime::post_blocking(*runtime_, std::move(job));
  co_await std::move(left);
}

// Waits up to kLeaveWait twice: first for the link's close to end the tasks, then for them to end
// after on_closed is requested here. A session without tasks passes at once, since running is 0.
void Session::wait_down() {
  {
    // The link's final close sets "stopped"; the loops end within one period after it.
    std::unique_lock lock(tasks_->mutex);
    if (!tasks_->cv.wait_for(lock, kLeaveWait, [&] { return tasks_->running == 0; })) {
      lock.unlock();
      if (!stopped()) {
        qv_base::log::warn(kTarget, "the relay link did not close in time; stopping the session here");
        // The owner stops it; the loops see "stopped" at their next interval.
        run_owned([this] { on_closed("You left the session"); });
      }
      lock.lock();
      // A runtime that was stopped under the session never runs its tasks to the end.
      if (!tasks_->cv.wait_for(lock, kLeaveWait, [&] { return tasks_->running == 0; })) {
        qv_base::log::error(kTarget, "session tasks did not end; is the runtime still running?");
      }
    }
  }
  // These threads aren't counted in running. They end by the closed picture slot and the stop flag
  // that on_closed leaves behind, so the joins come last.
  sound_mix_thread_.stop_and_join();
  encoder_thread_.stop_and_join();
}

}  // namespace qv_engine::session
