#include "app/voice/audio_watch.hpp"

#include <map>
#include <mutex>
#include <thread>

#include "app/voice/devwatch.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_platform/audio_device.hpp"
#include "qv_platform/keys.hpp"

namespace qv_app::voice::audio_watch {

namespace log = qv_base::log;
using qv_engine::session::Session;

namespace {

// The answers of the device queries for one state of the machine's sound devices. Each
// query starts the audio library, which probes every device (tens of milliseconds of CPU
// and, without a sound server, log lines); the watcher asks every 2 s, so the answers are
// kept until the device set changes.
class DeviceAnswers {
 public:
  std::optional<std::string> default_name(bool input) {
    namespace dev = qv_platform::audio_device;
    std::lock_guard lock(mutex_);
    refresh();
    auto& slot = defaults_[input ? 1 : 0];
    if (!slot) {
      auto found = dev::default_device(input ? dev::Direction::kInput : dev::Direction::kOutput);
      slot = found ? std::optional<std::string>(found->name) : std::optional<std::string>();
    }
    return *slot;
  }
  bool present(bool input, std::string_view name) {
    std::lock_guard lock(mutex_);
    refresh();
    const std::string key = std::string(input ? "i:" : "o:") + std::string(name);
    auto it = present_.find(key);
    if (it == present_.end()) it = present_.emplace(key, audio::device_present(input, name)).first;
    return it->second;
  }

 private:
  void refresh() {
    std::string mark = qv_platform::audio_device::device_set_mark();
    if (mark == mark_) return;
    mark_ = std::move(mark);
    defaults_[0].reset();
    defaults_[1].reset();
    present_.clear();
  }
  std::mutex mutex_;
  std::string mark_;
  std::optional<std::optional<std::string>> defaults_[2];
  std::map<std::string, bool> present_;
};

}  // namespace

Deps machine_deps() {
  Deps d;
  auto answers = std::make_shared<DeviceAnswers>();
  d.default_name = [answers](bool input) { return answers->default_name(input); };
  d.device_present = [answers](bool input, std::string_view name) { return answers->present(input, name); };
  d.stopped = [](const Session& s) { return s.state().status == "stopped"; };
  d.diag_event = [](Session& s, std::string_view kind, std::string_view detail) { s.diag_event(kind, detail); };
  return d;
}

bool ReopenPacer::on_reason(int64_t now_us) {
  if (last_us_) {
    const int64_t e_s = std::max<int64_t>(0, (now_us - *last_us_) / 1'000'000);
    const int64_t wait_s = std::min<int64_t>(int64_t(2) << std::min<uint32_t>(count_, 5), 60);
    if (e_s < wait_s) return false;
    count_ = e_s < 60 ? count_ + 1 : 0;
  }
  last_us_ = now_us;
  return true;
}

void ReopenPacer::on_quiet(int64_t now_us) {
  if (last_us_ && (now_us - *last_us_) / 1'000'000 >= 60) count_ = 0;
}

std::shared_ptr<audio::VoiceAudio> voice_of(core::App& app) {
  const std::shared_ptr<core::LiveSlot> slot = app.live_slot();
  if (!slot) return nullptr;
  std::lock_guard lock(slot->voice_mutex);
  return slot->voice;
}

namespace {

std::optional<std::chrono::milliseconds> age(uint64_t now_stamp, uint64_t last) {
  if (last == 0) return std::nullopt;
  return std::chrono::milliseconds(now_stamp > last ? now_stamp - last : 0);
}

// Stores a voice audio in the slot unless the slot's session was left; the one it
// replaces (or `next` itself when refused) is released by the caller, outside the lock.
std::shared_ptr<audio::VoiceAudio> swap_voice(core::LiveSlot& slot, std::shared_ptr<audio::VoiceAudio> next) {
  std::lock_guard lock(slot.voice_mutex);
  if (next && slot.left.load(std::memory_order_acquire)) return next;
  std::swap(slot.voice, next);
  return next;
}

// The slot of `session` while it is the joined one.
std::shared_ptr<core::LiveSlot> slot_of(core::App& app, const std::shared_ptr<Session>& session) {
  std::shared_ptr<core::LiveSlot> slot = app.live_slot();
  if (!slot || slot->session != session) return nullptr;
  return slot;
}

}  // namespace

std::optional<std::string> reopen_reason_now(core::App& app, const Deps& deps, int64_t now_us) {
  const core::Settings s = app.settings_copy();
  // Read from a copy: the device checks below ask the sound server, outside any lock.
  const std::shared_ptr<audio::VoiceAudio> va = voice_of(app);
  if (!va) return std::nullopt;
  devwatch::DeviceFacts f;
  f.chosen_speakers = s.output;
  f.open_speakers = va->out_name;
  f.chosen_mic = s.mic;
  f.open_mic = va->mic_name;
  const uint64_t now_stamp = audio::stamp_ms(now_us);
  f.speakers_idle = age(now_stamp, va->liveness->out_ms.load(std::memory_order_relaxed));
  f.mic_idle = age(now_stamp, va->liveness->mic_ms.load(std::memory_order_relaxed));
  f.disconnected = va->liveness->device_lost.load(std::memory_order_acquire);
  if (!s.output.empty() && s.output != va->out_name)
    f.chosen_speakers_present = deps.device_present(false, s.output);
  if (!s.mic.empty() && s.mic != va->mic_name) f.chosen_mic_present = deps.device_present(true, s.mic);
  if (s.output.empty() && deps.default_name) f.system_speakers = deps.default_name(false);
  if (s.mic.empty() && deps.default_name) f.system_mic = deps.default_name(true);
  const auto reason = devwatch::reopen_reason(f);
  if (!reason) return std::nullopt;
  return std::string(*reason);
}

void audio_watch(core::App& app, std::weak_ptr<Session> watched, const Deps& deps, std::stop_token stop) {
  const qv_base::Clock& clock = *deps.clock;
  ReopenPacer pacer;
  for (;;) {
    qv_base::sleep_until_us(clock, clock.now_us() + std::chrono::microseconds(kWatchPeriod).count());
    if (stop.stop_requested()) return;
    const std::shared_ptr<Session> session = watched.lock();
    if (!session) return;
    const std::shared_ptr<core::LiveSlot> slot = slot_of(app, session);
    if (!slot) return;
    if (deps.stopped && deps.stopped(*session)) return;
    const core::Settings s = app.settings_copy();
    const int64_t now = clock.now_us();
    const auto reason = reopen_reason_now(app, deps, now);
    if (!reason) {
      pacer.on_quiet(now);
      continue;
    }
    if (!pacer.on_reason(now)) continue;
    log::info("QuorvelSession", "devices reopened: {}", *reason);
    if (deps.diag_event) deps.diag_event(*session, "audio_reopen", *reason);
    swap_voice(*slot, nullptr).reset();  // joins the old "qv-voice" outside the lock
    if (auto started = deps.start(session, s.mic, s.output)) {
      std::shared_ptr<audio::VoiceAudio> fresh(std::move(*started));
      // A restart that got in first keeps its voice audio; the loser is released here.
      std::shared_ptr<audio::VoiceAudio> spare;
      {
        std::lock_guard lock(slot->voice_mutex);
        if (slot->voice || slot->left.load(std::memory_order_acquire)) spare = std::move(fresh);
        else slot->voice = std::move(fresh);
      }
      spare.reset();
    }
  }
}

void start_audio_watch(std::shared_ptr<core::App> app, std::weak_ptr<Session> watched, Deps deps) {
  if (!app) return;
  // A thread of the App's own, joined (after a stop) before the App is gone.
  core::App& owner = *app;
  (void)owner.background.launch_stoppable(
      "qv-audio-watch", [&owner, watched = std::move(watched), deps = std::move(deps)](std::stop_token stop) {
        audio_watch(owner, watched, deps, stop);
      });
}

void restart_voice_audio(core::App& app, const std::string& mic, const std::string& output, const Deps& deps) {
  const std::shared_ptr<core::LiveSlot> slot = app.live_slot();
  if (!slot) return;
  swap_voice(*slot, nullptr).reset();
  if (!slot->session) return;  // the voice audio stays off
  auto started = deps.start(slot->session, mic, output);
  std::shared_ptr<audio::VoiceAudio> fresh;
  if (started) fresh = std::shared_ptr<audio::VoiceAudio>(std::move(*started));
  // A session left or replaced meanwhile must not get this voice audio: its slot is
  // closed and hands it back. Released here, outside the lock: releasing joins "qv-voice".
  swap_voice(*slot, std::move(fresh)).reset();
}

PttDeps machine_ptt_deps(std::function<void(Session&, bool held)> set_held) {
  std::shared_ptr<qv_platform::KeyState> keys = qv_platform::make_key_state();
  return PttDeps{.key_down =
                     [keys](std::string_view key) {
                       // Many layouts put AltGr (ISO_Level3_Shift) on the right Alt key.
                       return keys->down(qv_platform::ptt_keysym(key)) ||
                              (key == "right_alt" && keys->down(0xfe03));
                     },
                 .set_held = std::move(set_held)};
}

std::function<void(std::stop_token, std::shared_ptr<core::App>)> ptt_work(
    std::function<void(Session&, bool held)> set_held) {
  return [set_held = std::move(set_held)](std::stop_token stop, std::shared_ptr<core::App> app) {
    const PttDeps deps = machine_ptt_deps(set_held);  // the key reader belongs to "qv-ptt"
    ptt_poller(*app, deps, stop);
  };
}

std::string_view ptt_key_of(std::string_view setting) {
  for (std::string_view k : {"right_alt", "right_cmd", "right_ctrl", "f13", "f14"})
    if (setting == k) return k;
  return "right_alt";
}

bool ptt_pass(core::App& app, const PttDeps& deps, bool held_before) {
  bool on;
  std::string key;
  {
    std::lock_guard lock(app.settings_mutex);
    on = app.settings.ptt;
    key = app.settings.ptt_key;
  }
  if (!on) return false;
  const bool held = deps.key_down(ptt_key_of(key));
  if (held != held_before) {
    const std::shared_ptr<Session> session = app.current_session().value_or(nullptr);
    if (session && deps.set_held) deps.set_held(*session, held);
  }
  return held;
}

void ptt_poller(core::App& app, const PttDeps& deps, std::stop_token stop) {
  bool held = false;
  while (!stop.stop_requested()) {
    qv_base::sleep_until_us(*deps.clock, deps.clock->now_us() + std::chrono::microseconds(kPttPeriod).count());
    if (stop.stop_requested()) return;
    held = ptt_pass(app, deps, held);
  }
}

}  // namespace qv_app::voice::audio_watch
